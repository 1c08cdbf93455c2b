// strings, clear, reset, mktemp and which.
#include "common/numbers.h"
#include "common/options.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int strings_main(int argc, char **argv)
{
    char *length_text = nullptr;
    uint32_t options = parse_options(argv, "afon:", &length_text);
    unsigned minimum = (options & 8) ? must_parse_uint_range(length_text, 10, 1, 2147483647) : 4;
    bool with_name = options & 2, with_offset = options & 4;
    char *run = (char *)must_alloc_zeroed(minimum + 1);
    char *stdin_only[] = {(char *)standard_input_name, nullptr};
    char **files = argv[optind] ? argv + optind : stdin_only;
    const char *prefix = argv[optind] ? "%s: " : "{%s}: ";
    int status = 0;
    for (; *files; files++) {
        FILE *in = argv[optind] ? fopen_or_warn_stdin(*files) : stdin;
        if (!in) {
            status = 1;
            continue;
        }
        unsigned long long offset = 0;
        unsigned i = 0;
        for (;;) {
            int c = getc_unlocked(in);
            bool printable = c != EOF && ((c >= 32 && c <= 126) || c == '\t');
            if (!printable) {
                if (i >= minimum)
                    putchar_unlocked('\n');
                i = 0;
            } else if (i >= minimum) {
                putchar_unlocked(c);
            } else {
                run[i++] = (char)c;
                if (i == minimum) {
                    if (with_name)
                        printf(prefix, *files);
                    if (with_offset)
                        printf("%7llo ", offset + 1 - minimum);
                    fwrite_unlocked(run, 1, minimum, stdout);
                }
            }
            if (c == EOF)
                break;
            offset++;
        }
        close_stream_status(in);
    }
    flush_stdout_and_exit(status);
}

int clear_main(int argc, char **argv)
{
    return write_str_stdout("\033[H\033[J") == 6 ? 0 : 1;
}

int reset_main(int argc, char **argv)
{
    if (!isatty(1))
        return 0;
    printf("\033c\033(B\033[0m\033[J\033[?25h");
    fflush(stdout);
    char *stty[] = {(char *)"stty", (char *)"sane", nullptr};
    execvp(stty[0], stty);
    return 0;
}

int mktemp_main(int argc, char **argv)
{
    char *directory = nullptr;
    option_rules = "?1";
    uint32_t options = parse_options(argv, "dqtp:u", &directory);
    bool make_directory = options & 1, quiet = options & 2, in_tmpdir = options & 4, unsafe = options & 16;
    if (!(options & 8)) {
        directory = getenv("TMPDIR");
        if (!directory || !*directory)
            directory = (char *)"/tmp";
    }
    const char *template_text = argv[optind];
    if (!template_text) {
        template_text = "tmp.XXXXXX";
        in_tmpdir = true;
    }
    char *name = (in_tmpdir || (options & 8)) ? concat_path(directory, template_text) : must_strdup(template_text);
    bool ok;
    if (unsafe)
        ok = mktemp(name) && *name;
    else if (make_directory)
        ok = mkdtemp(name) != nullptr;
    else
        ok = mkstemp(name) >= 0;
    if (!ok) {
        if (quiet)
            return 1;
        // The message is the system's reason alone.
        die("%s", strerror(errno));
    }
    puts(name);
    return 0;
}

int which_main(int argc, char **argv)
{
    option_rules = "-1";
    uint32_t options = parse_options(argv, "a");
    const char *path = getenv("PATH");
    if (!path)
        path = "/sbin:/usr/sbin:/bin:/usr/bin";
    int status = 0;
    for (char **name = argv + optind; *name; name++) {
        bool found = false;
        if (strchr(*name, '/')) {
            if (is_executable_file(*name)) {
                puts(*name);
                found = true;
            }
        } else {
            char *copy = must_strdup(path), *cursor = copy;
            for (char *match; (match = find_executable(*name, &cursor));) {
                puts(match);
                free(match);
                found = true;
                if (!(options & 1))
                    break;
            }
            free(copy);
        }
        if (!found)
            status = 1;
    }
    return status;
}
