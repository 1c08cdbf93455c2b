// The smallest applets: true, false and yes.
#include "multicall/core.h"

#include <cstdio>

// Two applets return a fixed exit status, while the third repeats its words until a newline cannot
// be written.
int true_main(int, char **)
{
    return 0;
}

int false_main(int, char **)
{
    return 1;
}

int yes_main(int argc, char **argv)
{
    // Without arguments, argv itself serves as the null-terminated word list.
    argv[0] = (char *)"y";
    char **words = argc > 1 ? argv + 1 : argv;
    for (;;) {
        for (char **w = words; *w; w++) {
            fputs(*w, stdout);
            if (w[1])
                putchar(' ');
        }
        if (putchar('\n') == EOF)
            break;
    }
    die_perror(nullptr);
}
