// Decompression framework shared by the archive tools: one run of a
// decompressor from a source descriptor to a descriptor or a memory buffer,
// the decompressor child for filters, and the file handling of the
// one-shot compression applets.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

struct unpack_state {
    int magic_consumed;       // 0, or 2 when the caller read and checked the magic
    int source_fd;
    int destination_fd;
    size_t output_limit;      // 0: write to the destination; else collect in memory
    size_t output_size;
    char *output_buffer;      // memory mode, NUL-terminated
    time_t mtime;             // from a gzip member header, 0 when none
};

// Negative on failure (already reported), otherwise 0 or more.
typedef long (*unpack_fn)(unpack_state *state);

long gunzip_stream(unpack_state *state);
long bzip2_unpack_stream(unpack_state *state);
long gzip_compress_stream(unpack_state *state);

// Returns count, or -1 after reporting.
long unpack_write(unpack_state *state, const void *bytes, size_t count);

// Afterwards fd delivers decompressed data from a child process; the
// child's pid is kept for unpack_wait_child. Failures to pipe or fork die.
void fork_decompressor(int fd, int magic_consumed, unpack_fn decompressor);
// Waits for the last decompressor child: 0 when it ended well (or there was
// none), 1 when it failed or was killed.
int unpack_wait_child(void);

// A read-only descriptor delivering plain data, or -1 (no message) when the
// file cannot be opened. Dies "no gzip magic" when compression is required
// and missing.
int open_maybe_compressed(const char *path, bool require_compression);
// A new NUL-terminated buffer with the whole (decompressed) file, its size
// in *size; *size is the limit on the way in (0: the default). Null after
// reporting "read error from '%s'".
char *read_maybe_compressed(const char *path, size_t *size);

// Builds the output name for an input name, or null when it has none.
typedef char *(*unpack_name_fn)(const char *input, const char *suffix);

enum : unsigned {
    UNPACK_TO_STDOUT = 1u << 0,
    UNPACK_FORCE = 1u << 1,
    UNPACK_TEST = 1u << 5,
    UNPACK_COMPRESS = 1u << 30,    // the hook compresses: the terminal check is on the output
    UNPACK_CHILD = 1u << 31,       // gzip input decoded by a child process
};

// Runs the hook over every operand (none or "-": standard input); returns
// the exit status.
int unpack_files(char **operands, unsigned flags, unpack_fn hook, unpack_name_fn make_name,
                 const char *suffix);
