// Line, delimiter and whole-file readers that allocate what they return.
#pragma once

#include <cstddef>
#include <cstdio>

// A line up to a newline, a NUL byte or the end, allocated, newline removed;
// null at end of input.
char *read_line_stripped(FILE *stream);
char *read_line_keep(FILE *stream);
// Whole file into one allocated NUL-terminated buffer; *limit (if given) is
// the most to read on entry and the length read on return. Null on a read
// error.
char *read_fd_whole(int fd, size_t *limit);
char *read_until_delimiter(FILE *stream, const char *delimiter, bool drop_delimiter, size_t *limit);
char *read_until(FILE *stream, const char *delimiter);
