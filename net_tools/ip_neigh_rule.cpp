// ip neigh (show, flush, add, change, replace, delete) and ip rule (add,
// delete, list).
#include "net_tools/ip_private.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>

// ---- neighbours ---------------------------------------------------------------------------

// In the order the state names print.
static const char neighbour_state_names[] = "INCOMPLETE\0REACHABLE\0STALE\0DELAY\0PROBE\0FAILED\0NOARP\0PERMANENT\0";
static constexpr unsigned neighbour_state_bits[] = {NUD_INCOMPLETE, NUD_REACHABLE, NUD_STALE, NUD_DELAY,
                                                    NUD_PROBE,      NUD_FAILED,    NUD_NOARP, NUD_PERMANENT};
// "none" has no bit of its own: the mask carries it as 0x100.
static constexpr unsigned NUD_NONE_IN_MASK = 0x100;
static const char neighbour_state_words[] =
    "permanent\0reachable\0noarp\0none\0stale\0incomplete\0delay\0probe\0failed\0";
static constexpr unsigned neighbour_state_values[] = {NUD_PERMANENT, NUD_REACHABLE, NUD_NOARP,
                                                      NUD_NONE_IN_MASK, NUD_STALE, NUD_INCOMPLETE,
                                                      NUD_DELAY,     NUD_PROBE,     NUD_FAILED};

struct neighbour_filter {
    int family;
    unsigned ifindex;
    unsigned state_mask;
    net_prefix prefix;      // bit_length -1 when not given
    flush_state *flush;
};

static neighbour_filter neighbours;

static int print_neighbour(struct nlmsghdr *message, void *argument)
{
    if (message->nlmsg_type != RTM_NEWNEIGH && message->nlmsg_type != RTM_DELNEIGH)
        die("not RTM_NEWNEIGH: %08x %08x %08x", message->nlmsg_len, message->nlmsg_type, message->nlmsg_flags);
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(struct ndmsg));
    if (length < 0)
        die("BUG: wrong nlmsg len %d", length);
    if (neighbours.flush && message->nlmsg_type != RTM_NEWNEIGH)
        return 0;
    auto *entry = (struct ndmsg *)NLMSG_DATA(message);
    if (neighbours.family && entry->ndm_family != neighbours.family)
        return 0;
    if (neighbours.ifindex && (unsigned)entry->ndm_ifindex != neighbours.ifindex)
        return 0;
    if (!(entry->ndm_state & neighbours.state_mask) && !(entry->ndm_flags & NTF_PROXY) &&
        !(entry->ndm_state == 0 && (neighbours.state_mask & NUD_NONE_IN_MASK)) && entry->ndm_family != 12)
        return 0;
    struct rtattr *table[NDA_MAX + 1];
    netlink_parse_attributes(table, NDA_MAX, (struct rtattr *)((char *)entry + NLMSG_ALIGN(sizeof(*entry))),
                             length);
    if (neighbours.prefix.bit_length >= 0) {
        net_prefix destination = {};
        if (table[NDA_DST]) {
            unsigned n = RTA_PAYLOAD(table[NDA_DST]);
            memcpy(destination.data, RTA_DATA(table[NDA_DST]), n < 16 ? n : 16);
        }
        if (neighbours.prefix.family && neighbours.prefix.family != entry->ndm_family)
            return 0;
        if (!prefix_matches(&destination, &neighbours.prefix, neighbours.prefix.bit_length))
            return 0;
    }
    if (neighbours.flush)
        flush_queue(neighbours.flush, message, RTM_DELNEIGH);

    if (table[NDA_DST])
        printf("%s ", format_address(entry->ndm_family, RTA_DATA(table[NDA_DST])));
    if (!neighbours.ifindex)
        printf("dev %s ", link_index_to_name(entry->ndm_ifindex));
    if (table[NDA_LLADDR])
        printf("lladdr %s", link_address_format((const unsigned char *)RTA_DATA(table[NDA_LLADDR]),
                                                RTA_PAYLOAD(table[NDA_LLADDR]),
                                                link_index_to_type(entry->ndm_ifindex)));
    if (entry->ndm_flags & NTF_ROUTER)
        fputs(" router", stdout);
    if (entry->ndm_flags & NTF_PROXY)
        fputs(" proxy", stdout);
    if (table[NDA_CACHEINFO]) {
        auto *cache = (struct nda_cacheinfo *)RTA_DATA(table[NDA_CACHEINFO]);
        long ticks = ip_clock_ticks();
        if (cache->ndm_refcnt)
            printf(" ref %d", (int)cache->ndm_refcnt);
        printf(" used %d/%d/%d", (int)(cache->ndm_used / ticks), (int)(cache->ndm_confirmed / ticks),
               (int)(cache->ndm_updated / ticks));
    }
    if (table[NDA_PROBES])
        printf(" probes %u", attribute_u32(table[NDA_PROBES]));
    char separator = ' ';
    const char *name = neighbour_state_names;
    for (unsigned bit : neighbour_state_bits) {
        if (entry->ndm_state & bit) {
            printf("%c%s", separator, name);
            separator = ',';
        }
        name += strlen(name) + 1;
    }
    putchar('\n');
    return 0;
}

static void neighbour_dump(void)
{
    struct {
        struct nlmsghdr header;
        struct ndmsg entry;
    } request = {};
    netlink_request_init(&request.header, sizeof(request.entry), RTM_GETNEIGH, NLM_F_ROOT | NLM_F_MATCH);
    request.entry.ndm_family = neighbours.family;
    if (!netlink_send_dump(&ip_handle, &request.header))
        die_perror("can't send dump request");
}

static int neighbour_flush(void)
{
    static char buffer[3584];
    flush_state state;
    flush_begin(&state, buffer, sizeof(buffer), &ip_handle);
    neighbours.flush = &state;
    for (int round = 1;; round++) {
        neighbour_dump();
        state.queued = 0;
        netlink_dump_each(&ip_handle, print_neighbour, nullptr);
        if (state.queued == 0) {
            if (round == 1)
                puts("Nothing to flush");
            else
                printf("*** Flush is complete after %d round%s ***\n", round - 1, round == 2 ? "" : "s");
            return 0;
        }
        if (round > FLUSH_MAX_ROUNDS)
            flush_give_up();
        int count = state.queued;
        if (!flush_send(&state))
            die_exit();
        printf("\n*** Round %d, deleting %d entries ***\n", round, count);
    }
}

static int neighbour_list(char **argv, bool flush)
{
    neighbours.family = ip_family;
    neighbours.prefix.bit_length = -1;
    neighbours.state_mask = flush ? ~(unsigned)(NUD_PERMANENT | NUD_NOARP) : 0xFF & ~NUD_NOARP;
    const char *device = nullptr;
    bool nud_given = false;
    if (flush && !*argv)
        die("%s requires an argument", "\"ip neigh flush\"");
    static const char keywords[] = "to\0dev\0nud\0";
    enum { TO, DEV, NUD };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        if (keyword == DEV) {
            argv = ip_next_argument(argv);
            device = *argv;
        } else if (keyword == NUD) {
            argv = ip_next_argument(argv);
            if (!nud_given)
                neighbours.state_mask = 0;
            nud_given = true;
            if (!strcmp(*argv, "all")) {
                neighbours.state_mask = flush ? ~(unsigned)NUD_NOARP : ~0u;
                continue;
            }
            int state = keyword_prefix_index(neighbour_state_words, *argv);
            if (state < 0)
                ip_invalid_argument(*argv, "nud state");
            neighbours.state_mask |= neighbour_state_values[state];
        } else {
            if (keyword == TO)
                argv = ip_next_argument(argv);
            must_parse_prefix(&neighbours.prefix, *argv, neighbours.family);
            if (neighbours.family == AF_UNSPEC)
                neighbours.family = neighbours.prefix.family;
        }
    }
    // A failed entry is the kernel's to expire; deleting it only brings it back.
    if (flush)
        neighbours.state_mask &= ~NUD_FAILED;

    netlink_open(&ip_handle);
    link_cache_fill(&ip_handle);
    if (device)
        neighbours.ifindex = must_link_name_to_index(device);
    if (flush)
        return neighbour_flush();
    neighbour_dump();
    netlink_dump_each(&ip_handle, print_neighbour, nullptr);
    return 0;
}

struct neighbour_request {
    struct nlmsghdr header;
    struct ndmsg entry;
    char attributes[256];
};

static int neighbour_modify(int type, unsigned flags, char **argv)
{
    neighbour_request request = {};
    netlink_request_init(&request.header, sizeof(struct ndmsg), type, flags);
    request.entry.ndm_family = ip_family;
    request.entry.ndm_state = NUD_PERMANENT;
    const char *device = nullptr, *lladdr = nullptr;
    bool have_destination = false;
    static const char keywords[] = "lladdr\0nud\0proxy\0dev\0to\0";
    enum { LLADDR, NUD, PROXY, DEV, TO };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        if (keyword == PROXY) {
            request.entry.ndm_flags |= NTF_PROXY;
            continue;
        }
        if (keyword >= 0)
            argv = ip_next_argument(argv);
        if (keyword == LLADDR) {
            lladdr = *argv;
        } else if (keyword == NUD) {
            int state = keyword_prefix_index(neighbour_state_words, *argv);
            if (state < 0)
                ip_invalid_argument(*argv, "nud state");
            request.entry.ndm_state = neighbour_state_values[state] & 0xFF;
        } else if (keyword == DEV) {
            device = *argv;
        } else {
            if (have_destination)
                ip_garbage("to", *argv);
            net_prefix address;
            must_parse_address(&address, *argv, request.entry.ndm_family);
            if (request.entry.ndm_family == AF_UNSPEC)
                request.entry.ndm_family = address.family;
            netlink_add_data(&request.header, sizeof(request), NDA_DST, address.data, address.byte_length);
            have_destination = true;
        }
    }
    if (!device)
        die("need \"dev IFACE\"");
    if (!have_destination)
        die("need at least destination address");
    if (lladdr) {
        unsigned char bytes[32];
        int length = link_address_parse(bytes, sizeof(bytes), lladdr);
        if (length < 0)
            return 1;
        netlink_add_data(&request.header, sizeof(request), NDA_LLADDR, bytes, length);
    }
    netlink_open(&ip_handle);
    link_cache_fill(&ip_handle);
    request.entry.ndm_ifindex = must_link_name_to_index(device);
    return netlink_talk(&ip_handle, &request.header, nullptr, 0) < 0 ? 2 : 0;
}

int ip_neigh(char **argv)
{
    static const char commands[] = "show\0flush\0add\0change\0chg\0replace\0delete\0list\0";
    static constexpr ip_command rows[] = {
        {0, 0},
        {0, 1},
        {RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL},
        {RTM_NEWNEIGH, NLM_F_REPLACE},
        {RTM_NEWNEIGH, NLM_F_REPLACE},
        {RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE},
        {RTM_DELNEIGH, 0},
        {0, 0},
    };
    if (!*argv)
        return neighbour_list(argv, false);
    const ip_command *row = ip_find_command(commands, rows, *argv);
    if (row->type == 0)
        return neighbour_list(argv + 1, row->flags);
    return neighbour_modify(row->type, row->flags, argv + 1);
}

// ---- rules ----------------------------------------------------------------------------------

struct rule_request {
    struct nlmsghdr header;
    struct fib_rule_hdr rule;
    char attributes[1024];
};

static void rule_prefix(rule_request *request, const char *text, int type, uint8_t *length)
{
    net_prefix prefix;
    must_parse_prefix(&prefix, text, request->rule.family);
    if (prefix.byte_length)
        netlink_add_data(&request->header, sizeof(*request), type, prefix.data, prefix.byte_length);
    *length = prefix.bit_length;
}

static uint32_t rule_name(ip_name_kind kind, const char *text, const char *keyword)
{
    uint32_t id;
    if (name_to_id(kind, text, &id) < 0)
        ip_invalid_argument(text, keyword);
    return id;
}

static int rule_modify(int type, char **argv)
{
    rule_request request = {};
    netlink_request_init(&request.header, sizeof(struct fib_rule_hdr), type, 0);
    request.rule.family = ip_family ? ip_family : AF_INET;
    request.rule.res1 = RTPROT_BOOT;   // the protocol field of the route message layout
    if (type == RTM_NEWRULE) {
        request.rule.action = FR_ACT_TO_TBL;
        request.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    }
    bool table_given = false;
    static const char keywords[] =
        "from\0to\0preference\0order\0priority\0tos\0fwmark\0realms\0table\0lookup\0suppress_prefixlength\0"
        "suppress_ifgroup\0dev\0iif\0nat\0map-to\0type\0help\0";
    enum { FROM, TO, PREFERENCE, ORDER, PRIORITY, TOS, FWMARK, REALMS, TABLE, LOOKUP, SUPPRESS_PREFIXLENGTH,
           SUPPRESS_IFGROUP, DEV, IIF, NAT, MAP_TO, TYPE, HELP };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        if (keyword < 0)
            ip_invalid_argument(*argv, current_applet);
        if (keyword == HELP)
            show_usage();
        argv = ip_next_argument(argv);
        switch (keyword) {
        case FROM:
            rule_prefix(&request, *argv, FRA_SRC, &request.rule.src_len);
            break;
        case TO:
            rule_prefix(&request, *argv, FRA_DST, &request.rule.dst_len);
            break;
        case PREFERENCE:
        case ORDER:
        case PRIORITY:
            netlink_add_u32(&request.header, sizeof(request), FRA_PRIORITY,
                            ip_parse_number(*argv, "preference", 0xFFFFFFFF));
            break;
        case TOS: {
            uint32_t tos = rule_name(NAMES_DSFIELD, *argv, "TOS");
            if (tos > 255)
                ip_invalid_argument(*argv, "TOS");
            request.rule.tos = tos;
            break;
        }
        case FWMARK:
            netlink_add_u32(&request.header, sizeof(request), FRA_FWMARK, ip_parse_number(*argv, "fwmark", 0xFFFFFFFF));
            break;
        case REALMS: {
            char *slash = strchr(*argv, '/');
            uint32_t from = 0;
            if (slash) {
                *slash = '\0';
                from = rule_name(NAMES_REALMS, *argv, "realms");
                *slash = '/';
            }
            uint32_t to = rule_name(NAMES_REALMS, slash ? slash + 1 : *argv, "realms");
            netlink_add_u32(&request.header, sizeof(request), FRA_FLOW, from << 16 | to);
            break;
        }
        case TABLE:
        case LOOKUP: {
            uint32_t table;
            if (name_to_id(NAMES_TABLES, *argv, &table) < 0)
                ip_invalid_argument(*argv, "table ID");
            // The header's field has 8 bits: larger tables go in the attribute.
            if (table < 256) {
                request.rule.table = table;
            } else {
                request.rule.table = RT_TABLE_UNSPEC;
                netlink_add_u32(&request.header, sizeof(request), FRA_TABLE, table);
            }
            table_given = true;
            break;
        }
        case SUPPRESS_PREFIXLENGTH:
            netlink_add_u32(&request.header, sizeof(request), FRA_SUPPRESS_PREFIXLEN,
                            ip_parse_number(*argv, "suppress_prefixlength", 0xFFFFFFFF));
            break;
        case SUPPRESS_IFGROUP:
            netlink_add_u32(&request.header, sizeof(request), FRA_SUPPRESS_IFGROUP,
                            ip_parse_number(*argv, "suppress_ifgroup", 0xFFFFFFFF));
            break;
        case DEV:
        case IIF:
            netlink_add_data(&request.header, sizeof(request), FRA_IFNAME, *argv, strlen(*argv) + 1);
            break;
        case NAT:
        case MAP_TO: {
            uint32_t address = must_parse_ipv4(*argv, "map-to");
            netlink_add_u32(&request.header, sizeof(request), FRA_UNUSED2, address);
            request.rule.action = RTN_NAT;
            break;
        }
        case TYPE: {
            int rule_type = route_type_from_name(*argv);
            if (rule_type < 0)
                ip_invalid_argument(*argv, "type");
            request.rule.action = rule_type;
            break;
        }
        }
    }
    if (type == RTM_NEWRULE && !table_given)
        request.rule.table = RT_TABLE_MAIN;
    netlink_open(&ip_handle);
    return netlink_talk(&ip_handle, &request.header, nullptr, 0) < 0 ? 2 : 0;
}

static int print_rule(struct nlmsghdr *message, void *argument)
{
    if (message->nlmsg_type != RTM_NEWRULE)
        return 0;
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(struct fib_rule_hdr));
    if (length < 0)
        return -1;
    auto *rule = (struct fib_rule_hdr *)NLMSG_DATA(message);
    struct rtattr *table[FRA_MAX + 1];
    netlink_parse_attributes(table, FRA_MAX, (struct rtattr *)((char *)rule + NLMSG_ALIGN(sizeof(*rule))), length);
    int family = rule->family;

    printf("%u:\t", table[FRA_PRIORITY] ? attribute_u32(table[FRA_PRIORITY]) : 0);
    print_prefix_field("from ", table[FRA_SRC], family, rule->src_len, "all");
    print_prefix_field("to ", table[FRA_DST], family, rule->dst_len, nullptr);
    if (rule->tos)
        printf("tos %s ", id_to_name(NAMES_DSFIELD, rule->tos));
    if (table[FRA_FWMARK])
        printf("fwmark %#x ", attribute_u32(table[FRA_FWMARK]));
    if (table[FRA_IFNAME])
        printf("iif %s ", (const char *)RTA_DATA(table[FRA_IFNAME]));
    unsigned table_id = table[FRA_TABLE] ? attribute_u32(table[FRA_TABLE]) : rule->table;
    if (table_id)
        printf("lookup %s ", id_to_name(NAMES_TABLES, table_id));
    if (table[FRA_SUPPRESS_PREFIXLEN] && attribute_u32(table[FRA_SUPPRESS_PREFIXLEN]) != 0xFFFFFFFF)
        printf("%s %d ", "suppress_prefixlength", (int)attribute_u32(table[FRA_SUPPRESS_PREFIXLEN]));
    if (table[FRA_SUPPRESS_IFGROUP] && attribute_u32(table[FRA_SUPPRESS_IFGROUP]) != 0xFFFFFFFF)
        printf("%s %d ", "suppress_ifgroup", (int)attribute_u32(table[FRA_SUPPRESS_IFGROUP]));
    if (table[FRA_FLOW]) {
        uint32_t realms = attribute_u32(table[FRA_FLOW]);
        fputs("realms ", stdout);
        if (realms >> 16)
            printf("%s/", id_to_name(NAMES_REALMS, realms >> 16));
        printf("%s ", id_to_name(NAMES_REALMS, realms & 0xFFFF));
    }
    if (rule->action == RTN_NAT) {
        if (table[FRA_UNUSED2])
            printf("map-to %s ", format_address(family, RTA_DATA(table[FRA_UNUSED2])));
        else
            fputs("masquerade", stdout);
    } else if (rule->action != FR_ACT_TO_TBL) {
        fputs(route_type_name(rule->action), stdout);
    }
    putchar('\n');
    return 0;
}

int ip_rule(char **argv)
{
    static const char commands[] = "add\0delete\0list\0show\0";
    enum { ADD, DELETE, LIST, SHOW };
    int command = *argv ? keyword_prefix_index(commands, *argv) : LIST;
    if (command == ADD)
        return rule_modify(RTM_NEWRULE, argv + 1);
    if (command == DELETE)
        return rule_modify(RTM_DELRULE, argv + 1);
    if (command < 0)
        ip_invalid_argument(*argv, current_applet);
    if (*argv && argv[1])
        return 255;
    netlink_open(&ip_handle);
    netlink_dump_request(&ip_handle, ip_family ? ip_family : AF_INET, RTM_GETRULE);
    netlink_dump_each(&ip_handle, print_rule, nullptr);
    return 0;
}
