// Reliable read and write primitives and descriptor copying.
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if !defined(CORVANE_STATIC_LINK) && __has_attribute(noplt)
// Bound at start rather than on first call, like the calls the shell's
// forked children make on their way out (command_shell/shell.h): a child
// that prints a built-in's output would otherwise bind it anew every time.
extern "C" __typeof__(write) write __attribute__((noplt));
#endif

// Moves bytes between descriptors while coping with interrupted and partial calls. The safe_
// functions retry on EINTR, the full_ functions loop over them until the requested size is
// reached, and copy_fd pumps data through a stack buffer using both. Its callers choose how much
// to copy. Most failures come back as -1, but must_copy_exact and copy_stream_to_stdout end the
// process instead.
ssize_t safe_read(int fd, void *buffer, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t safe_write(int fd, const void *data, size_t size)
{
    ssize_t n;
    do
        n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// A short count means end of input or an error after some bytes had arrived; -1 is returned only
// when nothing was read. If 100 bytes are wanted and 60 arrive, the next read asks for 40.
ssize_t full_read(int fd, void *buffer, size_t size)
{
    size_t total = 0;
    while (total < size) {
        ssize_t n = safe_read(fd, (char *)buffer + total, size - total);
        if (n < 0)
            return total ? (ssize_t)total : -1;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

ssize_t full_write(int fd, const void *data, size_t size)
{
    size_t total = 0;
    while (total < size) {
        ssize_t n = safe_write(fd, (const char *)data + total, size - total);
        if (n < 0)
            return total ? (ssize_t)total : -1;
        total += n;
    }
    return total;
}

ssize_t read_close(int fd, void *buffer, size_t size)
{
    ssize_t n = full_read(fd, buffer, size);
    // close may overwrite errno, and the caller needs the value left by the read.
    int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

ssize_t open_read_close(const char *path, void *buffer, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    return read_close(fd, buffer, size);
}

ssize_t write_str_stdout(const char *text)
{
    return full_write(1, text, strlen(text));
}

ssize_t write_str_stderr(const char *text)
{
    return full_write(2, text, strlen(text));
}

off_t copy_fd(int source, int destination, off_t size)
{
    if (source < 0)
        return -1;
    // The sign of size selects a mode: 0 copies until end of input, 500 copies at most 500 bytes,
    // and -500 has the same limit but keeps draining the source after a write fails.
    bool keep_reading_on_write_error = size < 0;
    off_t remaining = size < 0 ? -size : size;
    off_t total = 0;
    char buffer[4096];
    for (;;) {
        size_t want = sizeof buffer;
        if (size && remaining < (off_t)want)
            want = remaining;
        ssize_t got = safe_read(source, buffer, want);
        if (got < 0) {
            report_perror("read error");
            return -1;
        }
        if (got == 0)
            return total;
        if (destination >= 0) {
            ssize_t put = full_write(destination, buffer, got);
            if (put != got) {
                if (!keep_reading_on_write_error) {
                    report_perror("write error");
                    return -1;
                }
                // From here on input is still read and counted, but discarded.
                destination = -1;
            }
        }
        total += got;
        if (size) {
            remaining -= got;
            if (!remaining)
                return total;
        }
    }
}

off_t copy_fd_all(int source, int destination)
{
    return copy_fd(source, destination, 0);
}

off_t copy_fd_size(int source, int destination, off_t size)
{
    // Zero would mean "until end of input" to copy_fd.
    if (!size)
        return 0;
    return copy_fd(source, destination, size);
}

off_t must_copy_exact(int source, int destination, off_t size)
{
    off_t total = copy_fd_size(source, destination, size);
    if (total == (size < 0 ? -size : size))
        return total;
    // copy_fd has already reported read and write errors, so only a short count needs a message
    // here.
    if (total == -1)
        die_exit();
    die("short read");
}

void copy_stream_to_stdout(FILE *stream)
{
    // Buffered stdio output must go out before the raw writes to descriptor 1, or it would appear
    // after them.
    fflush(nullptr);
    if (copy_fd_all(fileno(stream), 1) == -1)
        die_exit();
    // Standard input stays open: an in-process caller may still need it.
    if (stream != stdin)
        fclose(stream);
}
