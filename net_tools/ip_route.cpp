// ip route: add, change, replace, delete, list, flush and get routes.
#include "net_tools/ip_private.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

struct route_request {
    struct nlmsghdr header;
    struct rtmsg route;
    char attributes[1024];
};

struct route_filter {
    int table;              // 0 all tables, -1 the cache
    unsigned oif;
    bool iif_given;
    net_prefix via;
    net_prefix dst_root, dst_match, src_root, src_match;
    flush_state *flush;
};

static route_filter filter;

static void filter_reset(void)
{
    filter.table = RT_TABLE_MAIN;
    filter.via.bit_length = -1;
    filter.dst_root.bit_length = filter.src_root.bit_length = -1;
    filter.dst_match.bit_length = filter.src_match.bit_length = -1;
}

// ---- changes ------------------------------------------------------------------------------

// The destination, optionally after a route type word; returns the last word used.
static char **route_take_destination(route_request *request, char **argv, bool *have_destination)
{
    char *word = *argv;
    if (*have_destination)
        ip_garbage("to", word);
    *have_destination = true;
    if (!(*word >= '0' && *word <= '9')) {
        int type = route_type_from_name(word);
        if (type >= 0) {
            request->route.rtm_type = type;
            argv = ip_next_argument(argv);
            word = *argv;
        }
    }
    net_prefix destination;
    must_parse_prefix(&destination, word, request->route.rtm_family);
    if (request->route.rtm_family == AF_UNSPEC)
        request->route.rtm_family = destination.family;
    request->route.rtm_dst_len = destination.bit_length;
    if (destination.byte_length)
        netlink_add_data(&request->header, sizeof(*request), RTA_DST, destination.data, destination.byte_length);
    return argv;
}

static void route_add_address(route_request *request, int type, const char *text)
{
    net_prefix address;
    must_parse_address(&address, text, request->route.rtm_family);
    if (request->route.rtm_family == AF_UNSPEC)
        request->route.rtm_family = address.family;
    netlink_add_data(&request->header, sizeof(*request), type, address.data, address.byte_length);
}

static int route_modify(int type, unsigned flags, char **argv)
{
    route_request request = {};
    netlink_request_init(&request.header, sizeof(struct rtmsg), type, flags);
    request.route.rtm_family = ip_family;
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_scope = RT_SCOPE_NOWHERE;
    if (type != RTM_DELROUTE) {
        request.route.rtm_protocol = RTPROT_BOOT;
        request.route.rtm_scope = RT_SCOPE_UNIVERSE;
        request.route.rtm_type = RTN_UNICAST;
    }
    char metrics_space[256];
    auto *metrics = (struct rtattr *)metrics_space;
    metrics->rta_type = RTA_METRICS;
    metrics->rta_len = RTA_LENGTH(0);
    unsigned locked = 0;
    uint32_t table = RT_TABLE_MAIN;
    bool table_given = false, gateway = false, scope_given = false, have_destination = false;
    const char *device = nullptr;

    static const char keywords[] = "src\0via\0mtu\0lock\0scope\0protocol\0table\0dev\0oif\0to\0metric\0onlink\0";
    enum { SRC, VIA, MTU, LOCK, SCOPE, PROTOCOL, TABLE, DEV, OIF, TO, METRIC, ONLINK };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        if (keyword == ONLINK) {
            request.route.rtm_flags |= RTNH_F_ONLINK;
            continue;
        }
        if (keyword < 0 || keyword == LOCK) {
            argv = route_take_destination(&request, argv, &have_destination);
            continue;
        }
        argv = ip_next_argument(argv);
        uint32_t id;
        switch (keyword) {
        case SRC:
            route_add_address(&request, RTA_PREFSRC, *argv);
            break;
        case VIA:
            route_add_address(&request, RTA_GATEWAY, *argv);
            gateway = true;
            break;
        case MTU:
            if (!strcmp(*argv, "lock")) {
                locked |= 1u << RTAX_MTU;
                argv = ip_next_argument(argv);
            }
            attribute_add_u32(metrics, sizeof(metrics_space), RTAX_MTU, ip_parse_number(*argv, "mtu", 0xFFFFFFFF));
            break;
        case SCOPE:
            if (name_to_id(NAMES_SCOPES, *argv, &id) < 0 || id > 255)
                ip_invalid_argument(*argv, "scope");
            request.route.rtm_scope = id;
            scope_given = true;
            break;
        case PROTOCOL:
            if (name_to_id(NAMES_PROTOS, *argv, &id) < 0 || id > 255)
                ip_invalid_argument(*argv, "protocol");
            request.route.rtm_protocol = id;
            break;
        case TABLE:
            if (name_to_id(NAMES_TABLES, *argv, &id) < 0)
                ip_invalid_argument(*argv, "table");
            table = id;
            table_given = true;
            break;
        case DEV:
        case OIF:
            device = *argv;
            break;
        case TO:
            argv = route_take_destination(&request, argv, &have_destination);
            break;
        case METRIC:
            netlink_add_u32(&request.header, sizeof(request), RTA_PRIORITY,
                            ip_parse_number(*argv, "metric", 0xFFFFFFFF));
            break;
        }
    }

    netlink_open(&ip_handle);
    if (device) {
        link_cache_fill(&ip_handle);
        netlink_add_u32(&request.header, sizeof(request), RTA_OIF, must_link_name_to_index(device));
    }
    if (table_given) {
        if (table < 256) {
            if (table)
                request.route.rtm_table = table;
        } else {
            request.route.rtm_table = RT_TABLE_UNSPEC;
            netlink_add_u32(&request.header, sizeof(request), RTA_TABLE, table);
        }
    }
    if (metrics->rta_len > RTA_LENGTH(0)) {
        if (locked)
            attribute_add_u32(metrics, sizeof(metrics_space), RTAX_LOCK, locked);
        netlink_add_data(&request.header, sizeof(request), RTA_METRICS, RTA_DATA(metrics), RTA_PAYLOAD(metrics));
    }
    if (!scope_given) {
        unsigned route_type = request.route.rtm_type;
        if (route_type == RTN_LOCAL || route_type == RTN_NAT)
            request.route.rtm_scope = RT_SCOPE_HOST;
        else if (route_type == RTN_BROADCAST || route_type == RTN_MULTICAST || route_type == RTN_ANYCAST)
            request.route.rtm_scope = RT_SCOPE_LINK;
        else if (route_type == RTN_UNSPEC || route_type == RTN_UNICAST) {
            if (type == RTM_DELROUTE)
                request.route.rtm_scope = RT_SCOPE_NOWHERE;
            else if (!gateway)
                request.route.rtm_scope = RT_SCOPE_LINK;
        }
    }
    if (request.route.rtm_family == AF_UNSPEC)
        request.route.rtm_family = AF_INET;
    return netlink_talk(&ip_handle, &request.header, nullptr, 0) < 0 ? 2 : 0;
}

// ---- listing --------------------------------------------------------------------------

static void attribute_prefix(net_prefix *prefix, const struct rtattr *attribute, int family)
{
    memset(prefix, 0, sizeof(*prefix));
    prefix->family = family;
    if (attribute) {
        unsigned n = RTA_PAYLOAD(attribute);
        memcpy(prefix->data, RTA_DATA(attribute), n < 16 ? n : 16);
    }
}

// True when the route passes the filter's prefix, table and interface tests.
static bool route_selected(const struct rtmsg *route, struct rtattr **table)
{
    int family = route->rtm_family;
    const net_prefix *roots[2] = {&filter.dst_root, &filter.src_root};
    const net_prefix *matches[2] = {&filter.dst_match, &filter.src_match};
    const unsigned lengths[2] = {route->rtm_dst_len, route->rtm_src_len};
    for (int i = 0; i < 2; i++) {
        if (roots[i]->bit_length >= 0 &&
            ((roots[i]->family && family != roots[i]->family) || (int)lengths[i] < roots[i]->bit_length))
            return false;
        if (matches[i]->bit_length >= 0 &&
            ((matches[i]->family && family != matches[i]->family) ||
             (int)lengths[i] > matches[i]->bit_length))
            return false;
    }

    unsigned route_table = table[RTA_TABLE] ? attribute_u32(table[RTA_TABLE]) : route->rtm_table;
    if (filter.table) {
        if (family == AF_INET6) {
            bool cloned = route->rtm_flags & RTM_F_CLONED;
            if (filter.table == -1) {
                if (!cloned)
                    return false;
            } else if (cloned) {
                return false;
            } else if (filter.table == RT_TABLE_LOCAL) {
                if (route->rtm_type != RTN_LOCAL)
                    return false;
            } else if (filter.table == RT_TABLE_MAIN) {
                if (route->rtm_type == RTN_LOCAL)
                    return false;
            } else if ((int)route_table != filter.table) {
                return false;
            }
        } else if ((int)route_table != filter.table) {
            return false;
        }
    }

    net_prefix addresses[2];
    attribute_prefix(&addresses[0], table[RTA_DST], family);
    attribute_prefix(&addresses[1], table[RTA_SRC], family);
    for (int i = 0; i < 2; i++) {
        if (roots[i]->bit_length > 0 && !prefix_matches(&addresses[i], roots[i], roots[i]->bit_length))
            return false;
        if (matches[i]->bit_length >= 0 && !prefix_matches(&addresses[i], matches[i], lengths[i]))
            return false;
    }
    if (filter.oif && (!table[RTA_OIF] || attribute_u32(table[RTA_OIF]) != filter.oif))
        return false;
    return true;
}

static int print_route(struct nlmsghdr *message, void *argument)
{
    if (message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) {
        fprintf(stderr, "Not a route: %08x %08x %08x\n", message->nlmsg_len, message->nlmsg_type,
                message->nlmsg_flags);
        return 0;
    }
    if (filter.flush && message->nlmsg_type == RTM_DELROUTE)
        return 0;
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(struct rtmsg));
    if (length < 0)
        die("wrong nlmsg len %d", length);
    auto *route = (struct rtmsg *)NLMSG_DATA(message);
    int family = route->rtm_family;
    int host_length = family == AF_INET6 ? 128 : family == AF_INET ? 32 : -1;
    struct rtattr *table[RTA_MAX + 1];
    netlink_parse_attributes(table, RTA_MAX, RTM_RTA(route), length);
    if (!route_selected(route, table))
        return 0;

    if (filter.flush) {
        // The kernel's own unreachable default of IPv6 cannot be deleted.
        if (family == AF_INET6 && route->rtm_dst_len == 0 && route->rtm_type == RTN_UNREACHABLE &&
            table[RTA_PRIORITY] && attribute_u32(table[RTA_PRIORITY]) == 0xFFFFFFFF)
            return 0;
        flush_queue(filter.flush, message, RTM_DELROUTE);
        return 0;
    }

    if (message->nlmsg_type == RTM_DELROUTE)
        fputs("Deleted ", stdout);
    if (route->rtm_type != RTN_UNICAST)
        printf("%s ", route_type_name(route->rtm_type));
    print_prefix_field("", table[RTA_DST], family, route->rtm_dst_len, "default");
    print_prefix_field("from ", table[RTA_SRC], family, route->rtm_src_len, nullptr);
    if (table[RTA_GATEWAY] && filter.via.bit_length != host_length)
        printf("via %s ", format_address(family, RTA_DATA(table[RTA_GATEWAY])));
    if (table[RTA_OIF])
        printf("dev %s ", link_index_to_name(attribute_u32(table[RTA_OIF])));
    if (table[RTA_PREFSRC])
        printf(" src %s ", format_address(family, RTA_DATA(table[RTA_PREFSRC])));
    if (table[RTA_PRIORITY])
        printf(" metric %d ", (int)attribute_u32(table[RTA_PRIORITY]));
    unsigned flags = route->rtm_flags;
    if (flags & RTNH_F_DEAD)
        fputs("dead ", stdout);
    if (flags & RTNH_F_ONLINK)
        fputs("onlink ", stdout);
    if (flags & RTNH_F_PERVASIVE)
        fputs("pervasive ", stdout);
    if (flags & RTM_F_NOTIFY)
        fputs("notify ", stdout);
    if (family == AF_INET6 && table[RTA_CACHEINFO]) {
        auto *cache = (struct rta_cacheinfo *)RTA_DATA(table[RTA_CACHEINFO]);
        if (flags & RTM_F_CLONED)
            printf("%c    cache ", ip_separator);
        if (cache->rta_expires)
            printf(" expires %dsec", (int)(cache->rta_expires / ip_clock_ticks()));
        if (cache->rta_error)
            printf(" error %d", (int)cache->rta_error);
    }
    if (table[RTA_IIF] && !filter.iif_given)
        printf(" iif %s", link_index_to_name(attribute_u32(table[RTA_IIF])));
    putchar('\n');
    return 0;
}

// "root P", "match P", "exact P" or "P" after from/to.
static char **route_select_prefix(char **argv, net_prefix *root, net_prefix *match, int family)
{
    static const char forms[] = "root\0match\0exact\0";
    int form = keyword_index(forms, *argv);
    if (form >= 0)
        argv = ip_next_argument(argv);
    net_prefix prefix;
    must_parse_prefix(&prefix, *argv, family);
    if (form != 1)
        *root = prefix;
    if (form != 0)
        *match = prefix;
    return argv;
}

static void write_route_cache_flush(void)
{
    int fd = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
    if (fd < 0)
        return;
    if (write(fd, "-1", 2) != 2)
        report_perror("can't flush routing cache");
    close(fd);
}

static int route_list(char **argv, bool flush)
{
    filter_reset();
    int family = ip_family;
    const char *oif = nullptr, *iif = nullptr;
    if (flush && !*argv)
        die("%s requires an argument", "\"ip route flush\"");

    static const char keywords[] =
        "protocol\0dev\0oif\0iif\0via\0table\0cache\0from\0to\0all\0root\0match\0exact\0main\0";
    enum { PROTOCOL, DEV, OIF, IIF, VIA, TABLE, CACHE, FROM, TO, ALL, ROOT, MATCH, EXACT, MAIN };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        uint32_t id;
        switch (keyword) {
        case PROTOCOL:
            argv = ip_next_argument(argv);
            if (strcmp(*argv, "all") && name_to_id(NAMES_PROTOS, *argv, &id) < 0)
                ip_invalid_argument(*argv, "protocol");
            break;
        case DEV:
        case OIF:
            argv = ip_next_argument(argv);
            oif = *argv;
            break;
        case IIF:
            argv = ip_next_argument(argv);
            iif = *argv;
            break;
        case VIA:
            argv = ip_next_argument(argv);
            must_parse_prefix(&filter.via, *argv, family);
            break;
        case TABLE: {
            argv = ip_next_argument(argv);
            int word = keyword_prefix_index(keywords, *argv);
            if (word == CACHE)
                filter.table = -1;
            else if (word == ALL)
                filter.table = 0;
            else if (word != MAIN) {
                if (name_to_id(NAMES_TABLES, *argv, &id) < 0)
                    ip_invalid_argument(*argv, "table");
                filter.table = id;
            }
            break;
        }
        case CACHE:
            filter.table = -1;
            break;
        case FROM:
            argv = ip_next_argument(argv);
            argv = route_select_prefix(argv, &filter.src_root, &filter.src_match, family);
            break;
        case TO:
            argv = ip_next_argument(argv);
            [[fallthrough]];
        default:
            argv = route_select_prefix(argv, &filter.dst_root, &filter.dst_match, family);
            break;
        }
    }
    // A whole-address "via" hides the gateway column only; "default" has none.
    if (filter.via.byte_length == 0)
        filter.via.bit_length = -1;
    if (family == AF_UNSPEC && filter.table != 0)
        family = AF_INET;
    net_prefix *selections[] = {&filter.dst_root, &filter.dst_match, &filter.src_root, &filter.src_match};
    for (net_prefix *p : selections)
        if (p->bit_length >= 0 && p->family == AF_UNSPEC)
            p->family = family;

    netlink_open(&ip_handle);
    link_cache_fill(&ip_handle);
    if (oif)
        filter.oif = must_link_name_to_index(oif);
    if (iif) {
        must_link_name_to_index(iif);
        filter.iif_given = true;
    }

    if (flush) {
        if (filter.table == -1) {
            if (family != AF_INET6)
                write_route_cache_flush();
            if (family == AF_INET)
                return 0;
        }
        flush_state state;
        filter.flush = &state;
        return flush_rounds(&state, family, RTM_GETROUTE, print_route);
    }
    if (filter.table == -1) {
        struct {
            struct nlmsghdr header;
            struct rtmsg route;
        } request = {};
        netlink_request_init(&request.header, sizeof(request.route), RTM_GETROUTE, NLM_F_ROOT);
        request.route.rtm_family = family;
        request.route.rtm_flags = RTM_F_CLONED;
        if (!netlink_send_dump(&ip_handle, &request.header))
            die_perror("can't send dump request");
    } else {
        netlink_dump_request(&ip_handle, family, RTM_GETROUTE);
    }
    netlink_dump_each(&ip_handle, print_route, nullptr);
    return 0;
}

// ---- lookup ---------------------------------------------------------------------------

static void route_get_prefix(route_request *request, const char *word, int type, unsigned char *length)
{
    net_prefix prefix;
    must_parse_prefix(&prefix, word, request->route.rtm_family);
    if (request->route.rtm_family == AF_UNSPEC)
        request->route.rtm_family = prefix.family;
    if (prefix.byte_length)
        netlink_add_data(&request->header, sizeof(*request), type, prefix.data, prefix.byte_length);
    *length = prefix.bit_length;
}

static int route_get(char **argv)
{
    route_request request = {};
    netlink_request_init(&request.header, sizeof(struct rtmsg), RTM_GETROUTE, 0);
    request.route.rtm_family = ip_family;
    filter_reset();
    filter.table = 0;
    const char *iif = nullptr, *oif = nullptr;
    bool from = false, connected = false;

    static const char keywords[] = "from\0iif\0oif\0dev\0notify\0connected\0to\0";
    enum { FROM, IIF, OIF, DEV, NOTIFY, CONNECTED, TO };
    for (; *argv; argv++) {
        int keyword = keyword_index(keywords, *argv);
        switch (keyword) {
        case FROM:
            argv = ip_next_argument(argv);
            from = true;
            route_get_prefix(&request, *argv, RTA_SRC, &request.route.rtm_src_len);
            break;
        case IIF:
            argv = ip_next_argument(argv);
            iif = *argv;
            break;
        case OIF:
        case DEV:
            argv = ip_next_argument(argv);
            oif = *argv;
            break;
        case NOTIFY:
            request.route.rtm_flags |= RTM_F_NOTIFY;
            break;
        case CONNECTED:
            connected = true;
            break;
        case TO:
            argv = ip_next_argument(argv);
            [[fallthrough]];
        default:
            route_get_prefix(&request, *argv, RTA_DST, &request.route.rtm_dst_len);
            break;
        }
    }
    if (request.route.rtm_dst_len == 0)
        die("need at least destination address");

    netlink_open(&ip_handle);
    link_cache_fill(&ip_handle);
    if (iif)
        netlink_add_u32(&request.header, sizeof(request), RTA_IIF, must_link_name_to_index(iif));
    if (oif)
        netlink_add_u32(&request.header, sizeof(request), RTA_OIF, must_link_name_to_index(oif));
    if (request.route.rtm_family == AF_UNSPEC)
        request.route.rtm_family = AF_INET;
    filter.iif_given = iif != nullptr;

    if (netlink_talk(&ip_handle, &request.header, &request.header, sizeof(request)) < 0)
        return 2;
    if (connected && !from) {
        print_route(&request.header, nullptr);
        if (request.header.nlmsg_type != RTM_NEWROUTE)
            die("not a route?");
        int length = request.header.nlmsg_len - NLMSG_LENGTH(sizeof(struct rtmsg));
        if (length < 0)
            die("wrong len %d", length);
        struct rtattr *table[RTA_MAX + 1];
        netlink_parse_attributes(table, RTA_MAX, RTM_RTA(&request.route), length);
        if (table[RTA_PREFSRC]) {
            table[RTA_PREFSRC]->rta_type = RTA_SRC;
            request.route.rtm_src_len = 8 * RTA_PAYLOAD(table[RTA_PREFSRC]);
        } else if (!table[RTA_SRC]) {
            die("can't connect the route");
        }
        if (!oif && table[RTA_OIF])
            table[RTA_OIF]->rta_type = 0;
        if (table[RTA_GATEWAY])
            table[RTA_GATEWAY]->rta_type = 0;
        if (!iif && table[RTA_IIF])
            table[RTA_IIF]->rta_type = 0;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_type = RTM_GETROUTE;
        if (netlink_talk(&ip_handle, &request.header, &request.header, sizeof(request)) < 0)
            return 2;
    }
    print_route(&request.header, nullptr);
    return 0;
}

int ip_route(char **argv)
{
    static const char commands[] =
        "add\0append\0change\0chg\0delete\0get\0list\0show\0prepend\0replace\0test\0flush\0";
    static constexpr ip_command rows[] = {
        {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL}, {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND},
        {RTM_NEWROUTE, NLM_F_REPLACE},             {RTM_NEWROUTE, NLM_F_REPLACE},
        {RTM_DELROUTE, 0},                         {RTM_GETROUTE, 0},
        {0, 0},                                    {0, 0},
        {RTM_NEWROUTE, NLM_F_CREATE},              {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE},
        {RTM_NEWROUTE, NLM_F_EXCL},                {0, 1},
    };
    if (!*argv)
        return route_list(argv, false);
    const ip_command *row = ip_find_command(commands, rows, *argv);
    if (row->type == RTM_GETROUTE)
        return route_get(argv + 1);
    if (row->type == 0)
        return route_list(argv + 1, row->flags);
    return route_modify(row->type, row->flags, argv + 1);
}
