// Datagram receipt that also reports the local address it arrived at.
#include "common/sockets.h"

#include <cstring>
#include <netinet/in.h>

// Receives one datagram and searches the control messages that came with it for the packet-info
// entry, whose address goes into destination. The kernel adds that entry only when the socket has
// the matching packet-info option on. One length serves both address buffers, and a failed receive
// leaves destination untouched.
ssize_t receive_with_destination(int fd, void *buffer, size_t size, int flags, struct sockaddr *source,
                                 struct sockaddr *destination, socklen_t length)
{
    struct iovec part = {buffer, size};
    // Room for the larger of the two packet-info messages on any ABI.
    union {
        // Gives the byte buffer the alignment that the cmsghdr macros rely on.
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct in6_pktinfo))];
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = source;
    message.msg_namelen = length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t got = recvmsg(fd, &message, flags);
    if (got < 0)
        return got;
    // Clearing first leaves the family 0 when no entry matches, and the port 0 in every case, as
    // packet info carries none.
    memset(destination, 0, length);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && length >= sizeof(sockaddr_in)) {
            struct in_pktinfo info;
            // The payload is copied out rather than read through a cast pointer, so its alignment
            // does not matter.
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto *to = (struct sockaddr_in *)destination;
            to->sin_family = AF_INET;
            to->sin_addr = info.ipi_addr;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && length >= sizeof(sockaddr_in6)) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto *to = (struct sockaddr_in6 *)destination;
            to->sin6_family = AF_INET6;
            to->sin6_addr = info.ipi6_addr;
        }
    }
    return got;
}
