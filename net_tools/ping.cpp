// ping and ping6: ICMP echo requests once a second over a raw socket, the
// replies with their round-trip times, and the statistics at the end.
//
// SIGINT only sets a flag and the next send is a deadline of the main loop
// (probe_wait.h), so the sending and the statistics never run inside a
// handler.
#include "multicall/core.h"
#include "common/clocks.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/socket_address.h"
#include "net_tools/probe_wait.h"
#include "net_tools/dhcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <unistd.h>

namespace {

// Sends ICMP echo requests, matches the replies to them and exits with statistics. ping_entry
// reads the options, opens the raw socket as descriptor 0, drops privileges and sends the first
// request; then its loop reacts to whatever probe_wait reports. A readable socket leads through
// receive_one and examine_message to reply_step, which counts and prints the reply. A due time
// leads to send_request or finish, and send_request itself chooses which comes next and when.
// These functions share the one ping object, whose buffers and target must be set before the first
// send.
enum : uint32_t {
    OPT_q = 1 << 0, OPT_v = 1 << 1, OPT_c = 1 << 2, OPT_s = 1 << 3, OPT_t = 1 << 4, OPT_w = 1 << 5,
    OPT_W = 1 << 6, OPT_I = 1 << 7, OPT_n = 1 << 8, OPT_p = 1 << 9, OPT_4 = 1 << 10, OPT_6 = 1 << 11,
};

// Start value of the minimum: a smaller round trip replaces it, and finish reads it as "nothing
// was timed".
const uint32_t no_sample = 4294967295u;

// Fields without an initializer start at zero, because the single object is value-initialized.
struct ping_state {
    uint32_t options;
    unsigned data_length = 56;
    uint8_t pattern;
    uint16_t identifier;
    // A zero count or deadline means no limit. deadline and final_wait are in seconds, and elapsed
    // counts the sends made while a deadline is set.
    unsigned count, deadline, final_wait = 10, ttl, elapsed;
    // received counts first replies only; repeats go to duplicates.
    unsigned transmitted, received, duplicates;
    // Microseconds, like sum.
    uint32_t minimum = no_sample, maximum;
    uint64_t sum;
    // One bit for each of 1024 sequence numbers, reused in a circle.
    uint8_t seen[128];
    const char *host;
    socket_address *target;
    uint8_t *send_buffer, *receive_buffer;
    // When the next timed step is due (monotonic milliseconds) and whether
    // that step is the statistics rather than another send.
    uint64_t next_due_ms;
    bool next_is_finish;
};

ping_state ping{};
// Sequence 1030 falls on slot 6, so byte 0, bit 6. Taking % 8 of the full sequence gives the same
// bit, since 1024 is a multiple of 8.
bool seen_bit(unsigned sequence)
{
    return ping.seen[(sequence % 1024) / 8] & (1u << (sequence % 8));
}

void set_seen_bit(unsigned sequence, bool on)
{
    uint8_t bit = (uint8_t)(1u << (sequence % 8));
    if (on)
        ping.seen[(sequence % 1024) / 8] |= bit;
    else
        ping.seen[(sequence % 1024) / 8] &= (uint8_t)~bit;
}

[[noreturn]] void finish(void)
{
    // The result is final now, so a further SIGINT must not disturb the printing.
    signal(SIGINT, SIG_IGN);
    printf("\n--- %s ping statistics ---\n%lu packets transmitted, %lu packets received, ", ping.host,
           (unsigned long)ping.transmitted, (unsigned long)ping.received);
    if (ping.duplicates)
        printf("%lu duplicates, ", (unsigned long)ping.duplicates);
    // 3 sent and 2 received give 1 * 100 / 3 = 33. The 64-bit product can't overflow, and zero
    // sent is kept out of the division.
    unsigned long loss = ping.transmitted
        ? (unsigned long)(((uint64_t)ping.transmitted - ping.received) * 100 / ping.transmitted) : 0;
    printf("%lu%% packet loss\n", loss);
    // The minimum changes only in reply_step, which also counts that reply as received or
    // duplicate, so the divisor below isn't zero.
    if (ping.minimum != no_sample) {
        // Duplicates belong in the divisor because their times were added to the sum too.
        uint32_t average = (uint32_t)(ping.sum / (ping.received + ping.duplicates));
        // Microseconds shown as milliseconds: 12345 prints as 12.345.
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", ping.minimum / 1000, ping.minimum % 1000,
               average / 1000, average % 1000, ping.maximum / 1000, ping.maximum % 1000);
    }
    // With both a count and a deadline, too few replies is a failure even if some came. Without a
    // count the second test can't be true.
    bool failed = ping.received == 0 || (ping.deadline && ping.received < ping.count);
    flush_stdout_and_exit(failed ? 1 : 0);
}

// Builds one request in send_buffer, sends it and then schedules the main loop's next step, so
// sending and timing stay together.
void send_request(void)
{
    bool ipv6 = ping.target->u.sa.sa_family == AF_INET6;
    size_t size = 8 + ping.data_length;
    uint8_t *message = ping.send_buffer;
    // Fills the whole buffer of data_length + 12 bytes; the header and time stamp are written over
    // the pattern afterwards.
    memset(message, ping.pattern, ping.data_length + 12);
    message[0] = (uint8_t)(ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO);
    message[1] = 0;
    // The checksum field must be zero while the sum is computed.
    message[2] = message[3] = 0;
    // Stored in machine order and compared the same way in examine_message, so no conversion is
    // needed.
    memcpy(message + 4, &ping.identifier, 2);
    // Only the low 16 bits travel: after 65535 the sequence starts again at 0.
    uint16_t sequence = htons((uint16_t)ping.transmitted);
    memcpy(message + 6, &sequence, 2);
    // The peer echoes the data, so the send time comes back with the reply and needs no table
    // here. With fewer than 4 data bytes there is no room for it.
    if (ping.data_length >= 4) {
        uint32_t stamp = (uint32_t)now_us();
        memcpy(message + 8, &stamp, 4);
    }
    if (!ipv6) {
        // The sum is already in wire order, whatever the machine's order.
        uint16_t sum = internet_checksum(message, size);
        memcpy(message + 2, &sum, 2);
    }
    // The slot may still be set from 1024 requests ago: sequence 1024 shares bit 0 with sequence
    // 0, and its first reply would count as a duplicate. Clear it before the request goes out.
    set_seen_bit(ping.transmitted, false);
    set_seen_bit(ping.transmitted + 1, false);
    ssize_t sent = must_sendto(0, message, size, &ping.target->u.sa, (socklen_t)ping.target->length);
    if ((size_t)sent != size)
        die("write error");
    ping.transmitted++;

    uint64_t now = monotonic_ms();
    // With a deadline, reaching the count doesn't stop the sending; requests go on until enough
    // replies arrive or time runs out.
    if (ping.count == 0 || ping.deadline || ping.transmitted < ping.count) {
        ping.next_due_ms = now + 1000;
        // Sends are a second apart, so they measure the deadline: with 3, the third send makes
        // elapsed 3 and the finish falls due one second later.
        if (ping.deadline && ++ping.elapsed >= ping.deadline)
            ping.next_is_finish = true;
        return;
    }
    // That was the last request. With no reply so far, wait the full final_wait for one.
    unsigned seconds = ping.final_wait;
    if (ping.received) {
        // The maximum is in microseconds and 524288 is about half a second, so this waits roughly
        // twice the slowest round trip: 3000000 gives 5 seconds. Faster peers give 0, raised to 1.
        seconds = ping.maximum / 524288;
        if (seconds == 0)
            seconds = 1;
    }
    ping.next_due_ms = now + (uint64_t)seconds * 1000;
    ping.next_is_finish = true;
}

// Records one echo reply and prints it. time_field is null when the reply is too short to hold a
// time stamp; the reply then counts but adds nothing to the times.
void reply_step(unsigned size, const uint8_t *time_field, const char *sender, unsigned sequence, int ttl)
{
    uint32_t round_trip = 0;
    if (time_field) {
        uint32_t stamp;
        memcpy(&stamp, time_field, 4);
        // Unsigned subtraction survives the wrap of the 32-bit clock: a stamp of 4294967290 and a
        // time of 10 give 16.
        round_trip = (uint32_t)now_us() - stamp;
        ping.sum += round_trip;
        if (round_trip < ping.minimum)
            ping.minimum = round_trip;
        if (round_trip > ping.maximum)
            ping.maximum = round_trip;
    }
    const char *suffix = "";
    // The first reply sets the bit, so a second one with the same sequence lands here. It doesn't
    // raise received and so can't satisfy the count early.
    if (seen_bit(sequence)) {
        ping.duplicates++;
        suffix = " (DUP!)";
    } else {
        set_seen_bit(sequence, true);
        ping.received++;
    }
    // Quiet mode skips only the line; the statistics are already updated.
    if (ping.options & OPT_q)
        return;
    printf("%d bytes from %s: seq=%u ttl=%d", (int)size, sender, sequence, ttl);
    if (time_field)
        printf(" time=%u.%03u ms", round_trip / 1000, round_trip % 1000);
    printf("%s\n", suffix);
    // Shows the line at once even when stdout is a pipe.
    fflush(stdout);
}

// The index is the ICMP type; unnamed gaps and types past 18 share the fallback text.
const char *icmp_type_name(unsigned type)
{
    static const char *const names[] = {
        "Echo Reply", nullptr, nullptr, "Destination Unreachable", "Source Quench", "Redirect (change route)",
        nullptr, nullptr, "Echo Request", nullptr, nullptr, "Time Exceeded", "Parameter Problem",
        "Timestamp Request", "Timestamp Reply", "Information Request", "Information Reply",
        "Address Mask Request", "Address Mask Reply",
    };
    const char *name = type < sizeof names / sizeof *names ? names[type] : nullptr;
    return name ? name : "unknown ICMP type";
}

const char *icmp6_type_name(unsigned type)
{
    switch (type) {
    case ICMP6_DST_UNREACH: return "Destination Unreachable";
    case ICMP6_PACKET_TOO_BIG: return "Packet too big";
    case ICMP6_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP6_PARAM_PROB: return "Parameter Problem";
    case MLD_LISTENER_QUERY: return "Listener Query";
    case MLD_LISTENER_REPORT: return "Listener Report";
    case MLD_LISTENER_REDUCTION: return "Listener Reduction";
    }
    return "unknown ICMP type";
}

// One ICMP message (after any IP header), already known to hold 8 bytes.
void examine_message(const uint8_t *message, size_t size, const char *sender, int ttl, bool ipv6)
{
    // A raw socket also gets ICMP traffic meant for other processes, such as a second ping, so
    // messages with another identifier are dropped.
    uint16_t identifier;
    memcpy(&identifier, message + 4, 2);
    if (identifier != ping.identifier)
        return;
    unsigned type = message[0];
    if (type == (ipv6 ? (unsigned)ICMP6_ECHO_REPLY : (unsigned)ICMP_ECHOREPLY)) {
        uint16_t sequence;
        memcpy(&sequence, message + 6, 2);
        // 12 bytes are the 8-byte header plus the 4-byte time stamp.
        reply_step((unsigned)size, size >= 12 ? message + 8 : nullptr, sender, ntohs(sequence), ttl);
        return;
    }
    // Pinging this very host delivers our own requests as well; they are no news.
    if (type == (ipv6 ? (unsigned)ICMP6_ECHO_REQUEST : (unsigned)ICMP_ECHO))
        return;
    report_error("warning: got ICMP %d (%s)", (int)type, ipv6 ? icmp6_type_name(type) : icmp_type_name(type));
}

// Takes one packet from the socket without blocking and hands its ICMP part to examine_message. If
// nothing is there after all, it returns and the main loop waits again.
void receive_one(void)
{
    bool ipv6 = ping.target->u.sa.sa_family == AF_INET6;
    // Must equal the size ping_entry allocates for receive_buffer.
    size_t room = ping.data_length + 136;
    union {
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } from;
    ssize_t got;
    // Stays -1 if the kernel attaches no hop limit.
    int ttl = -1;
    // IPv6 raw sockets deliver the message without its IP header, so the hop limit has to come as
    // control data.
    if (ipv6) {
        struct iovec part = {ping.receive_buffer, room};
        // The union gives the byte buffer the alignment a cmsghdr needs.
        union {
            struct cmsghdr align;
            char bytes[48];
        } control;
        struct msghdr header;
        memset(&header, 0, sizeof header);
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control.bytes;
        header.msg_controllen = sizeof control.bytes;
        got = recvmsg(0, &header, MSG_DONTWAIT);
        if (got >= 0) {
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_2292HOPLIMIT
                    && c->cmsg_len >= CMSG_LEN(sizeof(int)))
                    memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
    } else {
        socklen_t length = sizeof from;
        got = recvfrom(0, ping.receive_buffer, room, MSG_DONTWAIT, (struct sockaddr *)&from, &length);
    }
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN)
            report_perror("recvfrom");
        return;
    }
    // Ensures at least 8 bytes, which examine_message relies on for IPv6. For IPv4 the IP header
    // is still included in got.
    if ((size_t)got < ping.data_length + 8)
        return;
    char sender[INET6_ADDRSTRLEN];
    if (ipv6) {
        inet_ntop(AF_INET6, &from.sin6.sin6_addr, sender, sizeof sender);
        examine_message(ping.receive_buffer, (size_t)got, sender, ttl, true);
        return;
    }
    // The header length comes from the wire: check it before trusting it.
    size_t header_length = (size_t)(ping.receive_buffer[0] & 0x0F) * 4;
    // The low four bits count 32-bit words: 5 means 20 bytes, the least a valid header has. The
    // second test leaves 8 bytes of ICMP for examine_message.
    if (header_length < 20 || (size_t)got < header_length + 8)
        return;
    inet_ntop(AF_INET, &from.sin.sin_addr, sender, sizeof sender);
    // Byte 8 of an IPv4 header is the TTL.
    examine_message(ping.receive_buffer + header_length, (size_t)got - header_length, sender,
                    ping.receive_buffer[8], false);
}

void set_up_ipv6(socket_address *source, unsigned interface_index)
{
    if (source)
        must_bind(0, &source->u.sa, (socklen_t)source->length);
    // By default the kernel passes only echo replies up; with -v the other types come through and
    // can reach the warning in examine_message.
    struct icmp6_filter filter;
    if (ping.options & OPT_v) {
        ICMP6_FILTER_SETPASSALL(&filter);
    } else {
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    }
    if (setsockopt(0, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter))
        die_perror("setsockopt(%s)", "ICMP6_FILTER");
    set_broadcast(0);
    set_socket_option(0, SOL_SOCKET, SO_RCVBUF, (int)((ping.data_length + 3584) * 2));
    // Linux fills ICMPv6 checksums itself and takes the offset only at the
    // raw level; the request is kept for kernels that honour it.
    set_socket_option(0, SOL_RAW, IPV6_CHECKSUM, 2);
    // Makes the kernel attach the hop limit that receive_one looks for.
    set_socket_option_on(0, IPPROTO_IPV6, IPV6_2292HOPLIMIT);
    // A link-local target is ambiguous without an interface, so the one from -I becomes its scope.
    if (interface_index)
        ping.target->u.sin6.sin6_scope_id = interface_index;
}

void set_up_ipv4(socket_address *source)
{
    // The source address also selects the interface for multicast targets, which bind alone
    // doesn't do.
    if (source) {
        if (setsockopt(0, IPPROTO_IP, IP_MULTICAST_IF, &source->u.sin.sin_addr, sizeof source->u.sin.sin_addr))
            die_perror("can't set multicast source interface");
        must_bind(0, &source->u.sa, (socklen_t)source->length);
    }
    set_broadcast(0);
    set_socket_option(0, SOL_SOCKET, SO_RCVBUF, (int)((ping.data_length + 3584) * 2));
    // Unicast and multicast TTL are separate socket settings, and the target may be either.
    if (ping.options & OPT_t) {
        set_socket_option(0, IPPROTO_IP, IP_TTL, (int)ping.ttl);
        set_socket_option(0, IPPROTO_IP, IP_MULTICAST_TTL, (int)ping.ttl);
    }
}

// Shared by ping and ping6; forced holds option bits set by the command name. It doesn't return,
// as each way out ends the process.
int ping_entry(char **argv, uint32_t forced)
{
    const char *size_text = nullptr, *interface_text = nullptr, *pattern_text = nullptr;
    int count = 0, ttl = 0, deadline = 0, final_wait = 10;
    option_rules = "=1:q--v:v--q:c+:t+:w+:W+";
    // The OPT_ bits follow the order of the letters in this string, and the pointers follow the
    // order of the letters that take a value. Change them together.
    ping.options = forced | parse_options(argv, "qvc:s:t:w:W:I:np:46", &count, &size_text, &ttl, &deadline,
                                          &final_wait, &interface_text, &pattern_text);
    ping.count = (unsigned)count;
    ping.ttl = (unsigned)ttl;
    ping.deadline = (unsigned)deadline;
    ping.final_wait = (unsigned)final_wait;
    if (ping.options & OPT_s)
        ping.data_length = must_parse_u16(size_text);
    if (ping.options & OPT_p)
        ping.pattern = (uint8_t)must_parse_uint_range(pattern_text, 16, 0, 255);
    const char *interface_name = nullptr;
    unsigned interface_index = 0;
    socket_address *source = nullptr;
    if (ping.options & OPT_I) {
        // -I takes an interface name or a source address. Index 0 means no such interface, so the
        // text must then be a numeric address.
        interface_index = if_nametoindex(interface_text);
        if (interface_index)
            interface_name = interface_text;
        else
            source = text_to_socket_address(interface_text, 0, AF_UNSPEC, SOCKET_ADDRESS_DIE | AI_NUMERICHOST);
    }
    ping.identifier = (uint16_t)(getpid() & 0xFFFF);
    ping.host = argv[optind];
    // -6 wins over -4; with neither, the host's address decides the family.
    int family = ping.options & OPT_6 ? AF_INET6 : ping.options & OPT_4 ? AF_INET : AF_UNSPEC;
    ping.target = text_to_socket_address(ping.host, 0, family, SOCKET_ADDRESS_DIE);
    bool ipv6 = ping.target->u.sa.sa_family == AF_INET6;
    // A source of the other family can't be bound to this socket, so it is ignored.
    if (source && source->u.sa.sa_family != ping.target->u.sa.sa_family)
        source = nullptr;

    printf("PING %s (%s)", ping.host,
           socket_address_to_numeric_host(&ping.target->u.sa, (socklen_t)ping.target->length));
    if (source)
        printf(" from %s", socket_address_to_numeric_host(&source->u.sa, (socklen_t)source->length));
    printf(": %d data bytes\n", (int)ping.data_length);
    fflush(stdout);

    int fd = socket(ping.target->u.sa.sa_family, SOCK_RAW, ipv6 ? (int)IPPROTO_ICMPV6 : (int)IPPROTO_ICMP);
    if (fd < 0) {
        if (errno == EPERM)
            die("permission denied (are you root?)");
        die_perror("can't create raw socket");
    }
    // The other functions use descriptor 0 directly.
    must_move_fd(fd, 0);
    if (interface_name)
        bind_to_device(0, interface_name);
    // Nothing after this point needs the privileges the raw socket did.
    must_setgid(getgid());
    // The user goes last: once root is given up, the group could no longer be changed.
    must_setuid(getuid());

    if (ipv6)
        set_up_ipv6(source, interface_index);
    else
        set_up_ipv4(source);
    // 8 bytes of header, the data and 4 spare bytes, as send_request fills them.
    ping.send_buffer = (uint8_t *)must_alloc(ping.data_length + 12);
    ping.receive_buffer = (uint8_t *)must_alloc(ping.data_length + 136);

    // Must precede the first probe_wait, which uses the signal mask saved here.
    catch_interrupt_for_probe();

    send_request();
    // Ends once enough distinct requests are answered; a count of 0 runs until a deadline or
    // SIGINT.
    while (ping.count == 0 || ping.received < ping.count) {
        // Replies are handled first, yet can't hold up a send: once the time is due, probe_wait
        // returns 0 without looking at the socket.
        if (probe_wait(0, ping.next_due_ms)) {
            receive_one();
            continue;
        }
        if (probe_interrupted)
            finish();
        // A 0 from probe_wait can also mean an early wake-up, so the clock decides.
        if (monotonic_ms() >= ping.next_due_ms) {
            if (ping.next_is_finish)
                finish();
            send_request();
        }
    }
    finish();
}

} // namespace

int ping_main(int, char **argv)
{
    return ping_entry(argv, 0);
}

int ping6_main(int, char **argv)
{
    return ping_entry(argv, OPT_6);
}
