// ip link: show links, add and delete them over netlink, and change them
// (name, address, queue length, MTU, flags) through interface ioctls.
#include "net_tools/ip_private.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- set ---------------------------------------------------------------------------------

static int link_control_socket(void)
{
    static constexpr int families[] = {AF_INET, AF_PACKET, AF_INET6};
    int fd = -1;
    for (int family : families)
        if ((fd = socket(family, SOCK_DGRAM, 0)) >= 0)
            return fd;
    return must_socket(AF_INET, SOCK_DGRAM, 0);
}

static void link_request(struct ifreq *request, const char *name)
{
    memset(request, 0, sizeof(*request));
    copy_interface_name(request->ifr_name, name);
}

// The hardware type and address length the interface reports to a packet socket.
static void learn_hardware(const char *name, unsigned short *type, int *length)
{
    int fd = must_socket(AF_PACKET, SOCK_DGRAM, 0);
    struct ifreq request;
    link_request(&request, name);
    must_ioctl(fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX");
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_LOOP);
    address.sll_ifindex = request.ifr_ifindex;
    must_bind(fd, (struct sockaddr *)&address, sizeof(address));
    socklen_t size = sizeof(address);
    if (getsockname(fd, (struct sockaddr *)&address, &size) < 0)
        die_perror("getsockname");
    *type = address.sll_hatype;
    *length = address.sll_halen;
    close(fd);
}

static int link_set(char **argv)
{
    const char *device = nullptr, *new_name = nullptr, *address = nullptr;
    const char *mtu_text = nullptr, *qlen_text = nullptr;
    unsigned mask = 0, flags = 0;
    static const char keywords[] = "up\0down\0name\0mtu\0qlen\0multicast\0arp\0address\0dev\0";
    enum { UP, DOWN, NAME, MTU, QLEN, MULTICAST, ARP, ADDRESS, DEV };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        const char *word = *argv;
        if (keyword != UP && keyword != DOWN && keyword >= 0)
            argv = ip_next_argument(argv);
        switch (keyword) {
        case UP:
        case DOWN:
            mask |= IFF_UP;
            flags = keyword == UP ? flags | IFF_UP : flags & ~IFF_UP;
            break;
        case NAME:
            new_name = *argv;
            break;
        case MTU:
            if (mtu_text)
                ip_duplicate("mtu", *argv);
            mtu_text = *argv;
            break;
        case QLEN:
            if (qlen_text)
                ip_duplicate("qlen", *argv);
            qlen_text = *argv;
            break;
        case MULTICAST:
            mask |= IFF_MULTICAST;
            flags = ip_parse_on_off(*argv, word) ? flags | IFF_MULTICAST : flags & ~IFF_MULTICAST;
            break;
        case ARP:
            mask |= IFF_NOARP;
            flags = ip_parse_on_off(*argv, word) ? flags & ~IFF_NOARP : flags | IFF_NOARP;
            break;
        case ADDRESS:
            address = *argv;
            break;
        case DEV:
        default:
            if (device)
                ip_garbage("dev", *argv);
            device = *argv;
            break;
        }
    }
    if (!device)
        die("%s requires an argument", "\"dev\"");
    // The ioctls would act on whatever interface the cut name belongs to.
    if (strlen(device) >= IFNAMSIZ)
        die("can't find device '%s'", device);
    if (new_name && (!*new_name || strlen(new_name) >= IFNAMSIZ))
        ip_invalid_argument(new_name, "name");
    unsigned mtu = mtu_text ? ip_parse_number(mtu_text, "mtu", 0x7FFFFFFF) : 0;
    unsigned qlen = qlen_text ? ip_parse_number(qlen_text, "qlen", 0x7FFFFFFF) : 0;

    int fd = link_control_socket();
    struct ifreq request;
    if (address) {
        unsigned short type;
        int length;
        learn_hardware(device, &type, &length);
        link_request(&request, device);
        int parsed = link_address_parse((unsigned char *)request.ifr_hwaddr.sa_data,
                                        sizeof(request.ifr_hwaddr.sa_data), address);
        if (parsed < 0)
            return 1;
        if (parsed != length)
            die("wrong address (%s) length: expected %d bytes", address, length);
        request.ifr_hwaddr.sa_family = type;
        must_ioctl(fd, SIOCSIFHWADDR, &request, "SIOCSIFHWADDR");
    }
    if (new_name && strcmp(new_name, device)) {
        link_request(&request, device);
        copy_interface_name(request.ifr_newname, new_name);
        must_ioctl(fd, SIOCSIFNAME, &request, "SIOCSIFNAME");
        device = new_name;
    }
    if (qlen_text) {
        link_request(&request, device);
        request.ifr_qlen = qlen;
        must_ioctl(fd, SIOCSIFTXQLEN, &request, "SIOCSIFTXQLEN");
    }
    if (mtu_text) {
        link_request(&request, device);
        request.ifr_mtu = mtu;
        must_ioctl(fd, SIOCSIFMTU, &request, "SIOCSIFMTU");
    }
    if (mask) {
        link_request(&request, device);
        must_ioctl(fd, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
        if ((request.ifr_flags ^ flags) & mask) {
            request.ifr_flags = (request.ifr_flags & ~mask) | flags;
            must_ioctl(fd, SIOCSIFFLAGS, &request, "SIOCSIFFLAGS");
        }
    }
    return 0;
}

// ---- add and delete ------------------------------------------------------------------------

struct link_message {
    struct nlmsghdr header;
    struct ifinfomsg info;
    char attributes[1024];
};

static struct rtattr *nest_begin(link_message *request, int type)
{
    auto *nest = (struct rtattr *)((char *)request + NLMSG_ALIGN(request->header.nlmsg_len));
    netlink_add_data(&request->header, sizeof(*request), type, nullptr, 0);
    return nest;
}

static void nest_end(link_message *request, struct rtattr *nest)
{
    nest->rta_len = (char *)request + request->header.nlmsg_len - (char *)nest;
}

// The vlan options after "type vlan".
static void link_vlan_options(link_message *request, char **argv)
{
    struct ifla_vlan_flags vlan_flags = {};
    static const char keywords[] = "id\0protocol\0reorder_hdr\0gvrp\0mvrp\0loose_binding\0";
    enum { ID, PROTOCOL, REORDER_HDR, GVRP, MVRP, LOOSE_BINDING };
    static constexpr uint32_t flag_bits[] = {0, 0, VLAN_FLAG_REORDER_HDR, VLAN_FLAG_GVRP, VLAN_FLAG_MVRP,
                                             VLAN_FLAG_LOOSE_BINDING};
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        if (keyword < 0)
            ip_invalid_argument(*argv, "type vlan");
        const char *word = *argv;
        argv = ip_next_argument(argv);
        if (keyword == ID) {
            uint16_t id = ip_parse_number(*argv, "id", 0xFFFF);
            netlink_add_data(&request->header, sizeof(*request), IFLA_VLAN_ID, &id, sizeof(id));
        } else if (keyword == PROTOCOL) {
            static const char protocols[] = "802.1q\0802.1ad\0";
            int which = keyword_prefix_index(protocols, *argv);
            if (which < 0)
                die("unknown VLAN encapsulation protocol '%s'", *argv);
            uint16_t protocol = htons(which == 0 ? ETH_P_8021Q : ETH_P_8021AD);
            netlink_add_data(&request->header, sizeof(*request), IFLA_VLAN_PROTOCOL, &protocol, sizeof(protocol));
        } else {
            vlan_flags.mask |= flag_bits[keyword];
            if (ip_parse_on_off(*argv, word))
                vlan_flags.flags |= flag_bits[keyword];
            else
                vlan_flags.flags &= ~flag_bits[keyword];
        }
    }
    if (vlan_flags.mask)
        netlink_add_data(&request->header, sizeof(*request), IFLA_VLAN_FLAGS, &vlan_flags, sizeof(vlan_flags));
}

static int link_modify(int type, unsigned flags, char **argv)
{
    link_message request = {};
    netlink_request_init(&request.header, sizeof(struct ifinfomsg), type, flags);
    request.info.ifi_family = ip_family;
    const char *lower = nullptr, *name = nullptr, *address = nullptr, *device = nullptr;
    static const char keywords[] = "link\0name\0type\0dev\0address\0";
    enum { LINK, NAME, TYPE, DEV, ADDRESS };
    for (; *argv; argv++) {
        int keyword = keyword_prefix_index(keywords, *argv);
        if (keyword >= 0)
            argv = ip_next_argument(argv);
        if (keyword == LINK) {
            lower = *argv;
        } else if (keyword == NAME) {
            name = *argv;
        } else if (keyword == ADDRESS) {
            address = *argv;
        } else if (keyword == TYPE) {
            if (type == RTM_NEWLINK) {
                struct rtattr *info = nest_begin(&request, IFLA_LINKINFO);
                netlink_add_data(&request.header, sizeof(request), IFLA_INFO_KIND, *argv, strlen(*argv));
                // Options of other kinds are accepted and left out.
                if (argv[1] && !strcmp(*argv, "vlan")) {
                    struct rtattr *data = nest_begin(&request, IFLA_INFO_DATA);
                    link_vlan_options(&request, argv + 1);
                    nest_end(&request, data);
                }
                nest_end(&request, info);
            }
            break;
        } else {
            if (keyword == DEV && device)
                ip_duplicate(*argv, "dev");
            device = *argv;
        }
    }

    netlink_open(&ip_handle);
    link_cache_fill(&ip_handle);
    if (type == RTM_DELLINK) {
        if (!device)
            return 1;
        request.info.ifi_index = must_link_name_to_index(device);
    } else {
        if (lower)
            netlink_add_u32(&request.header, sizeof(request), IFLA_LINK, must_link_name_to_index(lower));
        if (address) {
            unsigned char bytes[32];
            int length = link_address_parse(bytes, sizeof(bytes), address);
            if (length < 0)
                return 255;
            netlink_add_data(&request.header, sizeof(request), IFLA_ADDRESS, bytes, length);
        }
        if (!name)
            name = device;
    }
    if (type == RTM_DELLINK)
        name = device;
    if (name) {
        size_t length = strlen(name);
        if (length < 1 || length >= IFNAMSIZ)
            ip_invalid_argument(name, "name");
        netlink_add_data(&request.header, sizeof(request), IFLA_IFNAME, name, length + 1);
    }
    return netlink_talk(&ip_handle, &request.header, nullptr, 0) < 0 ? 2 : 0;
}

int ip_link(char **argv)
{
    static const char commands[] = "add\0delete\0set\0show\0lst\0list\0";
    enum { ADD, DELETE, SET, SHOW, LST, LIST };
    if (!*argv) {
        ip_family = AF_PACKET;
        return ip_address_list(argv, false);
    }
    switch (keyword_prefix_index(commands, *argv)) {
    case ADD:
        return link_modify(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, argv + 1);
    case DELETE:
        return link_modify(RTM_DELLINK, 0, argv + 1);
    case SET:
        return link_set(argv + 1);
    case SHOW:
    case LST:
    case LIST:
        ip_family = AF_PACKET;
        return ip_address_list(argv + 1, false);
    }
    ip_invalid_argument(*argv, current_applet);
}
