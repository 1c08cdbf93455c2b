// Fast line splitting for the file filters (sort, uniq, cut): lines are views
// into a read buffer, ended by a newline, a NUL byte or the end of input.
#pragma once

#include <cstddef>

struct files_line_source {
    int fd;
    char *buffer;
    size_t capacity;   // bytes usable; one more is kept for a sentinel
    size_t start;      // first byte not yet handed out
    size_t end;        // end of the bytes read
    bool at_eof;
    bool failed;       // a read error ended the input (errno kept)
};

void files_line_source_open(files_line_source *source, int fd);
// The next line without its terminator, valid until the next call; null at
// the end of input or after a read error.
char *files_next_line(files_line_source *source, size_t *length);
void files_line_source_close(files_line_source *source);
