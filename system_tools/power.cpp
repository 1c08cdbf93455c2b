// halt, poweroff and reboot: ask init, or with -f the kernel, to stop the system.
#include "common/options.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/reboot.h>
#include <unistd.h>

enum : unsigned { POWER_NO_SYNC = 1 << 1, POWER_FORCE = 1 << 2, POWER_ONLY_RECORD = 1 << 3 };

int halt_main(int argc, char **argv)
{
    int delay = 0;
    option_rules = "d+";
    unsigned options = parse_options(argv, "d:nfwi", &delay);
    // The applet name picks the action: halt, poweroff or reboot.
    int which = current_applet[0] == 'p' ? 1 : current_applet[0] == 'r' ? 2 : 0;
    static const unsigned kernel_commands[] = {RB_HALT_SYSTEM, RB_POWER_OFF, RB_AUTOBOOT};
    static const int init_signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
    if (delay > 0)
        sleep(delay);
    if (options & POWER_ONLY_RECORD)
        return 0;
    if (!(options & POWER_NO_SYNC))
        sync();
    int failed = (options & POWER_FORCE) ? reboot((int)kernel_commands[which]) : kill(1, init_signals[which]);
    if (failed)
        die("%s", strerror(errno));
    return 0;
}
