// netstat: the kernel's TCP, UDP, raw and UNIX sockets from /proc/net,
// optionally with the process owning each, or the IPv4 routing table.
#include "net_tools/route_table.h"
#include "common/options.h"
#include "common/reading.h"
#include "common/socket_address.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    SELECT_CONNECTED = 0x1, SELECT_LISTENING = 0x2, SELECT_NUMERIC = 0x4,
    SELECT_TCP = 0x10, SELECT_UDP = 0x20, SELECT_RAW = 0x40, SELECT_UNIX = 0x80,
};
enum {
    OPT_l = 0x1, OPT_a = 0x2, OPT_e = 0x4, OPT_n = 0x8, OPT_t = 0x10, OPT_u = 0x20, OPT_w = 0x40,
    OPT_x = 0x80, OPT_r = 0x100, OPT_W = 0x200, OPT_p = 0x400,
};

static unsigned selection = 0xf1;
static int address_width = 23;
static bool show_owners;

// ---- socket owners ---------------------------------------------------------------------------

struct socket_owner {
    socket_owner *next;
    unsigned long inode;
    char text[21];
};

static socket_owner *owner_buckets[211];

static const char *owner_of(unsigned long inode)
{
    for (socket_owner *o = owner_buckets[inode % 211]; o; o = o->next)
        if (o->inode == inode)
            return o->text;
    return nullptr;
}

static bool add_owner(unsigned long inode, const char *text)
{
    if (owner_of(inode))
        return false;
    socket_owner *o = (socket_owner *)must_alloc(sizeof *o);
    o->inode = inode;
    copy_string_bounded(o->text, text, sizeof o->text);
    o->next = owner_buckets[inode % 211];
    owner_buckets[inode % 211] = o;
    return true;
}

// The socket inode a descriptor link names, or 0.
static unsigned long socket_inode(const char *link)
{
    const char *number;
    if (!strncmp(link, "socket:[", 8))
        number = link + 8;
    else if (!strncmp(link, "[0000]:", 7))
        number = link + 7;
    else
        return 0;
    return strtoul(number, nullptr, 10);
}

// Processes that end while they are read, or whose descriptors are not
// ours to see, are passed over: the others still get their owners.
static void load_socket_owners(void)
{
    DIR *proc = opendir("/proc");
    if (!proc) {
        report_error("can't scan /proc - are you root?");
        return;
    }
    bool found = false, refused = false;
    while (struct dirent *entry = readdir(proc)) {
        if (!isdigit((unsigned char)entry->d_name[0]))
            continue;
        char path[300], command[512];
        snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
        ssize_t length = open_read_close(path, command, sizeof command - 1);
        if (length < 0)
            continue;
        command[length] = '\0';
        const char *slash = strrchr(command, '/');
        char owner[300];
        snprintf(owner, sizeof owner, "%s/%.20s", entry->d_name, slash ? slash + 1 : command);
        make_visible(owner);
        snprintf(path, sizeof path, "/proc/%s/fd", entry->d_name);
        DIR *descriptors = opendir(path);
        if (!descriptors) {
            refused |= errno == EACCES || errno == EPERM;
            continue;
        }
        while (struct dirent *fd = readdir(descriptors)) {
            char link_path[600], link[64];
            snprintf(link_path, sizeof link_path, "%s/%s", path, fd->d_name);
            ssize_t size = readlink(link_path, link, sizeof link - 1);
            if (size <= 0)
                continue;
            link[size] = '\0';
            unsigned long inode = socket_inode(link);
            if (inode && add_owner(inode, owner))
                found = true;
        }
        closedir(descriptors);
    }
    closedir(proc);
    if (refused)
        report_error(found ? "showing only processes with your user ID" : "can't scan /proc - are you root?");
}

static void print_owner(unsigned long inode, const char *format)
{
    if (!show_owners)
        return;
    const char *owner = owner_of(inode);
    printf(format, owner ? owner : "-");
}

// ---- internet sockets -------------------------------------------------------------------------

struct inet_socket_line {
    unsigned local_port, remote_port, state;
    int uid;
    struct sockaddr_storage local, remote;
    unsigned long receive_queue, send_queue, inode;
};

static bool hex_to_address(const char *hex, struct sockaddr_storage *address)
{
    memset(address, 0, sizeof *address);
    if (strlen(hex) <= 8) {
        struct sockaddr_in *ipv4 = (struct sockaddr_in *)address;
        ipv4->sin_family = AF_INET;
        unsigned value;
        if (sscanf(hex, "%X", &value) != 1)
            return false;
        ipv4->sin_addr.s_addr = value;
        return true;
    }
    struct sockaddr_in6 *ipv6 = (struct sockaddr_in6 *)address;
    ipv6->sin6_family = AF_INET6;
    uint32_t words[4];
    if (sscanf(hex, "%08X%08X%08X%08X", &words[0], &words[1], &words[2], &words[3]) != 4)
        return false;
    memcpy(&ipv6->sin6_addr, words, sizeof words);
    return true;
}

static bool address_is_zero(const struct sockaddr_storage *address)
{
    if (address->ss_family == AF_INET)
        return ((const struct sockaddr_in *)address)->sin_addr.s_addr == 0;
    return IN6_IS_ADDR_UNSPECIFIED(&((const struct sockaddr_in6 *)address)->sin6_addr);
}

static char *endpoint_text(const struct sockaddr_storage *address, unsigned port, const char *protocol)
{
    socklen_t length = address->ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    bool numeric = selection & SELECT_NUMERIC;
    char *host = numeric ? socket_address_to_numeric_host((const struct sockaddr *)address, length)
                         : socket_address_to_host_text((const struct sockaddr *)address, length);
    // A failed lookup (no resolver reachable) still shows where the socket is.
    if (!host)
        host = socket_address_to_numeric_host((const struct sockaddr *)address, length);
    if (!host)
        host = must_strdup("?");
    char port_text[16];
    const char *service = port_text;
    snprintf(port_text, sizeof port_text, "%u", port);
    if (port == 0) {
        service = "*";
    } else if (!numeric) {
        struct servent *entry = getservbyport(htons(port), protocol);
        if (entry)
            service = entry->s_name;
    }
    char *text = must_asprintf("%s:%s", host, service);
    free(host);
    return make_visible(text);
}

static const char *const tcp_states[] = {
    "", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING",
};

static const char *tcp_state_text(const inet_socket_line *line, char *)
{
    return line->state < sizeof(tcp_states) / sizeof(tcp_states[0]) ? tcp_states[line->state] : "UNKNOWN";
}

static const char *udp_state_text(const inet_socket_line *line, char *)
{
    return line->state == 1 ? "ESTABLISHED" : line->state == 7 ? "" : "UNKNOWN";
}

static const char *raw_state_text(const inet_socket_line *line, char *buffer)
{
    sprintf(buffer, "%u", line->state);
    return buffer;
}

struct inet_table {
    unsigned kind;
    const char *protocol;
    const char *(*state_text)(const inet_socket_line *line, char *buffer);
    const char *paths[2];
};

static const inet_table inet_tables[] = {
    {SELECT_TCP, "tcp", tcp_state_text, {"/proc/net/tcp", "/proc/net/tcp6"}},
    {SELECT_UDP, "udp", udp_state_text, {"/proc/net/udp", "/proc/net/udp6"}},
    {SELECT_RAW, "raw", raw_state_text, {"/proc/net/raw", "/proc/net/raw6"}},
};

static bool parse_inet_line(const char *text, inet_socket_line *line)
{
    char local[33], remote[33];
    if (sscanf(text, "%*d: %32[0-9A-Fa-f]:%X %32[0-9A-Fa-f]:%X %X %lX:%lX %*X:%*X %*X %d %*d %lu ", local,
               &line->local_port, remote, &line->remote_port, &line->state, &line->send_queue,
               &line->receive_queue, &line->uid, &line->inode) < 9)
        return false;
    return hex_to_address(local, &line->local) && hex_to_address(remote, &line->remote);
}

static void print_inet_line(const inet_table *table, const inet_socket_line *line)
{
    bool connected = table->kind == SELECT_TCP ? line->remote_port != 0 : !address_is_zero(&line->remote);
    if (!(selection & (connected ? SELECT_CONNECTED : SELECT_LISTENING)))
        return;
    char *local = endpoint_text(&line->local, line->local_port, table->protocol);
    char *remote = endpoint_text(&line->remote, line->remote_port, table->protocol);
    char state_buffer[16];
    printf("%s   %6lu %6lu %-*s %-*s %-12s", table->protocol, line->receive_queue, line->send_queue,
           address_width, local, address_width, remote, table->state_text(line, state_buffer));
    print_owner(line->inode, "%.20s");
    putchar('\n');
    free(local);
    free(remote);
}

// Calls show for each line after the header; reports lines that fail to parse.
static void read_table(const char *path, bool (*show)(const char *text, const void *context), const void *context)
{
    FILE *file = fopen_or_warn_stdin(path);
    if (!file)
        return;
    int number = 0;
    while (char *text = read_until(file, "\n")) {
        if (++number > 1 && !show(text, context))
            report_error("%s: bogus data on line %d", path, number);
        free(text);
    }
    fclose(file);
}

static bool show_inet_line(const char *text, const void *context)
{
    inet_socket_line line = {};
    if (!parse_inet_line(text, &line))
        return false;
    print_inet_line((const inet_table *)context, &line);
    return true;
}

// ---- UNIX sockets ------------------------------------------------------------------------------

static const char *unix_type_name(unsigned type)
{
    static constexpr struct {
        unsigned type;
        char name[10];
    } names[] = {
        {SOCK_STREAM, "STREAM"}, {SOCK_DGRAM, "DGRAM"}, {SOCK_RAW, "RAW"}, {SOCK_RDM, "RDM"},
        {SOCK_SEQPACKET, "SEQPACKET"},
    };
    for (const auto &n : names)
        if (n.type == type)
            return n.name;
    return "UNKNOWN";
}

enum { UNIX_ACCEPTING = 0x10000, UNIX_WAIT_DATA = 0x20000, UNIX_NO_SPACE = 0x40000 };

static bool show_unix_line(const char *text, const void *)
{
    unsigned long references, protocol, flags, inode;
    unsigned type, state;
    int path_start = -1;
    if (sscanf(text, "%*p: %lX %lX %lX %X %X %lu %n", &references, &protocol, &flags, &type, &state, &inode,
               &path_start) < 6)
        return false;
    bool listening = state == 1 && (flags & UNIX_ACCEPTING);
    if ((selection & (SELECT_CONNECTED | SELECT_LISTENING)) != (SELECT_CONNECTED | SELECT_LISTENING) &&
        !(selection & (listening ? SELECT_LISTENING : SELECT_CONNECTED)))
        return true;
    static const char *const states[] = {"FREE", "", "CONNECTING", "CONNECTED", "DISCONNECTING"};
    const char *state_text = state < 5 ? states[state] : "UNKNOWN";
    if (listening)
        state_text = "LISTENING";
    char flag_text[16];
    snprintf(flag_text, sizeof flag_text, "[ %s%s%s]", flags & UNIX_ACCEPTING ? "ACC " : "",
             flags & UNIX_WAIT_DATA ? "W " : "", flags & UNIX_NO_SPACE ? "N " : "");
    printf("%-5s %-6lu %-11s %-10s %-13s %6lu ", protocol == 0 ? "unix" : "??", references, flag_text,
           unix_type_name(type), state_text, inode);
    print_owner(inode, "%-20s");
    if (path_start >= 0)
        for (const char *c = text + path_start; *c && *c != '\n'; c++)
            print_visible_char(*c, stdout);
    putchar('\n');
    return true;
}

// ---- main -------------------------------------------------------------------------------------------

static const char *server_wording(void)
{
    if ((selection & (SELECT_CONNECTED | SELECT_LISTENING)) == (SELECT_CONNECTED | SELECT_LISTENING))
        return "(servers and established)";
    return selection & SELECT_LISTENING ? "(only servers)" : "(w/o servers)";
}

int netstat_main(int argc, char **argv)
{
    unsigned options = parse_options(argv, "laentuwxrWp");
    if (options & OPT_l)
        selection = (selection & ~SELECT_CONNECTED) | SELECT_LISTENING;
    if (options & OPT_a)
        selection |= SELECT_CONNECTED | SELECT_LISTENING;
    if (options & OPT_n)
        selection |= SELECT_NUMERIC;
    if (options & OPT_r) {
        route_print_ipv4(options & OPT_n, !(options & OPT_e));
        return 0;
    }
    if (options & OPT_W)
        address_width = 51;
    const char *owner_header = "";
    if (options & OPT_p) {
        show_owners = true;
        owner_header = "PID/Program name    ";
        load_socket_owners();
    }
    static constexpr unsigned kind_options = OPT_t | OPT_u | OPT_w | OPT_x;
    static_assert(kind_options == (SELECT_TCP | SELECT_UDP | SELECT_RAW | SELECT_UNIX));
    if (options & kind_options)
        selection = (selection & 0x0f) | (options & kind_options);
    if (selection & (SELECT_TCP | SELECT_UDP | SELECT_RAW)) {
        printf("Active Internet connections %s\nProto Recv-Q Send-Q %-*s %-*s State       %s\n", server_wording(),
               address_width, "Local Address", address_width, "Foreign Address", owner_header);
        for (const inet_table &table : inet_tables)
            if (selection & table.kind)
                for (const char *path : table.paths)
                    read_table(path, show_inet_line, &table);
    }
    if (selection & SELECT_UNIX) {
        printf("Active UNIX domain sockets %s\nProto RefCnt Flags       Type       State         I-Node %sPath\n",
               server_wording(), owner_header);
        read_table("/proc/net/unix", show_unix_line, nullptr);
    }
    return 0;
}
