// kill and killall (one entry; the shell's kill built-in calls it too) and
// pidof: find processes by id or name, then signal or list them.
#include "common/numbers.h"
#include "common/options.h"
#include "common/process_scan.h"
#include "common/signals.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// -l with words: names for numbers (128 + n names n, as exit statuses do)
// and numbers for names.
static int kill_list(char **words)
{
    if (!*words) {
        print_signal_list();
        return 0;
    }
    for (; *words; words++) {
        const char *word = *words;
        if (*word >= '0' && *word <= '9') {
            unsigned number = text_to_uint(word, nullptr, 10);
            if (errno) {
                report_error("unknown signal '%s'", word);
                return 1;
            }
            printf("%s\n", signal_name(number & 127));
        } else {
            int number = signal_number(word);
            if (number < 0) {
                report_error("unknown signal '%s'", word);
                return 1;
            }
            printf("%d\n", number);
        }
    }
    return 0;
}

// One operand may carry several ids separated by single spaces, and one
// leading space: the shell's built-in passes jobs that way.
static unsigned kill_ids(const char *operand, int signal_to_send)
{
    unsigned failures = 0;
    const char *p = operand;
    for (;;) {
        if (*p == ' ')
            p++;
        if (!*p)
            break;
        char *end;
        int id = text_to_int(p, &end, 10);
        if (errno && !(errno == EINVAL && *end == ' ')) {
            report_error("invalid number '%s'", p);
            return failures + 1;
        }
        if (kill(id, signal_to_send) != 0) {
            report_perror("can't kill pid %d", id);
            failures++;
        }
        p = end;
    }
    return failures;
}

static unsigned killall_names(char **names, int signal_to_send, bool quiet)
{
    unsigned failures = 0;
    pid_t self = getpid();
    for (; *names; names++) {
        int *pids = find_pids_by_name(*names);
        if (!pids[0]) {
            failures++;
            if (!quiet)
                report_error("%s: no process killed", *names);
        }
        for (int *pid = pids; *pid; pid++) {
            if (*pid == self)
                continue;
            if (kill(*pid, signal_to_send) != 0) {
                failures++;
                if (!quiet)
                    report_perror("can't kill pid %d", *pid);
            }
        }
        free(pids);
    }
    return failures;
}

int kill_main(int argc, char **argv)
{
    size_t name_length = strlen(argv[0]);
    bool killall = name_length >= 3 && argv[0][name_length - 3] == 'a';
    bool quiet = false;
    int signal_to_send = SIGTERM;
    char **arg = argv + 1;

    if (*arg && (*arg)[0] == '-') {
        if (!strcmp(*arg, "-l")) {
            int status = kill_list(arg + 1);
            fflush(stdout);     // the shell's built-in writes on right after us
            return status;
        }
        if (killall && !strcmp(*arg, "-q")) {
            quiet = true;
            arg++;
            if (!*arg)
                show_usage();
        }
        if ((*arg)[0] == '-') {
            const char *text = *arg + 1;
            if (!strcmp(*arg, "-s") && arg[1])
                text = *++arg;
            signal_to_send = signal_number(text);
            if (signal_to_send < 0) {
                report_error("bad signal name '%s'", text);
                return 1;
            }
            arg++;
        }
    }
    if (!*arg) {
        report_error("you need to specify whom to kill");
        return 1;
    }

    unsigned failures = 0;
    if (killall) {
        failures = killall_names(arg, signal_to_send, quiet);
    } else {
        for (; *arg; arg++)
            failures += kill_ids(*arg, signal_to_send);
    }
    // The status counts failures; 256 of them must not read as success.
    return failures > 255 ? 255 : (int)failures;
}

// ---- pidof ---------------------------------------------------------------------

int pidof_main(int argc, char **argv)
{
    parse_options(argv, "");
    bool printed = false;
    for (char **name = argv + optind; *name; name++) {
        int *pids = find_pids_by_name(*name);
        reverse_int_list(pids);
        for (int *pid = pids; *pid; pid++) {
            printf(printed ? " %u" : "%u", (unsigned)*pid);
            printed = true;
        }
        free(pids);
    }
    if (printed)
        putchar('\n');
    return printed ? 0 : 1;
}
