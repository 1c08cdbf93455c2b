// wget: downloads over HTTP, over HTTPS through an openssl tunnel, and over
// FTP (the exchange itself is in wget_ftp.cpp), with proxies, redirections,
// resumption and a progress bar.
#include "net_tools/wget_private.h"

#include "common/clocks.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/socket_address.h"
#include "common/strings.h"
#include "common/terminal.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

wget_state *wget_run;
#define W wget_run

enum {
    OPT_CONTINUE = 1 << 0,
    OPT_SPIDER = 1 << 1,
    OPT_QUIET = 1 << 2,
    OPT_OUTPUT = 1 << 3,
    OPT_NO_CHECK = 1 << 12,
};

// Built-in request headers that a --header line of the same name replaces.
enum {
    HEADER_HOST = 1,
    HEADER_USER_AGENT = 2,
    HEADER_RANGE = 4,
    HEADER_AUTHORIZATION = 8,
    HEADER_PROXY_AUTHORIZATION = 16,
};
static const char replaceable_headers[] = "Host:\0User-Agent:\0Range:\0Authorization:\0Proxy-Authorization:\0";

// ---- timeouts ---------------------------------------------------------------

static volatile sig_atomic_t dying_on_timeout;

static void on_alarm(int)
{
    if (dying_on_timeout)
        die("download timed out");
}

static void arm_timeout(void)
{
    if (W->timeout) {
        dying_on_timeout = 1;
        alarm(W->timeout);
    }
}

static void disarm_timeout(void)
{
    dying_on_timeout = 0;
    alarm(0);
}

int wget_connect(const socket_address *address)
{
    arm_timeout();
    int fd = connect_stream(address);
    disarm_timeout();
    return fd;
}

// ---- the connection and its lines --------------------------------------------

void wget_attach(wget_connection *connection, int fd)
{
    connection->fd = fd;
    connection->tunnel = 0;
    connection->start = connection->end = 0;
    connection->received = false;
}

void wget_close(wget_connection *connection)
{
    close(connection->fd);
    connection->fd = -1;
    if (connection->tunnel)
        waitpid(connection->tunnel, nullptr, 0);
    connection->tunnel = 0;
}

static ssize_t fill(wget_connection *connection)
{
    ssize_t n;
    do
        n = read(connection->fd, connection->buffer, sizeof connection->buffer);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        connection->received = true;
        connection->start = 0;
        connection->end = (unsigned)n;
    }
    return n;
}

char *wget_read_line(wget_connection *connection)
{
    size_t length = 0;
    bool any = false;
    arm_timeout();
    for (;;) {
        if (connection->start == connection->end) {
            ssize_t n = fill(connection);
            if (n < 0 || (n == 0 && !any)) {
                disarm_timeout();
                // openssl gives up silently on a certificate it cannot
                // verify (or a server it cannot reach).
                if (connection->tunnel && !connection->received)
                    die("can't make a TLS connection");
                if (n < 0)
                    die_perror("error getting response");
                die("error getting response");
            }
            if (n == 0)
                break;
        }
        any = true;
        const char *data = connection->buffer + connection->start;
        size_t available = connection->end - connection->start;
        const char *newline = (const char *)memchr(data, '\n', available);
        size_t take = newline ? (size_t)(newline - data) + 1 : available;
        size_t room = sizeof W->line - 1 - length;
        size_t copy = take < room ? take : room;
        memcpy(W->line + length, data, copy);
        length += copy;
        connection->start += (unsigned)take;
        if (newline)
            break;
    }
    disarm_timeout();
    W->line[length] = '\0';
    W->line[strcspn(W->line, "\n")] = '\0';
    W->line[strcspn(W->line, "\r")] = '\0';
    return W->line;
}

ssize_t wget_receive(wget_connection *connection, char *data, size_t size)
{
    size_t available = connection->end - connection->start;
    if (available) {
        size_t copy = available < size ? available : size;
        memcpy(data, connection->buffer + connection->start, copy);
        connection->start += (unsigned)copy;
        return (ssize_t)copy;
    }
    return read(connection->fd, data, size);
}

const char *wget_visible(const char *text)
{
    static char clean[sizeof W->line];
    size_t n = 0;
    for (; *text && n < sizeof clean - 1; text++)
        if ((unsigned char)*text >= 0x20 && *text != 0x7f)
            clean[n++] = *text;
    clean[n] = '\0';
    return clean;
}

// ---- URLs ---------------------------------------------------------------------

static void parse_url(const char *text, wget_url *url)
{
    // One spare byte in front: a host followed by "?" or "#" moves left.
    url->allocated = must_asprintf(" %s", text);
    char *host = url->allocated + 1;
    char *separator = strstr(host, "://");
    url->scheme = "http";
    url->port = 80;
    if (separator) {
        *separator = '\0';
        if (strcmp(host, "ftp") == 0) {
            url->scheme = "ftp";
            url->port = port_from_text("ftp", "tcp", 21);
        } else if (strcmp(host, "https") == 0) {
            url->scheme = "https";
            url->port = 443;
        } else if (strcmp(host, "http") != 0) {
            char *shown = must_strdup(text);
            for (char *p = shown; *p; p++)
                if ((unsigned char)*p < 0x20)
                    *p = '\0';
            die("not an http or ftp url: %s", shown);
        }
        host = separator + 3;
    }
    char *slash = strchr(host, '/');
    char *mark = strpbrk(host, "?#");
    if (mark && (!slash || mark < slash)) {
        // Room for the host's terminator: the path keeps its "?" or "#".
        memmove(host - 1, host, (size_t)(mark - host));
        host--;
        mark[-1] = '\0';
        url->path = mark;
    } else if (slash) {
        *slash = '\0';
        url->path = slash + 1;
    } else {
        url->path = host + strlen(host);
    }
    char *at = strrchr(host, '@');
    url->user = nullptr;
    if (at) {
        *at = '\0';
        url->user = percent_decode(host, false);
        host = at + 1;
    }
    url->host = host;
}

// The host without brackets and port, allocated.
static char *bare_host(const char *host_text)
{
    if (*host_text == '[') {
        const char *end = strchr(host_text, ']');
        size_t length = end ? (size_t)(end - host_text - 1) : strlen(host_text + 1);
        return must_strndup(host_text + 1, length);
    }
    const char *colon = strchr(host_text, ':');
    if (colon && !strchr(colon + 1, ':'))
        return must_strndup(host_text, (size_t)(colon - host_text));
    return must_strdup(host_text);
}

// host:port text for openssl, the default port added when the text has none.
static char *host_with_port(const char *host_text, unsigned port)
{
    if (!strchr(host_text, ':'))
        return must_asprintf("%s:%u", host_text, port);
    if (*host_text == '[') {
        const char *end = strchr(host_text, ']');
        if (end && end[1] == ':')
            return must_strdup(host_text);
        return must_asprintf("%s:%u", host_text, port);
    }
    if (strchr(strchr(host_text, ':') + 1, ':'))
        return must_asprintf("[%s]:%u", host_text, port);
    return must_strdup(host_text);
}

static bool same_host(const wget_url *a, const wget_url *b)
{
    char *one = host_with_port(a->host, a->port);
    char *other = host_with_port(b->host, b->port);
    bool same = strcasecmp(one, other) == 0;
    free(one);
    free(other);
    return same;
}

// ---- requests ----------------------------------------------------------------

static const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding of at most the first 3062 bytes.
static char *base64(const char *text)
{
    size_t length = strlen(text);
    if (length > 3062)
        length = 3062;
    char *out = (char *)must_alloc(length / 3 * 4 + 5);
    char *p = out;
    const unsigned char *in = (const unsigned char *)text;
    for (size_t i = 0; i < length; i += 3) {
        unsigned value = (unsigned)in[i] << 16;
        if (i + 1 < length)
            value |= (unsigned)in[i + 1] << 8;
        if (i + 2 < length)
            value |= in[i + 2];
        *p++ = base64_digits[value >> 18];
        *p++ = base64_digits[(value >> 12) & 63];
        *p++ = i + 1 < length ? base64_digits[(value >> 6) & 63] : '=';
        *p++ = i + 2 < length ? base64_digits[value & 63] : '=';
    }
    *p = '\0';
    return out;
}

struct request_text {
    char *text;
    size_t length, capacity;
};

static void __attribute__((format(printf, 2, 3))) add(request_text *r, const char *format, ...)
{
    va_list args;
    for (;;) {
        va_start(args, format);
        int n = vsnprintf(r->text + r->length, r->capacity - r->length, format, args);
        va_end(args);
        if ((size_t)n < r->capacity - r->length) {
            r->length += (size_t)n;
            return;
        }
        r->capacity = r->capacity * 2 + (size_t)n;
        r->text = (char *)must_realloc(r->text, r->capacity);
    }
}

enum class route : uint8_t { direct, proxy, tunnel_proxy };

static void send_request(const wget_connection *connection, const wget_url *target, const wget_url *server,
                         route how)
{
    request_text r = {(char *)must_alloc(512), 0, 512};
    const char *method = W->post_data ? "POST" : "GET";
    if (how == route::proxy)
        add(&r, "%s %s://%s/%s HTTP/1.1\r\n", method, target->scheme, target->host, target->path);
    else
        add(&r, "%s /%s HTTP/1.1\r\n", method, target->path);
    if (!(W->replaced_headers & HEADER_HOST))
        add(&r, "Host: %s\r\n", target->host);
    if (!(W->replaced_headers & HEADER_USER_AGENT))
        add(&r, "User-Agent: %s\r\n", W->user_agent);
    add(&r, "Connection: close\r\n");
    if (target->user && !(W->replaced_headers & HEADER_AUTHORIZATION)) {
        char *encoded = base64(target->user);
        add(&r, "Authorization: Basic %s\r\n", encoded);
        free(encoded);
    }
    // Through a CONNECT tunnel openssl has already given the proxy its
    // credentials; they must not travel on to the server.
    if (how == route::proxy && server->user && !(W->replaced_headers & HEADER_PROXY_AUTHORIZATION)) {
        char *encoded = base64(server->user);
        add(&r, "Proxy-Authorization: Basic %s\r\n", encoded);
        free(encoded);
    }
    if (W->resume_offset && !(W->replaced_headers & HEADER_RANGE))
        add(&r, "Range: bytes=%llu-\r\n", W->resume_offset);
    if (W->extra_headers)
        add(&r, "%s", W->extra_headers);
    if (W->post_data)
        add(&r, "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %u\r\n\r\n%s",
            (unsigned)strlen(W->post_data), W->post_data);
    else
        add(&r, "\r\n");
    // A tunnel that failed has said why, or will when its end of stream is
    // read; its refusal of the request is no news.
    if (full_write(connection->fd, r.text, r.length) != (ssize_t)r.length && !connection->tunnel)
        die_perror("error sending request");
    free(r.text);
}

static bool is_ip_literal(const char *host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// openssl s_client as the TLS tunnel to peer (host text and default port),
// through proxy by CONNECT when one is given. The certificate must chain to
// the system's CA store and name the host unless --no-check-certificate.
static void start_tunnel(wget_connection *connection, const wget_url *peer, const wget_url *proxy)
{
    int pair[2];
    // Close-on-exec: openssl gets its end only as its standard input and output.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        die_perror("socketpair");
    char *connect_text = host_with_port(peer->host, peer->port);
    char *host = bare_host(peer->host);
    const char *argv[20];   // 16 at most, and the terminator
    int n = 0;
    argv[n++] = "openssl";
    argv[n++] = "s_client";
    argv[n++] = "-quiet";
    argv[n++] = "-connect";
    argv[n++] = connect_text;
    bool ip = is_ip_literal(host);
    if (!ip) {
        argv[n++] = "-servername";
        argv[n++] = host;
    }
    if (!W->insecure) {
        argv[n++] = "-verify_return_error";
        argv[n++] = ip ? "-verify_ip" : "-verify_hostname";
        argv[n++] = host;
    }
    char *proxy_user = nullptr;
    if (proxy) {
        argv[n++] = "-proxy";
        argv[n++] = host_with_port(proxy->host, proxy->port);
        if (proxy->user) {
            proxy_user = must_strdup(proxy->user);
            argv[n++] = "-proxy_user";
            argv[n++] = proxy_user;
            // The password goes through the child's environment, which
            // other users cannot read, rather than its argument vector.
            argv[n++] = "-proxy_pass";
            argv[n++] = "env:WGET_PROXY_PASSWORD";
        }
    }
    argv[n] = nullptr;
    pid_t pid = fork();
    if (pid < 0)
        die_perror("fork");
    if (pid == 0) {
        close(pair[0]);
        signal(SIGPIPE, SIG_DFL);
        if (proxy_user) {
            char *colon = strchr(proxy_user, ':');
            setenv("WGET_PROXY_PASSWORD", colon ? colon + 1 : "", 1);
            if (colon)
                *colon = '\0';
        }
        int saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        if (null_fd >= 0)
            dup2(null_fd, 2);
        execvp(argv[0], (char **)argv);
        int error = errno;
        dup2(saved_stderr, 2);
        errno = error;
        report_perror("can't execute '%s'", argv[0]);
        _exit(127);
    }
    close(pair[1]);
    free(connect_text);
    free(host);
    free(proxy_user);
    wget_attach(connection, pair[0]);
    connection->tunnel = pid;
}

static void copy_server(wget_url *server, const wget_url *target)
{
    server->allocated = must_strdup(target->host);
    server->host = server->allocated;
    server->scheme = target->scheme;
    server->port = target->port;
    server->path = server->allocated + strlen(server->allocated);
    server->user = nullptr;
}

// The zone of a link-local address means nothing to the server.
static void cut_zone(char *host)
{
    if (*host != '[')
        return;
    char *percent = strchr(host, '%');
    char *bracket = strchr(host, ']');
    if (percent && bracket && percent < bracket && (bracket[1] == ':' || !bracket[1]))
        memmove(percent, bracket, strlen(bracket) + 1);
}

// ---- replies -----------------------------------------------------------------

static int status_of(const char *line)
{
    const char *p = line + strcspn(line, " \t");
    p += strspn(p, " \t");
    return atoi(p);
}

// The next header's lower-cased name in the line buffer with its value, or
// null at the empty line that ends the headers.
static char *read_header(wget_connection *connection, char **value)
{
    char *line = wget_read_line(connection);
    if (!*line)
        return nullptr;
    char *p = line;
    for (; *p && *p != ':'; p++) {
        unsigned char c = (unsigned char)*p;
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' &&
            c != '.' && c != '_')
            break;
    }
    if (*p != ':')
        die("bad header line: %s", wget_visible(line));
    *p++ = '\0';
    lower_case_in_place(line);
    p += strspn(p, " \t");
    size_t length = strlen(p);
    while (length && (p[length - 1] == ' ' || p[length - 1] == '\t'))
        p[--length] = '\0';
    *value = p;
    return line;
}

void wget_drop_resume(void)
{
    report_error("restart failed");
    W->resume_offset = 0;
    // Emptied at once, not only when the body ends: a transfer that breaks
    // off must not leave new bytes before stale ones for the next -c.
    if (W->output_fd >= 0 && lseek(W->output_fd, 0, SEEK_SET) == 0 && ftruncate(W->output_fd, 0) < 0) {
        // Not a regular file: nothing to empty.
    }
}

// Drops --header lines of the given (case-insensitive) names: credentials
// meant for one host go to no other.
static void drop_credentials(void)
{
    char *text = W->extra_headers;
    if (!text)
        return;
    char *out = text;
    for (char *line = text; *line;) {
        char *end = strstr(line, "\r\n");
        end = end ? end + 2 : line + strlen(line);
        bool secret = strncasecmp(line, "authorization:", 14) == 0 || strncasecmp(line, "cookie:", 7) == 0;
        if (secret && strncmp(line, "Authorization:", 14) == 0)
            W->replaced_headers &= ~HEADER_AUTHORIZATION;
        if (!secret) {
            memmove(out, line, (size_t)(end - line));
            out += end - line;
        }
        line = end;
    }
    *out = '\0';
}

// A Location that is neither absolute nor rooted is relative to the
// directory of the current path.
static char *resolve_location(const wget_url *target, const char *location)
{
    const char *path = target->path;
    size_t keep = 0;
    if (*location == '?' || *location == '#')
        keep = strcspn(path, "?#");
    else {
        const char *end = path + strcspn(path, "?#");
        for (const char *p = path; p < end; p++)
            if (*p == '/')
                keep = (size_t)(p - path) + 1;
    }
    return must_asprintf("%s://%s/%.*s%s", target->scheme, target->host, (int)keep, path, location);
}

enum class outcome : uint8_t { body, no_body, same_server, new_server };

// Reads the status line and headers; for a redirection the target is
// updated and the outcome says where to ask next.
static outcome read_reply(wget_connection *connection, wget_url *target, wget_url *server, bool proxied,
                          int *redirections)
{
    int status;
    for (;;) {
        status = status_of(wget_read_line(connection));
        if (status != 100 && status != 0)
            break;
        while (*wget_read_line(connection))
            ;
    }
    bool body = true;
    switch (status) {
    case 200:
        if (W->resume_offset)
            wget_drop_resume();
        break;
    case 204:
        if (W->resume_offset)
            wget_drop_resume();
        body = false;
        break;
    case 206:
        if (W->resume_offset)
            break;
        [[fallthrough]];
    default:
        if (status >= 300 && status <= 303)
            break;
        die("server returned error: %s", wget_visible(W->line));
    }
    bool redirection = status >= 300 && status <= 303;
    char *status_line = redirection ? must_strdup(wget_visible(W->line)) : nullptr;
    char *name, *value;
    while ((name = read_header(connection, &value))) {
        if (strcmp(name, "content-length") == 0) {
            char *end;
            errno = 0;
            long long length = text_to_ll(value, &end, 10);
            if (errno || length < 0)
                die("content-length %s is garbage", wget_visible(value));
            W->content_length = (unsigned long long)length;
            W->length_known = true;
        } else if (strcmp(name, "transfer-encoding") == 0) {
            if (strcmp(lower_case_in_place(value), "chunked") != 0)
                die("transfer encoding '%s' is not supported", wget_visible(value));
            W->chunked = true;
        } else if (redirection && strcmp(name, "location") == 0) {
            if (--*redirections == 0)
                die("too many redirections");
            // The location's host reaches messages ("Connecting to") and
            // the request line: no control characters in either.
            char *location = must_strdup(wget_visible(value));
            if (*location == '/') {
                target->path = location + 1;
                W->length_known = W->chunked = false;
                return outcome::same_server;
            }
            char *absolute = strstr(location, "://") ? location : resolve_location(target, location);
            wget_url next;
            parse_url(absolute, &next);
            if (strcmp(target->scheme, "https") == 0 && strcmp(next.scheme, "https") != 0)
                die("refusing redirection from https to %s", next.scheme);
            if (!same_host(target, &next))
                drop_credentials();
            *target = next;
            W->length_known = W->chunked = false;
            if (proxied)
                return outcome::same_server;
            copy_server(server, target);
            cut_zone(target->host);
            return outcome::new_server;
        }
    }
    if (redirection)
        die("server returned error: %s", status_line);
    return body ? outcome::body : outcome::no_body;
}

// ---- the progress bar --------------------------------------------------------

static void show_progress(int phase)
{
    if (W->quiet)
        return;
    unsigned long long total = W->length_known && !W->chunked ? W->resume_offset + W->content_length : 0;
    unsigned long long amount = W->resume_offset + W->transferred;
    if (total && amount > total)
        amount = total;
    uint64_t now = now_ms();
    if (phase < 0) {
        W->start_time = W->last_change = now;
        W->shown_size = amount;
    } else if (phase > 0 && now - W->last_display < 1000) {
        return;
    }
    W->last_display = now;
    if (amount != W->shown_size) {
        uint64_t still = now - W->last_change;
        // Time without progress does not count towards the rate.
        if (still > 4000)
            W->start_time += still;
        W->last_change = now;
        W->shown_size = amount;
    }
    bool terminal = isatty(2);
    fprintf(stderr, terminal ? "\r%-20.20s" : "%-20.20s", W->shown_name);
    unsigned unit = 0;
    unsigned long long scaled_amount = amount, scaled_total = total;
    if (total >= 1ULL << 54) {
        scaled_amount >>= 40;
        scaled_total >>= 40;
        unit = 4;
    }
    if (total) {
        unsigned percent = scaled_total ? (unsigned)(scaled_amount * 100 / scaled_total) : 100;
        fprintf(stderr, "%4u%%", percent);
        unsigned width = get_terminal_width(2);
        if (width > 49) {
            unsigned bar = width - 49;
            unsigned stars = scaled_total ? (unsigned)(scaled_amount * bar / scaled_total) : bar;
            char *text = (char *)must_alloc(bar + 1);
            memset(text, '*', stars);
            memset(text + stars, ' ', bar - stars);
            text[bar] = '\0';
            fprintf(stderr, " |%s|", text);
            free(text);
        }
    }
    while (scaled_amount >= 100000) {
        scaled_amount >>= 10;
        unit++;
    }
    fprintf(stderr, "%6u%c", (unsigned)scaled_amount, " kMGTPEZY"[unit]);
    unsigned long long done = amount - W->resume_offset;
    if (now - W->last_change >= 5000) {
        fputs("  - stalled -", stderr);
    } else if (total && done) {
        unsigned long long elapsed = (now - W->start_time) / 1000;
        unsigned long long left = elapsed * (total - W->resume_offset) / done - elapsed;
        if (left > 3599999)
            left = 3599999;
        unsigned seconds = (unsigned)left;
        fprintf(stderr, "%3u:%02u:%02u ETA", seconds / 3600, seconds / 60 % 60, seconds % 60);
    } else {
        fputs(" --:--:-- ETA", stderr);
    }
    if (!terminal || phase == 0)
        fputc('\n', stderr);
    if (phase == 0)
        W->transferred = 0;
    fflush(stderr);
}

// ---- the body ----------------------------------------------------------------

static void set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

static void fail_transfer(const char *message, bool with_error)
{
    int error = errno;
    show_progress(0);
    errno = error;
    if (with_error)
        die_perror("%s", message);
    die("%s", message);
}

static bool read_chunk_size(wget_connection *connection)
{
    char *line = wget_read_line(connection);
    // A size line may carry extensions after ";"; anything else that is not
    // a hexadecimal number would leave the body's end unknown.
    size_t digits = strspn(line, "0123456789abcdefABCDEF");
    char *rest = line + digits;
    rest += strspn(rest, " \t");
    if (!digits || digits > 15 || (*rest && *rest != ';'))
        die("bad chunk length '%s'", wget_visible(line));
    W->content_length = strtoull(line, nullptr, 16);
    W->length_known = true;
    return W->content_length != 0;
}

static void receive_body(wget_connection *connection, int output)
{
    // 64 KiB per read: a fast link then costs a few system calls per
    // megabyte, not hundreds (4 KiB reads were slower than the peer tools).
    static char data[65536];
    show_progress(-1);
    bool more = !W->chunked || read_chunk_size(connection);
    while (more) {
        set_blocking(connection->fd, false);
        int stall = W->timeout;
        unsigned long long left = W->content_length;
        for (;;) {
            size_t want = sizeof data;
            if (W->length_known) {
                if (left == 0)
                    break;
                if (left < want)
                    want = (size_t)left;
            }
            ssize_t n = wget_receive(connection, data, want);
            if (n > 0) {
                if (full_write(output, data, (size_t)n) != n)
                    fail_transfer("short write", false);
                W->transferred += (unsigned long long)n;
                left -= (unsigned long long)n;
                stall = W->timeout;
            } else if (n == 0) {
                if (W->length_known)
                    fail_transfer("connection closed before the end of the data", false);
                break;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd p = {connection->fd, POLLIN, 0};
                if (poll(&p, 1, 1000) == 0 && W->timeout && --stall <= 0)
                    fail_transfer("download timed out", false);
            } else if (errno != EINTR) {
                fail_transfer("read error", true);
            }
            show_progress(1);
        }
        set_blocking(connection->fd, true);
        if (!W->chunked)
            break;
        wget_read_line(connection);
        more = read_chunk_size(connection);
    }
    off_t position = lseek(output, 0, SEEK_CUR);
    if (position >= 0 && ftruncate(output, position) < 0) {
        // Not a regular file: nothing to cut.
    }
    W->length_known = true;
    show_progress(0);
}

// ---- one URL -----------------------------------------------------------------

static char *output_name_for(const wget_url *target)
{
    const char *path = target->path;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!*name)
        name = "index.html";
    if (!W->directory)
        return must_strdup(name);
    size_t length = strlen(W->directory);
    while (length > 1 && W->directory[length - 1] == '/')
        length--;
    return must_asprintf("%.*s/%s", (int)length, W->directory, name);
}

// Connects (again after a redirection to another server) and asks until a
// reply carries the file. For FTP *data_fd is the data connection. Returns
// whether a body follows.
static bool ask(wget_connection *connection, wget_url *target, wget_url *server, bool proxied, int *data_fd)
{
    int redirections = 5;
    for (;;) {
        socket_address *address = text_to_socket_address(server->host, (int)server->port, AF_UNSPEC,
                                                         SOCKET_ADDRESS_DIE);
        if (!W->quiet) {
            char *shown = socket_address_to_numeric_text(&address->u.sa, (socklen_t)address->length);
            fprintf(stderr, "Connecting to %s (%s)\n", server->host, shown ? shown : "?");
            free(shown);
        }
        outcome next;
        do {
            if (!proxied && strcmp(target->scheme, "ftp") == 0) {
                *data_fd = wget_ftp_start(connection, target, address);
                free(address);
                return true;
            }
            route how = proxied ? route::proxy : route::direct;
            if (proxied && strcmp(target->scheme, "https") == 0) {
                if (strcmp(server->scheme, "https") == 0)
                    die("https through an https proxy is not supported");
                how = route::tunnel_proxy;
                start_tunnel(connection, target, server);
            } else if (strcmp(server->scheme, "https") == 0) {
                start_tunnel(connection, server, nullptr);
            } else {
                wget_attach(connection, wget_connect(address));
            }
            send_request(connection, target, server, how);
            next = read_reply(connection, target, server, proxied, &redirections);
            if (next == outcome::body || next == outcome::no_body) {
                free(address);
                return next == outcome::body;
            }
            wget_close(connection);
        } while (next == outcome::same_server);
        free(address);
    }
}

// no_proxy: names (and their subdomains) reached directly; "*" is every host.
static bool bypasses_proxy(const wget_url *target)
{
    const char *list = getenv("no_proxy");
    if (!list)
        return false;
    char *host = bare_host(target->host);
    size_t host_length = strlen(host);
    bool bypass = false;
    while (*list && !bypass) {
        list += strspn(list, ", ");
        size_t length = strcspn(list, ", ");
        const char *entry = list;
        list += length;
        if (length && *entry == '.') {
            entry++;
            length--;
        }
        if (length == 1 && *entry == '*')
            bypass = true;
        else if (length && length <= host_length && strncasecmp(host + host_length - length, entry, length) == 0)
            bypass = length == host_length || host[host_length - length - 1] == '.';
    }
    free(host);
    return bypass;
}

static void fetch(const char *url_text, uint32_t opts)
{
    wget_url target, server;
    parse_url(url_text, &target);
    bool proxied = false;
    if (!W->proxy_switch || strcmp(W->proxy_switch, "off") != 0) {
        const char *proxy = getenv(strcmp(target.scheme, "ftp") == 0 ? "ftp_proxy" : "http_proxy");
        if (proxy && *proxy && !bypasses_proxy(&target)) {
            parse_url(proxy, &server);
            proxied = true;
        }
    }
    if (!proxied)
        copy_server(&server, &target);
    cut_zone(target.host);

    char *file_name = W->output_name ? nullptr : output_name_for(&target);
    const char *name = W->output_name ? W->output_name : file_name;
    const char *last = strrchr(name, '/');
    W->shown_name = last && last[1] ? last + 1 : name;
    W->resume_offset = 0;
    if ((opts & OPT_CONTINUE) && W->output_fd < 0) {
        int fd = open(name, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            W->output_fd = fd;
            off_t size = lseek(fd, 0, SEEK_END);
            W->resume_offset = size > 0 ? (unsigned long long)size : 0;
        }
    }
    W->length_known = W->chunked = false;
    W->content_length = W->transferred = 0;

    wget_connection *connection = (wget_connection *)must_alloc(sizeof *connection);
    int data_fd = -1;
    bool has_body = ask(connection, &target, &server, proxied, &data_fd);
    bool ftp = data_fd >= 0;
    wget_connection *data = connection;
    if (!(opts & OPT_SPIDER)) {
        if (W->output_fd < 0)
            W->output_fd = must_open_mode(name, W->open_flags, 0666);
        if (ftp) {
            data = (wget_connection *)must_alloc(sizeof *data);
            wget_attach(data, data_fd);
        }
        if (has_body)
            receive_body(data, W->output_fd);
        if (!W->output_name) {
            close(W->output_fd);
            W->output_fd = -1;
        }
    }
    if (ftp) {
        close(data_fd);
        if (!(opts & OPT_SPIDER))
            wget_ftp_finish(connection);
    }
    wget_close(connection);
    free(connection);
    if (data != connection)
        free(data);
    free(file_name);
    free(target.allocated);
    free(server.allocated);
}

int wget_main(int argc, char **argv)
{
    (void)argc;
    W = (wget_state *)must_alloc_zeroed(sizeof *W);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    // A peer that goes away shows as a failed write with its own message.
    signal(SIGPIPE, SIG_IGN);

    W->proxy_switch = "on";
    W->user_agent = "Wget";
    W->timeout = 900;
    string_list *headers = nullptr;
    const char *ignored_tries = nullptr, *ignored_n = nullptr;
    long_options =
        "continue\0" "\0" "c"
        "spider\0" "\0" "s"
        "quiet\0" "\0" "q"
        "output-document\0" "\1" "O"
        "directory-prefix\0" "\1" "P"
        "proxy\0" "\1" "Y"
        "user-agent\0" "\1" "U"
        "timeout\0" "\1" "T"
        "header\0" "\1" "\xff"
        "post-data\0" "\1" "\xfe"
        "no-check-certificate\0" "\0" "\xfd";
    option_rules = "-1:T+:\xff::";
    uint32_t opts = parse_options(argv, "csqO:P:Y:U:T:t:n::", &W->output_name, &W->directory, &W->proxy_switch,
                                  &W->user_agent, &W->timeout, &ignored_tries, &ignored_n, &headers, &W->post_data);
    W->quiet = opts & OPT_QUIET;
    W->insecure = opts & OPT_NO_CHECK;

    request_text joined = {(char *)must_alloc(64), 0, 64};
    joined.text[0] = '\0';
    for (string_list *h = headers; h; h = h->next) {
        add(&joined, "%s\r\n", h->string);
        const char *name = replaceable_headers;
        for (unsigned bit = 1; *name; bit <<= 1, name += strlen(name) + 1)
            if (strncmp(h->string, name, strlen(name)) == 0)
                W->replaced_headers |= bit;
    }
    W->extra_headers = joined.text;

    W->output_fd = -1;
    W->open_flags = O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC;
    if (W->output_name) {
        W->open_flags &= ~O_EXCL;
        if (strcmp(W->output_name, "-") == 0) {
            W->output_fd = 1;
            opts &= ~OPT_CONTINUE;
        }
    }
    for (char **url = argv + optind; *url; url++)
        fetch(*url, opts);
    if (W->output_fd >= 0 && W->output_fd != 1)
        close(W->output_fd);
    return EXIT_SUCCESS;
}
