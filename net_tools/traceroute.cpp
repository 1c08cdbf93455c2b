// traceroute and traceroute6: UDP probes with a rising time to live (hop
// limit), and the time-exceeded and unreachable messages that come back on a
// raw ICMP socket, matched to the probe by the packet they quote.
#include "multicall/core.h"
#include "common/clocks.h"
#include "common/daemon_support.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/socket_address.h"
#include "common/sockets.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Bit positions follow the order of the letters in the option string of traceroute_entry, F first
// and 6 last. Moving a letter there means moving its bit here.
enum : uint32_t {
    OPT_F = 1 << 0, OPT_I = 1 << 1, OPT_l = 1 << 2, OPT_n = 1 << 3, OPT_r = 1 << 4, OPT_d = 1 << 5,
    OPT_v = 1 << 6, OPT_x = 1 << 7, OPT_t = 1 << 8, OPT_i = 1 << 9, OPT_m = 1 << 10, OPT_p = 1 << 11,
    OPT_q = 1 << 12, OPT_s = 1 << 13, OPT_w = 1 << 14, OPT_z = 1 << 15, OPT_f = 1 << 16, OPT_4 = 1 << 17,
    OPT_6 = 1 << 18,
};

// Fixed descriptor numbers, so the functions need no socket arguments; set_up_sockets moves the
// sockets there.
enum { RECEIVE_FD = 3, PROBE_FD = 4 };
// classify's result for a time-exceeded answer; unreachable answers are
// their code + 1 (IPv6 codes times 256), and 0 is no answer at all.
const int TIME_EXCEEDED = -1;

// Shared by the functions below. One probe is outstanding at a time, and sequence is the number of
// the latest one, so the classify functions can tell its answer from a late answer to an earlier
// probe.
struct trace_state {
    uint32_t options;
    bool ipv6;
    // The sequence is raised before each send, so with the default base the first IPv4 probe goes
    // to port 33435.
    unsigned base_port = 33434, probe_length, sequence;
    // The process id, carried in IPv6 probes so that two running traces do not take each other's
    // answers.
    uint32_t identifier;
    socket_address *target;
    uint8_t *payload;
    // Holds the latest datagram. print_sender reads its header length after classification, so it
    // must not be overwritten in between.
    uint8_t packet[512];
    int reply_ttl;       // IPv4: the TTL of the last answer's IP header
    unsigned path_mtu;
};

trace_state trace{};

const char *icmp_type_name(unsigned type)
{
    static const char *const ipv4[] = {
        "Echo Reply", "ICMP 1", "ICMP 2", "Dest Unreachable", "Source Quench", "Redirect", "ICMP 6", "ICMP 7",
        "Echo", "Router Advert", "Router Solicit", "Time Exceeded", "Param Problem", "Timestamp",
        "Timestamp Reply", "Info Request", "Info Reply", "Mask Request", "Mask Reply",
    };
    static const char *const ipv6_errors[] = {
        "Error", "Dest Unreachable", "Packet Too Big", "Time Exceeded", "Param Problem",
    };
    static const char *const ipv6_info[] = {
        "Echo Request", "Echo Reply", "Membership Query", "Membership Report", "Membership Reduction",
        "Router Solicit", "Router Advert", "Neighbor Solicit", "Neighbor Advert", "Redirect",
    };
    if (!trace.ipv6)
        return type < sizeof ipv4 / sizeof *ipv4 ? ipv4[type] : "OUT-OF-RANGE";
    if (type < sizeof ipv6_errors / sizeof *ipv6_errors)
        return ipv6_errors[type];
    // Informational ICMPv6 types start at 128, so type 135 is entry 7, "Neighbor Solicit".
    if (type >= 128 && type - 128 < sizeof ipv6_info / sizeof *ipv6_info)
        return ipv6_info[type - 128];
    return "OUT-OF-RANGE";
}

// The result lives in one static buffer that the next call overwrites. A caller that prints two
// addresses in one printf needs a buffer of its own for one of them, as the classify functions
// have.
const char *numeric(const struct sockaddr *address)
{
    static char text[INET6_ADDRSTRLEN];
    const void *bytes = address->sa_family == AF_INET6 ? (const void *)&((const sockaddr_in6 *)address)->sin6_addr
                                                       : (const void *)&((const sockaddr_in *)address)->sin_addr;
    if (!inet_ntop(address->sa_family == AF_INET6 ? AF_INET6 : AF_INET, bytes, text, sizeof text))
        strcpy(text, "?");
    return text;
}

uint16_t read_u16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t read_u32(const uint8_t *p)
{
    // Widened before the shift: a first byte of 128 or more would not fit a signed int after
    // moving up 24 bits.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Lengths come from the wire: every header is checked to lie inside the
// datagram before a field of it is read.
int classify_ipv4(size_t size, const struct sockaddr *from)
{
    const uint8_t *ip = trace.packet;
    // A raw IPv4 socket delivers the IP header too. Its low four bits count 32-bit words, so 5
    // means 20 bytes, and the ICMP message follows.
    size_t header_length = size >= 1 ? (size_t)(ip[0] & 0x0F) * 4 : 0;
    if (header_length < 20 || size < header_length + 8) {
        if (trace.options & OPT_v)
            printf("packet too short (%d bytes) from %s\n", (int)size, numeric(from));
        return 0;
    }
    const uint8_t *icmp = ip + header_length;
    size_t icmp_length = size - header_length;
    unsigned type = icmp[0], code = icmp[1];
    // With code 4 these two bytes carry the MTU of the next hop, which note_unreachable prints.
    trace.path_mtu = code == 4 ? read_u16(icmp + 6) : 0;
    trace.reply_ttl = ip[8];
    if ((type == 11 && code == 0) || type == 3 || type == 0) {
        const uint8_t *quoted = icmp + 8;
        // 28 is the 8-byte ICMP header plus the smallest quoted IP header of 20 bytes.
        size_t quoted_length = icmp_length >= 28 ? (size_t)(quoted[0] & 0x0F) * 4 : 0;
        // The 12 covers the ICMP header and the two UDP ports, which is as far as the match reads.
        // The quoted destination port identifies the probe: base 33434 and the third probe give
        // 33437. The mask repeats the 16-bit wrap of send_probe.
        if (quoted_length >= 20 && quoted_length + 12 <= icmp_length && quoted[9] == IPPROTO_UDP
            && read_u16(quoted + quoted_length + 2) == ((trace.base_port + trace.sequence) & 0xFFFF))
            return type == 11 ? TIME_EXCEEDED : (int)code + 1;
    }
    // Reached by messages that did not match the probe; they are shown with -v but still count as
    // no answer.
    if (trace.options & OPT_v) {
        struct in_addr to;
        memcpy(&to, ip + 16, 4);
        char to_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &to, to_text, sizeof to_text);
        printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", (int)icmp_length, numeric(from), to_text,
               (int)type, icmp_type_name(type), (int)code);
        for (size_t i = 4; i < icmp_length; i += 4) {
            // A last partial word is shown padded with zero bytes.
            uint32_t word = 0;
            memcpy(&word, icmp + i, icmp_length - i < 4 ? icmp_length - i : 4);
            printf("%2d: x%8.8x\n", (int)i, word);
        }
    }
    return 0;
}

int classify_ipv6(size_t size, const struct sockaddr *from, const struct sockaddr *to)
{
    // Unlike IPv4, a raw ICMPv6 socket delivers no IP header, so the packet starts with the ICMP
    // message.
    const uint8_t *icmp = trace.packet;
    if (size < 8)
        return 0;
    unsigned type = icmp[0], code = icmp[1];
    if ((type == 3 && code == 0) || type == 1) {
        const uint8_t *quoted = icmp + 8;
        // The ICMP header and the quoted IPv6 header put UDP at byte 48. The quoted next-header
        // field says whether UDP really follows.
        size_t udp_at = 8 + 40;
        unsigned next = size >= udp_at ? quoted[6] : 0;
        // A fragment header adds 8 bytes, and its own first byte names what comes next.
        if (next == 44) {
            next = size > udp_at ? icmp[udp_at] : 0;
            udp_at += 8;
        }
        // Behind the 8-byte UDP header stand the two words send_probe wrote, so a plain quote
        // needs at least 64 bytes. Both must match: the identifier tells traces apart, the
        // sequence tells probes apart.
        if (next == IPPROTO_UDP && size >= udp_at + 8 + 8 && read_u32(icmp + udp_at + 8) == trace.identifier
            && read_u32(icmp + udp_at + 12) == trace.sequence)
            return type == 3 ? TIME_EXCEEDED : (int)code * 256 + 1;
    }
    if (trace.options & OPT_v) {
        char to_text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &((const sockaddr_in6 *)to)->sin6_addr, to_text, sizeof to_text))
            strcpy(to_text, "?");
        printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", (int)size, numeric(from), to_text, (int)type,
               icmp_type_name(type), (int)code);
        // Dumps what follows the ICMP header, 16 bytes to a row in groups of four.
        for (size_t i = 8; i < size; i++) {
            size_t offset = i - 8;
            if (offset % 16 == 0)
                printf("%04x:", (unsigned)offset);
            if (offset % 4 == 0)
                printf(" ");
            printf("%02x", icmp[i]);
            if (offset % 16 == 15 && i + 1 < size)
                printf("\n");
        }
        printf("\n");
    }
    return 0;
}

void print_sender(const struct sockaddr *from, socklen_t length, size_t size, const struct sockaddr *to)
{
    const char *number = numeric(from);
    if (trace.options & OPT_n) {
        printf("  %s", number);
    } else {
        char name[NI_MAXHOST];
        bool unspecified = !trace.ipv6 && ((const sockaddr_in *)from)->sin_addr.s_addr == 0;
        // NI_NAMEREQD makes the lookup fail when there is no name, and the number then stands in
        // for it.
        if (unspecified || getnameinfo(from, length, name, sizeof name, nullptr, 0, NI_NAMEREQD))
            strcpy(name, number);
        printf("  %s (%s)", name, number);
    }
    if (trace.options & OPT_v) {
        size_t header = trace.ipv6 ? 40 : (size_t)(trace.packet[0] & 0x0F) * 4;
        printf(" %d bytes to %s", (int)size - (int)header, to->sa_family ? numeric(to) : "?");
    }
}

// Marks each probe so that its answer can be recognised. IPv4 probes differ in their destination
// port, since a quote may hold little more than the ports; IPv6 probes keep one port and carry
// identifier and sequence in the payload. Changing either side means changing the matching
// classify function.
void send_probe(unsigned ttl)
{
    trace.sequence++;
    size_t size;
    if (trace.ipv6) {
        size = trace.probe_length;
        uint32_t words[2] = {htonl(trace.identifier), htonl(trace.sequence)};
        memcpy(trace.payload, words, sizeof words);
        if (set_socket_option(PROBE_FD, IPPROTO_IPV6, IPV6_UNICAST_HOPS, (int)ttl))
            die_perror("setsockopt(%s) %d", "UNICAST_HOPS", (int)ttl);
    } else {
        // For IPv4 the length includes 20 bytes of IP and 8 of UDP header, so the least length of
        // 38 leaves 10 bytes of payload.
        size = trace.probe_length - 28;
        trace.payload[0] = (uint8_t)trace.sequence;
        trace.payload[1] = (uint8_t)ttl;
        if (set_socket_option(PROBE_FD, IPPROTO_IP, IP_TTL, (int)ttl))
            die_perror("setsockopt(%s) %d", "TTL", (int)ttl);
        set_socket_address_port(trace.target, htons((uint16_t)(trace.base_port + trace.sequence)));
    }
    ssize_t sent = sendto(PROBE_FD, trace.payload, size, 0, &trace.target->u.sa, (socklen_t)trace.target->length);
    // A failed or short send is reported without ending the trace; probe_once goes on to wait as
    // usual.
    if (sent != (ssize_t)size)
        printf("sent %d octets, ret=%d\n", (int)size, (int)sent);
}

// Gathers the answers to the probes of one time to live. traceroute_entry zeroes it for each hop
// and reads got_there and unreachable to decide whether to stop.
struct hop_state {
    bool got_there, address_known;
    unsigned unreachable;
    union {
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } last;
};

// What one answer (code + 1 of an unreachable message) says about the hop.
void note_unreachable(int answer, hop_state &hop)
{
    // IPv4 codes stand as they are and IPv6 codes times 256, so both fit one table: 256 is IPv6
    // code 1 and 768 is code 3.
    static const struct {
        int code;
        char text[4];
    } marks[] = {
        {0, "N"}, {1, "H"}, {768, "H"}, {5, "S"}, {256, "S"}, {6, "U"}, {7, "U"}, {8, "I"}, {9, "A"}, {13, "A"},
        {10, "C"}, {15, "C"}, {11, "T"}, {12, "T"}, {14, "V"},
    };
    int code = answer - 1;
    // Port unreachable comes from the target itself, as nothing listens on the probed port. A
    // reply that arrived with a TTL of 1 or less is marked with a bare exclamation mark.
    if (code == 3) {
        if (trace.reply_ttl <= 1)
            printf(" !");
        hop.got_there = true;
        return;
    }
    // IPv6 port unreachable, code 4 times 256.
    if (code == 1024) {
        hop.got_there = true;
        return;
    }
    if (code == 2) {
        printf(" !P");
        hop.got_there = true;
        return;
    }
    // From here on the answer is a refusal and not an arrival; traceroute_entry stops once nearly
    // all probes of a hop got one.
    hop.unreachable++;
    if (code == 4) {
        printf(" !F-%d", (int)trace.path_mtu);
        return;
    }
    for (const auto &mark : marks) {
        if (mark.code == code) {
            printf(" !%s", mark.text);
            return;
        }
    }
    // Codes outside the table print as numbers, an IPv6 code 5 as 1280.
    printf(" !<%d>", code);
}

void probe_once(unsigned ttl, unsigned wait_seconds, hop_state &hop)
{
    send_probe(ttl);
    uint64_t start = now_us();
    uint32_t t1 = (uint32_t)start, t2 = t1;
    long long remaining = (long long)wait_seconds * 1000;
    // Ends on the first answer to this probe or when the time is used up. Other ICMP traffic
    // reaches the socket too and leads to another round with what remains.
    while (remaining >= 0) {
        struct pollfd wanted = {RECEIVE_FD, POLLIN, 0};
        if (poll(&wanted, 1, (int)remaining) <= 0)
            break;
        union {
            struct sockaddr_in sin;
            struct sockaddr_in6 sin6;
        } from, to;
        // Does not block even if the datagram poll announced is gone by now, which would defeat
        // the time limit.
        ssize_t got = receive_with_destination(RECEIVE_FD, trace.packet, sizeof trace.packet, MSG_DONTWAIT,
                                               (struct sockaddr *)&from, (struct sockaddr *)&to, sizeof from);
        // Counted from the send, not summed per datagram: foreign ICMP
        // arriving less than a millisecond apart would never use it up.
        uint64_t now = now_us();
        t2 = (uint32_t)now;
        remaining = (long long)wait_seconds * 1000 - (long long)((now - start) / 1000);
        // The remaining time was worked out above, so repeated receive errors use up the wait as
        // well.
        if (got < 0)
            continue;
        int answer = trace.ipv6 ? classify_ipv6((size_t)got, (struct sockaddr *)&from, (struct sockaddr *)&to)
                                : classify_ipv4((size_t)got, (struct sockaddr *)&from);
        if (answer == 0)
            continue;
        socklen_t length = trace.ipv6 ? sizeof from.sin6 : sizeof from.sin;
        // The sender is printed only when it differs from the previous answer of this hop: three
        // replies from one router give one name and three times.
        if (!hop.address_known || memcmp(&hop.last, &from, length)) {
            print_sender((struct sockaddr *)&from, length, (size_t)got, (struct sockaddr *)&to);
            memcpy(&hop.last, &from, length);
            hop.address_known = true;
        }
        // In microseconds: 12345 prints as 12.345 ms.
        unsigned elapsed = t2 - t1;
        printf("  %u.%03u ms", elapsed / 1000, elapsed % 1000);
        if (!trace.ipv6 && (trace.options & OPT_l))
            printf(" (%d)", trace.reply_ttl);
        if (answer != TIME_EXCEEDED)
            note_unreachable(answer, hop);
        return;
    }
    printf("  *");
}

// Must run before traceroute_entry gives up its privileges, because opening a raw socket needs
// them.
void set_up_sockets(const char *source_text, const char *interface_name, unsigned tos)
{
    int family = trace.ipv6 ? AF_INET6 : AF_INET;
    int receiver = must_socket(family, SOCK_RAW, trace.ipv6 ? (int)IPPROTO_ICMPV6 : (int)IPPROTO_ICMP);
    must_move_fd(receiver, RECEIVE_FD);
    if (trace.ipv6) {
        // Requests the destination address under both the current and the older option number.
        set_socket_option_on(RECEIVE_FD, IPPROTO_IPV6, IPV6_RECVPKTINFO);
        set_socket_option_on(RECEIVE_FD, IPPROTO_IPV6, IPV6_2292PKTINFO);
        // Linux takes the checksum offset of a raw ICMPv6 socket only at
        // the raw level.
        if (set_socket_option(RECEIVE_FD, SOL_RAW, IPV6_CHECKSUM, 2))
            die_perror("setsockopt(%s)", "IPV6_CHECKSUM");
    } else {
        // Only for the address shown with -v.
        set_socket_option_on(RECEIVE_FD, IPPROTO_IP, IP_PKTINFO);
    }
    if (trace.options & OPT_r)
        set_socket_option_on(RECEIVE_FD, SOL_SOCKET, SO_DONTROUTE);

    must_move_fd(must_socket(family, SOCK_DGRAM, 0), PROBE_FD);
    if (set_socket_option(PROBE_FD, SOL_SOCKET, SO_SNDBUF, (int)trace.probe_length))
        die_perror("setsockopt(%s)", "SO_SNDBUF");
    if ((trace.options & OPT_t) && set_socket_option(PROBE_FD, IPPROTO_IP, IP_TOS, (int)tos))
        die_perror("setsockopt(%s) %d", "TOS", (int)tos);
    if (trace.options & OPT_r)
        set_socket_option_on(PROBE_FD, SOL_SOCKET, SO_DONTROUTE);
    // Probes that left by another interface would trace the wrong path.
    if (interface_name && bind_to_device(PROBE_FD, interface_name))
        die_exit();

    if (source_text) {
        socket_address *source = text_to_socket_address(source_text, 0, family, SOCKET_ADDRESS_DIE);
        // Multicast probes do not follow the bound address by themselves, so the interface is set
        // from the same source.
        if (!trace.ipv6
            && setsockopt(PROBE_FD, IPPROTO_IP, IP_MULTICAST_IF, &source->u.sin.sin_addr, sizeof source->u.sin.sin_addr))
            die_perror("can't set multicast source interface");
        must_bind(PROBE_FD, &source->u.sa, (socklen_t)source->length);
    } else if (trace.ipv6) {
        // Finds the source address the kernel would use for this target: connecting a UDP socket
        // picks a route and a local address without sending anything. Probes and receiver are then
        // both bound to that address.
        int scratch = must_socket(AF_INET6, SOCK_DGRAM, 0);
        if (interface_name && bind_to_device(scratch, interface_name))
            die_exit();
        // Works on a copy, since IPv6 probes keep using the port stored in the target.
        socket_address *toward = (socket_address *)must_memdup(trace.target, sizeof *trace.target);
        set_socket_address_port(toward, htons(1025));
        socket_address *local = nullptr;
        if (connect(scratch, &toward->u.sa, (socklen_t)toward->length) == 0)
            local = socket_local_address(scratch);
        if (!local)
            die("can't get probe addr");
        close(scratch);
        // Port 0 lets the kernel choose a free port for the probes.
        set_socket_address_port(local, 0);
        must_bind(PROBE_FD, &local->u.sa, (socklen_t)local->length);
        must_bind(RECEIVE_FD, &local->u.sa, (socklen_t)local->length);
    }
}

// Parses the options, resolves the target, opens the sockets, drops privileges and then runs the
// hops. The order matters: the address family decides the sockets and the least probe length, and
// the sockets need the privileges.
int traceroute_entry(char **argv, uint32_t forced)
{
    const char *tos_text = nullptr, *interface_name = nullptr, *max_text = nullptr, *port_text = nullptr;
    const char *probes_text = nullptr, *source_text = nullptr, *wait_text = nullptr, *pause_text = nullptr;
    const char *first_text = nullptr;
    option_rules = "-1:x-x";
    trace.options = forced | parse_options(argv, "FIlnrdvxt:i:m:p:q:s:w:z:f:46", &tos_text, &interface_name,
                                           &max_text, &port_text, &probes_text, &source_text, &wait_text,
                                           &pause_text, &first_text);
    unsigned max_ttl = 30, first_ttl = 1, probes = 3, wait_seconds = 5, pause_ms = 0, tos = 0;
    if (trace.options & OPT_m)
        max_ttl = must_parse_uint_range(max_text, 1, 255);
    // Parsed after -m, because max_ttl is its upper bound: with -m 10, a first hop of 11 is
    // refused.
    if (trace.options & OPT_f)
        first_ttl = must_parse_uint_range(first_text, 1, max_ttl);
    if (trace.options & OPT_q)
        probes = must_parse_uint_range(probes_text, 1, 2147483647u);
    if (trace.options & OPT_p)
        trace.base_port = must_parse_uint_range(port_text, 0, 65535);
    if (trace.options & OPT_t)
        tos = must_parse_uint_range(tos_text, 0, 255);
    if (trace.options & OPT_w)
        wait_seconds = must_parse_uint_range(wait_text, 1, 86400);
    if (trace.options & OPT_z)
        pause_ms = must_parse_uint_range(pause_text, 0, 3600000);
    if ((trace.options & OPT_s) && getuid() != 0)
        die("you must be root");
    if (!(trace.options & OPT_i))
        interface_name = nullptr;
    if (!(trace.options & OPT_s))
        source_text = nullptr;

    const char *host = argv[optind];
    int family = trace.options & OPT_6 ? AF_INET6 : trace.options & OPT_4 ? AF_INET : AF_UNSPEC;
    trace.target = text_to_socket_address(host, (int)trace.base_port, family, SOCKET_ADDRESS_DIE);
    trace.ipv6 = trace.target->u.sa.sa_family == AF_INET6;
    // IPv6 needs room for the two marking words; IPv4 counts its 28 bytes of headers and leaves 10
    // for payload.
    unsigned least = trace.ipv6 ? 16 : 38;
    trace.probe_length = least;
    if (argv[optind + 1])
        trace.probe_length = must_parse_uint_range(argv[optind + 1], least, 32768);
    trace.identifier = (uint32_t)getpid();

    redirect_to_dev_null();
    set_up_sockets(source_text, interface_name, tos);
    // The group goes first: once the user id is given up, the process may no longer be allowed to
    // change its group.
    must_setgid(getgid());
    must_setuid(getuid());
    // Zeroed, because the bytes send_probe does not fill are sent along.
    trace.payload = (uint8_t *)must_alloc_zeroed(trace.probe_length);

    printf("traceroute to %s (%s)", host, numeric(&trace.target->u.sa));
    if (source_text)
        printf(" from %s", source_text);
    printf(", %d hops max, %d byte packets\n", (int)max_ttl, (int)trace.probe_length);

    for (unsigned ttl = first_ttl; ttl <= max_ttl; ttl++) {
        printf("%2d", (int)ttl);
        hop_state hop;
        memset(&hop, 0, sizeof hop);
        for (unsigned probe = 0; probe < probes; probe++) {
            // The line grows probe by probe, so it is pushed out before each wait of up to
            // wait_seconds.
            fflush(stdout);
            // The pause separates the probes of one hop; the first probe of a hop goes out without
            // it.
            if (probe && pause_ms) {
                struct timespec pause = {(time_t)(pause_ms / 1000), (long)(pause_ms % 1000) * 1000000};
                nanosleep(&pause, nullptr);
            }
            probe_once(ttl, wait_seconds, hop);
        }
        printf("\n");
        // Besides arrival, all refusals but one are enough to stop: two of three probes. The
        // separate test for at least one matters with a single probe, where 0 + 1 >= 1 would end
        // the trace at the first router.
        if (hop.got_there || (hop.unreachable >= 1 && hop.unreachable + 1 >= probes))
            break;
    }
    return 0;
}

} // namespace

int traceroute_main(int, char **argv)
{
    return traceroute_entry(argv, 0);
}

int traceroute6_main(int, char **argv)
{
    // The forced bit acts as if -6 had been given, and it wins over -4 because the family choice
    // tests it first.
    return traceroute_entry(argv, OPT_6);
}
