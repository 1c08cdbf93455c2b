// Fuzz target: arbitrary bytes as a whole gzip file (magic, members, trailers),
// decoded into memory; every input must end with a status, never a crash.
#include "archives/unpack.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("gzip", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    unpack_state state{};
    state.magic_consumed = 0;
    state.source_fd = fd;
    state.output_limit = 1 << 24;
    gunzip_stream(&state);
    free(state.output_buffer);
    close(fd);
    return 0;
}
