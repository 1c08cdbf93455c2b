// arping: ARP requests (or replies) for an IPv4 address out of one
// interface once a second over a datagram packet socket, the answers with
// their times, duplicate address detection and unsolicited announcements.
//
// The once-a-second step and the summary run in the main loop (probe_wait.h),
// so a received packet is never examined half-way through a send.
#include "multicall/core.h"
#include "common/clocks.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/socket_address.h"
#include "net_tools/probe_wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    OPT_D = 1 << 0, OPT_U = 1 << 1, OPT_A = 1 << 2, OPT_q = 1 << 3, OPT_f = 1 << 4, OPT_b = 1 << 5,
    OPT_c = 1 << 6, OPT_w = 1 << 7, OPT_I = 1 << 8, OPT_s = 1 << 9,
    UNICASTING = 1 << 10,
};

struct arping_state {
    uint32_t mode;
    int fd;
    struct in_addr source, destination;
    struct sockaddr_ll me, he;
    int count = -1;
    uint64_t last_sent_us, timeout_us, start_us;
    unsigned sent, broadcasts_sent, received, broadcasts_received, requests_received;
};

arping_state arp{};
[[noreturn]] void finish(void)
{
    if (!(arp.mode & OPT_q)) {
        printf("Sent %u probe(s) (%u broadcast(s))\nReceived %u repl%s (%u request(s), %u broadcast(s))\n", arp.sent,
               arp.broadcasts_sent, arp.received, arp.received == 1 ? "y" : "ies", arp.requests_received,
               arp.broadcasts_received);
    }
    int status;
    if (arp.mode & OPT_D)
        status = arp.received != 0;
    else if (arp.mode & OPT_U)
        status = 0;
    else
        status = arp.received == 0;
    flush_stdout_and_exit(status);
}

void send_packet(void)
{
    uint8_t packet[sizeof(struct arphdr) + 2 * (sizeof arp.me.sll_addr + 4)];
    struct arphdr header;
    header.ar_hrd = htons(ARPHRD_ETHER);
    header.ar_pro = htons(ETH_P_IP);
    header.ar_hln = arp.me.sll_halen;
    header.ar_pln = 4;
    header.ar_op = htons(arp.mode & OPT_A ? ARPOP_REPLY : ARPOP_REQUEST);
    uint8_t *p = packet;
    memcpy(p, &header, sizeof header);
    p += sizeof header;
    memcpy(p, arp.me.sll_addr, arp.me.sll_halen);
    p += arp.me.sll_halen;
    memcpy(p, &arp.source, 4);
    p += 4;
    memcpy(p, arp.mode & OPT_A ? arp.me.sll_addr : arp.he.sll_addr, arp.me.sll_halen);
    p += arp.me.sll_halen;
    memcpy(p, &arp.destination, 4);
    p += 4;
    size_t size = (size_t)(p - packet);
    ssize_t done = sendto(arp.fd, packet, size, 0, (struct sockaddr *)&arp.he, sizeof arp.he);
    if (done == (ssize_t)size) {
        arp.last_sent_us = now_us();
        arp.sent++;
        if (!(arp.mode & UNICASTING))
            arp.broadcasts_sent++;
    }
}

void timer_step(void)
{
    uint64_t now = now_us();
    if (!arp.start_us)
        arp.start_us = now;
    if (arp.count == 0 || (arp.timeout_us && now - arp.start_us > arp.timeout_us))
        finish();
    if (arp.count > 0)
        arp.count--;
    if (arp.last_sent_us == 0 || now - arp.last_sent_us > 500000) {
        send_packet();
        if (arp.count == 0 && (arp.mode & OPT_U))
            finish();
    }
}

void print_mac(const uint8_t *address)
{
    printf("[%02x:%02x:%02x:%02x:%02x:%02x]", address[0], address[1], address[2], address[3], address[4],
           address[5]);
}

void examine(const uint8_t *packet, size_t size, const struct sockaddr_ll &from)
{
    if (from.sll_pkttype != PACKET_HOST && from.sll_pkttype != PACKET_BROADCAST
        && from.sll_pkttype != PACKET_MULTICAST)
        return;
    struct arphdr header;
    if (size < sizeof header)
        return;
    memcpy(&header, packet, sizeof header);
    unsigned operation = ntohs(header.ar_op);
    if (operation != ARPOP_REQUEST && operation != ARPOP_REPLY)
        return;
    unsigned hardware = ntohs(header.ar_hrd);
    if (hardware != from.sll_hatype && !(from.sll_hatype == ARPHRD_FDDI && hardware == ARPHRD_ETHER))
        return;
    unsigned length = header.ar_hln;
    if (ntohs(header.ar_pro) != ETH_P_IP || header.ar_pln != 4 || length != arp.me.sll_halen
        || size < 8 + 2 * (4 + (size_t)length))
        return;
    const uint8_t *sender_mac = packet + 8;
    const uint8_t *sender_ip = sender_mac + length;
    const uint8_t *target_mac = sender_ip + 4;
    const uint8_t *target_ip = target_mac + length;
    if (memcmp(sender_ip, &arp.destination, 4))
        return;
    bool target_is_source = !memcmp(target_ip, &arp.source, 4);
    bool target_is_me = !memcmp(target_mac, arp.me.sll_addr, length);
    if (!(arp.mode & OPT_D)) {
        if (!target_is_source || !target_is_me)
            return;
    } else {
        if (!memcmp(sender_mac, arp.me.sll_addr, length))
            return;
        if (arp.source.s_addr && !target_is_source)
            return;
    }
    // The hardware addresses printed are six bytes; shorter ones (never
    // seen on the links this serves) are padded rather than overread.
    uint8_t sender_shown[8] = {}, target_shown[8] = {};
    memcpy(sender_shown, sender_mac, length < 8 ? length : 8);
    memcpy(target_shown, target_mac, length < 8 ? length : 8);
    if (!(arp.mode & OPT_q)) {
        struct in_addr shown;
        memcpy(&shown, sender_ip, 4);
        printf("%scast re%s from %s ", from.sll_pkttype == PACKET_HOST ? "Uni" : "Broad",
               operation == ARPOP_REPLY ? "ply" : "quest", inet_ntoa(shown));
        print_mac(sender_shown);
        bool said_for = false;
        if (!target_is_source) {
            memcpy(&shown, target_ip, 4);
            printf("for %s ", inet_ntoa(shown));
            said_for = true;
        }
        if (!target_is_me) {
            if (!said_for)
                printf("for ");
            print_mac(target_shown);
        }
        if (arp.last_sent_us) {
            unsigned long long since = now_us() - arp.last_sent_us;
            printf(" %u.%03ums\n", (unsigned)(since / 1000), (unsigned)(since % 1000));
        } else {
            printf(" UNSOLICITED?\n");
        }
        fflush(stdout);
    }
    arp.received++;
    if (from.sll_pkttype != PACKET_HOST)
        arp.broadcasts_received++;
    if (operation == ARPOP_REQUEST)
        arp.requests_received++;
    if (arp.mode & OPT_f)
        finish();
    if (!(arp.mode & OPT_b)) {
        memcpy(arp.he.sll_addr, sender_mac, length);
        arp.mode |= UNICASTING;
    }
}

// The kernel's own choice of source: the address a datagram to the
// destination would leave from on this interface.
void probe_source(const char *interface_name)
{
    int probe = must_socket(AF_INET, SOCK_DGRAM, 0);
    bind_to_device(probe, interface_name);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (arp.source.s_addr) {
        address.sin_addr = arp.source;
        must_bind(probe, (struct sockaddr *)&address, sizeof address);
    } else {
        if (set_socket_option_on(probe, SOL_SOCKET, SO_DONTROUTE))
            report_perror("setsockopt(%s)", "SO_DONTROUTE");
        address.sin_port = htons(1025);
        address.sin_addr = arp.destination;
        if (connect(probe, (struct sockaddr *)&address, sizeof address))
            die_perror("connect");
        socklen_t length = sizeof address;
        if (getsockname(probe, (struct sockaddr *)&address, &length) || address.sin_family != AF_INET)
            die("no IP address configured");
        arp.source = address.sin_addr;
    }
    close(probe);
}

} // namespace

int arping_main(int, char **argv)
{
    const char *timeout_text = nullptr, *source_text = nullptr;
    const char *interface_name = "eth0";
    arp.fd = must_socket(AF_PACKET, SOCK_DGRAM, 0);
    option_rules = "=1:Df:AU:c+";
    int count = -1;
    arp.mode = parse_options(argv, "DUAqfbc:w:I:s:", &count, &timeout_text, &interface_name, &source_text);
    failure_exit_code = 2;
    arp.count = arp.mode & OPT_c ? count : -1;
    if (arp.mode & OPT_w)
        arp.timeout_us = (uint64_t)must_parse_uint_range(timeout_text, 0, 1073) * 1000000 + 500000;
    // The interface name is an argument of the messages, never part of
    // their format: a "%" in it must not be read as a conversion.
    int not_arpable_status = arp.mode & OPT_D ? 0 : 2;

    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, interface_name, sizeof request.ifr_name - 1);
    if (ioctl(arp.fd, SIOCGIFINDEX, &request))
        die_perror("interface %s %s", interface_name, "not found");
    arp.me.sll_ifindex = request.ifr_ifindex;
    must_ioctl(arp.fd, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
    if (!(request.ifr_flags & IFF_UP))
        die("interface %s %s", interface_name, "is down");
    if (request.ifr_flags & (IFF_NOARP | IFF_LOOPBACK)) {
        report_error("interface %s %s", interface_name, "is not ARPable");
        flush_stdout_and_exit(not_arpable_status);
    }

    socket_address *target = text_to_socket_address(argv[optind], 0, AF_INET, SOCKET_ADDRESS_DIE);
    arp.destination = target->u.sin.sin_addr;
    if ((arp.mode & OPT_s) && !inet_aton(source_text, &arp.source))
        die("invalid source address %s", source_text);
    if ((arp.mode & (OPT_U | OPT_D)) == OPT_U && !arp.source.s_addr)
        arp.source = arp.destination;
    if (!(arp.mode & OPT_D) || arp.source.s_addr)
        probe_source(interface_name);

    arp.me.sll_family = AF_PACKET;
    arp.me.sll_protocol = htons(ETH_P_ARP);
    must_bind(arp.fd, (struct sockaddr *)&arp.me, sizeof arp.me);
    socklen_t length = sizeof arp.me;
    if (getsockname(arp.fd, (struct sockaddr *)&arp.me, &length))
        die_perror("getsockname");
    if (arp.me.sll_halen == 0) {
        report_error("interface %s %s", interface_name, "is not ARPable (no ll address)");
        flush_stdout_and_exit(not_arpable_status);
    }
    arp.he = arp.me;
    memset(arp.he.sll_addr, 0xFF, arp.he.sll_halen);

    if (!(arp.mode & OPT_q)) {
        printf("ARPING to %s", inet_ntoa(arp.destination));
        printf(" from %s via %s\n", inet_ntoa(arp.source), interface_name);
        fflush(stdout);
    }

    catch_interrupt_for_probe();

    uint8_t packet[4096];
    timer_step();
    uint64_t next_step_ms = monotonic_ms() + 1000;
    for (;;) {
        if (!probe_wait(arp.fd, next_step_ms)) {
            if (probe_interrupted)
                finish();
            uint64_t now = monotonic_ms();
            if (now >= next_step_ms) {
                timer_step();
                next_step_ms = now + 1000;
            }
            continue;
        }
        struct sockaddr_ll from;
        socklen_t from_length = sizeof from;
        ssize_t got = recvfrom(arp.fd, packet, sizeof packet, MSG_DONTWAIT, (struct sockaddr *)&from, &from_length);
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR)
                report_perror("recvfrom");
            continue;
        }
        examine(packet, (size_t)got, from);
    }
}
