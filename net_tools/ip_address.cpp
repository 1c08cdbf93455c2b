// ip address: add, change, replace and delete addresses; the listing of
// links with their addresses (also ip link show), and the address flush.
#include "net_tools/ip_private.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <linux/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Lists, flushes and changes interface addresses over netlink, and formats the link-layer
// addresses shown with them. Listing first stores the link and address dumps in memory, then walks
// the links and prints the matching addresses under each one. The static filter, filled from the
// arguments, is read by the print and selection functions, so it must be set before they run.
// Flushing reuses print_address as its callback, with filter.flush making it queue deletions
// instead of printing. Changes take another path: address_modify builds a single request from the
// arguments and sends it.
struct address_filter {
    unsigned ifindex;
    // Only the bits set in scope_mask are compared, so a zero mask accepts addresses of every
    // scope.
    unsigned scope, scope_mask;
    // A shell-style pattern for fnmatch, matched against interface names or address labels
    // depending on the family.
    const char *label;
    bool up;
    int family;
    net_prefix prefix;      // bit_length -1 when not given
    // Non-null only for a flush; print_address then queues each selected address for deletion.
    flush_state *flush;
};

// Static storage starts zeroed, and a zero index, family or mask or a null label restricts
// nothing. The prefix is different: length 0 is a real prefix, so ip_address_list has to store -1
// for "not given".
static address_filter filter;

// ---- link-layer addresses ------------------------------------------------------------

struct ip_hardware {
    uint16_t type;
    // The longest names, such as "infiniband" and "ieee802.11", have 10 characters and fill this
    // array with their terminator.
    char name[11];
};
static constexpr ip_hardware hardware_types[] = {
    {ARPHRD_NETROM, "generic"},  {ARPHRD_LOOPBACK, "loopback"}, {ARPHRD_ETHER, "ether"},
    {ARPHRD_INFINIBAND, "infiniband"}, {ARPHRD_IEEE802, "ieee802"}, {ARPHRD_IEEE802_TR, "tr"},
    {ARPHRD_IEEE80211, "ieee802.11"}, {ARPHRD_IEEE1394, "ieee1394"}, {ARPHRD_IRDA, "irda"},
    {ARPHRD_SLIP, "slip"},       {ARPHRD_CSLIP, "cslip"},       {ARPHRD_SLIP6, "slip6"},
    {ARPHRD_CSLIP6, "cslip6"},   {ARPHRD_PPP, "ppp"},           {ARPHRD_TUNNEL, "ipip"},
    {ARPHRD_TUNNEL6, "tunnel6"}, {ARPHRD_SIT, "sit"},           {ARPHRD_IPGRE, "gre"},
    {ARPHRD_VOID, "void"},
};

// Unknown types come back as a bracketed number in a static buffer, which the next unknown type
// overwrites.
static const char *hardware_type_name(unsigned type)
{
    for (const ip_hardware &entry : hardware_types)
        if (entry.type == type)
            return entry.name;
    static char text[12];
    snprintf(text, sizeof(text), "[%u]", type);
    return text;
}

// Tunnel types with 4-byte addresses are shown as IPv4 dotted quads, other addresses as
// colon-separated hex. The hex text sits in a static buffer, so use or copy it before the next
// call.
const char *link_address_format(const unsigned char *bytes, int length, int type)
{
    // The first byte takes 2 characters and each later one 3, so 32 bytes need 2 + 31 * 3 = 95
    // plus the terminator, exactly 96. The loop's limit of 32 must stay in step with this size.
    static char text[3 * 32];
    if (length == 4 && (type == ARPHRD_TUNNEL || type == ARPHRD_SIT || type == ARPHRD_IPGRE))
        return format_address(AF_INET, bytes);
    char *p = text;
    for (int i = 0; i < length && i < 32; i++)
        p += sprintf(p, i ? ":%02x" : "%02x", bytes[i]);
    *p = '\0';
    return text;
}

// The byte count, or -1 when text is no dotted quad or hex byte list.
static int parse_link_bytes(unsigned char *bytes, int size, const char *text)
{
    // A dot selects the IPv4 form, which needs room for 4 bytes and is stored in network order as
    // inet_pton leaves it.
    if (strchr(text, '.')) {
        uint32_t address;
        if (size < 4 || inet_pton(AF_INET, text, &address) <= 0)
            return -1;
        memcpy(bytes, &address, 4);
        return 4;
    }
    for (int count = 0;;) {
        char *end;
        // Checking count first keeps the write below inside the buffer. The digit test rejects the
        // blanks and signs strtoul would accept, and also an empty group: "aa:" fails here on its
        // second pass.
        if (count == size || !isxdigit((unsigned char)*text))
            return -1;
        unsigned long value = strtoul(text, &end, 16);
        // Each group must fit one byte and end at a colon or the end of the text. "0:1a:ff" gives
        // the three bytes 00, 1a and ff, while "100" is refused because it is 256.
        if (value > 255 || (*end && *end != ':'))
            return -1;
        bytes[count++] = value;
        if (!*end)
            return count;
        text = end + 1;
    }
}

// Adds the error message to parse_link_bytes but still returns -1 rather than exiting, so the
// caller has to check the result.
int link_address_parse(unsigned char *bytes, int size, const char *text)
{
    int count = parse_link_bytes(bytes, size, text);
    if (count < 0)
        report_error("\"%s\" is invalid lladdr", text);
    return count;
}

// ---- the link line ---------------------------------------------------------------------

static void print_link_flags(unsigned flags, unsigned lower_flags, bool have_lower)
{
    // Paired by position with the names below; a new flag needs an entry at the same place in both
    // lists.
    static constexpr unsigned values[] = {IFF_LOOPBACK, IFF_BROADCAST, IFF_POINTOPOINT, IFF_MULTICAST,
                                          IFF_NOARP,    IFF_UP,        IFF_LOWER_UP};
    static const char names[] = "LOOPBACK\0BROADCAST\0POINTOPOINT\0MULTICAST\0NOARP\0UP\0LOWER_UP\0";
    putchar('<');
    // An interface that is up but not running is reported as NO-CARRIER. IFF_RUNNING itself is
    // masked out below, so it never shows up as a flag of its own.
    if ((flags & IFF_UP) && !(flags & IFF_RUNNING))
        fputs("NO-CARRIER,", stdout);
    unsigned rest = print_flag_names(values, names, flags & ~IFF_RUNNING, ",");
    if (rest)
        printf("%x", rest);
    // Says that the underlying link is down; this needs have_lower, because without it lower_flags
    // holds no real flags.
    if (have_lower && !(lower_flags & IFF_UP))
        fputs(",M-DOWN", stdout);
    fputs("> ", stdout);
}

static int transmit_queue_length(const char *name)
{
    // The socket is opened on the first call and kept for later ones, so listing many links does
    // not open one per link.
    static int fd = -1;
    if (fd < 0)
        fd = must_socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request = {};
    copy_interface_name(request.ifr_name, name);
    if (ioctl(fd, SIOCGIFTXQLEN, &request) < 0) {
        report_perror("SIOCGIFTXQLEN");
        // A failed query is reported but not fatal; the 0 makes print_link leave out the qlen
        // field.
        return 0;
    }
    return request.ifr_qlen;
}

// Indexed by the IFLA_OPERSTATE value, 0 to 6. print_link checks against 7 before indexing, so a
// longer table needs a new bound there.
static const char *const operational_states[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                                   "TESTING", "DORMANT",    "UP"};

static int print_link(struct nlmsghdr *message, void *argument)
{
    if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
        return 0;
    // What remains after the fixed header is the attribute space; a negative value means the
    // message is too short to hold an ifinfomsg.
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
    if (length < 0)
        return -1;
    auto *info = (struct ifinfomsg *)NLMSG_DATA(message);
    if (filter.ifindex && (unsigned)info->ifi_index != filter.ifindex)
        return 0;
    if (filter.up && !(info->ifi_flags & IFF_UP))
        return 0;
    struct rtattr *table[IFLA_MAX + 1];
    netlink_parse_attributes(table, IFLA_MAX, IFLA_RTA(info), length);
    if (!table[IFLA_IFNAME]) {
        report_error("nil ifname");
        return -1;
    }
    const char *name = (const char *)RTA_DATA(table[IFLA_IFNAME]);
    // The label pattern applies to the interface name only when link details are being shown. For
    // an IP family, address_selected matches it against the address label instead.
    if (filter.label && (filter.family == AF_UNSPEC || filter.family == AF_PACKET) &&
        fnmatch(filter.label, name, 0))
        return 0;

    if (message->nlmsg_type == RTM_DELLINK)
        fputs("Deleted ", stdout);
    printf("%d: %s", info->ifi_index, name);
    bool have_lower = false;
    unsigned lower_flags = 0;
    // IFLA_LINK names the interface this one is stacked on, printed after an "@". Only a nonzero
    // index in the local namespace can be resolved to a name and flags.
    if (table[IFLA_LINK]) {
        unsigned lower = attribute_u32(table[IFLA_LINK]);
        if (lower == 0) {
            fputs("@NONE: ", stdout);
        } else if (table[IFLA_LINK_NETNSID]) {
            // An index in another namespace: a local link of that index is some other interface.
            printf("@if%u: ", lower);
        } else {
            printf("@%s: ", link_index_to_name(lower));
            have_lower = link_index_to_flags(lower, &lower_flags);
        }
    } else {
        fputs(": ", stdout);
    }
    print_link_flags(info->ifi_flags, lower_flags, have_lower);
    if (table[IFLA_MTU])
        printf("mtu %u ", attribute_u32(table[IFLA_MTU]));
    if (table[IFLA_QDISC])
        printf("qdisc %s ", (const char *)RTA_DATA(table[IFLA_QDISC]));
    if (table[IFLA_MASTER])
        printf("master %s ", link_index_to_name(attribute_u32(table[IFLA_MASTER])));
    if (table[IFLA_OPERSTATE]) {
        unsigned state = *(const uint8_t *)RTA_DATA(table[IFLA_OPERSTATE]);
        if (state < 7)
            printf("state %s ", operational_states[state]);
        else
            printf("state %u ", state);
    }
    if (int qlen = transmit_queue_length(name))
        printf("qlen %d", qlen);
    // The hardware address part is left out when a specific IP family was requested. In one-line
    // mode ip_separator is a backslash, which keeps this part on the same output line.
    if (filter.family == AF_UNSPEC || filter.family == AF_PACKET) {
        printf("%c    link/%s ", ip_separator, hardware_type_name(info->ifi_type));
        if (table[IFLA_ADDRESS])
            fputs(link_address_format((const unsigned char *)RTA_DATA(table[IFLA_ADDRESS]),
                                      RTA_PAYLOAD(table[IFLA_ADDRESS]), info->ifi_type),
                  stdout);
        if (table[IFLA_BROADCAST]) {
            // On a point-to-point link this attribute carries the address of the other end rather
            // than a broadcast address.
            fputs(info->ifi_flags & IFF_POINTOPOINT ? " peer " : " brd ", stdout);
            fputs(link_address_format((const unsigned char *)RTA_DATA(table[IFLA_BROADCAST]),
                                      RTA_PAYLOAD(table[IFLA_BROADCAST]), info->ifi_type),
                  stdout);
        }
    }
    putchar('\n');
    return 0;
}

// ---- the address line ------------------------------------------------------------------

// The local and address attributes, each standing in for the other.
static void address_attributes(struct rtattr **table, struct nlmsghdr *message, int length)
{
    auto *address = (struct ifaddrmsg *)NLMSG_DATA(message);
    netlink_parse_attributes(table, IFA_MAX, IFA_RTA(address), length);
    if (!table[IFA_LOCAL])
        table[IFA_LOCAL] = table[IFA_ADDRESS];
    if (!table[IFA_ADDRESS])
        table[IFA_ADDRESS] = table[IFA_LOCAL];
}

// Shared by listing, flushing and link_has_address, so a condition added here also changes which
// addresses a flush deletes. The tests combine as a logical and.
static bool address_selected(const struct ifaddrmsg *address, struct rtattr **table)
{
    if (filter.family && address->ifa_family != filter.family)
        return false;
    if (filter.ifindex && address->ifa_index != filter.ifindex)
        return false;
    // The xor leaves the differing bits and the mask picks those that count. With mask 0xFF, host
    // scope 254 against link scope 253 gives 3, so the address is rejected.
    if ((address->ifa_scope ^ filter.scope) & filter.scope_mask)
        return false;
    if (filter.label) {
        // An address without a label of its own is matched by the name of its interface.
        const char *label = table[IFA_LABEL] ? (const char *)RTA_DATA(table[IFA_LABEL])
                                             : link_index_to_name(address->ifa_index);
        if (fnmatch(filter.label, label, 0))
            return false;
    }
    if (filter.prefix.bit_length >= 0) {
        if (!table[IFA_LOCAL])
            return false;
        net_prefix local = {};
        // The copy is capped at 16 bytes, the size of an IPv6 address; a shorter IPv4 address
        // leaves the rest zero from the initialiser.
        memcpy(local.data, RTA_DATA(table[IFA_LOCAL]), RTA_PAYLOAD(table[IFA_LOCAL]) < 16 ?
                                                          RTA_PAYLOAD(table[IFA_LOCAL]) : 16);
        if (filter.prefix.family && filter.prefix.family != address->ifa_family)
            return false;
        if (!prefix_matches(&local, &filter.prefix, filter.prefix.bit_length))
            return false;
    }
    return true;
}

static void print_lifetime(const char *label, uint32_t value)
{
    // All bits set is the kernel's value for an unlimited lifetime; other values are seconds.
    if (value == 0xFFFFFFFFu)
        printf("%s forever", label);
    else
        printf("%s %usec", label, value);
}

// Works as a netlink callback and as a direct call from the listing. Messages of other types and
// filtered addresses return 0, while a truncated message returns -1.
static int print_address(struct nlmsghdr *message, void *argument)
{
    if (message->nlmsg_type != RTM_NEWADDR && message->nlmsg_type != RTM_DELADDR)
        return 0;
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    if (length < 0) {
        report_error("wrong nlmsg len %d", length);
        return -1;
    }
    // A flush acts on existing addresses only, so deletion notices are ignored before anything is
    // queued.
    if (filter.flush && message->nlmsg_type != RTM_NEWADDR)
        return 0;
    auto *address = (struct ifaddrmsg *)NLMSG_DATA(message);
    struct rtattr *table[IFA_MAX + 1];
    address_attributes(table, message, length);
    if (!address_selected(address, table))
        return 0;
    // This comes after address_selected, so only addresses that pass the filter are queued, and
    // nothing is printed for them here.
    if (filter.flush) {
        flush_queue(filter.flush, message, RTM_DELADDR);
        return 0;
    }

    int family = address->ifa_family;
    if (message->nlmsg_type == RTM_DELADDR)
        fputs("Deleted ", stdout);
    // One-line output may omit the link line, so each address line has to name its interface
    // itself.
    if (ip_oneline)
        printf("%u: %s", address->ifa_index, link_index_to_name(address->ifa_index));
    if (family == AF_INET)
        fputs("    inet ", stdout);
    else if (family == AF_INET6)
        fputs("    inet6 ", stdout);
    else
        printf("    family %d ", family);
    if (table[IFA_LOCAL]) {
        fputs(format_address(family, RTA_DATA(table[IFA_LOCAL])), stdout);
        if (memcmp(RTA_DATA(table[IFA_ADDRESS]), RTA_DATA(table[IFA_LOCAL]), 4))
            printf(" peer %s/%d ", format_address(family, RTA_DATA(table[IFA_ADDRESS])), address->ifa_prefixlen);
        else
            printf("/%d ", address->ifa_prefixlen);
    }
    if (table[IFA_BROADCAST])
        printf("brd %s ", format_address(family, RTA_DATA(table[IFA_BROADCAST])));
    if (table[IFA_ANYCAST])
        printf("any %s ", format_address(family, RTA_DATA(table[IFA_ANYCAST])));
    printf("scope %s ", id_to_name(NAMES_SCOPES, address->ifa_scope));
    unsigned flags = address->ifa_flags;
    if (flags & IFA_F_SECONDARY)
        fputs("secondary ", stdout);
    if (flags & IFA_F_TENTATIVE)
        fputs("tentative ", stdout);
    if (flags & IFA_F_DEPRECATED)
        fputs("deprecated ", stdout);
    // There is no dynamic flag to test; the word stands for the absence of IFA_F_PERMANENT.
    if (!(flags & IFA_F_PERMANENT))
        fputs("dynamic ", stdout);
    // Clears the flags already expressed in words, so that only the remaining bits are printed in
    // hex.
    flags &= ~(IFA_F_SECONDARY | IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_PERMANENT);
    if (flags)
        printf("flags %02x ", flags);
    if (table[IFA_LABEL])
        fputs((const char *)RTA_DATA(table[IFA_LABEL]), stdout);
    if (table[IFA_CACHEINFO]) {
        auto *cache = (struct ifa_cacheinfo *)RTA_DATA(table[IFA_CACHEINFO]);
        printf("%c       ", ip_separator);
        print_lifetime("valid_lft", cache->ifa_valid);
        print_lifetime(" preferred_lft", cache->ifa_prefered);
    }
    putchar('\n');
    return 0;
}

// ---- listing and flushing ----------------------------------------------------------------

struct stored_message {
    stored_message *next;
    struct nlmsghdr message;   // followed by the rest of the message
};

struct message_list {
    stored_message *first;
    // Points at the next field of the last entry, or at first while the list is empty. Appending
    // therefore needs no walk or special case, but a copied message_list would still point into
    // the original.
    stored_message **tail;
};

// Appends a copy of the message, keeping the order of the dump. Link messages also go into the
// link cache, which must succeed before the message is stored.
static int store_message(struct nlmsghdr *message, void *argument)
{
    auto *list = (message_list *)argument;
    if (message->nlmsg_type == RTM_NEWLINK && link_cache_store(message, nullptr) < 0)
        return -1;
    // Allocates the bytes before the embedded header plus the full message length, because the
    // attributes run on past the end of the struct.
    auto *copy = (stored_message *)must_alloc(offsetof(stored_message, message) + message->nlmsg_len);
    memcpy(&copy->message, message, message->nlmsg_len);
    copy->next = nullptr;
    *list->tail = copy;
    list->tail = &copy->next;
    return 0;
}

// True when some address of the link passes every filter.
static bool link_has_address(unsigned index, const message_list *addresses)
{
    for (stored_message *s = addresses->first; s; s = s->next) {
        auto *address = (struct ifaddrmsg *)NLMSG_DATA(&s->message);
        int length = s->message.nlmsg_len - NLMSG_LENGTH(sizeof(struct ifaddrmsg));
        if (address->ifa_index != index || length < 0)
            continue;
        struct rtattr *table[IFA_MAX + 1];
        address_attributes(table, &s->message, length);
        if (address_selected(address, table))
            return true;
    }
    return false;
}

// Reads the filter arguments, dumps the links, then either flushes or prints. Any word that is not
// a keyword is taken as the device name, so "eth0" and "dev eth0" mean the same.
int ip_address_list(char **argv, bool flush)
{
    filter.family = ip_family;
    filter.prefix.bit_length = -1;
    const char *device = nullptr;
    if (flush) {
        // A bare flush is refused; at least one argument has to follow.
        if (!*argv)
            die("%s requires an argument", "flush");
        if (filter.family == AF_PACKET)
            die("can't flush link addresses");
    }
    static const char keywords[] = "to\0scope\0up\0label\0dev\0";
    enum { TO, SCOPE, UP, LABEL, DEV };
    for (; *argv; argv++) {
        int keyword = keyword_index(keywords, *argv);
        switch (keyword) {
        case TO:
            argv = ip_next_argument(argv);
            must_parse_prefix(&filter.prefix, *argv, filter.family);
            if (filter.family == AF_UNSPEC)
                filter.family = filter.prefix.family;
            break;
        case SCOPE: {
            argv = ip_next_argument(argv);
            uint32_t scope;
            filter.scope_mask = 0xFF;
            // "all" clears the mask set just above, which turns the scope test off again.
            if (!strcmp(*argv, "all"))
                filter.scope = filter.scope_mask = 0;
            else if (name_to_id(NAMES_SCOPES, *argv, &scope) < 0 || scope > 255)
                ip_invalid_argument(*argv, "scope");
            else
                filter.scope = scope;
            break;
        }
        case UP:
            filter.up = true;
            break;
        case LABEL:
            argv = ip_next_argument(argv);
            filter.label = *argv;
            break;
        case DEV:
            argv = ip_next_argument(argv);
            [[fallthrough]];
        default:
            // Reached from "dev" and from a bare word alike, so a second device is rejected
            // whichever form was used.
            if (device)
                ip_garbage("dev", *argv);
            device = *argv;
            break;
        }
    }

    netlink_open(&ip_handle);
    // The tail must start at the address of first, since store_message writes through it even for
    // the first entry.
    message_list links = {nullptr, &links.first};
    netlink_dump_request(&ip_handle, ip_family, RTM_GETLINK);
    // This dump also fills the link cache through store_message, and it runs before the device
    // name is resolved and before any interface names are printed.
    netlink_dump_each(&ip_handle, store_message, &links);
    if (device)
        filter.ifindex = must_link_name_to_index(device);
    if (flush) {
        flush_state state;
        // Has to be set before flush_rounds runs, because it switches print_address from printing
        // to queueing.
        filter.flush = &state;
        return flush_rounds(&state, filter.family, RTM_GETADDR, print_address);
    }

    message_list addresses = {nullptr, &addresses.first};
    // A link-only listing skips the address dump and leaves the list empty.
    if (filter.family != AF_PACKET) {
        netlink_dump_request(&ip_handle, filter.family, RTM_GETADDR);
        netlink_dump_each(&ip_handle, store_message, &addresses);
    }
    for (stored_message *s = links.first; s; s = s->next) {
        auto *info = (struct ifinfomsg *)NLMSG_DATA(&s->message);
        // With an IP family selected, links without a passing address are skipped; with no family
        // every link stays a candidate, even one without addresses.
        if (filter.family && filter.family != AF_PACKET && !link_has_address(info->ifi_index, &addresses))
            continue;
        // In one-line mode with an IP family the link line is omitted, as print_address then
        // starts each line with the index and name.
        if (!(ip_oneline && filter.family != AF_UNSPEC && filter.family != AF_PACKET) &&
            print_link(&s->message, nullptr) < 0)
            continue;
        if (filter.family == AF_PACKET)
            continue;
        // The list holds the addresses of all interfaces, so each link scans it from the start and
        // picks those with its own index. The length is checked before the index is read, since a
        // short message may not contain it.
        for (stored_message *a = addresses.first; a; a = a->next) {
            auto *address = (struct ifaddrmsg *)NLMSG_DATA(&a->message);
            if (a->message.nlmsg_type == RTM_NEWADDR && a->message.nlmsg_len >= NLMSG_LENGTH(sizeof(*address)) &&
                address->ifa_index == (unsigned)info->ifi_index)
                print_address(&a->message, nullptr);
        }
    }
    return 0;
}

// ---- changes -------------------------------------------------------------------------------

struct address_request {
    struct nlmsghdr header;
    struct ifaddrmsg address;
    char attributes[256];
};

// The first address parsed fixes an unspecified family, and later addresses are parsed with that
// family; an explicit family option is left alone.
static void address_set_family(address_request *request, const net_prefix *prefix)
{
    if (request->address.ifa_family == AF_UNSPEC)
        request->address.ifa_family = prefix->family;
}

static int address_modify(int type, unsigned flags, char **argv)
{
    address_request request = {};
    netlink_request_init(&request.header, sizeof(struct ifaddrmsg), type, flags);
    request.address.ifa_family = ip_family;
    const char *device = nullptr, *label = nullptr;
    net_prefix local = {}, peer = {};
    bool have_local = false, have_peer = false, have_broadcast = false, have_anycast = false, scope_given = false;
    int broadcast_fill = 0;   // +1 host bits set, -1 cleared

    static const char keywords[] = "peer\0remote\0broadcast\0brd\0anycast\0scope\0dev\0label\0local\0";
    enum { PEER, REMOTE, BROADCAST, BRD, ANYCAST, SCOPE, DEV, LABEL, LOCAL };
    for (; *argv; argv++) {
        int keyword = keyword_index(keywords, *argv);
        // Every keyword takes a value, so this steps onto it. A word that is not a keyword stays
        // current and is handled below as the local address.
        if (keyword >= 0)
            argv = ip_next_argument(argv);
        switch (keyword) {
        case PEER:
        case REMOTE:
            if (have_peer)
                ip_duplicate("peer", *argv);
            must_parse_prefix(&peer, *argv, request.address.ifa_family);
            address_set_family(&request, &peer);
            netlink_add_data(&request.header, sizeof(request), IFA_ADDRESS, peer.data, peer.byte_length);
            // The peer's prefix length goes into the request; the local one is used only when no
            // peer was given, whatever the order of the arguments.
            request.address.ifa_prefixlen = peer.bit_length;
            have_peer = true;
            break;
        case BROADCAST:
        case BRD:
            if (have_broadcast)
                ip_duplicate("broadcast", *argv);
            if (!strcmp(*argv, "+") || !strcmp(*argv, "-")) {
                // Only noted here, because the family and prefix length may come from later
                // arguments; the address is worked out after the loop.
                broadcast_fill = **argv == '+' ? 1 : -1;
            } else {
                net_prefix address;
                must_parse_address(&address, *argv, request.address.ifa_family);
                address_set_family(&request, &address);
                netlink_add_data(&request.header, sizeof(request), IFA_BROADCAST, address.data, address.byte_length);
            }
            have_broadcast = true;
            break;
        case ANYCAST: {
            if (have_anycast)
                ip_duplicate("anycast", *argv);
            net_prefix address;
            must_parse_address(&address, *argv, request.address.ifa_family);
            address_set_family(&request, &address);
            netlink_add_data(&request.header, sizeof(request), IFA_ANYCAST, address.data, address.byte_length);
            have_anycast = true;
            break;
        }
        case SCOPE: {
            uint32_t scope;
            if (name_to_id(NAMES_SCOPES, *argv, &scope) < 0 || scope > 255)
                ip_invalid_argument(*argv, "scope");
            request.address.ifa_scope = scope;
            scope_given = true;
            break;
        }
        case DEV:
            device = *argv;
            break;
        case LABEL:
            label = *argv;
            // The length includes the terminating zero, so the label is sent as a complete C
            // string.
            netlink_add_data(&request.header, sizeof(request), IFA_LABEL, label, strlen(label) + 1);
            break;
        // Also handles the "local" keyword, which has no case of its own and has already been
        // moved to its value.
        default:
            if (have_local)
                ip_garbage("local", *argv);
            must_parse_prefix(&local, *argv, request.address.ifa_family);
            address_set_family(&request, &local);
            netlink_add_data(&request.header, sizeof(request), IFA_LOCAL, local.data, local.byte_length);
            have_local = true;
            break;
        }
    }
    if (!device)
        die("need \"dev IFACE\"");
    // The label has to begin with the device name: "eth0:1" is accepted for eth0, "web" is not.
    if (label && strncmp(device, label, strlen(device)))
        die("\"dev\" (%s) must match \"label\" (%s)", device, label);
    if (!have_peer && have_local) {
        // Without a peer, the local address also serves as the interface address. A delete request
        // leaves this attribute out but still carries the prefix length.
        if (type != RTM_DELADDR)
            netlink_add_data(&request.header, sizeof(request), IFA_ADDRESS, local.data, local.byte_length);
        request.address.ifa_prefixlen = local.bit_length;
    }
    if (broadcast_fill && type != RTM_DELADDR) {
        if (request.address.ifa_family != AF_INET)
            die("broadcast can be set only for IPv4 addresses");
        const net_prefix &base = have_peer ? peer : local;
        int bits = request.address.ifa_prefixlen;
        // Prefixes of 31 and 32 bits get no computed broadcast address; the request is still sent
        // without one.
        if (bits < 31) {
            uint32_t host = htonl(0xFFFFFFFFu >> bits);
            uint32_t value = broadcast_fill > 0 ? base.data[0] | host : base.data[0] & ~host;
            netlink_add_u32(&request.header, sizeof(request), IFA_BROADCAST, value);
        }
    }
    if (!scope_given && type != RTM_DELADDR) {
        bool loopback = request.address.ifa_family == AF_INET && have_local &&
                        ((const unsigned char *)local.data)[0] == 127;
        request.address.ifa_scope = loopback ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    }
    netlink_open(&ip_handle);
    // The link cache is filled before the device name is turned into the index the request needs.
    link_cache_fill(&ip_handle);
    request.address.ifa_index = must_link_name_to_index(device);
    // A failed exchange with the kernel becomes exit status 2, success 0.
    return netlink_talk(&ip_handle, &request.header, nullptr, 0) < 0 ? 2 : 0;
}

int ip_address(char **argv)
{
    static const char commands[] = "add\0change\0chg\0replace\0delete\0list\0show\0lst\0flush\0";
    // One row per command word, in the same order. A zero type marks the listing commands, whose
    // flags field then holds the flush argument: 1 for "flush", 0 for the others. For "add",
    // NLM_F_EXCL makes the kernel refuse an address that already exists.
    static constexpr ip_command rows[] = {
        {RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL}, {RTM_NEWADDR, NLM_F_REPLACE}, {RTM_NEWADDR, NLM_F_REPLACE},
        {RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE}, {RTM_DELADDR, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1},
    };
    if (!*argv)
        return ip_address_list(argv, false);
    const ip_command *row = ip_find_command(commands, rows, *argv);
    if (row->type == 0)
        return ip_address_list(argv + 1, row->flags);
    return address_modify(row->type, row->flags, argv + 1);
}
