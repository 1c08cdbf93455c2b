// tftp: one file to or from a TFTP server in 512-byte blocks, with the
// growing resend wait and the server's answer port taken from its reply.
#include "common/options.h"
#include "common/socket_address.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

// Moves one file in lock step: a single packet is outstanding, and the next is built only when its
// answer arrives. tftp_main settles the names, stores the server's address in tftp_to, opens the
// socket and the file, and hands over to tftp_transfer. There the outer loop sends whatever
// send_buffer holds, and the inner loop waits, resends the same bytes after a timeout, and filters
// replies by sender, opcode and block number. An accepted reply replaces send_buffer with the next
// acknowledgement or data block. Both addresses and the socket must be set before a transfer or an
// error packet.
enum {
    TFTP_READ = 1, TFTP_WRITE = 2, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5,
    TFTP_BLOCK = 512, TFTP_PACKET = 4 + TFTP_BLOCK,
    TFTP_ATTEMPTS = 12, TFTP_FIRST_WAIT_MS = 100, TFTP_LONGEST_WAIT_MS = 2000,
};

// Indexed by the error code of a packet that carries no text.
static const char tftp_error_texts[] =
    "\0file not found\0access violation\0disk full\0bad operation\0unknown transfer id\0"
    "file already exists\0no such user\0bad option\0";

// length travels with the address to sendto and is filled in by recvfrom; sockaddr_storage makes
// the union large enough for any address family.
struct tftp_peer {
    socklen_t length;
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
        sockaddr_storage any;
    } u;
};

static int tftp_fd;
// Starts as the port the request goes to and is replaced by the sender of the first accepted
// reply, so later packets and resends follow the server to its transfer port.
static tftp_peer tftp_to;

static void put16(unsigned char *p, unsigned value)
{
    // Network order, high byte first, at any alignment: 513 becomes 2, 1.
    p[0] = (unsigned char)(value >> 8);
    p[1] = (unsigned char)value;
}

static unsigned get16(const unsigned char *p)
{
    return (unsigned)p[0] << 8 | p[1];
}

// text and its NUL must fit in the 512 bytes after the header; the callers pass short literals.
// The result of the send is ignored because the caller's course does not depend on it.
static void tftp_send_error(const tftp_peer *to, unsigned code, const char *text)
{
    unsigned char packet[TFTP_PACKET];
    put16(packet, TFTP_ERROR);
    put16(packet + 2, code);
    size_t length = strlen(text);
    memcpy(packet + 4, text, length + 1);
    sendto(tftp_fd, packet, 4 + length + 1, 0, &to->u.sa, to->length);
}

// Our own failure: the server hears of it too.
static void tftp_fail(unsigned code, const char *text)
{
    tftp_send_error(&tftp_to, code, text);
    report_error("%s", text);
}

static const char *tftp_standard_error(unsigned code)
{
    const char *text = tftp_error_texts;
    if (code > 8)
        return "";
    // Each step skips one string and its NUL, so code 2 passes two entries and stops at "access
    // violation". The check above keeps the walk inside the table.
    for (; code; code--)
        text += strlen(text) + 1;
    return text;
}

// Ports are left out, because a server answers the request from a new port. A family other than
// the two handled here does not match.
static bool same_host(const tftp_peer *a, const tftp_peer *b)
{
    if (a->u.sa.sa_family != b->u.sa.sa_family)
        return false;
    if (a->u.sa.sa_family == AF_INET)
        return a->u.sin.sin_addr.s_addr == b->u.sin.sin_addr.s_addr;
    if (a->u.sa.sa_family == AF_INET6)
        return !memcmp(&a->u.sin6.sin6_addr, &b->u.sin6.sin6_addr, sizeof(in6_addr));
    return false;
}

// To be called after same_host has accepted the pair: any family but AF_INET is read as IPv6 here.
static bool same_port(const tftp_peer *a, const tftp_peer *b)
{
    if (a->u.sa.sa_family == AF_INET)
        return a->u.sin.sin_port == b->u.sin.sin_port;
    return a->u.sin6.sin6_port == b->u.sin6.sin6_port;
}

// A monotonic clock, so that setting the system time neither stretches nor cuts a wait.
static long long now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// 0 on success, 1 after a reported failure.
static int tftp_transfer(bool get, int file, const char *remote)
{
    unsigned char send_buffer[TFTP_PACKET], receive_buffer[TFTP_PACKET];
    size_t name_length = strlen(remote);
    // Opcode, name, NUL and "octet" with its NUL must stay under 516 bytes, so the longest name
    // has 506 characters.
    if (2 + name_length + 1 + 6 >= TFTP_PACKET) {
        report_error("remote filename is too long");
        return 1;
    }
    put16(send_buffer, get ? TFTP_READ : TFTP_WRITE);
    memcpy(send_buffer + 2, remote, name_length + 1);
    memcpy(send_buffer + 2 + name_length + 1, "octet", 6);
    size_t send_length = 2 + name_length + 1 + 6;
    const tftp_peer server = tftp_to;
    bool answered = false, finished = false;
    // A get waits for this data block; a put for the acknowledgement of it.
    uint16_t block = get ? 1 : 0;
    for (;;) {
        if (sendto(tftp_fd, send_buffer, send_length, 0, &tftp_to.u.sa, tftp_to.length) < 0) {
            report_perror("sendto");
            return 1;
        }
        // What was just sent acknowledges the last block, and the server does not answer that.
        if (get && finished)
            return 0;
        // Both start afresh for each new packet. The waits run 100, 150, 225, 337, 505 ms and so
        // on up to 2000; the twelfth timeout gives up, after eleven resends and about 13 seconds.
        int attempts = TFTP_ATTEMPTS;
        int wait_ms = TFTP_FIRST_WAIT_MS;
        long long deadline = now_ms() + wait_ms;
        for (;;) {
            pollfd p = {tftp_fd, POLLIN, 0};
            // Measured against a deadline, so that interrupts and ignored packets do not put off
            // the resend.
            long long left = deadline - now_ms();
            int ready = left > 0 ? poll(&p, 1, (int)left) : 0;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                report_perror("poll");
                return 1;
            }
            if (ready == 0) {
                if (--attempts == 0) {
                    report_error("timeout");
                    return 1;
                }
                wait_ms = wait_ms * 3 / 2;
                if (wait_ms > TFTP_LONGEST_WAIT_MS)
                    wait_ms = TFTP_LONGEST_WAIT_MS;
                if (sendto(tftp_fd, send_buffer, send_length, 0, &tftp_to.u.sa, tftp_to.length) < 0) {
                    report_perror("sendto");
                    return 1;
                }
                deadline = now_ms() + wait_ms;
                continue;
            }
            tftp_peer from;
            from.length = sizeof(from.u);
            ssize_t n = recvfrom(tftp_fd, receive_buffer, sizeof(receive_buffer), 0, &from.u.sa, &from.length);
            if (n < 0) {
                tftp_fail(0, "read error");
                return 1;
            }
            // The first reply names the server's transfer port; it must come
            // from the host we asked. After it, only that port is heard.
            if (!answered) {
                if (!same_host(&from, &server))
                    continue;
            } else if (!same_host(&from, &tftp_to) || !same_port(&from, &tftp_to)) {
                tftp_send_error(&from, 5, "unknown transfer id");
                continue;
            }
            // Opcode and number need four bytes, and n - 4 must not go below zero later. Tested
            // before the sender is adopted, so a runt cannot fix the port.
            if (n < 4)
                continue;
            if (!answered) {
                answered = true;
                tftp_to = from;
            }
            unsigned opcode = get16(receive_buffer), number = get16(receive_buffer + 2);
            if (opcode == TFTP_ERROR) {
                // The text ends at its NUL or at the end of what arrived.
                size_t text_length = strnlen((char *)receive_buffer + 4, (size_t)n - 4);
                if (text_length)
                    report_error("server error: (%u) %.*s", number, (int)text_length, receive_buffer + 4);
                else
                    report_error("server error: (%u) %s", number, tftp_standard_error(number));
                return 1;
            }
            if (get && opcode == TFTP_DATA && number == block) {
                size_t data_length = (size_t)n - 4;
                if (full_write(file, receive_buffer + 4, data_length) != (ssize_t)data_length) {
                    tftp_fail(3, "write error");
                    return 1;
                }
                // A short block ends the file. A file of 1024 bytes therefore takes a third, empty
                // block.
                finished = data_length < TFTP_BLOCK;
                // The acknowledgement becomes the packet to resend, so a late block is prompted
                // for by repeating it.
                put16(send_buffer, TFTP_ACK);
                put16(send_buffer + 2, block);
                send_length = 4;
                // Sixteen bits like the field in the packet: after 65535 comes 0, so a file above
                // 65535 blocks goes on if the server wraps the same way.
                block++;
                break;
            }
            // The write request itself is acknowledged as block 0, so the data starts with block
            // 1.
            if (!get && opcode == TFTP_ACK && number == block) {
                if (finished)
                    return 0;
                // A pipe may return less than asked, and a short block would tell the server that
                // the file ended.
                ssize_t data_length = full_read(file, send_buffer + 4, TFTP_BLOCK);
                if (data_length < 0) {
                    tftp_fail(0, "read error");
                    return 1;
                }
                finished = data_length < TFTP_BLOCK;
                block++;
                put16(send_buffer, TFTP_DATA);
                put16(send_buffer + 2, block);
                send_length = 4 + (size_t)data_length;
                break;
            }
            // Duplicates and stray blocks: the packet is resent only after a timeout.
        }
    }
}

int tftp_main(int argc, char **argv)
{
    const char *local = nullptr, *remote = nullptr;
    option_rules = "g:p:g--p:p--g:";
    uint32_t options = parse_options(argv, "gpl:r:", &local, &remote);
    bool get = options & 1;
    // True when both or neither of -g and -p were given.
    if (get == !!(options & 2) || argc - optind < 1 || argc - optind > 2)
        show_usage();
    if (!remote)
        remote = local;
    if (!remote)
        show_usage();
    if (!local) {
        // Without -l the last component of the remote path is used: pub/boot.img is stored as
        // boot.img.
        const char *slash = strrchr(remote, '/');
        local = slash ? slash + 1 : remote;
    }
    unsigned port = port_from_text(argv[optind + 1], "udp", 69);
    socket_address *address = host_to_socket_address(argv[optind], (int)port);
    // Checked before the copy, which would otherwise write past the union.
    if ((size_t)address->length > sizeof(tftp_to.u))
        die("bad address '%s'", argv[optind]);
    tftp_to.length = (socklen_t)address->length;
    memcpy(&tftp_to.u, &address->u, tftp_to.length);
    free(address);

    tftp_fd = must_socket(tftp_to.u.sa.sa_family, SOCK_DGRAM, 0);
    set_reuse_address(tftp_fd);
    bool standard = !strcmp(local, "-");
    int file;
    if (standard)
        file = get ? 1 : 0;
    else if (get)
        file = must_open_mode(local, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    else
        file = must_open(local, O_RDONLY);
    int status = tftp_transfer(get, file, remote);
    // Removes the partial file of a failed get. A put must not come here, since its local file is
    // the source.
    if (status && get && !standard)
        unlink(local);
    return status;
}
