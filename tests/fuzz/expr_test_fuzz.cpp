// Fuzz target: argument vectors for expr, test and "[" (the first byte picks
// which), the words separated by newlines, with runs expanded so that "(",
// "!" and prefix words can nest far past any bound. A fatal message or the
// applet's exit comes back through the die path; nothing may crash.
#include "fuzz_support.h"
#include "generated/applet_entries.h"
#include "multicall/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// expr keeps its values until it exits, by design.
extern "C" int __lsan_is_turned_off(void)
{
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, 1);
    return 0;
}

struct call {
    int (*entry)(int, char **);
    int argc;
    char **argv;
};

static void run(void *context)
{
    call *c = (call *)context;
    c->entry(c->argc, c->argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static const char *const names[] = {"expr", "test", "["};
    const char *name = names[data[0] % 3];
    size_t length;
    char *text = fuzz_expanded_text(data + 1, size - 1, 256 * 1024, &length);
    if (!text)
        return 0;
    size_t words = 2;
    for (size_t i = 0; i < length; i++)
        words += text[i] == '\n';
    char **argv = (char **)malloc(sizeof(char *) * (words + 1));
    if (!argv) {
        free(text);
        return 0;
    }
    int argc = 0;
    argv[argc++] = (char *)name;
    for (char *p = text;;) {
        argv[argc++] = p;
        char *end = strchr(p, '\n');
        if (!end)
            break;
        *end = 0;
        p = end + 1;
    }
    argv[argc] = nullptr;
    call c = {name[0] == 'e' ? expr_main : test_main, argc, argv};
    current_applet = name;
    message_targets = 0;
    fuzz_call_until_die(run, &c);
    free(argv);
    free(text);
    return 0;
}
