// Line, delimiter and whole-file readers that allocate what they return.
#include "common/reading.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

static char *read_line(FILE *stream, bool keep_newline)
{
    char *line = nullptr;
    size_t size = 0, length = 0;
    int c;
    while ((c = getc_unlocked(stream)) != EOF) {
        if (length + 1 >= size) {
            size += 256;
            line = (char *)must_realloc(line, size);
        }
        line[length++] = (char)c;
        if (c == '\n' || c == '\0')
            break;
    }
    if (!length)
        return nullptr;
    line[length] = '\0';
    if (!keep_newline && line[length - 1] == '\n')
        line[length - 1] = '\0';
    return line;
}

char *read_line_stripped(FILE *stream)
{
    return read_line(stream, false);
}

char *read_line_keep(FILE *stream)
{
    return read_line(stream, true);
}

static size_t round_up_1024(size_t n)
{
    return (n + 1023) & ~(size_t)1023;
}

char *read_fd_whole(int fd, size_t *limit)
{
    size_t most = limit && *limit ? *limit : 0x7ffff000;
    size_t want = 1024;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        want = round_up_1024((size_t)st.st_size) + 1024;
    char *buffer = nullptr;
    size_t total = 0;
    while (total < most) {
        if (want > most - total)
            want = most - total;
        buffer = (char *)must_realloc(buffer, total + want + 1);
        ssize_t got = safe_read(fd, buffer + total, want);
        if (got < 0) {
            free(buffer);
            return nullptr;
        }
        if (got == 0)
            break;
        total += got;
        want = round_up_1024(total / 8);
        if (want < 1024)
            want = 1024;
        if (want > 65536)
            want = 65536;
    }
    if (!buffer)
        buffer = (char *)must_alloc(1);
    buffer[total] = '\0';
    if (limit)
        *limit = total;
    return buffer;
}

char *read_until_delimiter(FILE *stream, const char *delimiter, bool drop_delimiter, size_t *limit)
{
    size_t most = limit ? *limit : 0x7ffff000;
    size_t delimiter_length = strlen(delimiter);
    char *text = nullptr;
    size_t size = 0, length = 0;
    bool got_any = false;
    while (length < most) {
        int c = getc_unlocked(stream);
        if (c == EOF)
            break;
        got_any = true;
        if (length + 1 >= size) {
            size += 200;
            text = (char *)must_realloc(text, size);
        }
        text[length++] = (char)c;
        if (delimiter_length && length >= delimiter_length &&
            memcmp(text + length - delimiter_length, delimiter, delimiter_length) == 0) {
            if (drop_delimiter)
                length -= delimiter_length;
            break;
        }
    }
    if (!got_any)
        return nullptr;
    text[length] = '\0';
    if (limit)
        *limit = length;
    return text;
}

char *read_until(FILE *stream, const char *delimiter)
{
    size_t limit = 0x7ffff000;
    return read_until_delimiter(stream, delimiter, false, &limit);
}
