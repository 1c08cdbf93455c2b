// Fuzz target: arbitrary bytes as one hexdump format (-e), with runs
// expanded, applied to a fixed input of every kind of byte. Format errors come back
// through the die path; no format may crash or spin.
#include "fuzz_support.h"
#include "generated/applet_entries.h"
#include "multicall/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// The groups of a run that died midway stay behind, as in the applet.
extern "C" int __lsan_is_turned_off(void)
{
    return 1;
}

static char input_path[32];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, 1);
    static const char bytes[] = "\0\a\b\t\n\x0b\f\r\x1b !09AZaz~\x7f\x80\xfe\xffhello world 123";
    int fd = fuzz_memory_file("hexdump-input", "", 0, (const uint8_t *)bytes, sizeof bytes - 1);
    if (fd >= 0)
        snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", fd);
    return 0;
}

static void run(void *format)
{
    char *argv[] = {(char *)"hexdump", (char *)"-e", (char *)format, input_path, nullptr};
    hexdump_main(4, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 || !input_path[0])
        return 0;
    size_t length;
    char *text = fuzz_expanded_text(data, size, 256 * 1024, &length);
    if (!text)
        return 0;
    current_applet = "hexdump";
    message_targets = 0;
    optind = 0;
    fuzz_call_until_die(run, text);
    fflush(stdout);
    free(text);
    return 0;
}
