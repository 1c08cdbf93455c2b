// The pid file a daemon writes at start and removes at exit.
#include "common/pid_file.h"
#include "multicall/core.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool pid_file_written;

void write_pid_file(const char *path)
{
    if (!path)
        return;
    // No O_TRUNC before we know what we opened: a planted link or device
    // must not be emptied or written.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0) {
        char text[16];
        int length = snprintf(text, sizeof text, "%d\n", (int)getpid());
        if (full_write(fd, text, length) == length)
            pid_file_written = true;
    }
    close(fd);
}

void remove_pid_file(const char *path)
{
    if (path && pid_file_written) {
        unlink(path);
        pid_file_written = false;
    }
}
