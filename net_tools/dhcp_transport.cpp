// DHCP transports: whole IPv4/UDP datagrams built and checked by hand on a
// packet socket, plain UDP sockets for renewals, and the interface queries.
#include "net_tools/dhcp.h"
#include "common/strings.h"
#include "common/socket_address.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

uint16_t internet_checksum(const void *data, size_t length)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t sum = 0;
    for (; length > 1; length -= 2, p += 2) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
    }
    if (length) {
        uint16_t word = 0;
        memcpy(&word, p, 1);
        sum += word;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

// Bytes of the option area not sent: the datagram ends one byte after END,
// but never carries fewer than 300 bytes of DHCP data.
static int send_padding(const dhcp_packet *packet)
{
    int padding = (DHCP_OPTIONS_SENT - 1) - (int)dhcp_end_offset(packet->options);
    if (padding > 248)
        padding = 248;
    return padding < 0 ? 0 : padding;
}

static int send_failure(int fd, const char *format, const char *argument)
{
    report_perror(format, argument);
    if (fd >= 0)
        close(fd);
    return -1;
}

int dhcp_send_raw(const dhcp_packet *packet, uint32_t source, int source_port, uint32_t destination,
                  int destination_port, const uint8_t *destination_hardware, int interface_index)
{
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd < 0)
        return send_failure(fd, "socket(%s)", "PACKET");
    struct sockaddr_ll link = {};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = interface_index;
    link.sll_halen = 6;
    memcpy(link.sll_addr, destination_hardware, 6);
    if (bind(fd, (struct sockaddr *)&link, sizeof link) < 0)
        return send_failure(fd, "bind(%s)", "PACKET");

    dhcp_ip_frame frame;
    memset(&frame, 0, sizeof frame);
    memcpy(&frame.data, packet, sizeof frame.data);
    int padding = send_padding(packet);
    size_t frame_length = 576 - (size_t)padding;
    uint16_t udp_length = htons((uint16_t)(556 - padding));
    // With everything else zero, the IP header holds the pseudo-header.
    frame.ip.protocol = IPPROTO_UDP;
    frame.ip.saddr = source;
    frame.ip.daddr = destination;
    frame.udp.source = htons((uint16_t)source_port);
    frame.udp.dest = htons((uint16_t)destination_port);
    frame.udp.len = udp_length;
    frame.ip.tot_len = udp_length;
    frame.udp.check = internet_checksum(&frame, frame_length);
    frame.ip.tot_len = htons((uint16_t)frame_length);
    frame.ip.ihl = 5;
    frame.ip.version = 4;
    frame.ip.ttl = 64;
    frame.ip.check = internet_checksum(&frame.ip, sizeof frame.ip);

    ssize_t sent = sendto(fd, &frame, frame_length, 0, (struct sockaddr *)&link, sizeof link);
    if (sent < 0)
        return send_failure(fd, "%s", "sendto");
    close(fd);
    return (int)sent;
}

int dhcp_send_udp(const dhcp_packet *packet, uint32_t source, int source_port, uint32_t destination,
                  int destination_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return send_failure(fd, "socket(%s)", "UDP");
    set_reuse_address(fd);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)source_port);
    address.sin_addr.s_addr = source;
    if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0)
        return send_failure(fd, "bind(%s)", "UDP");
    address.sin_port = htons((uint16_t)destination_port);
    address.sin_addr.s_addr = destination;
    if (connect(fd, (struct sockaddr *)&address, sizeof address) < 0)
        return send_failure(fd, "%s", "connect");
    ssize_t written = safe_write(fd, packet, 548 - (size_t)send_padding(packet));
    if (written < 0)
        return send_failure(fd, "%s", "write");
    close(fd);
    return (int)written;
}

// The kernel leaves the UDP checksum of locally made or offloaded frames
// unfinished and says so in the auxiliary data.
static bool checksum_not_ready(struct msghdr *message)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct tpacket_auxdata))) {
            struct tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof aux);
            return (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
        }
    }
    return false;
}

enum { IP_UDP_HEADERS = 28, DHCP_FIXED_PART = 240 };

int dhcp_recv_raw(dhcp_packet *packet, int fd)
{
    dhcp_ip_frame frame;
    memset(&frame, 0, sizeof frame);
    union {
        struct cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    } control;
    struct iovec vector = {&frame, sizeof frame};
    struct msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    ssize_t received;
    do {
        received = recvmsg(fd, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        return -1;

    // The length the header claims must cover the whole DHCP fixed part and
    // must not exceed what arrived, or the copy below would go wrong.
    int total = ntohs(frame.ip.tot_len);
    if (received < IP_UDP_HEADERS || total < IP_UDP_HEADERS + DHCP_FIXED_PART || total > received)
        return -2;
    const uint8_t *first_byte = (const uint8_t *)&frame.ip;
    if (frame.ip.protocol != IPPROTO_UDP || *first_byte != 0x45 || frame.udp.dest != htons(DHCP_CLIENT_PORT))
        return -2;
    if (ntohs(frame.udp.len) != total - 20)
        return -2;
    uint16_t stored = frame.ip.check;
    frame.ip.check = 0;
    if (stored != internet_checksum(&frame.ip, sizeof frame.ip))
        return -2;
    if (!checksum_not_ready(&message)) {
        // The pseudo-header in place of the IP header: addresses, protocol
        // and the UDP length, all else zero.
        memset(&frame.ip, 0, 8);
        frame.ip.ttl = 0;
        frame.ip.tot_len = frame.udp.len;
        uint16_t udp_stored = frame.udp.check;
        frame.udp.check = 0;
        if (udp_stored && udp_stored != internet_checksum(&frame, (size_t)total))
            return -2;
    }
    if (frame.data.cookie != htonl(DHCP_COOKIE)) {
        report_error("packet with bad magic, ignoring");
        return -2;
    }
    memset(packet, 0, sizeof *packet);
    int length = total - IP_UDP_HEADERS;
    memcpy(packet, &frame.data, (size_t)length);
    return length;
}

int dhcp_recv_udp(dhcp_packet *packet, int fd)
{
    memset(packet, 0, sizeof *packet);
    ssize_t received = safe_read(fd, packet, sizeof *packet);
    if (received < 0)
        return -1;
    if (received < DHCP_FIXED_PART || packet->cookie != htonl(DHCP_COOKIE)) {
        report_error("packet with bad magic, ignoring");
        return -2;
    }
    return (int)received;
}

int dhcp_raw_listen_socket(int interface_index)
{
    int fd = must_socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    struct sockaddr_ll link = {};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = interface_index;
    must_bind(fd, (struct sockaddr *)&link, sizeof link);
    // Without it (qemu-user refuses it) every checksum is verified.
    set_socket_option_on(fd, SOL_PACKET, PACKET_AUXDATA);
    return fd;
}

int dhcp_udp_listen_socket(int port, const char *interface_name)
{
    int fd = must_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    set_reuse_address(fd);
    if (set_broadcast(fd) < 0)
        die_perror("SO_BROADCAST");
    char device[IFNAMSIZ];
    copy_interface_name(device, interface_name);
    char *alias = strrchr(device, ':');
    if (alias)
        *alias = 0;
    if (bind_to_device(fd, device) != 0)
        die_exit();
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    must_bind(fd, (struct sockaddr *)&address, sizeof address);
    return fd;
}

int dhcp_read_interface(const char *interface_name, int *index, uint32_t *address, uint8_t *hardware)
{
    int fd = must_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    struct ifreq request = {};
    // A cut name would select some other interface; an empty one selects none.
    if (!copy_interface_name(request.ifr_name, interface_name))
        request.ifr_name[0] = '\0';
    int result = -1;
    if (address) {
        if (ioctl(fd, SIOCGIFADDR, &request) != 0) {
            report_perror("is interface %s up and configured?", interface_name);
            goto done;
        }
        memcpy(address, &((struct sockaddr_in *)&request.ifr_addr)->sin_addr, 4);
    }
    if (index) {
        if (ioctl(fd, SIOCGIFINDEX, &request) != 0) {
            report_perror("SIOCGIFINDEX");
            goto done;
        }
        *index = request.ifr_ifindex;
    }
    if (hardware) {
        if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
            report_perror("SIOCGIFHWADDR");
            goto done;
        }
        memcpy(hardware, request.ifr_hwaddr.sa_data, 6);
    }
    result = 0;
done:
    close(fd);
    return result;
}
