// pgrep: list the processes whose command matches a regular expression,
// or whose parent or session is given.
#include "common/options.h"
#include "common/process_scan.h"
#include "multicall/core.h"
#include "common/regex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <unistd.h>

// Scans the process table once and prints, or for the newest just remembers, the processes that
// pass the parent and session filters and then the pattern. The option bits follow the order of
// the letters given to parse_options, so both must change together. Oldest and newest mean first
// and last in scan order: the one ends the scan, the other keeps a copy until the scan is over.
enum : uint32_t {
    PGREP_NEGATE = 0x1,
    PGREP_SHOW_NAME = 0x2,
    PGREP_FULL = 0x4,
    PGREP_WHOLE = 0x8,
    PGREP_OLDEST = 0x10,
    PGREP_NEWEST = 0x20,
    PGREP_SESSION = 0x40,
    PGREP_PARENT = 0x80,
};

static void pgrep_print(uint32_t options, unsigned pid, const char *text)
{
    if (options & PGREP_SHOW_NAME)
        printf("%u %s\n", pid, text);
    else
        printf("%u\n", pid);
}

int pgrep_main(int argc, char **argv)
{
    int session = 0, parent = 0;
    option_rules = "s+:P+";
    uint32_t options = parse_options(argv, "vlfxons:P:", &session, &parent);
    char **operands = argv + optind;
    if (!(options & (PGREP_SESSION | PGREP_PARENT)) && (!operands[0] || operands[1]))
        show_usage();
    // -s 0 stands for the caller's own session.
    if ((options & PGREP_SESSION) && session == 0)
        session = getsid(0);

    const char *pattern = operands[0];
    regex_t regex;
    // -x needs the match offsets, which REG_NOSUB would suppress.
    if (pattern)
        must_compile_regex(&regex, pattern, REG_EXTENDED | ((options & PGREP_WHOLE) ? 0 : REG_NOSUB));

    uint32_t wanted = PROCESS_COMMAND | PROCESS_FIRST_ARGUMENT | PROCESS_PPID | PROCESS_SID;
    if (options & PGREP_FULL)
        wanted |= PROCESS_FULL_COMMAND_LINE;
    unsigned self = (unsigned)getpid();
    unsigned newest_pid = 0;
    char *newest_text = nullptr;
    bool selected = false;
    for (process_record *r = scan_processes(nullptr, wanted); r; r = scan_processes(r, wanted)) {
        if (r->pid == self)
            continue;
        if ((options & PGREP_PARENT) && r->ppid != (uint32_t)parent)
            continue;
        if ((options & PGREP_SESSION) && r->sid != (uint32_t)session)
            continue;
        const char *text = r->command;
        if (r->command_line) {
            if (options & PGREP_FULL) {
                // The separators become spaces; the final NUL is no separator.
                int n = r->command_line_length;
                // The arguments "sleep" and "60", each with its NUL, have length 9; n drops to 8,
                // and the NUL at index 5 becomes a space: "sleep 60".
                while (n > 0 && r->command_line[n - 1] == '\0')
                    n--;
                r->command_line[n] = '\0';
                for (int i = 0; i < n; i++)
                    if ((unsigned char)r->command_line[i] < 32)
                        r->command_line[i] = ' ';
            }
            text = r->command_line;
        }
        bool match = true;
        if (pattern) {
            regmatch_t where[1];
            // The match must span the text: "ba" on "bash" ends at 2, not 4, and is refused.
            if (options & PGREP_WHOLE)
                match = regexec(&regex, text, 1, where, 0) == 0 && where[0].rm_so == 0 &&
                        (size_t)where[0].rm_eo == strlen(text);
            else
                match = regexec(&regex, text, 0, nullptr, 0) == 0;
        }
        // -v inverts the pattern's result alone, as the filters above have already skipped their
        // processes.
        if (options & PGREP_NEGATE)
            match = !match;
        if (!match)
            continue;
        selected = true;
        if (options & PGREP_NEWEST) {
            free(newest_text);
            newest_pid = r->pid;
            // Copied because the record goes back to scan_processes for the next process.
            newest_text = must_strdup(text);
            continue;
        }
        pgrep_print(options, r->pid, text);
        if (options & PGREP_OLDEST)
            break;
    }
    if (newest_text)
        pgrep_print(options, newest_pid, newest_text);
    return selected ? 0 : 1;
}
