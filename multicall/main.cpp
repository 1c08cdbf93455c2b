// The process entry: picks the applet from the name we were started under.
#include "multicall/core.h"
#include "multicall/applet_table.h"

#include <cstring>
#include <unistd.h>

// Chooses the applet from the last path component of argv[0], or of argv[1] when started under a
// name beginning with "corvane", and returns 127 if no applet matches.
int main(int argc, char **argv)
{
    (void)argc;
    current_applet = "corvane";
    const char *slash = strrchr(argv[0], '/');
    const char *base = slash ? slash + 1 : argv[0];
    if (argv[1] && strncmp(base, "corvane", 7) == 0)
        argv++;
    const char *name = argv[0];
    // Login shells are conventionally started with a leading dash, as in "-sh".
    if (*name == '-')
        name++;
    slash = strrchr(name, '/');
    current_applet = slash ? slash + 1 : name;
    saved_real_uid = getuid();
    int index = find_applet(current_applet);
    if (index >= 0)
        run_applet(index, argv);
    write_str_stderr(current_applet);
    write_str_stderr(": applet not found\n");
    return 127;
}
