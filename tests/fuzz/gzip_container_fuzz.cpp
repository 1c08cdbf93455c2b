// Fuzz target: arbitrary bytes as a whole gzip file (magic, members, trailers),
// decoded into memory; every input must end with a status, never a crash.
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = fuzz_memory_file("gzip", nullptr, 0, data, size);
    if (fd < 0)
        return 0;
    fuzz_gunzip_to_memory(fd, 0);
    close(fd);
    return 0;
}
