// cmp: compare two files byte by byte.
#include "multicall/core.h"
#include "common/options.h"

#include <cstring>

// Reads both files in step, one byte from each, and stops at the first difference unless -l asks
// for all of them. The exit status is 0 for equal files, 1 for a difference or an early end, and 2
// for failures.
int cmp_main(int argc, char **argv)
{
    option_rules = "-1:?2:l--s:s--l";
    uint32_t opts = parse_options(argv, "sl");
    failure_exit_code = 2;
    bool quiet = opts & 1, list = opts & 2;
    const char *names[2] = {argv[optind], argv[optind + 1] ? argv[optind + 1] : "-"};
    // Failures to open stay silent under -s; messages are switched back on for what follows.
    if (quiet)
        message_targets = 0;
    FILE *files[2] = {must_fopen_or_stdin(names[0]), must_fopen_or_stdin(names[1])};
    message_targets = MESSAGE_TO_STDERR;
    if (files[0] == stdin && files[1] == stdin)
        return 0;
    // "%.0s" prints nothing of a name, so both formats take the same arguments.
    const char *format = list ? "%.0s%.0s%llu %3o %3o\n" : "%s %s differ: char %llu, line %u\n";
    unsigned long long position = 0;
    unsigned line = 1;
    int result = 0;
    for (;;) {
        int a = getc_unlocked(files[0]);
        int b = getc_unlocked(files[1]);
        position++;
        if (a == b) {
            if (a == '\n')
                line++;
            if (a == EOF)
                break;
            continue;
        }
        // Index of the file that ended first, or -1 when both still had a byte.
        int ended = a == EOF ? 0 : b == EOF ? 1 : -1;
        result = 1;
        if (quiet)
            break;
        if (ended >= 0) {
            die_if_stream_error(files[ended], names[ended]);
            fflush(nullptr);
            fprintf(stderr, "cmp: EOF on %s\n", names[ended]);
            break;
        }
        printf(format, names[0], names[1], position, list ? (unsigned)a : line, (unsigned)b);
        if (!list)
            break;
    }
    die_if_stream_error(files[0], names[0]);
    die_if_stream_error(files[1], names[1]);
    (void)argc;
    flush_stdout_and_exit(result);
}
