// Fuzz target: arbitrary bytes as a shell script, parsed but never run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int sh_parse_text(const char *text);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;
    sh_parse_text(text);
    free(text);
    return 0;
}
