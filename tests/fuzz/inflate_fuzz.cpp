// Fuzz target: arbitrary bytes as the DEFLATE data of one gzip member,
// decoded into memory; every input must end with a status, never a crash.
#include "archives/unpack.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    int fd = memfd_create("inflate", 0);
    if (fd < 0)
        return 0;
    if (write(fd, header + 2, 8) != 8 || write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    unpack_state state{};
    state.magic_consumed = 2;
    state.source_fd = fd;
    state.output_limit = 1 << 24;
    gunzip_stream(&state);
    free(state.output_buffer);
    close(fd);
    return 0;
}
