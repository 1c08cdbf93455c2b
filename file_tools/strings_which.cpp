// strings, clear, reset, mktemp and which.
#include "common/numbers.h"
#include "common/options.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs five small independent applets. strings_main() scans its input byte by byte, holding back
// the start of each printable run until it is long enough to print. clear and reset send escape
// sequences to the terminal. mktemp_main() picks a directory and one of three functions that claim
// or check a name, then make_unique_name() fills in the template and retries while the name is
// taken. which_main() looks names up along PATH and returns 1 if one was missing.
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
            // EOF counts as unprintable, so a run that reaches the end of the file also gets its
            // newline before the loop ends.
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
                    // offset is that of the byte just read: with minimum 4 and a run at bytes 10
                    // to 13, 13 + 1 - 4 gives 10, printed in octal as 12.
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
    // The two sequences, cursor home and erase to the end of the screen, are 6 bytes; a short
    // write gives status 1.
    return write_str_stdout("\033[H\033[J") == 6 ? 0 : 1;
}

int reset_main(int argc, char **argv)
{
    if (!isatty(1))
        return 0;
    printf("\033c\033(B\033[0m\033[J\033[?25h");
    // execvp() replaces the process together with its unwritten stdio buffer, so the sequences
    // must go out first.
    fflush(stdout);
    char *stty[] = {(char *)"stty", (char *)"sane", nullptr};
    execvp(stty[0], stty);
    return 0;
}

// Makes a new name from a template ending in six X, and through make() the
// file, directory or nothing that proves the name is free (make fails with
// a negative result). False with errno set when the template is wrong or no
// free name turns up.
static bool make_unique_name(char *name, int (*make)(const char *name))
{
    size_t length = strlen(name);
    if (length < 6 || strcmp(name + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return false;
    }
    char *x = name + length - 6;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
            // No entropy yet (early boot): the clock and the pid still vary,
            // and O_EXCL or mkdir checks the name.
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            unsigned v = (unsigned)now.tv_nsec ^ (unsigned)getpid() << 16 ^ attempt;
            for (unsigned char &r : random) {
                v = v * 69069 + 1;
                r = (unsigned char)(v >> 24);
            }
        }
        // sizeof counts the closing NUL, hence the - 1, which leaves 62 characters: a byte of 200
        // gives 200 % 62 = 14, the letter O.
        for (int i = 0; i < 6; i++)
            x[i] = letters[random[i] % (sizeof letters - 1)];
        if (make(name) >= 0)
            return true;
        // Another name cures only EEXIST; after 100 taken names that errno is left for the caller.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The created file's descriptor stays open until the applet ends.
static int make_file(const char *name) { return open(name, O_RDWR | O_CREAT | O_EXCL, 0600); }
static int make_directory(const char *name) { return mkdir(name, 0700); }

// Only a name: it is free when nothing by that name exists now.
static int check_free(const char *name)
{
    struct stat st;
    // lstat() makes a dangling symlink count as taken. EEXIST asks make_unique_name() for another
    // try, ENOENT is success, and any other errno ends the attempts.
    if (lstat(name, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return errno == ENOENT ? 0 : -1;
}

int mktemp_main(int argc, char **argv)
{
    char *directory = nullptr;
    option_rules = "?1";
    uint32_t options = parse_options(argv, "dqtp:u", &directory);
    bool directory_wanted = options & 1, quiet = options & 2, in_tmpdir = options & 4, unsafe = options & 16;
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
    // A template alone is used as given, relative to the current directory; -t, -p or the default
    // template puts it under directory. The string must be writable, since make_unique_name()
    // changes it in place.
    char *name = (in_tmpdir || (options & 8)) ? concat_path(directory, template_text) : must_strdup(template_text);
    if (!make_unique_name(name, unsafe ? check_free : directory_wanted ? make_directory : make_file)) {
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
            // cursor keeps the place in the copied PATH between calls, so -a can continue after a
            // match; copy must live until the search ends.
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
