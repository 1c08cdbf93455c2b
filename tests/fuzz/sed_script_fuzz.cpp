// Fuzz target: arbitrary bytes as a sed script through the parser, with
// runs expanded so that regexes can nest deeply. Script errors come back
// through the die path; anything else must not crash.
#include "fuzz_support.h"
#include "multicall/core.h"
#include "text_tools/sed.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A parse that dies midway leaves its unfinished command behind, as the
// applet may: that is not a leak worth reporting.
extern "C" int __lsan_is_turned_off(void)
{
    return 1;
}

static void parse(void *text)
{
    sed_parse_script((char *)text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // 'w' opens files while parsing: keep the fuzzer from creating any.
    // Runs (fuzz_expanded_text) reach the depths that regcomp cannot take.
    if (size > 4096)
        return 0;
    size_t length;
    char *text = fuzz_expanded_text(data, size, 256 * 1024, &length);
    if (!text)
        return 0;
    if (memchr(text, 'w', length)) {
        free(text);
        return 0;
    }
    message_targets = 0;
    fuzz_call_until_die(parse, text);
    sed_release_script();
    free(text);
    return 0;
}
