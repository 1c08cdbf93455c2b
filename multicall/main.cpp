// The process entry: picks the applet from the name we were started under.
#include "multicall/core.h"
#include "multicall/applet_table.h"

#include <unistd.h>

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
