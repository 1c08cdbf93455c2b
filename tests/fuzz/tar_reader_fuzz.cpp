// Fuzz target: arbitrary bytes as a tar archive, listed verbosely through
// tar's own entry; a fatal message returns here through the die hook.
#include "multicall/core.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

int tar_main(int argc, char **argv);

// The applet keeps what it allocated until exit, as every applet does.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}

static jmp_buf back;

static void return_to_fuzzer()
{
    longjmp(back, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("archive", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char *argv[] = {(char *)"tar", (char *)"tvf", path, nullptr};
    current_applet = "tar";
    die_hook = return_to_fuzzer;
    if (!setjmp(back))
        tar_main(3, argv);
    die_hook = nullptr;
    fflush(stdout);
    close(fd);
    return 0;
}
