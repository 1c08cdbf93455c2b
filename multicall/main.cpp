// The process entry: picks the applet from the name we were started under.
#include "multicall/core.h"
#include "multicall/applet_table.h"

#include <unistd.h>

#if !defined(CORVANE_STATIC_LINK) && __has_attribute(noplt)
// Bound with the start's other look-ups rather than through the loader's
// lazy binding, which every applet's start would otherwise run for this
// call (and run_applet's exit): its code and the table it writes are pages
// of their own.
extern "C" __typeof__(getuid) getuid __attribute__((noplt));
#endif

int main(int argc, char **argv)
{
    (void)argc;
    current_applet = "corvane";
    const char *base = after_last_slash(argv[0]);
    static const char own_name[] = "corvane";
    size_t matched = 0;
    while (matched < sizeof own_name - 1 && base[matched] == own_name[matched])
        matched++;
    if (argv[1] && matched == sizeof own_name - 1)
        argv++;
    const char *name = argv[0];
    if (*name == '-')
        name++;
    current_applet = after_last_slash(name);
    saved_real_uid = getuid();
    int index = find_applet(current_applet);
    if (index >= 0)
        run_applet(index, argv);
    write_str_stderr(current_applet);
    write_str_stderr(": applet not found\n");
    return 127;
}
