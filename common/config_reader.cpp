// config_read: logical lines of table files, split into bounded tokens.
#include "common/config_reader.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>

// Splits the lines of a delimited text file into tokens in place: config_read gets one joined line
// into the reader's buffer and writes NULs where tokens end. The buffer is reused, so tokens last
// only until the next config_read or config_close. Blank and comment lines are passed over, and
// lines with too few tokens are reported and skipped unless the flags end the program.
config_reader *config_open(const char *path)
{
    FILE *stream = fopen_or_warn_stdin(path);
    if (!stream)
        return nullptr;
    auto *reader = (config_reader *)must_alloc_zeroed(sizeof(config_reader));
    reader->stream = stream;
    return reader;
}

void config_close(config_reader *reader)
{
    if (!reader)
        return;
    // Standard input belongs to the whole process and stays open.
    if (reader->stream != stdin)
        fclose(reader->stream);
    free(reader->line);
    free(reader->more);
    free(reader);
}

static ssize_t read_physical_line(config_reader *reader, char **line, size_t *size)
{
    ssize_t length = getline(line, size, reader->stream);
    if (length < 0)
        return -1;
    reader->line_number++;
    // Removing the newline lets the caller find a closing backslash as the last character.
    if (length && (*line)[length - 1] == '\n')
        (*line)[--length] = '\0';
    return length;
}

// One logical line: physical lines ending in a backslash are joined.
static bool read_logical_line(config_reader *reader)
{
    ssize_t length = read_physical_line(reader, &reader->line, &reader->line_size);
    if (length < 0)
        return false;
    // "a\" followed by "b" becomes "ab": the length drops to 1, and 1 + 1 + 1 = 3 bytes are
    // needed. A backslash at end of file is simply dropped.
    while (length && reader->line[length - 1] == '\\') {
        reader->line[--length] = '\0';
        ssize_t more = read_physical_line(reader, &reader->more, &reader->more_size);
        if (more < 0)
            break;
        size_t need = (size_t)length + more + 1;
        if (need > reader->line_size) {
            reader->line = (char *)must_realloc(reader->line, need);
            reader->line_size = need;
        }
        memcpy(reader->line + length, reader->more, more + 1);
        length += more;
    }
    return true;
}

static void trim_trailing(char *token, const char *separators)
{
    size_t length = strlen(token);
    while (length && strchr(separators, token[length - 1]))
        token[--length] = '\0';
}

int config_read(config_reader *reader, char **tokens, unsigned flags, const char *delimiters)
{
    const unsigned maximum = flags & 0xff;
    const unsigned minimum = (flags >> 8) & 0xff;
    // A table without comments passes a NUL first; its separators follow it.
    const char comment = delimiters[0];
    const char *separators = delimiters + 1;
    // Where a token ends: the comment character (if any) or a separator.
    char stops[64];
    size_t offset = comment ? 1 : 0;
    // Counted by hand: strnlen with a bound past a short literal is flagged
    // by the link-time optimiser although it stops at the NUL.
    size_t separator_count = 0;
    while (separator_count < sizeof stops - 2 && separators[separator_count])
        separator_count++;
    stops[0] = comment;
    memcpy(stops + offset, separators, separator_count);
    stops[offset + separator_count] = '\0';
    for (;;) {
        memset(tokens, 0, maximum * sizeof *tokens);
        if (!reader || !read_logical_line(reader))
            return 0;
        char *p = reader->line;
        if (flags & CONFIG_TRIM)
            p += strspn(p, separators);
        if (!*p || (comment && *p == comment))
            continue;
        unsigned count = 0;
        while (count < maximum) {
            tokens[count++] = p;
            if ((flags & CONFIG_REST_OF_LINE) && count == maximum) {
                if (char *c = comment ? strchr(p, comment) : nullptr)
                    *c = '\0';
                if (flags & CONFIG_TRIM)
                    trim_trailing(p, separators);
                break;
            }
            p += strcspn(p, stops);
            if (!*p)
                break;
            if (*p == comment) {
                *p = '\0';
                break;
            }
            *p++ = '\0';
            if (flags & CONFIG_MERGE_DELIMITERS)
                p += strspn(p, separators);
            if (!*p || (comment && *p == comment))
                break;
        }
        if (count >= minimum)
            return (int)count;
        report_error("bad line %u: %d tokens found, %d needed", reader->line_number, (int)count, (int)minimum);
        if (flags & CONFIG_DIE_ON_BAD)
            die_exit();
    }
}
