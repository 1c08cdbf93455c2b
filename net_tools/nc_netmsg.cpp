// nc: standard input and output over one TCP connection; netmsg: one text
// message in a broadcast-capable datagram to port 4919.
#include "common/options.h"
#include "common/socket_address.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

int nc_main(int argc, char **argv)
{
    parse_options(argv, "");
    if (argc - optind != 2)
        show_usage();
    unsigned port = port_from_text(argv[optind + 1], "tcp", 0);
    int fd = connect_stream_to(argv[optind], (int)port);
    bool watch_input = true;
    char buffer[1024];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (watch_input)
            FD_SET(0, &readable);
        if (select(fd + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            die_perror("select");
        }
        if (FD_ISSET(fd, &readable)) {
            ssize_t n = safe_read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                return 0;
            if (full_write(1, buffer, (size_t)n) != n)
                die_perror("write");
        }
        if (watch_input && FD_ISSET(0, &readable)) {
            ssize_t n = safe_read(0, buffer, sizeof(buffer));
            if (n <= 0) {
                shutdown(fd, SHUT_WR);
                watch_input = false;
            } else if (full_write(fd, buffer, (size_t)n) != n) {
                die_perror("write");
            }
        }
    }
}

enum { NETMSG_PORT = 4919, NETMSG_SIZE = 1001, NETMSG_TEXT_MAX = 998 };

int netmsg_main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <ip> \"<message>\"\n", current_applet);
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("Opening socket");
        return 1;
    }
    char datagram[NETMSG_SIZE] = {};
    datagram[0] = (char)0xde;
    datagram[1] = (char)0xad;
    strncpy(datagram + 2, argv[2], NETMSG_TEXT_MAX);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(NETMSG_PORT);
    // The all-ones value that the older conversion returns for bad text
    // would broadcast a typo to the whole segment: refuse the text instead.
    if (!inet_aton(argv[1], &to.sin_addr)) {
        report_error("bad address '%s'", argv[1]);
        return 1;
    }
    if (set_broadcast(fd) < 0) {
        perror("setsockopt()");
        return 1;
    }
    if (sendto(fd, datagram, sizeof(datagram), 0, (sockaddr *)&to, sizeof(to)) < 0) {
        perror("sendto()");
        return 1;
    }
    return 0;
}
