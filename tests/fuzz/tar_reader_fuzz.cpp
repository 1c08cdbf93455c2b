// Fuzz target: arbitrary bytes as a tar archive, listed verbosely through
// tar's own entry; a fatal message returns here through the die hook.
#include "fuzz_support.h"
#include "multicall/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

int tar_main(int argc, char **argv);

// The applet keeps what it allocated until exit, as every applet does.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}

static void list(void *argv)
{
    tar_main(3, (char **)argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = fuzz_memory_file("archive", nullptr, 0, data, size);
    if (fd < 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char *argv[] = {(char *)"tar", (char *)"tvf", path, nullptr};
    current_applet = "tar";
    fuzz_call_until_die(list, argv);
    fflush(stdout);
    close(fd);
    return 0;
}
