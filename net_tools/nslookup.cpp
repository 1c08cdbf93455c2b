// nslookup: builds its own DNS queries, sends them all to one server at a
// time with resends, matches the replies by identifier and prints the
// answer records.
#include "common/options.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

enum { DNS_MESSAGE = 512, DNS_NAME = 1025 };

struct dns_query {
    const char *name;
    unsigned char query[DNS_MESSAGE];
    int query_length;
    unsigned char answer[DNS_MESSAGE];
    int answer_length;      // 0: none yet
    int rcode;
    bool answered;          // accepted, or never sendable
    unsigned long latency_ms;
};

struct dns_server {
    const char *text;
    socklen_t length;
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
    } u;
    int replies, failures;
};

static const char dns_type_names[] = "SOA\0NS\0A\0AAAA\0CNAME\0MX\0TXT\0PTR\0ANY\0";
static constexpr int dns_type_values[] = {ns_t_soa, ns_t_ns, ns_t_a, ns_t_aaaa, ns_t_cname,
                                          ns_t_mx, ns_t_txt, ns_t_ptr, ns_t_any};
enum { DNS_TYPE_COUNT = sizeof(dns_type_values) / sizeof(dns_type_values[0]) };

static const char dns_rcode_names[] =
    "NOERROR\0FORMERR\0SERVFAIL\0NXDOMAIN\0NOTIMP\0REFUSED\0YXDOMAIN\0YXRRSET\0NXRRSET\0NOTAUTH\0"
    "NOTZONE\0RESERVED11\0RESERVED12\0RESERVED13\0RESERVED14\0RESERVED15\0BADVERS\0";

static dns_query *queries;
static int query_count;
static dns_server *servers;
static int server_count;
static unsigned dns_port = 53;
static unsigned dns_attempts = 2;
static unsigned dns_timeout_s = 5;
static bool numbered_listing;
static int address_counter = 1;

static const char *nth_word(const char *words, int n)
{
    for (; n > 0; n--)
        words += strlen(words) + 1;
    return words;
}

static long long now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void add_query(const char *name, int type)
{
    queries = (dns_query *)must_realloc(queries, sizeof(dns_query) * (query_count + 1));
    dns_query *q = &queries[query_count++];
    memset(q, 0, sizeof(*q));
    q->name = name;
    q->query_length = res_mkquery(ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, q->query, DNS_MESSAGE);
    // A name the builder refuses is never sent; it is reported as unanswered.
    if (q->query_length < 0)
        q->answered = true;
}

static void add_host_queries(const char *host, unsigned selected_types)
{
    if (selected_types) {
        for (int i = 0; i < DNS_TYPE_COUNT; i++)
            if (selected_types & 1u << i)
                add_query(host, dns_type_values[i]);
        return;
    }
    unsigned char a[16];
    if (inet_pton(AF_INET6, host, a) == 1) {
        if (IN6_IS_ADDR_V4MAPPED((in6_addr *)a)) {
            add_query(must_asprintf("%u.%u.%u.%u.in-addr.arpa", a[15], a[14], a[13], a[12]), ns_t_ptr);
            return;
        }
        char *name = (char *)must_alloc(32 * 2 + sizeof("ip6.arpa"));
        char *p = name;
        for (int i = 15; i >= 0; i--) {
            static const char hex[] = "0123456789abcdef";
            *p++ = hex[a[i] & 15];
            *p++ = '.';
            *p++ = hex[a[i] >> 4];
            *p++ = '.';
        }
        strcpy(p, "ip6.arpa");
        add_query(name, ns_t_ptr);
        return;
    }
    if (inet_pton(AF_INET, host, a) == 1) {
        add_query(must_asprintf("%u.%u.%u.%u.in-addr.arpa", a[3], a[2], a[1], a[0]), ns_t_ptr);
        return;
    }
    add_query(host, ns_t_a);
    add_query(host, ns_t_aaaa);
    numbered_listing = true;
}

static dns_server *new_server(const char *text)
{
    servers = (dns_server *)must_realloc(servers, sizeof(dns_server) * (server_count + 1));
    dns_server *s = &servers[server_count++];
    memset(s, 0, sizeof(*s));
    s->text = text;
    return s;
}

// ADDRESS[%INTERFACE][#PORT], or a name for the resolver. 0 on success,
// else the error text.
static const char *add_server(const char *text)
{
    char *address = must_strdup(text);
    unsigned port = dns_port;
    char *hash = strchr(address, '#');
    if (hash) {
        *hash = '\0';
        char *end;
        errno = 0;
        unsigned long value = strtoul(hash + 1, &end, 10);
        if (!hash[1] || *end || errno || value > 65535 || hash[1] == '-' || hash[1] == '+')
            return strerror(EINVAL);
        port = (unsigned)value;
    }
    char *percent = strchr(address, '%');
    unsigned scope = 0;
    if (percent) {
        *percent = '\0';
        if (strlen(percent + 1) > 16)
            return strerror(EINVAL);
        scope = if_nametoindex(percent + 1);
        if (!scope)
            return strerror(errno);
    }
    in6_addr six;
    in_addr four;
    if (inet_pton(AF_INET6, address, &six) == 1) {
        dns_server *s = new_server(text);
        s->length = sizeof(s->u.sin6);
        s->u.sin6.sin6_family = AF_INET6;
        s->u.sin6.sin6_addr = six;
        s->u.sin6.sin6_port = htons((uint16_t)port);
        s->u.sin6.sin6_scope_id = scope;
        return nullptr;
    }
    if (!percent && inet_pton(AF_INET, address, &four) == 1) {
        dns_server *s = new_server(text);
        s->length = sizeof(s->u.sin);
        s->u.sin.sin_family = AF_INET;
        s->u.sin.sin_addr = four;
        s->u.sin.sin_port = htons((uint16_t)port);
        return nullptr;
    }
    if (percent)
        *percent = '%';
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    char service[8];
    snprintf(service, sizeof(service), "%u", port);
    addrinfo *results;
    int rc = getaddrinfo(address, service, &hints, &results);
    if (rc)
        return rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    for (addrinfo *r = results; r; r = r->ai_next) {
        if ((r->ai_family != AF_INET && r->ai_family != AF_INET6) || r->ai_addrlen > sizeof(dns_server::u))
            continue;
        dns_server *s = new_server(text);
        s->length = r->ai_addrlen;
        memcpy(&s->u, r->ai_addr, r->ai_addrlen);
    }
    freeaddrinfo(results);
    return nullptr;
}

static void servers_from_resolv_conf(void)
{
    FILE *f = fopen("/etc/resolv.conf", "r");
    if (f) {
        char line[512];
        while (fgets(line, sizeof(line), f)) {
            char *save;
            char *word = strtok_r(line, " \t\r\n", &save);
            if (!word || strcmp(word, "nameserver"))
                continue;
            char *value = strtok_r(nullptr, " \t\r\n", &save);
            if (!value || add_server(must_strdup(value)))
                break;
        }
        fclose(f);
    }
    if (!server_count)
        add_server("127.0.0.1");
}

static bool from_server(const dns_server *s, const sockaddr *from, socklen_t length)
{
    if (from->sa_family != s->u.sa.sa_family)
        return false;
    if (from->sa_family == AF_INET) {
        const sockaddr_in *in = (const sockaddr_in *)from;
        return length >= sizeof(*in) && in->sin_port == s->u.sin.sin_port &&
               in->sin_addr.s_addr == s->u.sin.sin_addr.s_addr;
    }
    const sockaddr_in6 *in6 = (const sockaddr_in6 *)from;
    return length >= sizeof(*in6) && in6->sin6_port == s->u.sin6.sin6_port &&
           !memcmp(&in6->sin6_addr, &s->u.sin6.sin6_addr, sizeof(in6_addr));
}

// The number of accepted answers.
static int exchange(dns_server *s)
{
    int fd = socket(s->u.sa.sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "Failed to send queries: %s\n", strerror(errno));
        exit(255);
    }
    sockaddr_storage wildcard = {};
    wildcard.ss_family = s->u.sa.sa_family;
    socklen_t wildcard_length = wildcard.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, (sockaddr *)&wildcard, wildcard_length) < 0) {
        fprintf(stderr, "Failed to send queries: %s\n", strerror(errno));
        exit(255);
    }
    long long total = (long long)dns_timeout_s * 1000;
    long long interval = total / dns_attempts;
    long long t0 = now_ms();
    long long last_send = t0 - interval;
    int allowance = 2 * query_count;
    int first = 0, accepted = 0;
    while (first < query_count && queries[first].answered)
        first++;
    while (first < query_count) {
        long long now = now_ms();
        if (now - t0 >= total)
            break;
        if (now - last_send >= interval) {
            for (int i = first; i < query_count; i++)
                if (!queries[i].answered)
                    sendto(fd, queries[i].query, queries[i].query_length, MSG_NOSIGNAL, &s->u.sa, s->length);
            last_send = now;
            allowance = 2 * query_count;
        }
        long long wait = last_send + interval - now_ms();
        if (wait > total - (now_ms() - t0))
            wait = total - (now_ms() - t0);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait > 0 ? (int)wait : 0) <= 0)
            continue;
        for (;;) {
            unsigned char buffer[DNS_MESSAGE];
            sockaddr_storage from;
            socklen_t from_length = sizeof(from);
            ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, (sockaddr *)&from, &from_length);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (n < 4 || !from_server(s, (sockaddr *)&from, from_length))
                continue;
            dns_query *q = nullptr;
            for (int i = first; i < query_count; i++)
                if (!queries[i].answered && !memcmp(queries[i].query, buffer, 2)) {
                    q = &queries[i];
                    break;
                }
            if (!q)
                continue;
            q->rcode = buffer[3] & 15;
            q->latency_ms = (unsigned long)(now_ms() - t0);
            s->replies++;
            if (q->rcode == ns_r_servfail) {
                if (allowance > 0) {
                    allowance--;
                    s->failures++;
                    sendto(fd, q->query, q->query_length, MSG_NOSIGNAL, &s->u.sa, s->length);
                }
                continue;
            }
            if (q->rcode != ns_r_noerror && q->rcode != ns_r_nxdomain)
                continue;
            memcpy(q->answer, buffer, (size_t)n);
            q->answer_length = (int)n;
            q->answered = true;
            accepted++;
            while (first < query_count && queries[first].answered)
                first++;
        }
    }
    close(fd);
    return accepted;
}

// Control bytes would reach the terminal as they are: they go out as \DDD.
static void print_text(const unsigned char *text, unsigned length)
{
    for (unsigned i = 0; i < length; i++) {
        if (text[i] < 0x20 || text[i] == 0x7f)
            printf("\\%03u", text[i]);
        else
            putchar(text[i]);
    }
}

// The length of the compressed name at p, or -1 when it does not expand or
// runs past end.
static int expand_name(const unsigned char *message, const unsigned char *message_end, const unsigned char *p,
                       const unsigned char *end, char *name)
{
    int used = dn_expand(message, message_end, p, name, DNS_NAME);
    if (used < 0 || used > end - p)
        return -1;
    return used;
}

// The number of answer records, or -1 on a parse failure.
static int print_answer(const dns_query *q)
{
    ns_msg message;
    if (ns_initparse(q->answer, q->answer_length, &message) < 0)
        return -1;
    const unsigned char *message_start = ns_msg_base(message), *message_end = ns_msg_end(message);
    int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) < 0)
            return -1;
        const char *name = ns_rr_name(record);
        if (!*name)
            name = ".";
        if (numbered_listing && address_counter == 1)
            printf("Name:      %s\n", name);
        const unsigned char *data = ns_rr_rdata(record);
        unsigned length = ns_rr_rdlen(record);
        const unsigned char *data_end = data + length;
        int type = ns_rr_type(record);
        char text[DNS_NAME];
        if (type == ns_t_a || type == ns_t_aaaa) {
            if (length != (type == ns_t_a ? 4u : 16u))
                return -1;
            inet_ntop(type == ns_t_a ? AF_INET : AF_INET6, data, text, sizeof(text));
            if (numbered_listing)
                printf("Address %d: %s\n", address_counter++, text);
            else if (type == ns_t_a)
                printf("Name:\t%s\nAddress: %s\n", name, text);
            else
                printf("%s\thas AAAA address %s\n", name, text);
        } else if (type == ns_t_ns || type == ns_t_cname || type == ns_t_ptr) {
            if (expand_name(message_start, message_end, data, data_end, text) < 0)
                return -1;
            printf(type == ns_t_ns ? "%s\tnameserver = %s\n" : type == ns_t_cname ? "%s\tcanonical name = %s\n"
                                                                                   : "%s\tname = %s\n",
                   name, text);
        } else if (type == ns_t_mx) {
            if (length < 2) {
                fputs("MX record too short\n", stderr);
                return -1;
            }
            if (expand_name(message_start, message_end, data + 2, data_end, text) < 0)
                return -1;
            printf("%s\tmail exchanger = %d %s\n", name, ns_get16(data), text);
        } else if (type == ns_t_txt) {
            // The string's length byte must stay inside the record.
            if (length < 1 || data[0] + 1u > length)
                return -1;
            if (data[0]) {
                printf("%s\ttext = \"", name);
                print_text(data + 1, data[0]);
                fputs("\"\n", stdout);
            }
        } else if (type == ns_t_soa) {
            if (length < 20)
                return -1;
            char mail[DNS_NAME];
            const unsigned char *p = data;
            int used = expand_name(message_start, message_end, p, data_end, text);
            if (used < 0)
                return -1;
            p += used;
            used = expand_name(message_start, message_end, p, data_end, mail);
            if (used < 0)
                return -1;
            p += used;
            // The five numbers follow the two names inside the record.
            if (data_end - p < 20)
                return -1;
            printf("%s\n\torigin = %s\n\tmail addr = %s\n", name, text, mail);
            static const char *const labels[] = {"serial", "refresh", "retry", "expire", "minimum"};
            for (int k = 0; k < 5; k++)
                printf("\t%s = %lu\n", labels[k], (unsigned long)ns_get32(p + 4 * k));
        }
    }
    return count;
}

static bool read_positive(const char *text, unsigned long limit, unsigned *value)
{
    char *end;
    errno = 0;
    if (*text < '0' || *text > '9')
        return false;
    unsigned long v = strtoul(text, &end, 10);
    if (*end || errno || v > limit)
        return false;
    *value = (unsigned)v;
    return true;
}

int nslookup_main(int argc, char **argv)
{
    string_list *types = nullptr;
    const char *port_text = nullptr, *retry_text = nullptr, *timeout_text = nullptr;
    option_rules = "q::";
    uint32_t options = parse_options(argv, "+q:p:r:t:s", &types, &port_text, &retry_text, &timeout_text);
    bool statistics = options & 16;
    unsigned selected_types = 0;
    for (string_list *t = types; t; t = t->next) {
        const char *name = t->string;
        const char *equals = strchr(name, '=');
        if (equals)
            name = equals + 1;
        int i;
        for (i = 0; i < DNS_TYPE_COUNT; i++)
            if (!strcasecmp(name, nth_word(dns_type_names, i)))
                break;
        if (i == DNS_TYPE_COUNT) {
            fprintf(stderr, "Invalid query type \"%s\"\n", name);
            return 1;
        }
        selected_types |= 1u << i;
    }
    if (port_text && !read_positive(port_text, 65535, &dns_port)) {
        fputs("Invalid server port\n", stderr);
        return 1;
    }
    if (retry_text && (!read_positive(retry_text, 1000, &dns_attempts) || !dns_attempts)) {
        fputs("Invalid retry value\n", stderr);
        return 1;
    }
    if (timeout_text && (!read_positive(timeout_text, 86400, &dns_timeout_s) || !dns_timeout_s)) {
        fputs("Invalid timeout value\n", stderr);
        return 1;
    }
    argv += optind;
    argc -= optind;
    if (argc < 1)
        show_usage();
    int hosts = argc == 1 ? 1 : argc - 1;
    for (int i = 0; i < hosts; i++)
        add_host_queries(argv[i], selected_types);
    if (argc > 1) {
        const char *error = add_server(argv[argc - 1]);
        if (error) {
            fprintf(stderr, "Invalid NS server address \"%s\": %s\n", argv[argc - 1], error);
            return 1;
        }
    } else {
        servers_from_resolv_conf();
    }

    dns_server *answering = nullptr;
    for (int i = 0; i < server_count && !answering; i++)
        if (exchange(&servers[i]) > 0)
            answering = &servers[i];
    if (!answering) {
        fputs(";; connection timed out; no servers could be reached\n\n", stderr);
        return 1;
    }

    char host[NI_MAXHOST];
    if (getnameinfo(&answering->u.sa, answering->length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST))
        strcpy(host, "?");
    unsigned short port = ntohs(answering->u.sin.sin_port);
    printf("Server:\t\t%s\nAddress:\t%s#%hu\n", answering->text, host, port);
    if (statistics)
        printf("Replies:\t%d\nFailures:\t%d\n", answering->replies, answering->failures);
    putchar('\n');
    for (int i = 0; i < query_count; i++) {
        const dns_query *q = &queries[i];
        if (statistics)
            printf("Query #%d completed in %lums:\n", i, q->latency_ms);
        if (q->rcode) {
            printf("** server can't find %s: %s\n", q->name, nth_word(dns_rcode_names, q->rcode));
        } else if (!q->answer_length) {
            printf("*** Can't find %s: No answer\n", q->name);
        } else {
            if (!numbered_listing && !(q->answer[2] & 0x04))
                puts("Non-authoritative answer:");
            int records = print_answer(q);
            if (records == 0)
                printf("*** Can't find %s: No answer\n", q->name);
            else if (records < 0)
                printf("*** Can't find %s: Parse error\n", q->name);
        }
        if (!numbered_listing)
            putchar('\n');
    }
    return 0;
}
