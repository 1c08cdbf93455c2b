// Fuzz target: arbitrary bytes as a shell script, parsed but never run.
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

int sh_parse_text(const char *text);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    if (!text)
        return 0;
    sh_parse_text(text);
    free(text);
    return 0;
}
