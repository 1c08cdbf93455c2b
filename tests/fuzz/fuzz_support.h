// What several fuzz targets need around the code they feed: the input as a
// C string or as a file, a way back from a fatal message, and the gzip
// decoder run into memory.
#pragma once

#include <cstddef>
#include <cstdint>

// A malloc'ed copy of the input with a NUL after it; null when memory runs out.
char *fuzz_text(const uint8_t *data, size_t size);

// As fuzz_text, but a byte 0xff followed by a count n and a byte c stands
// for c repeated n * 64 times, so that short inputs can nest or repeat as
// deeply as hostile ones do; null when the result would exceed limit bytes.
char *fuzz_expanded_text(const uint8_t *data, size_t size, size_t limit, size_t *length);

// A memory file holding prefix and then the input, read from its start;
// -1 when it cannot be made or filled.
int fuzz_memory_file(const char *name, const void *prefix, size_t prefix_size,
                     const uint8_t *data, size_t size);

// Calls body(context); a fatal message on the way (die and friends) returns
// here instead of ending the fuzzer. True when one did.
bool fuzz_call_until_die(void (*body)(void *context), void *context);

// Decodes the gzip data that fd delivers into memory, 16 MiB at most, and
// drops the result; magic_consumed as in unpack_state.
void fuzz_gunzip_to_memory(int fd, int magic_consumed);
