// Fuzz target: arbitrary bytes as an awk program through the lexer and
// parser; a syntax error must end in its message, never a crash.
#include "multicall/core.h"
#include "text_tools/awk_internal.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Nodes live until the process ends by design; leak reports would be noise.
extern "C" int __lsan_is_turned_off() { return 1; }

static jmp_buf after_error;

// Each run builds a fresh interpreter state, ENVIRON included, and keeps it
// (the interpreter frees nothing by design): an empty environment and short
// programs keep the runs small; awk_front_end_fuzz.options also caps their
// number for the smoke run, since the memory still grows about 10 KiB a run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    clearenv();
    return 0;
}

static void back_to_fuzzer(void)
{
    longjmp(after_error, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    current_applet = "awk";
    message_targets = 0;
    die_hook = back_to_fuzzer;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    if (setjmp(after_error) == 0) {
        awk_init_state();
        awk_parse_program(text, "fuzz");
    }
    die_hook = nullptr;
    return 0;
}
