// Datagram receipt that also reports the local address it arrived at.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

// recvmsg that also yields the local address the datagram arrived at (from
// IP_PKTINFO or IPV6_PKTINFO); destination's family stays 0 when absent.
ssize_t receive_with_destination(int fd, void *buffer, size_t size, int flags, struct sockaddr *source,
                                 struct sockaddr *destination, socklen_t length);
