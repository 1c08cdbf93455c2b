// Fuzz target: arbitrary bytes as an awk program through the lexer and
// parser; a syntax error must end in its message, never a crash.
#include "fuzz_support.h"
#include "multicall/core.h"
#include "text_tools/awk_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Nodes live until the process ends by design; leak reports would be noise.
extern "C" int __lsan_is_turned_off() { return 1; }

// Each run builds a fresh interpreter state, ENVIRON included, and keeps it
// (the interpreter frees nothing by design): an empty environment and short
// programs keep the runs small; awk_front_end_fuzz.options also caps their
// number for the smoke run, since the memory still grows some 26 KiB a run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    clearenv();
    return 0;
}

static void parse(void *text)
{
    awk_init_state();
    awk_parse_program((char *)text, "fuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    current_applet = "awk";
    message_targets = 0;
    // Runs (fuzz_expanded_text) let regex literals and expressions nest as
    // deeply as hostile programs do; 8 KiB is well past the parser's and the
    // regex wrapper's bounds, and keeps what each run leaves behind small.
    size_t length;
    char *text = fuzz_expanded_text(data, size, 8 * 1024, &length);
    if (text)
        fuzz_call_until_die(parse, text);
    // The next run starts from a fresh state: nothing reads this text again.
    free(text);
    return 0;
}
