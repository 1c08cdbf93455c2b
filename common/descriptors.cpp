// Descriptor flags: non-blocking mode and close-on-exec.
#include "common/descriptors.h"

#include <fcntl.h>

// A negative result means that the flags could not be read and nothing was changed.
int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

int clear_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

void set_close_on_exec(int fd)
{
    // Sets the descriptor flags outright, without reading the present ones first.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}
