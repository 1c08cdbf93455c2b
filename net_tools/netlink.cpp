// The routing netlink machinery of ip: requests, acknowledgements and dumps,
// attributes, flush batches, the interface name cache, address parsing and
// the symbolic name tables of /etc/iproute2.
#include "net_tools/ip_private.h"
#include "common/config_reader.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "common/clocks.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

int ip_family;
bool ip_oneline;
char ip_separator = '\n';
netlink_handle ip_handle = {-1};

static constexpr int RECEIVE_SIZE = 8192;

// ---- exchanges ----------------------------------------------------------------------

void netlink_open(netlink_handle *handle)
{
    memset(handle, 0, sizeof(*handle));
    handle->fd = must_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    handle->local.nl_family = AF_NETLINK;
    must_bind(handle->fd, (struct sockaddr *)&handle->local, sizeof(handle->local));
    socklen_t length = sizeof(handle->local);
    if (getsockname(handle->fd, (struct sockaddr *)&handle->local, &length) < 0)
        die_perror("getsockname");
    handle->sequence = (uint32_t)time(nullptr);
}

static bool send_to_kernel(netlink_handle *handle, const void *data, size_t length)
{
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    return sendto(handle->fd, data, length, 0, (struct sockaddr *)&kernel, sizeof(kernel)) >= 0;
}

void netlink_dump_request(netlink_handle *handle, int family, int type)
{
    struct {
        struct nlmsghdr header;
        struct rtgenmsg body;
    } request = {};
    request.header.nlmsg_len = sizeof(request.header) + sizeof(request.body);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_ROOT | NLM_F_MATCH | NLM_F_REQUEST;
    request.header.nlmsg_seq = handle->dump_sequence = ++handle->sequence;
    request.body.rtgen_family = family;
    if (!send_to_kernel(handle, &request, request.header.nlmsg_len))
        die_perror("sendto");
}

bool netlink_send_dump(netlink_handle *handle, struct nlmsghdr *request)
{
    request->nlmsg_seq = handle->dump_sequence = ++handle->sequence;
    return send_to_kernel(handle, request, request->nlmsg_len);
}

// One datagram; 0 bytes means the socket reached its end. Sets *truncated.
static ssize_t receive_datagram(netlink_handle *handle, char *buffer, bool *truncated)
{
    for (;;) {
        struct sockaddr_nl sender = {};
        struct iovec vector = {buffer, RECEIVE_SIZE};
        struct msghdr header = {};
        header.msg_name = &sender;
        header.msg_namelen = sizeof(sender);
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        ssize_t length = recvmsg(handle->fd, &header, 0);
        if (length < 0) {
            if (errno != EINTR)
                report_perror("OVERRUN");
            continue;
        }
        if (header.msg_namelen != sizeof(sender))
            die("sender address length == %d", (int)header.msg_namelen);
        *truncated = header.msg_flags & MSG_TRUNC;
        // Only the kernel speaks for itself; anything else is noise.
        if (length > 0 && sender.nl_pid != 0)
            continue;
        return length;
    }
}

static bool is_ours(const netlink_handle *handle, const struct nlmsghdr *message, uint32_t sequence)
{
    return message->nlmsg_pid == handle->local.nl_pid && message->nlmsg_seq == sequence;
}

int netlink_dump_each(netlink_handle *handle, netlink_callback callback, void *argument)
{
    char *buffer = (char *)must_alloc(RECEIVE_SIZE);
    for (;;) {
        bool truncated;
        ssize_t length = receive_datagram(handle, buffer, &truncated);
        if (length == 0) {
            report_error("EOF on netlink");
            die("dump terminated");
        }
        auto *message = (struct nlmsghdr *)buffer;
        ssize_t left = length;
        while (left >= (ssize_t)sizeof(*message) && message->nlmsg_len >= sizeof(*message) &&
               message->nlmsg_len <= (size_t)left) {
            if (is_ours(handle, message, handle->dump_sequence)) {
                if (message->nlmsg_type == NLMSG_DONE) {
                    free(buffer);
                    return 0;
                }
                if (message->nlmsg_type == NLMSG_ERROR) {
                    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                        report_error("ERROR truncated");
                    } else {
                        errno = -((struct nlmsgerr *)NLMSG_DATA(message))->error;
                        report_perror("RTNETLINK answers");
                    }
                    die("dump terminated");
                }
                if (callback(message, argument) < 0)
                    die("dump terminated");
            }
            size_t step = NLMSG_ALIGN(message->nlmsg_len);
            left -= step;
            message = (struct nlmsghdr *)((char *)message + step);
        }
        if (truncated) {
            report_error("message truncated");
            continue;
        }
        if (left > 0)
            die("remnant of size %d!", (int)left);
    }
}

bool netlink_copy_reply(struct nlmsghdr *answer, size_t size, const struct nlmsghdr *reply)
{
    if (reply->nlmsg_len > size)
        return false;
    memcpy(answer, reply, reply->nlmsg_len);
    return true;
}

// A reply larger than the caller's buffer is refused rather than copied
// over whatever follows the buffer.
static int copy_answer(struct nlmsghdr *answer, size_t size, const struct nlmsghdr *reply)
{
    if (netlink_copy_reply(answer, size, reply))
        return 0;
    report_error("message truncated");
    return -1;
}

static int talk_walk(netlink_handle *handle, char *buffer, ssize_t length, bool truncated, uint32_t sequence,
                     struct nlmsghdr *answer, size_t answer_size, bool *done)
{
    *done = true;
    auto *message = (struct nlmsghdr *)buffer;
    ssize_t left = length;
    while (left >= (ssize_t)sizeof(*message)) {
        if (message->nlmsg_len < sizeof(*message) || message->nlmsg_len > (size_t)left) {
            if (truncated) {
                report_error("truncated message");
                return -1;
            }
            die("malformed message: len=%d!", (int)message->nlmsg_len);
        }
        if (is_ours(handle, message, sequence)) {
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                    report_error("ERROR truncated");
                    return -1;
                }
                int code = ((struct nlmsgerr *)NLMSG_DATA(message))->error;
                if (code == 0)
                    return answer ? copy_answer(answer, answer_size, message) : 0;
                errno = -code;
                report_perror("RTNETLINK answers");
                return -1;
            }
            if (answer)
                return copy_answer(answer, answer_size, message);
            report_error("unexpected reply!");
        }
        size_t step = NLMSG_ALIGN(message->nlmsg_len);
        left -= step;
        message = (struct nlmsghdr *)((char *)message + step);
    }
    if (truncated) {
        report_error("message truncated");
    } else if (left > 0) {
        die("remnant of size %d!", (int)left);
    }
    *done = false;
    return 0;
}

int netlink_talk(netlink_handle *handle, struct nlmsghdr *request, struct nlmsghdr *answer, size_t answer_size)
{
    uint32_t sequence = request->nlmsg_seq = ++handle->sequence;
    if (!answer)
        request->nlmsg_flags |= NLM_F_ACK;
    if (!send_to_kernel(handle, request, request->nlmsg_len)) {
        report_perror("can't talk to rtnetlink");
        return -1;
    }
    char *buffer = (char *)must_alloc(RECEIVE_SIZE);
    for (;;) {
        bool truncated, done;
        ssize_t length = receive_datagram(handle, buffer, &truncated);
        if (length == 0) {
            report_error("EOF on netlink");
            free(buffer);
            return -1;
        }
        int result = talk_walk(handle, buffer, length, truncated, sequence, answer, answer_size, &done);
        if (done) {
            free(buffer);
            return result;
        }
    }
}

void netlink_request_init(struct nlmsghdr *header, size_t body_size, int type, unsigned flags)
{
    header->nlmsg_len = NLMSG_LENGTH(body_size);
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | flags;
}

// Places an attribute at used (rounded up) inside base; the new rounded
// length, or 0 when it would pass max_length.
static size_t append_attribute(char *base, size_t used, size_t max_length, int type, const void *data, int length)
{
    size_t total = NLMSG_ALIGN(used) + RTA_ALIGN(RTA_LENGTH(length));
    if (total > max_length)
        return 0;
    auto *attribute = (struct rtattr *)(base + NLMSG_ALIGN(used));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(length);
    if (length)
        memcpy(RTA_DATA(attribute), data, length);
    return total;
}

int netlink_add_data(struct nlmsghdr *message, size_t max_length, int type, const void *data, int length)
{
    size_t total = append_attribute((char *)message, message->nlmsg_len, max_length, type, data, length);
    if (!total)
        return -1;
    message->nlmsg_len = total;
    return 0;
}

int netlink_add_u32(struct nlmsghdr *message, size_t max_length, int type, uint32_t value)
{
    return netlink_add_data(message, max_length, type, &value, sizeof(value));
}

int attribute_add_data(struct rtattr *outer, size_t max_length, int type, const void *data, int length)
{
    size_t total = append_attribute((char *)outer, outer->rta_len, max_length, type, data, length);
    if (!total)
        return -1;
    outer->rta_len = total;
    return 0;
}

int attribute_add_u32(struct rtattr *outer, size_t max_length, int type, uint32_t value)
{
    return attribute_add_data(outer, max_length, type, &value, sizeof(value));
}

void netlink_parse_attributes(struct rtattr **table, int max, struct rtattr *attribute, int length)
{
    memset(table, 0, sizeof(*table) * (max + 1));
    while (RTA_OK(attribute, length)) {
        if (attribute->rta_type <= max)
            table[attribute->rta_type] = attribute;
        attribute = RTA_NEXT(attribute, length);
    }
    if (length)
        report_error("deficit %d, rta_len=%d!", length, length >= 2 ? attribute->rta_len : 0);
}

// ---- flushing -------------------------------------------------------------------------

void flush_begin(flush_state *state, char *buffer, int size, netlink_handle *handle)
{
    state->buffer = buffer;
    state->size = size;
    state->fill = 0;
    state->queued = 0;
    state->handle = handle;
}

bool flush_send(flush_state *state)
{
    if (state->fill == 0)
        return true;
    bool sent = send_to_kernel(state->handle, state->buffer, state->fill);
    state->fill = 0;
    if (!sent) {
        report_perror("can't send flush request");
        return false;
    }
    return true;
}

void flush_queue(flush_state *state, struct nlmsghdr *message, int delete_type)
{
    int length = NLMSG_ALIGN(message->nlmsg_len);
    if (length > state->size)
        return;
    if (state->fill + length > state->size && !flush_send(state))
        die_exit();
    auto *copy = (struct nlmsghdr *)(state->buffer + state->fill);
    memcpy(copy, message, message->nlmsg_len);
    copy->nlmsg_type = delete_type;
    copy->nlmsg_flags = NLM_F_REQUEST;
    copy->nlmsg_seq = ++state->handle->sequence;
    state->fill += length;
    state->queued++;
}

int flush_rounds(flush_state *state, int family, int dump_type, netlink_callback printer)
{
    static char buffer[3584];
    flush_begin(state, buffer, sizeof(buffer), &ip_handle);
    for (int round = 0;; round++) {
        netlink_dump_request(&ip_handle, family, dump_type);
        state->queued = 0;
        netlink_dump_each(&ip_handle, printer, nullptr);
        if (state->queued == 0)
            return 0;
        if (round == FLUSH_MAX_ROUNDS)
            flush_give_up();
        if (!flush_send(state))
            return 1;
    }
}

void flush_give_up(void)
{
    die("*** Flush not complete bailing out after %d rounds", FLUSH_MAX_ROUNDS);
}

// ---- interface names ------------------------------------------------------------------

struct link_entry {
    link_entry *next;
    unsigned index;
    unsigned short type;
    unsigned char address_length;
    unsigned char address[8];
    unsigned flags;
    char name[IFNAMSIZ];
};

static link_entry *link_buckets[16];

int link_cache_store(struct nlmsghdr *message, void *unused)
{
    if (message->nlmsg_type != RTM_NEWLINK)
        return 0;
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
    if (length < 0)
        return -1;
    auto *info = (struct ifinfomsg *)NLMSG_DATA(message);
    struct rtattr *table[IFLA_MAX + 1];
    netlink_parse_attributes(table, IFLA_MAX, IFLA_RTA(info), length);
    if (!table[IFLA_IFNAME])
        return 0;
    link_entry **bucket = &link_buckets[info->ifi_index & 15];
    link_entry *entry = *bucket;
    while (entry && entry->index != (unsigned)info->ifi_index)
        entry = entry->next;
    if (!entry) {
        entry = (link_entry *)must_alloc_zeroed(sizeof(*entry));
        entry->next = *bucket;
        *bucket = entry;
    }
    entry->index = info->ifi_index;
    entry->type = info->ifi_type;
    entry->flags = info->ifi_flags;
    entry->address_length = 0;
    if (struct rtattr *address = table[IFLA_ADDRESS]) {
        unsigned n = RTA_PAYLOAD(address);
        entry->address_length = n;
        memcpy(entry->address, RTA_DATA(address), n < 8 ? n : 8);
    }
    copy_string_bounded(entry->name, (const char *)RTA_DATA(table[IFLA_IFNAME]), sizeof(entry->name));
    return 0;
}

void link_cache_fill(netlink_handle *handle)
{
    netlink_dump_request(handle, AF_UNSPEC, RTM_GETLINK);
    netlink_dump_each(handle, link_cache_store, nullptr);
}

static const link_entry *link_find(unsigned index)
{
    const link_entry *entry = link_buckets[index & 15];
    while (entry && entry->index != index)
        entry = entry->next;
    return entry;
}

const char *link_index_to_name(unsigned index)
{
    if (index == 0)
        return "*";
    if (const link_entry *entry = link_find(index))
        return entry->name;
    static char texts[4][16];
    static unsigned next;
    char *text = texts[next++ & 3];
    snprintf(text, sizeof(texts[0]), "if%u", index);
    return text;
}

int link_index_to_type(unsigned index)
{
    const link_entry *entry = link_find(index);
    return entry ? entry->type : -1;
}

bool link_index_to_flags(unsigned index, unsigned *flags)
{
    const link_entry *entry = link_find(index);
    if (entry)
        *flags = entry->flags;
    return entry != nullptr;
}

unsigned must_link_name_to_index(const char *name)
{
    unsigned index = if_nametoindex(name);
    if (!index)
        die("can't find device '%s'", name);
    return index;
}

// ---- addresses ------------------------------------------------------------------------

static int parse_ipv4(const char *text, uint32_t *result)
{
    unsigned char bytes[4] = {};
    int part = 0;
    unsigned value = 0;
    bool digits = false;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (value > 255)
                return -1;
            digits = true;
        } else if (*p == '.' || *p == '\0') {
            if (!digits || part > 3)
                return -1;
            bytes[part++] = value;
            value = 0;
            digits = false;
            if (!*p)
                break;
        } else {
            return -1;
        }
    }
    memcpy(result, bytes, 4);
    return 0;
}

int parse_address(net_prefix *prefix, const char *text, int family)
{
    memset(prefix, 0, sizeof(*prefix));
    prefix->bit_length = -1;
    if (!strcmp(text, "default") || !strcmp(text, "all") || !strcmp(text, "any")) {
        prefix->family = family;
        prefix->byte_length = family == AF_INET6 ? 16 : 4;
        return 0;
    }
    if (!strchr(text, ':')) {
        if (family != AF_UNSPEC && family != AF_INET)
            return -1;
        if (parse_ipv4(text, prefix->data) < 0)
            return -1;
        prefix->family = AF_INET;
        prefix->byte_length = 4;
        return 0;
    }
    if (family != AF_UNSPEC && family != AF_INET6)
        return -1;
    if (inet_pton(AF_INET6, text, prefix->data) <= 0)
        return -1;
    prefix->family = AF_INET6;
    prefix->byte_length = 16;
    return 0;
}

[[noreturn]] static void not_allowed(const char *text, const char *what)
{
    die("\"%s\" may be inet %s, but it is not allowed in this context", text, what);
}

[[noreturn]] static void expected(const char *kind, const char *what, const char *text)
{
    die("an %s %s is expected rather than \"%s\"", kind, what, text);
}

void must_parse_address(net_prefix *prefix, const char *text, int family)
{
    if (family == AF_PACKET)
        not_allowed(text, "address");
    if (parse_address(prefix, text, family) < 0)
        expected("inet", "address", text);
}

uint32_t must_parse_ipv4(const char *text, const char *keyword)
{
    net_prefix prefix;
    if (parse_address(&prefix, text, AF_INET) < 0)
        expected("IP", "address", text);
    return prefix.data[0];
}

// The number of leading one bits of a contiguous IPv4 netmask, or -1.
static int netmask_bits(const net_prefix *mask)
{
    if (mask->family != AF_INET)
        return -1;
    uint32_t host = ntohl(mask->data[0]);
    int bits = 0;
    while (bits < 32 && (host & (0x80000000u >> bits)))
        bits++;
    if (bits < 32 && (host << bits) != 0)
        return -1;
    return bits;
}

void must_parse_prefix(net_prefix *prefix, const char *text, int family)
{
    if (family == AF_PACKET)
        not_allowed(text, "prefix");
    if (!strcmp(text, "default") || !strcmp(text, "all") || !strcmp(text, "any")) {
        memset(prefix, 0, sizeof(*prefix));
        prefix->family = family;
        return;
    }
    const char *slash = strchr(text, '/');
    char *address = slash ? must_strndup(text, slash - text) : (char *)text;
    if (parse_address(prefix, address, family) < 0)
        expected("inet", "prefix", text);
    prefix->bit_length = prefix->family == AF_INET6 ? 128 : 32;
    if (slash) {
        int limit = prefix->bit_length;
        char *end;
        unsigned bits = text_to_uint(slash + 1, &end, 10);
        if (errno || (int)bits > limit) {
            net_prefix mask;
            int counted = parse_address(&mask, slash + 1, family) < 0 ? -1 : netmask_bits(&mask);
            if (counted < 0)
                expected("inet", "prefix", text);
            bits = counted;
        }
        prefix->bit_length = bits;
        free(address);
    }
}

bool prefix_matches(const net_prefix *a, const net_prefix *b, int bits)
{
    const uint32_t *x = a->data, *y = b->data;
    for (; bits >= 32; bits -= 32)
        if (*x++ != *y++)
            return false;
    if (bits == 0)
        return true;
    uint32_t mask = htonl(0xFFFFFFFFu << (32 - bits));
    return ((*x ^ *y) & mask) == 0;
}

const char *format_address(int family, const void *data)
{
    static char texts[4][INET6_ADDRSTRLEN];
    static unsigned next;
    char *text = texts[next++ & 3];
    if ((family != AF_INET && family != AF_INET6) || !inet_ntop(family, data, text, sizeof(texts[0])))
        return "???";
    return text;
}

void print_prefix_field(const char *label, const struct rtattr *attribute, int family, unsigned length,
                        const char *none_text)
{
    int host_length = family == AF_INET6 ? 128 : family == AF_INET ? 32 : -1;
    if (attribute) {
        const char *text = format_address(family, RTA_DATA(attribute));
        if ((int)length == host_length)
            printf("%s%s ", label, text);
        else
            printf("%s%s/%u ", label, text, length);
    } else if (length) {
        printf("%s0/%u ", label, length);
    } else if (none_text) {
        printf("%s%s ", label, none_text);
    }
}

// The kernel gives route expiries and neighbour times in USER_HZ clock
// ticks. /proc/net/psched's last field is the timer resolution (10^9 with
// high-resolution timers), which would turn every such time into 0.
long ip_clock_ticks(void)
{
    static long ticks;
    if (!ticks)
        ticks = clock_ticks_per_second();
    return ticks;
}

// ---- name tables ------------------------------------------------------------------------

struct id_name {
    uint32_t id;
    char *name;
};

struct id_name_table {
    id_name *entries;
    unsigned count;
    bool loaded;
};

static id_name_table name_tables[5];

// Per kind: its file name, then "number name" pairs; "" ends the kind.
static constexpr const char *builtin_names[5] = {
    "scopes\0" "0\0global\0" "200\0site\0" "253\0link\0" "254\0host\0" "255\0nowhere\0",
    "realms\0" "0\0unknown\0",
    "dsfield\0" "0\0" "0\0",
    "tables\0" "0\0unspec\0" "253\0default\0" "254\0main\0" "255\0local\0",
    "protos\0" "0\0none\0" "1\0redirect\0" "2\0kernel\0" "3\0boot\0" "4\0static\0" "8\0gated\0"
    "9\0ra\0" "10\0mrt\0" "11\0zebra\0" "12\0bird\0",
};

static void table_add(id_name_table *table, uint32_t id, const char *name)
{
    if ((table->count & 15) == 0)
        table->entries = (id_name *)must_realloc(table->entries, (table->count + 16) * sizeof(id_name));
    table->entries[table->count].id = id;
    table->entries[table->count].name = must_strdup(name);
    table->count++;
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(((const id_name *)a)->name, ((const id_name *)b)->name);
}

static void table_read_file(id_name_table *table, const char *kind)
{
    char path[64];
    snprintf(path, sizeof(path), "/etc/iproute2/rt_%s", kind);
    if (access(path, F_OK) != 0)
        return;
    config_reader *reader = config_open(path);
    if (!reader)
        return;
    char *tokens[2];
    while (config_read(reader, tokens, config_tokens(2, 2) | CONFIG_MERGE_DELIMITERS | CONFIG_TRIM |
                                           CONFIG_REST_OF_LINE, "# \t")) {
        char *end;
        unsigned long long id = text_to_ull(tokens[0], &end, 0);
        if (errno || id > 65535) {
            report_error("database %s is corrupted at line %d", kind, reader->line_number);
            break;
        }
        table_add(table, id, tokens[1]);
    }
    config_close(reader);
}

static id_name_table *names_of(ip_name_kind kind)
{
    id_name_table *table = &name_tables[kind];
    if (table->loaded)
        return table;
    table->loaded = true;
    const char *p = builtin_names[kind];
    const char *file = p;
    for (p += strlen(p) + 1; *p; p += strlen(p) + 1) {
        const char *name = p + strlen(p) + 1;
        table_add(table, (uint32_t)atoi(p), name);
        p = name;
    }
    table_read_file(table, file);
    qsort(table->entries, table->count, sizeof(id_name), compare_names);
    return table;
}

int name_to_id(ip_name_kind kind, const char *word, uint32_t *id)
{
    id_name_table *table = names_of(kind);
    unsigned low = 0, high = table->count;
    while (low < high) {
        unsigned middle = (low + high) / 2;
        int order = strcmp(word, table->entries[middle].name);
        if (order == 0) {
            *id = table->entries[middle].id;
            return 0;
        }
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    char *end;
    unsigned long long value = text_to_ull(word, &end, kind == NAMES_DSFIELD ? 16 : 0);
    if (errno || value > 65535)
        return -1;
    *id = value;
    return 0;
}

const char *id_to_name(ip_name_kind kind, unsigned id)
{
    id_name_table *table = names_of(kind);
    for (unsigned i = 0; i < table->count; i++)
        if (table->entries[i].id == id)
            return table->entries[i].name;
    static char texts[4][12];
    static unsigned next;
    char *text = texts[next++ & 3];
    snprintf(text, sizeof(texts[0]), "%u", id);
    return text;
}

// In the order the kernel numbers them, from 1; "brd" is broadcast's short form.
static const char route_type_words[] =
    "unicast\0local\0broadcast\0anycast\0multicast\0blackhole\0unreachable\0prohibit\0throw\0nat\0xresolve\0";

int route_type_from_name(const char *word)
{
    static const char prefix_list[] =
        "local\0nat\0broadcast\0brd\0anycast\0multicast\0prohibit\0unreachable\0blackhole\0xresolve\0unicast\0"
        "throw\0";
    static constexpr uint8_t types[] = {RTN_LOCAL,     RTN_NAT,         RTN_BROADCAST, RTN_BROADCAST,
                                        RTN_ANYCAST,   RTN_MULTICAST,   RTN_PROHIBIT,  RTN_UNREACHABLE,
                                        RTN_BLACKHOLE, RTN_XRESOLVE,    RTN_UNICAST,   RTN_THROW};
    int i = keyword_prefix_index(prefix_list, word);
    if (i >= 0)
        return types[i];
    char *end;
    unsigned value = text_to_uint(word, &end, 0);
    if (errno || value > 255)
        return -1;
    return value;
}

const char *route_type_name(unsigned type)
{
    if (type == 0)
        return "none";
    if (type <= RTN_XRESOLVE) {
        const char *p = route_type_words;
        for (unsigned i = 1; i < type; i++)
            p += strlen(p) + 1;
        return p;
    }
    return uint_to_static_text(type);
}

// ---- arguments ----------------------------------------------------------------------------

void ip_incomplete(void)
{
    die("command line is not complete, try \"help\"");
}

void ip_invalid_argument(const char *value, const char *keyword)
{
    die("invalid argument '%s' to '%s'", value, keyword);
}

void ip_duplicate(const char *keyword, const char *value)
{
    die("duplicate \"%s\": \"%s\" is the second value", keyword, value);
}

void ip_garbage(const char *keyword, const char *value)
{
    die("either \"%s\" is duplicate, or \"%s\" is garbage", keyword, value);
}

const ip_command *ip_find_command(const char *words, const ip_command *rows, const char *word)
{
    int i = keyword_prefix_index(words, word);
    if (i < 0)
        ip_invalid_argument(word, current_applet);
    return &rows[i];
}

char **ip_next_argument(char **argv)
{
    if (!argv[1])
        ip_incomplete();
    return argv + 1;
}

uint32_t ip_parse_number(const char *text, const char *keyword, uint32_t highest)
{
    char *end;
    unsigned long long value = text_to_ull(text, &end, 0);
    if (errno || value > highest)
        ip_invalid_argument(text, keyword);
    return value;
}

bool ip_parse_on_off(const char *text, const char *keyword)
{
    if (!strcmp(text, "on"))
        return true;
    if (!strcmp(text, "off"))
        return false;
    die("argument of \"%s\" must be \"on\" or \"off\"", keyword);
}
