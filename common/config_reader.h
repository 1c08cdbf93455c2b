// config_read: one logical line of a table or configuration file as tokens.
#pragma once

#include <cstddef>
#include <cstdio>

struct config_reader {
    FILE *stream;
    char *line;
    size_t line_size;
    char *more;             // the continuation line being appended
    size_t more_size;
    unsigned line_number;   // physical lines read so far
};

// Parse flags: maximum and minimum token counts in the low bytes, then bits.
constexpr unsigned config_tokens(unsigned maximum, unsigned minimum) { return maximum | minimum << 8; }
inline constexpr unsigned CONFIG_MERGE_DELIMITERS = 1u << 16;  // runs of delimiters count as one
inline constexpr unsigned CONFIG_TRIM = 1u << 17;              // skip leading (and trailing rest) delimiters
inline constexpr unsigned CONFIG_REST_OF_LINE = 1u << 18;      // the last token takes the rest of the line
inline constexpr unsigned CONFIG_DIE_ON_BAD = 1u << 20;        // too few tokens ends the applet

// Null (already reported) when the file cannot be opened; "-" is stdin.
config_reader *config_open(const char *path);
// Fills tokens[0..maximum) (pointers into the reader's line, unused ones
// null) and returns how many were found, or 0 at end of file. The delimiter
// text's first character starts comments; the rest separate tokens.
int config_read(config_reader *reader, char **tokens, unsigned flags, const char *delimiters);
void config_close(config_reader *reader);
