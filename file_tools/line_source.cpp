// Fast line splitting over a growing read buffer.
#include "file_tools/line_source.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

enum { READ_CHUNK = 65536 };

void files_line_source_open(files_line_source *source, int fd)
{
    *source = {};
    source->fd = fd;
    source->capacity = READ_CHUNK * 2;
    source->buffer = (char *)must_alloc(source->capacity + 1);
}

void files_line_source_close(files_line_source *source)
{
    free(source->buffer);
    source->buffer = nullptr;
}

// Makes room and reads once more; false at the end of input.
static bool refill(files_line_source *s)
{
    if (s->at_eof)
        return false;
    if (s->start) {
        memmove(s->buffer, s->buffer + s->start, s->end - s->start);
        s->end -= s->start;
        s->start = 0;
    }
    if (s->capacity - s->end < READ_CHUNK) {
        s->capacity *= 2;
        s->buffer = (char *)must_realloc(s->buffer, s->capacity + 1);
    }
    ssize_t n = safe_read(s->fd, s->buffer + s->end, s->capacity - s->end);
    if (n <= 0) {
        s->at_eof = true;
        s->failed = n < 0;
        return false;
    }
    s->end += n;
    return true;
}

char *files_next_line(files_line_source *s, size_t *length)
{
    size_t scanned = s->start;
    for (;;) {
        // The NUL sentinel after the data stops the scan: a hit before the
        // end is a real newline or NUL byte.
        s->buffer[s->end] = '\0';
        char *hit = strchrnul(s->buffer + scanned, '\n');
        if (hit < s->buffer + s->end) {
            char *line = s->buffer + s->start;
            *length = hit - line;
            s->start = hit - s->buffer + 1;
            return line;
        }
        size_t offset = s->end - s->start;
        if (!refill(s)) {
            if (s->failed || s->start == s->end)
                return nullptr;
            char *line = s->buffer + s->start;
            *length = s->end - s->start;
            s->start = s->end;
            return line;
        }
        scanned = s->start + offset;
    }
}
