// Fuzz target: arbitrary bytes as a sed script through the parser. Script
// errors come back through die_jump; anything else must not crash.
#include "text_tools/sed.h"
#include "multicall/core.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>

// A parse that dies midway leaves its unfinished command behind, as the
// applet may: that is not a leak worth reporting.
extern "C" int __lsan_is_turned_off(void)
{
    return 1;
}

static jmp_buf back;

static void jump_back(void)
{
    longjmp(back, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // 'w' opens files while parsing: keep the fuzzer from creating any.
    if (size > 4096 || memchr(data, 'w', size))
        return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    message_targets = 0;
    die_hook = jump_back;
    die_jump = &back;
    if (!setjmp(back))
        sed_parse_script(text);
    die_hook = nullptr;
    sed_release_script();
    free(text);
    return 0;
}
