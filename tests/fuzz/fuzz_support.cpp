// The set-up that several fuzz targets share (fuzz_support.h).
#include "fuzz_support.h"

#include "archives/unpack.h"
#include "multicall/core.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// Helpers that feed fuzz input to the code under test: as heap strings the caller frees, as an
// in-memory file, or as a gzip stream unpacked into memory. fuzz_call_until_die runs code that may
// end in a fatal exit and brings control back through the shared die_hook and die_jump.
char *fuzz_text(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (!text)
        return nullptr;
    memcpy(text, data, size);
    text[size] = 0;
    return text;
}

char *fuzz_expanded_text(const uint8_t *data, size_t size, size_t limit, size_t *length)
{
    // The bytes ff, N, B stand for N * 64 copies of B, so ff 02 28 becomes 128 "(". An ff with
    // fewer than two bytes after it is an ordinary byte. Both loops must decode alike, since the
    // first sizes the buffer for the second.
    size_t total = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xff && i + 2 < size) {
            total += data[i + 1] * (size_t)64;
            i += 2;
        } else {
            total++;
        }
    }
    if (total > limit)
        return nullptr;
    char *text = (char *)malloc(total + 1);
    if (!text)
        return nullptr;
    char *o = text;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xff && i + 2 < size) {
            memset(o, data[i + 2], data[i + 1] * (size_t)64);
            o += data[i + 1] * (size_t)64;
            i += 2;
        } else {
            *o++ = (char)data[i];
        }
    }
    *o = 0;
    *length = total;
    return text;
}

int fuzz_memory_file(const char *name, const void *prefix, size_t prefix_size,
                     const uint8_t *data, size_t size)
{
    int fd = memfd_create(name, 0);
    if (fd < 0)
        return -1;
    if (write(fd, prefix, prefix_size) != (ssize_t)prefix_size ||
        write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return -1;
    }
    // The writes left the offset at the end; readers need it at the start. The caller closes fd.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

static void back_to_the_caller(void)
{
    longjmp(*die_jump, 1);
}

bool fuzz_call_until_die(void (*body)(void *context), void *context)
{
    jmp_buf here;
    // Volatile, so that its value is reliable after longjmp. Only a normal return of body clears
    // it.
    volatile bool died = true;
    die_jump = &here;
    die_hook = back_to_the_caller;
    if (!setjmp(here)) {
        body(context);
        died = false;
    }
    // die_jump points into this stack frame and must not outlive it. Because both are reset to
    // null, calls cannot be nested.
    die_hook = nullptr;
    die_jump = nullptr;
    return died;
}

void fuzz_gunzip_to_memory(int fd, int magic_consumed)
{
    unpack_state state{};
    state.magic_consumed = magic_consumed;
    state.source_fd = fd;
    // Sets the output limit to 16 MiB, so that a small input cannot expand without bound.
    state.output_limit = 1 << 24;
    gunzip_stream(&state);
    free(state.output_buffer);
}
