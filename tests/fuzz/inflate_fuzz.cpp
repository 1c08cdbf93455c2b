// Fuzz target: arbitrary bytes as the DEFLATE data of one gzip member,
// decoded into memory; every input must end with a status, never a crash.
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The member header after the magic, which the decoder is told it has read.
    static const unsigned char header[8] = {8, 0, 0, 0, 0, 0, 0, 3};
    int fd = fuzz_memory_file("inflate", header, sizeof header, data, size);
    if (fd < 0)
        return 0;
    fuzz_gunzip_to_memory(fd, 2);
    close(fd);
    return 0;
}
