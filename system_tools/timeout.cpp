// timeout: run a command and send it a signal when it outlives its time.
#include "common/daemon_support.h"
#include "common/options.h"
#include "common/signals.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int timeout_main(int argc, char **argv)
{
    const char *signal_text = "TERM";
    int seconds = 10;
    option_rules = "t+";
    parse_options(argv, "+s:t:", &signal_text, &seconds);
    int signal_to_send = signal_number(signal_text);
    if (signal_to_send < 0)
        die("unknown signal '%s'", signal_text);
    char **command = argv + optind;
    if (!*command)
        show_usage();

    // The command keeps our pid, parent and descriptors; a detached watcher
    // (a grandchild, so no one has to reap it) signals it when time is up.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        die_perror("fork");
    if (child == 0) {
        pid_t watched = getppid();
        daemonize(0);
        for (;;) {
            sleep(1);
            if (--seconds <= 0)
                break;
            if (kill(watched, 0) != 0)
                _exit(0);
        }
        kill(watched, signal_to_send);
        _exit(0);
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    must_exec(command);
}
