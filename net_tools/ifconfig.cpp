// ifconfig: list interfaces from /proc/net/dev and the interface ioctls in
// the classic multi-line layout, and change one interface's addresses, flags
// and parameters with ioctls on a throw-away datagram socket.
#include "net_tools/route_table.h"
#include "common/numbers.h"
#include "common/socket_address.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

// ---- the interface list ------------------------------------------------------------------

struct interface_record {
    interface_record *next;
    char name[IFNAMSIZ];
    int link_type;
    unsigned short flags;
    int metric, mtu, tx_queue_length;
    struct ifmap map;
    unsigned char hardware[16];
    struct sockaddr address, destination, broadcast, netmask;
    bool has_address, statistics_valid;
    unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
    unsigned rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast, rx_compressed, tx_compressed,
        collisions, rx_frame_errors, rx_fifo_errors, tx_carrier_errors, tx_fifo_errors;
};

static interface_record *interface_list;

// The record of that name, made in its place in byte order when new.
static interface_record *interface_add(const char *name)
{
    interface_record **link = &interface_list;
    for (; *link; link = &(*link)->next) {
        int order = strcmp((*link)->name, name);
        if (order == 0)
            return *link;
        if (order > 0)
            break;
    }
    interface_record *record = (interface_record *)must_alloc_zeroed(sizeof *record);
    copy_string_bounded(record->name, name, sizeof record->name);
    record->next = *link;
    *link = record;
    return record;
}

static int interface_list_from_query(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        report_perror("error: no inet socket available");
        return -1;
    }
    struct ifconf query = {};
    int size = 30 * (int)sizeof(struct ifreq);
    for (;;) {
        query.ifc_len = size;
        query.ifc_buf = (char *)must_realloc(query.ifc_buf, size);
        if (ioctl(fd, SIOCGIFCONF, &query) < 0) {
            report_perror("SIOCGIFCONF");
            close(fd);
            return -1;
        }
        if (query.ifc_len < size)
            break;
        size += 10 * (int)sizeof(struct ifreq);
    }
    for (int i = 0; i < query.ifc_len / (int)sizeof(struct ifreq); i++) {
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, query.ifc_req[i].ifr_name, IFNAMSIZ);
        interface_add(name);
    }
    free(query.ifc_buf);
    close(fd);
    return 0;
}

// The interface name of one /proc/net/dev line and where its numbers start,
// or null. Kernel names hold no blank and no ':', but may hold other bytes,
// which the listing shows replaced.
static char *interface_line_name(char *line, char *name)
{
    while (*line == ' ' || *line == '\t')
        line++;
    char *colon = strchr(line, ':');
    if (!colon || colon - line >= IFNAMSIZ || colon == line)
        return nullptr;
    for (char *c = line; c < colon; c++)
        if (*c == ' ' || *c == '\t' || *c == '\n')
            return nullptr;
    memcpy(name, line, colon - line);
    name[colon - line] = '\0';
    return colon + 1;
}

static bool proc_list_complete;

static int interface_list_from_proc(const char *wanted)
{
    if (!wanted && proc_list_complete)
        return 0;
    FILE *table = fopen("/proc/net/dev", "r");
    if (!table)
        return interface_list_from_query();
    char line[512];
    int version = 0;
    if (fgets(line, sizeof line, table) && fgets(line, sizeof line, table)) {
        if (strstr(line, "compressed"))
            version = 2;
        else if (strstr(line, "bytes"))
            version = 1;
    }
    while (fgets(line, sizeof line, table)) {
        char name[IFNAMSIZ];
        char *numbers = interface_line_name(line, name);
        if (!numbers)
            continue;
        interface_record *r = interface_add(name);
        unsigned long long rx_bytes = 0, tx_bytes = 0;
        unsigned rx_multicast = 0, rx_compressed = 0, tx_compressed = 0;
        int skip;
        if (version == 2)
            sscanf(numbers, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &rx_bytes, &r->rx_packets, &r->rx_errors,
                   &r->rx_dropped, &r->rx_fifo_errors, &r->rx_frame_errors, &rx_compressed, &rx_multicast,
                   &tx_bytes, &r->tx_packets, &r->tx_errors, &r->tx_dropped, &r->tx_fifo_errors, &r->collisions,
                   &r->tx_carrier_errors, &tx_compressed);
        else if (version == 1)
            sscanf(numbers, "%llu%llu%u%u%u%u%n%n%llu%llu%u%u%u%u%u", &rx_bytes, &r->rx_packets, &r->rx_errors,
                   &r->rx_dropped, &r->rx_fifo_errors, &r->rx_frame_errors, &skip, &skip, &tx_bytes,
                   &r->tx_packets, &r->tx_errors, &r->tx_dropped, &r->tx_fifo_errors, &r->collisions,
                   &r->tx_carrier_errors);
        else
            sscanf(numbers, "%llu%u%u%u%u%llu%u%u%u%u%u", &r->rx_packets, &r->rx_errors, &r->rx_dropped,
                   &r->rx_fifo_errors, &r->rx_frame_errors, &r->tx_packets, &r->tx_errors, &r->tx_dropped,
                   &r->tx_fifo_errors, &r->collisions, &r->tx_carrier_errors);
        r->rx_bytes = rx_bytes;
        r->tx_bytes = tx_bytes;
        r->rx_multicast = rx_multicast;
        r->rx_compressed = rx_compressed;
        r->tx_compressed = tx_compressed;
        r->statistics_valid = true;
        if (wanted && !strcmp(wanted, name))
            break;
    }
    int status = 0;
    if (ferror(table)) {
        report_perror("/proc/net/dev");
        status = -1;
    } else if (!wanted) {
        proc_list_complete = true;
    }
    fclose(table);
    return status;
}

// ---- fetching ---------------------------------------------------------------------------

static int interface_fetch(interface_record *r)
{
    int fd = must_socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request = {};
    copy_interface_name(request.ifr_name, r->name);
    if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
        int error = errno;
        char *name = make_visible(must_strdup(r->name));
        report_error("%s: error fetching interface information: %s", name,
                     error == ENODEV ? "Device not found" : strerror(error));
        free(name);
        close(fd);
        return -1;
    }
    r->flags = request.ifr_flags;
    memset(r->hardware, 0, sizeof r->hardware);
    r->link_type = -1;
    if (ioctl(fd, SIOCGIFHWADDR, &request) >= 0) {
        memcpy(r->hardware, request.ifr_hwaddr.sa_data, 8);
        r->link_type = request.ifr_hwaddr.sa_family;
    }
    r->metric = ioctl(fd, SIOCGIFMETRIC, &request) >= 0 ? request.ifr_metric : 0;
    r->mtu = ioctl(fd, SIOCGIFMTU, &request) >= 0 ? request.ifr_mtu : 0;
    if (ioctl(fd, SIOCGIFMAP, &request) >= 0)
        r->map = request.ifr_map;
    else
        memset(&r->map, 0, sizeof r->map);
    r->tx_queue_length = ioctl(fd, SIOCGIFTXQLEN, &request) >= 0 ? request.ifr_qlen : -1;
    request.ifr_addr.sa_family = AF_INET;
    r->has_address = false;
    if (ioctl(fd, SIOCGIFADDR, &request) >= 0) {
        r->has_address = true;
        r->address = request.ifr_addr;
        static constexpr struct {
            unsigned long request;
            size_t offset;
        } others[] = {
            {SIOCGIFDSTADDR, offsetof(interface_record, destination)},
            {SIOCGIFBRDADDR, offsetof(interface_record, broadcast)},
            {SIOCGIFNETMASK, offsetof(interface_record, netmask)},
        };
        for (const auto &other : others) {
            struct sockaddr *place = (struct sockaddr *)((char *)r + other.offset);
            if (ioctl(fd, other.request, &request) >= 0)
                *place = request.ifr_addr;
            else
                memset(place, 0, sizeof *place);
        }
    }
    close(fd);
    return 0;
}

// ---- printing ------------------------------------------------------------------------------

enum { SHOW_NONE, SHOW_ETHER, SHOW_UNSPEC };

struct hardware_type {
    char name[7];
    char title[24];
    short kernel_type;
    unsigned char address_length;
    unsigned char shown_as;
    bool suppress_null;
};

static const hardware_type hardware_types[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, SHOW_NONE, false},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, SHOW_ETHER, false},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, SHOW_NONE, false},
    {"unspec", "UNSPEC", -1, 0, SHOW_UNSPEC, false},
    {"sit", "IPv6-in-IPv4", ARPHRD_SIT, 0, SHOW_UNSPEC, true},
};

static const hardware_type *hardware_type_of(int kernel_type)
{
    for (const hardware_type &type : hardware_types)
        if (type.kernel_type == kernel_type)
            return &type;
    return &hardware_types[3];
}

static const char *hardware_text(const hardware_type *type, const unsigned char *address)
{
    static char text[16 * 3 + 1];
    if (type->shown_as == SHOW_ETHER) {
        snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2],
                 address[3], address[4], address[5]);
    } else {
        char *out = text;
        for (int i = 0; i < 16; i++)
            out += sprintf(out, "%02X-", address[i]);
        out[-1] = '\0';
    }
    return text;
}

// Formatted addresses stay valid until four more are made.
static const char *inet_text(const struct sockaddr *address)
{
    if (address->sa_family == 0 || address->sa_family == 0xffff)
        return "[NONE SET]";
    char *text = address->sa_family == AF_INET
                     ? route_ipv4_to_text((const struct sockaddr_in *)address, 0xfff, 0xffffffffu)
                     : nullptr;
    return text ? keep_recent_string(text) : "[NONE SET]";
}

static const char *address_family_name(int family)
{
    return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "unspec";
}

static void print_ipv6_addresses(const char *name)
{
    FILE *table = fopen("/proc/net/if_inet6", "r");
    if (!table)
        return;
    char group[8][5], device[21];
    unsigned index, prefix, scope, flags;
    while (fscanf(table, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s\n", group[0], group[1], group[2],
                  group[3], group[4], group[5], group[6], group[7], &index, &prefix, &scope, &flags,
                  device) == 13) {
        if (strcmp(device, name) != 0)
            continue;
        char text[40];
        snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s:%s:%s", group[0], group[1], group[2], group[3], group[4],
                 group[5], group[6], group[7]);
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, text, &address.sin6_addr) != 1)
            continue;
        char *shown = route_ipv6_to_text(&address, 0xfff);
        printf("          inet6 addr: %s/%d", shown, (int)prefix);
        free(shown);
        const char *scope_name;
        switch (scope & 0xf0) {
        case 0x00: scope_name = "Global"; break;
        case 0x10: scope_name = "Host"; break;
        case 0x20: scope_name = "Link"; break;
        case 0x40: scope_name = "Site"; break;
        case 0x80: scope_name = "Compat"; break;
        default: scope_name = "Unknown";
        }
        printf(" Scope:%s\n", scope_name);
    }
    fclose(table);
}

static const char flag_names[] =
    "UP\0BROADCAST\0DEBUG\0LOOPBACK\0POINTOPOINT\0NOTRAILERS\0RUNNING\0NOARP\0PROMISC\0ALLMULTI\0SLAVE\0MASTER\0"
    "MULTICAST\0";
static constexpr unsigned short flag_bits[] = {
    IFF_UP, IFF_BROADCAST, IFF_DEBUG, IFF_LOOPBACK, IFF_POINTOPOINT, IFF_NOTRAILERS, IFF_RUNNING,
    IFF_NOARP, IFF_PROMISC, IFF_ALLMULTI, IFF_SLAVE, IFF_MASTER, IFF_MULTICAST,
};
static const char *const port_names[] = {"unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX"};

static void print_scaled_bytes(unsigned long long value, const char *suffix)
{
    static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long scaled = value;
    unsigned fraction = 0, unit = 0;
    while (unit < 4 && scaled >= 1024) {
        fraction = (unsigned)((scaled % 1024) * 10 / 1024);
        scaled /= 1024;
        unit++;
    }
    printf("X bytes:%llu (%llu.%u %sB)%s", value, scaled, fraction, units[unit], suffix);
}

static void interface_print(const interface_record *r)
{
    const hardware_type *type = hardware_type_of(r->link_type);
    char name[IFNAMSIZ];
    copy_string_bounded(name, r->name, sizeof name);
    make_visible(name);
    printf("%-9s Link encap:%s  ", name, type->title);
    if (type->shown_as != SHOW_NONE) {
        bool all_zero = true;
        for (unsigned i = 0; i < type->address_length; i++)
            all_zero &= r->hardware[i] == 0;
        if (!(all_zero && type->suppress_null))
            printf("HWaddr %s  ", hardware_text(type, r->hardware));
    }
    if (r->flags & IFF_PORTSEL) {
        printf("Media:%s", r->map.port < 7 ? port_names[r->map.port] : "unknown");
        if (r->flags & IFF_AUTOMEDIA)
            fputs("(auto)", stdout);
    }
    putchar('\n');
    if (r->has_address) {
        printf("          %s addr:%s ", address_family_name(r->address.sa_family), inet_text(&r->address));
        if (r->flags & IFF_POINTOPOINT)
            printf(" P-t-P:%s ", inet_text(&r->destination));
        if (r->flags & IFF_BROADCAST)
            printf(" Bcast:%s ", inet_text(&r->broadcast));
        printf(" Mask:%s\n", inet_text(&r->netmask));
    }
    print_ipv6_addresses(r->name);
    fputs("          ", stdout);
    const char *flag_name = flag_names;
    for (unsigned short bit : flag_bits) {
        if (r->flags & bit)
            printf("%s ", flag_name);
        flag_name += strlen(flag_name) + 1;
    }
    if (!r->flags)
        fputs("[NO FLAGS] ", stdout);
    printf(" MTU:%d  Metric:%d\n", r->mtu, r->metric ? r->metric : 1);
    if (r->statistics_valid) {
        bool compressed_line = r->link_type == ARPHRD_CSLIP || r->link_type == ARPHRD_CSLIP6;
        printf("          RX packets:%llu errors:%u dropped:%u overruns:%u frame:%u\n", r->rx_packets, r->rx_errors,
               r->rx_dropped, r->rx_fifo_errors, r->rx_frame_errors);
        if (compressed_line)
            printf("             compressed:%u\n", r->rx_compressed);
        printf("          TX packets:%llu errors:%u dropped:%u overruns:%u carrier:%u\n", r->tx_packets, r->tx_errors,
               r->tx_dropped, r->tx_fifo_errors, r->tx_carrier_errors);
        printf("          collisions:%u ", r->collisions);
        if (compressed_line)
            printf("compressed:%u ", r->tx_compressed);
        if (r->tx_queue_length != -1)
            printf("txqueuelen:%d ", r->tx_queue_length);
        fputs("\n          R", stdout);
        print_scaled_bytes(r->rx_bytes, "  T");
        print_scaled_bytes(r->tx_bytes, "\n");
    }
    if (r->map.irq || r->map.mem_start || r->map.base_addr || r->map.dma) {
        fputs("          ", stdout);
        if (r->map.irq)
            printf("Interrupt:%d ", r->map.irq);
        if (r->map.base_addr >= 0x100)
            printf("Base address:0x%lx ", (unsigned long)r->map.base_addr);
        if (r->map.mem_start)
            printf("Memory:%lx-%lx ", r->map.mem_start, r->map.mem_end);
        if (r->map.dma)
            printf("DMA chan:%x ", r->map.dma);
        putchar('\n');
    }
    putchar('\n');
}

static int ifconfig_list(bool all)
{
    if (!interface_list && (interface_list_from_proc(nullptr) < 0 || interface_list_from_query() < 0))
        return 1;
    for (interface_record *r = interface_list; r; r = r->next) {
        if (interface_fetch(r) < 0)
            return 1;
        if ((r->flags & IFF_UP) || all)
            interface_print(r);
    }
    return 0;
}

static int ifconfig_show(const char *name)
{
    if (interface_list_from_proc(name) < 0)
        return 1;
    interface_record *r = interface_add(name);
    if (interface_fetch(r) < 0)
        return 1;
    interface_print(r);
    return 0;
}

// Six bytes of one or two hex digits, a ':' between them optional.
static bool parse_hardware_address(const char *text, struct sockaddr *hardware)
{
    unsigned char *bytes = (unsigned char *)hardware->sa_data;
    for (int i = 0; i < 6; i++) {
        if (i && *text == ':')
            text++;
        int high = hex_digit_value(*text);
        if (high < 0)
            return false;
        int low = hex_digit_value(*++text);
        if (low >= 0) {
            high = high << 4 | low;
            text++;
        }
        bytes[i] = (unsigned char)high;
    }
    hardware->sa_family = ARPHRD_ETHER;
    return *text == '\0';
}

// ---- changing ---------------------------------------------------------------------------

// Forms a word may take.
enum {
    PLAIN_CLEAR = 0x1, DASH_CLEAR = 0x2, PLAIN_SET = 0x4, DASH_SET = 0x8, PLAIN_ARGUMENT = 0x10,
};
// What is done with the argument.
enum {
    ARG_ADDRESS = 0x1, ARG_REQUIRED = 0x10, ARG_NETMASK = 0x20, ARG_SET_FLAGS = 0x40, ARG_ALIAS = 0x80,
    ARG_INTERFACE_ADDRESS = 0x100, ARG_BROADCAST = 0x200, ARG_NUMBER = 0x400, ARG_HARDWARE = 0x800,
};

struct ifconfig_keyword {
    char name[12];
    unsigned char forms;
    unsigned short rules;
    unsigned short flags;
    unsigned long request;
    char request_name[11];
};

#define ADDRESS_ARGUMENT (ARG_ADDRESS | ARG_REQUIRED)
static const ifconfig_keyword ifconfig_keywords[] = {
    {"metric", PLAIN_ARGUMENT, ARG_NUMBER | ARG_REQUIRED, 0, SIOCSIFMETRIC, "SIFMETRIC"},
    {"mtu", PLAIN_ARGUMENT, ARG_NUMBER | ARG_REQUIRED, 0, SIOCSIFMTU, "SIFMTU"},
    {"txqueuelen", PLAIN_ARGUMENT, ARG_NUMBER | ARG_REQUIRED, 0, SIOCSIFTXQLEN, "SIFTXQLEN"},
    {"dstaddr", PLAIN_ARGUMENT, ADDRESS_ARGUMENT, 0, SIOCSIFDSTADDR, "SIFDSTADDR"},
    {"netmask", PLAIN_ARGUMENT, ADDRESS_ARGUMENT | ARG_NETMASK, 0, SIOCSIFNETMASK, "SIFNETMASK"},
    {"broadcast", PLAIN_ARGUMENT | DASH_CLEAR, ADDRESS_ARGUMENT | ARG_SET_FLAGS | ARG_BROADCAST, IFF_BROADCAST,
     SIOCSIFBRDADDR, "SIFBRDADDR"},
    {"hw", PLAIN_ARGUMENT, ARG_HARDWARE | ARG_REQUIRED, 0, SIOCSIFHWADDR, "SIFHWADDR"},
    {"pointopoint", PLAIN_ARGUMENT | DASH_CLEAR, ADDRESS_ARGUMENT | ARG_SET_FLAGS, IFF_POINTOPOINT,
     SIOCSIFDSTADDR, "SIFDSTADDR"},
    {"add", PLAIN_ARGUMENT, ARG_ADDRESS, 0, SIOCSIFADDR, "SIFADDR"},
    {"del", PLAIN_ARGUMENT, ARG_ADDRESS, 0, SIOCDIFADDR, "DIFADDR"},
    {"arp", PLAIN_CLEAR | DASH_SET, 0, IFF_NOARP, 0, ""},
    {"trailers", PLAIN_CLEAR | DASH_SET, 0, IFF_NOTRAILERS, 0, ""},
    {"promisc", PLAIN_SET | DASH_CLEAR, 0, IFF_PROMISC, 0, ""},
    {"multicast", PLAIN_SET | DASH_CLEAR, 0, IFF_MULTICAST, 0, ""},
    {"allmulti", PLAIN_SET | DASH_CLEAR, 0, IFF_ALLMULTI, 0, ""},
    {"dynamic", PLAIN_SET | DASH_CLEAR, 0, IFF_DYNAMIC, 0, ""},
    {"up", PLAIN_SET, 0, IFF_UP | IFF_RUNNING, 0, ""},
    {"down", PLAIN_CLEAR, 0, IFF_UP, 0, ""},
    // Any other word: itself the interface address.
    {"", PLAIN_ARGUMENT, ADDRESS_ARGUMENT | ARG_SET_FLAGS | ARG_ALIAS | ARG_INTERFACE_ADDRESS,
     IFF_UP | IFF_RUNNING, SIOCSIFADDR, "SIFADDR"},
};
static constexpr unsigned keyword_count = sizeof(ifconfig_keywords) / sizeof(ifconfig_keywords[0]);

static int control_socket;
static struct ifreq control_request;

static void change_flags(unsigned short bits, bool set)
{
    must_ioctl(control_socket, SIOCGIFFLAGS, &control_request, "SIOCGIFFLAGS");
    if (set)
        control_request.ifr_flags |= bits;
    else
        control_request.ifr_flags &= ~bits;
    must_ioctl(control_socket, SIOCSIFFLAGS, &control_request, "SIOCSIFFLAGS");
}

// The kernel's IPv6 interface-address request.
struct ipv6_interface_request {
    struct in6_addr address;
    uint32_t prefix_length;
    int index;
};

static void apply_ipv6(const ifconfig_keyword *row, const struct sockaddr_in6 *address, unsigned prefix_length)
{
    int fd = must_socket(AF_INET6, SOCK_DGRAM, 0);
    must_ioctl(fd, SIOCGIFINDEX, &control_request, "SIOCGIFINDEX");
    ipv6_interface_request request = {address->sin6_addr, prefix_length, control_request.ifr_ifindex};
    must_ioctl_fmt(fd, row->request, &request, "SIOC%s", row->request_name);
    close(fd);
}

static int ifconfig_change(const char *interface_name, char **words)
{
    control_socket = must_socket(AF_INET, SOCK_DGRAM, 0);
    copy_interface_name(control_request.ifr_name, interface_name);
    bool have_netmask = false, have_address = false;
    uint32_t last_address = 0, last_netmask = 0;
    for (; *words; words++) {
        char *word = *words;
        bool dash = *word == '-';
        const ifconfig_keyword *row = &ifconfig_keywords[keyword_count - 1];
        for (unsigned i = 0; i + 1 < keyword_count; i++)
            if (!strcmp(ifconfig_keywords[i].name, word + dash)) {
                row = &ifconfig_keywords[i];
                break;
            }
        bool is_address_word = row == &ifconfig_keywords[keyword_count - 1];
        unsigned forms = row->forms & (dash ? DASH_CLEAR | DASH_SET : PLAIN_CLEAR | PLAIN_SET | PLAIN_ARGUMENT);
        if (!forms)
            die("bad: '%s'", word);
        if (!(forms & PLAIN_ARGUMENT)) {
            change_flags(row->flags, forms & (PLAIN_SET | DASH_SET));
            continue;
        }
        if ((row->rules & ARG_NETMASK) && have_netmask)
            show_usage();
        char *argument = is_address_word ? word : words[1];
        if (!argument) {
            if (row->rules & ARG_REQUIRED)
                show_usage();
            must_ioctl(control_socket, SIOCGIFFLAGS, &control_request, "SIOCGIFFLAGS");
            must_ioctl(control_socket, SIOCSIFFLAGS, &control_request, "SIOCSIFFLAGS");
            continue;
        }
        if (!is_address_word)
            words++;
        memset(&control_request.ifr_ifru, 0, sizeof control_request.ifr_ifru);
        if (row->rules & ARG_NUMBER) {
            control_request.ifr_metric = (int)strtoul(argument, nullptr, 0);
        } else if (row->rules & ARG_HARDWARE) {
            static const char hardware_classes[] = "ether\0";
            if (keyword_prefix_index(hardware_classes, argument) != 0 || !words[1])
                show_usage();
            char *text = *++words;
            if (!parse_hardware_address(text, &control_request.ifr_hwaddr))
                die("invalid hw-addr %s", text);
        } else {
            if (!strcmp(argument, "inet"))
                continue;
            struct sockaddr_in *ipv4 = (struct sockaddr_in *)&control_request.ifr_addr;
            ipv4->sin_family = AF_INET;
            if (!strcmp(argument, "default")) {
                ipv4->sin_addr.s_addr = 0;
            } else if (!strcmp(argument, "+") && (row->rules & ARG_BROADCAST) && have_address && have_netmask) {
                ipv4->sin_addr.s_addr = ~last_netmask | (last_address & last_netmask);
            } else {
                char *host = argument;
                unsigned prefix_length = 0;
                char *slash = strrchr(argument, '/');
                if (slash) {
                    prefix_length = must_parse_uint_range(slash + 1, 0, 128);
                    host = must_strndup(argument, slash - argument);
                }
                socket_address *resolved = text_to_socket_address(host, 0, AF_UNSPEC, SOCKET_ADDRESS_DIE);
                if (resolved->u.sa.sa_family == AF_INET && slash) {
                    free(resolved);
                    resolved = text_to_socket_address(argument, 0, AF_UNSPEC, SOCKET_ADDRESS_DIE);
                }
                if (resolved->u.sa.sa_family == AF_INET6) {
                    apply_ipv6(row, &resolved->u.sin6, prefix_length);
                    free(resolved);
                    continue;
                }
                if (resolved->u.sa.sa_family != AF_INET)
                    die("bad address '%s'", argument);
                ipv4->sin_addr = resolved->u.sin.sin_addr;
                free(resolved);
            }
            if (row->rules & ARG_INTERFACE_ADDRESS) {
                have_address = true;
                last_address = ipv4->sin_addr.s_addr;
            }
            if (row->rules & ARG_NETMASK) {
                have_netmask = true;
                last_netmask = ipv4->sin_addr.s_addr;
            }
        }
        must_ioctl_fmt(control_socket, row->request, &control_request, "SIOC%s", row->request_name);
        if (row->rules & ARG_ALIAS) {
            size_t length = strlen(interface_name);
            if (strchr(interface_name, ':') && interface_name[length - 1] == '-')
                continue;
        }
        if (row->rules & ARG_SET_FLAGS)
            change_flags(row->flags, true);
    }
    return 0;
}

int ifconfig_main(int argc, char **argv)
{
    argv++;
    bool all = false;
    if (*argv && !strcmp(*argv, "-a")) {
        all = true;
        argv++;
    }
    if (!*argv)
        return ifconfig_list(all);
    if (!argv[1])
        return ifconfig_show(argv[0]);
    return ifconfig_change(argv[0], argv + 1);
}
