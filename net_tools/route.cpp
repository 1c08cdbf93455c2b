// route: print the kernel's IPv4 and IPv6 routing tables from /proc and add
// or delete one route with the routing ioctls.
#include "net_tools/route_table.h"
#include "common/clocks.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/socket_address.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Lists the kernel's routing tables or changes one route. route_main picks the address family;
// with no further words it prints a table from /proc, otherwise the verb selects adding or
// deleting. The printers read row by row, stop at the end of the file and die on a malformed row;
// names pass through make_visible, which overwrites control and non-ASCII bytes with '?' in place.
// The change functions skip an optional kind word, take the target, then walk the keywords through
// route_keyword, filling one kernel request that a single ioctl submits after the checks.
char *make_visible(char *text)
{
    for (unsigned char *c = (unsigned char *)text; *c; c++)
        if (*c < 32 || *c >= 127)
            *c = '?';
    return text;
}

// ---- flag letters --------------------------------------------------------------------

static const char route_letters[] = "UGHRDMDAC!n";
// Paired with route_letters by position. D stands for two flags, dynamic and default, so a letter
// alone doesn't identify its bit.
static constexpr unsigned route_letter_bits[] = {
    RTF_UP, RTF_GATEWAY, RTF_HOST, RTF_REINSTATE, RTF_DYNAMIC, RTF_MODIFIED,
    RTF_DEFAULT, RTF_ADDRCONF, RTF_CACHE, RTF_REJECT, 0x200000 /* no next hop */,
};
// The - 1 leaves out the terminating zero of the letters.
static_assert(sizeof(route_letter_bits) / sizeof(route_letter_bits[0]) == sizeof(route_letters) - 1);

// Needs room for 11 letters and the terminator; the callers pass 16 bytes.
static void route_flags_text(char *text, unsigned flags)
{
    for (unsigned i = 0; route_letters[i]; i++)
        if (flags & route_letter_bits[i])
            *text++ = route_letters[i];
    *text = '\0';
}

// ---- tables ----------------------------------------------------------------------------

[[noreturn]] static void route_read_error(void)
{
    die("read error");
}

// Prints the routes that are up. mss_columns swaps the metric, reference and use columns for MSS,
// window and irtt.
void route_print_ipv4(bool numeric, bool mss_columns)
{
    FILE *table = must_fopen_for_read("/proc/net/route");
    printf("Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
           mss_columns ? "  MSS Window  irtt" : "Metric Ref    Use");
    char line[512];
    // The first line holds column titles; without it there are no rows to print.
    if (!fgets(line, sizeof line, table))
        return;
    for (;;) {
        char device[64];
        unsigned long destination, gateway, mask;
        unsigned flags;
        int references, use, metric, mss, window, irtt;
        int fields = fscanf(table, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", device, &destination, &gateway, &flags,
                            &references, &use, &metric, &mask, &mss, &window, &irtt);
        // A short count is normal only at the end of the file; anywhere else the row is malformed.
        if (fields != 11) {
            if (feof(table) && !ferror(table))
                break;
            route_read_error();
        }
        if (!(flags & RTF_UP))
            continue;
        char flag_text[16];
        // The mask keeps the six lowest flags, up to RTF_MODIFIED. RTF_REJECT lies above them and
        // is handled separately.
        route_flags_text(flag_text, flags & 0x3f);
        // The route is up, so the first letter is U and gets replaced: "UH" becomes "!H".
        if (flags & RTF_REJECT)
            flag_text[0] = '!';
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        int number_flag = numeric ? 0xfff : 0;
        // The kernel prints the address bytes as one machine-order number, so it is stored without
        // htonl. On a little-endian machine 0100A8C0 is 192.168.0.1.
        address.sin_addr.s_addr = (uint32_t)destination;
        char *destination_text = make_visible(route_ipv4_to_text(&address, ROUTE_NAME_DEFAULT | number_flag, (uint32_t)mask));
        address.sin_addr.s_addr = (uint32_t)gateway;
        char *gateway_text = make_visible(route_ipv4_to_text(&address, ROUTE_ALWAYS_HOST | number_flag, (uint32_t)mask));
        address.sin_addr.s_addr = (uint32_t)mask;
        char mask_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.sin_addr, mask_text, sizeof mask_text);
        // The precision cuts long names to 15 characters so the columns stay aligned.
        printf("%-15.15s %-15.15s %-16s%-6s", destination_text, gateway_text, mask_text, flag_text);
        make_visible(device);
        if (mss_columns)
            printf("%5d %-5d %6d %s\n", mss, window, irtt, device);
        else
            printf("%-6d %-2d %7d %s\n", metric, references, use, device);
        // Both texts are allocated afresh for each row and belong to this loop.
        free(destination_text);
        free(gateway_text);
    }
}

// Eight groups of four hex digits joined by ':'; false unless exactly 32 digits.
static bool route_ipv6_from_hex(const char *hex, struct sockaddr_in6 *address)
{
    // Also guards the buffer: 32 digits, 7 colons and the terminator fill its 40 bytes exactly.
    if (strlen(hex) != 32)
        return false;
    char text[40];
    char *out = text;
    for (int i = 0; i < 32; i++) {
        // A colon goes before digits 4, 8 and so on up to 28, but not before the first.
        if (i && i % 4 == 0)
            *out++ = ':';
        *out++ = hex[i];
    }
    *out = '\0';
    memset(address, 0, sizeof *address);
    address->sin6_family = AF_INET6;
    return inet_pton(AF_INET6, text, &address->sin6_addr) == 1;
}

static void route_print_ipv6(void)
{
    FILE *table = must_fopen_for_read("/proc/net/ipv6_route");
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n", "Destination", "Next Hop");
    // Dynamic, modified and reinstate are left out, so a D in this table means a default route.
    static constexpr unsigned shown = RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_DEFAULT | RTF_ADDRCONF | RTF_CACHE |
                                      RTF_REJECT | 0x200000;
    for (;;) {
        char destination_hex[33], next_hop_hex[33], device[64];
        unsigned destination_length, source_length, metric, references, use, flags;
        // %*s skips the source prefix and isn't counted, so ten columns give nine fields.
        int fields = fscanf(table, "%32s%x%*s%x%32s%x%x%x%x%63s\n", destination_hex, &destination_length,
                            &source_length, next_hop_hex, &metric, &references, &use, &flags, device);
        if (fields < 9) {
            if (feof(table) && !ferror(table))
                break;
            route_read_error();
        }
        struct sockaddr_in6 destination, next_hop;
        if (!route_ipv6_from_hex(destination_hex, &destination) || !route_ipv6_from_hex(next_hop_hex, &next_hop))
            route_read_error();
        char flag_text[16];
        route_flags_text(flag_text, flags & shown);
        // Passes the value that -n gives in the IPv4 table, whatever the options were.
        char *destination_text = route_ipv6_to_text(&destination, 0xfff);
        char *next_hop_text = route_ipv6_to_text(&next_hop, 0xfff);
        char *prefix = must_asprintf("%s/%u", destination_text, destination_length);
        printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", prefix, next_hop_text, flag_text, (int)metric,
               (int)references, (int)use, make_visible(device));
        free(prefix);
        free(destination_text);
        free(next_hop_text);
    }
}

// ---- changes ---------------------------------------------------------------------------

enum {
    // Codes below 32 take an argument, the ones from 32 up don't, and 0 is left free for "not a
    // keyword". A new code must go into the right group.
    KEY_METRIC = 16, KEY_NETMASK, KEY_GATEWAY, KEY_MSS, KEY_WINDOW, KEY_IRTT, KEY_DEVICE,
    KEY_REJECT = 32, KEY_MOD, KEY_DYN, KEY_REINSTATE,
};
// Matched by position with the codes below, where gw and gateway, like dev and device, share a
// code. Add to both lists at the same place.
static const char route_keyword_words[] =
    "metric\0netmask\0gw\0gateway\0mss\0window\0irtt\0dev\0device\0reject\0mod\0dyn\0reinstate\0";
static constexpr unsigned char route_keyword_codes[] = {
    KEY_METRIC, KEY_NETMASK, KEY_GATEWAY, KEY_GATEWAY, KEY_MSS, KEY_WINDOW, KEY_IRTT, KEY_DEVICE, KEY_DEVICE,
    KEY_REJECT, KEY_MOD, KEY_DYN, KEY_REINSTATE,
};

// The code of a keyword, or 0 for any other word. Codes below 32 take an
// argument, which must follow.
static int route_keyword(char **words)
{
    int i = keyword_index(route_keyword_words, *words);
    if (i < 0)
        return 0;
    int code = route_keyword_codes[i];
    // Checked here so the callers can step to the argument without testing for null.
    if (code < 32 && !words[1])
        show_usage();
    return code;
}

enum { KIND_NONE, KIND_NET, KIND_HOST };

// Moves the caller's pointer past a leading #net or #host and makes sure a target word follows, so
// the callers can read it unchecked. The # was put there by route_main.
static int route_target_kind(char ***words)
{
    int kind = KIND_NONE;
    if (**words && !strcmp(**words, "#net"))
        kind = KIND_NET;
    else if (**words && !strcmp(**words, "#host"))
        kind = KIND_HOST;
    if (kind != KIND_NONE)
        ++*words;
    if (!**words)
        show_usage();
    return kind;
}

static void route_resolve_ipv4(const char *text, struct sockaddr *address)
{
    if (route_text_to_ipv4(text, (struct sockaddr_in *)address) < 0)
        die("resolving %s", text);
}

// The result is in network byte order.
static uint32_t route_ipv4_value(const struct sockaddr *address)
{
    return ((const struct sockaddr_in *)address)->sin_addr.s_addr;
}

// Fills an rtentry from the words. The destination decides first whether this is a host route,
// since the later mask checks depend on that flag.
static void route_change_ipv4(bool add, char **words)
{
    int kind = route_target_kind(&words);
    struct rtentry entry = {};
    char *target = *words++;
    bool have_mask = false, have_gateway = false;
    const char *mask_word = nullptr;
    char *slash = strchr(target, '/');
    char *address_text = target;
    if (slash) {
        unsigned length = must_parse_uint_range(slash + 1, 0, 32);
        struct sockaddr_in *mask = (struct sockaddr_in *)&entry.rt_genmask;
        mask->sin_family = AF_INET;
        // /24 gives 0xffffff00, that is 255.255.255.0. Length 0 is separate because shifting a
        // 32-bit value by 32 is undefined.
        mask->sin_addr.s_addr = length ? htonl(0xffffffffu << (32 - length)) : 0;
        have_mask = true;
        // A copy keeps the whole target word for the error message below.
        address_text = must_strndup(target, slash - target);
    }
    int resolved = route_text_to_ipv4(address_text, (struct sockaddr_in *)&entry.rt_dst);
    if (resolved < 0)
        die("resolving %s", target);
    entry.rt_flags = RTF_UP;
    // An explicit kind wins. Without one, the resolver's result decides: 1 means a network, other
    // successful results a host.
    if (kind == KIND_HOST || (kind == KIND_NONE && resolved != 1))
        entry.rt_flags |= RTF_HOST;
    const char *device = nullptr;
    for (; *words; words++) {
        int code = route_keyword(words);
        // Steps over the argument too, so the loop's increment lands on the next keyword.
        char *value = code && code < 32 ? *++words : nullptr;
        switch (code) {
        case KEY_METRIC:
            // The kernel expects the metric plus one in this field. The limit of 0x7ffe keeps the
            // sum within a short.
            entry.rt_metric = (short)(must_parse_uint_range(value, 0, 0x7ffe) + 1);
            break;
        case KEY_NETMASK:
            // Refuses a second mask, whether the first came from /length or from netmask.
            if (have_mask)
                show_usage();
            route_resolve_ipv4(value, &entry.rt_genmask);
            have_mask = true;
            mask_word = value;
            break;
        case KEY_GATEWAY:
            if (have_gateway)
                show_usage();
            // Only 0, a host address, will do as a gateway; a network such as "default" is
            // refused.
            if (route_text_to_ipv4(value, (struct sockaddr_in *)&entry.rt_gateway) != 0) {
                if (!strcmp(value, "default"))
                    die("gateway %s is a NETWORK", value);
                die("resolving %s", value);
            }
            have_gateway = true;
            entry.rt_flags |= RTF_GATEWAY;
            break;
        case KEY_MSS:
            entry.rt_flags |= RTF_MSS;
            entry.rt_mtu = must_parse_uint_range(value, 64, 32768);
            break;
        case KEY_WINDOW:
            entry.rt_flags |= RTF_WINDOW;
            entry.rt_window = must_parse_uint_range(value, 128, 2147483647u);
            break;
        case KEY_IRTT:
            entry.rt_flags |= RTF_IRTT;
            entry.rt_irtt = (unsigned short)(must_parse_uint(value) * (clock_ticks_per_second() / 100));
            break;
        case KEY_DEVICE:
            if (device)
                show_usage();
            device = value;
            break;
        case KEY_REJECT: entry.rt_flags |= RTF_REJECT; break;
        case KEY_MOD: entry.rt_flags |= RTF_MODIFIED; break;
        case KEY_DYN: entry.rt_flags |= RTF_DYNAMIC; break;
        case KEY_REINSTATE: entry.rt_flags |= RTF_REINSTATE; break;
        // A word that isn't a keyword is taken as the device, but only as the last word and only
        // if none was named before.
        default:
            if (device || words[1])
                show_usage();
            device = *words;
        }
    }
    // A reject route sends nothing out, so loopback serves when no device is given.
    if ((entry.rt_flags & RTF_REJECT) && !device)
        device = "lo";
    // Null leaves the choice of interface to the kernel.
    entry.rt_dev = (char *)device;
    uint32_t mask = route_ipv4_value(&entry.rt_genmask);
    if (have_mask) {
        // A host route covers a single address, so only a full mask agrees with it.
        if ((entry.rt_flags & RTF_HOST) && mask != 0xffffffffu)
            die("netmask %.8x and host route conflict", (unsigned)ntohl(~mask));
        uint32_t host_bits = ~ntohl(mask);
        if (host_bits & (host_bits + 1))
            die("bogus netmask %s", mask_word);
        if (route_ipv4_value(&entry.rt_dst) & ~mask)
            die("netmask and route address conflict");
    }
    // Comes after the checks, which look only at a mask the user gave. A deletion leaves the mask
    // as it was given.
    if (add && (entry.rt_flags & RTF_HOST)) {
        struct sockaddr_in *genmask = (struct sockaddr_in *)&entry.rt_genmask;
        genmask->sin_family = AF_INET;
        genmask->sin_addr.s_addr = 0xffffffffu;
    }
    // No data is sent; the socket is only a handle for the ioctl.
    int fd = must_socket(AF_INET, SOCK_DGRAM, 0);
    if (add)
        must_ioctl(fd, SIOCADDRT, &entry, "SIOCADDRT");
    else
        must_ioctl(fd, SIOCDELRT, &entry, "SIOCDELRT");
}

// The IPv6 counterpart, filling an in6_rtmsg. The kind word is skipped without effect, because the
// prefix length alone decides whether the route is a host route.
static void route_change_ipv6(bool add, char **words)
{
    route_target_kind(&words);
    struct in6_rtmsg message = {};
    char *target = *words++;
    struct sockaddr_in6 address;
    // The zeroed destination with length 0 is the default route, so nothing needs resolving.
    if (!strcmp(target, "default")) {
        message.rtmsg_dst_len = 0;
    } else {
        message.rtmsg_dst_len = 128;
        char *slash = strchr(target, '/');
        if (slash) {
            // Without a slash the length stays 128, a single host. The slash is then overwritten
            // so that the resolver sees only the address.
            message.rtmsg_dst_len = must_parse_uint_range(slash + 1, 0, 128);
            *slash = '\0';
        }
        if (route_text_to_ipv6(target, &address) < 0)
            die("resolving %s", target);
        message.rtmsg_dst = address.sin6_addr;
    }
    message.rtmsg_flags = RTF_UP;
    if (message.rtmsg_dst_len == 128)
        message.rtmsg_flags |= RTF_HOST;
    // Used unless a metric keyword replaces it.
    message.rtmsg_metric = 1;
    const char *device = nullptr;
    bool have_gateway = false;
    for (; *words; words++) {
        int code = route_keyword(words);
        char *value = code && code < 32 ? *++words : nullptr;
        switch (code) {
        case KEY_METRIC:
            message.rtmsg_metric = must_parse_uint(value);
            break;
        case KEY_GATEWAY:
            if (have_gateway)
                show_usage();
            if (route_text_to_ipv6(value, &address) < 0)
                die("resolving %s", value);
            message.rtmsg_gateway = address.sin6_addr;
            message.rtmsg_flags |= RTF_GATEWAY;
            have_gateway = true;
            break;
        case KEY_MOD: message.rtmsg_flags |= RTF_MODIFIED; break;
        case KEY_DYN: message.rtmsg_flags |= RTF_DYNAMIC; break;
        case KEY_DEVICE:
            if (device)
                show_usage();
            device = value;
            break;
        // As for IPv4, a bare word is the device only at the end and only once.
        case 0:
            if (device || words[1])
                show_usage();
            device = *words;
            break;
        // Keywords such as netmask, mss and reject are known but not accepted for IPv6.
        default:
            show_usage();
        }
    }
    int fd = must_socket(AF_INET6, SOCK_DGRAM, 0);
    // This request names the interface by index, so the name is looked up first. Without a device
    // the index stays 0.
    if (device) {
        struct ifreq request = {};
        copy_interface_name(request.ifr_name, device);
        must_ioctl(fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX");
        message.rtmsg_ifindex = request.ifr_ifindex;
    }
    if (add)
        must_ioctl(fd, SIOCADDRT, &message, "SIOCADDRT");
    else
        must_ioctl(fd, SIOCDELRT, &message, "SIOCDELRT");
}

int route_main(int argc, char **argv)
{
    // -net and -host would look like bundled option letters to parse_options, so their dash
    // becomes # first. route_target_kind expects that spelling.
    for (char **word = argv + 1; *word; word++)
        if (!strcmp(*word, "-net") || !strcmp(*word, "-host"))
            **word = '#';
    const char *family = "inet";
    uint32_t options = parse_options(argv, "A:ne", &family);
    // The bits follow the letters of "A:ne": A is 0x1, n 0x2 and e 0x4.
    bool numeric = options & 0x2, extended = options & 0x4;
    bool ipv6;
    if (!strcmp(family, "inet"))
        ipv6 = false;
    else if (!strcmp(family, "inet6"))
        ipv6 = true;
    else
        show_usage();
    char **words = argv + optind;
    if (!*words) {
        if (ipv6)
            route_print_ipv6();
        else
            route_print_ipv4(numeric, extended);
        return 0;
    }
    static const char verbs[] = "add\0del\0delete\0";
    // Index 0 is add; del and delete, 1 and 2, both mean deletion.
    int verb = keyword_index(verbs, *words);
    // The change functions need at least one word after the verb.
    if (verb < 0 || !words[1])
        show_usage();
    if (ipv6)
        route_change_ipv6(verb == 0, words + 1);
    else
        route_change_ipv4(verb == 0, words + 1);
    return 0;
}
