// The shell's built-in command table and the built-ins that are not part of
// the variable, job or trap units: cd, pwd, read, getopts, alias, ...
#include "command_shell/shell.h"

#include "common/line_editor.h"
#include "common/modes.h"
#include "generated/applet_entries.h"
#include "multicall/core.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// ---- option cursor ------------------------------------------------------------------------
static char *builtin_optarg;
// Position inside a cluster such as -rs; 0 means that the next call starts a new argument.
static int option_offset;

// The cursor is shared by the built-ins that call sh_next_builtin_option, so it must be reset
// before each of them runs; a leftover offset would start the next one in the middle of a word.
void sh_reset_builtin_options(char **argv)
{
    sh_builtin_argptr = argv + 1;
    option_offset = 0;
    builtin_optarg = nullptr;
}

// Returns the next option letter, or 0 at the first operand, with sh_builtin_argptr left on that
// operand. A lone '-' is an operand, and '--' is stepped over. With "rn:" the word -rn5 gives 'r',
// then 'n' with builtin_optarg "5"; '-n 5' takes the value from the next argument.
int sh_next_builtin_option(const char *optstring)
{
    char *arg = *sh_builtin_argptr;
    if (!option_offset) {
        if (!arg || arg[0] != '-' || !arg[1])
            return 0;
        if (arg[1] == '-' && !arg[2]) {
            sh_builtin_argptr++;
            return 0;
        }
        option_offset = 1;
    }
    int c = (unsigned char)arg[option_offset++];
    const char *q = strchr(optstring, c);
    // A ':' in optstring only marks options that take a value, so it is refused as a letter
    // itself. The lines below rely on sh_error not returning, since q may be null.
    if (!q || c == ':')
        sh_error("illegal option -%c", c);
    if (q[1] == ':') {
        if (arg[option_offset]) {
            builtin_optarg = arg + option_offset;
        } else {
            builtin_optarg = sh_builtin_argptr[1];
            if (!builtin_optarg)
                sh_error("no arg for -%c option", c);
            sh_builtin_argptr++;
        }
        sh_builtin_argptr++;
        option_offset = 0;
        return c;
    }
    // Leaving the word as soon as its letters are used up keeps the offset off the final NUL,
    // which strchr would find in any optstring.
    if (!arg[option_offset]) {
        sh_builtin_argptr++;
        option_offset = 0;
    }
    return c;
}

// ---- small built-ins ---------------------------------------------------------------------------
static int true_builtin(int, char **) { return 0; }

static int history_builtin(int, char **)
{
    if (!sh_line_editor)
        sh_line_editor = line_editor_new(0x13);
    line_editor_print_history(sh_line_editor);
    return 0;
}
static int false_builtin(int, char **) { return 1; }

static int no_word_run(int, char **)
{
    return sh_back_status;
}
const builtin_entry sh_no_word_builtin = {"0", no_word_run};

// Serves both break and continue, told apart by the first letter of argv[0]. Nothing is unwound
// here: the request is left in sh_skip_state and sh_skip_count. The count is cut to the loops that
// exist, so 'break 5' inside two loops asks for 2. Outside a loop a valid count is ignored with
// status 0.
static int break_builtin(int argc, char **argv)
{
    long n = 1;
    if (argc > 1) {
        n = sh_parse_number_arg(argv[1]);
        if (n <= 0)
            sh_error("Illegal number: %s", argv[1]);
    }
    if (!sh_loop_depth)
        return 0;
    if (n > sh_loop_depth)
        n = sh_loop_depth;
    sh_skip_state = argv[0][0] == 'b' ? SKIP_BREAK : SKIP_CONTINUE;
    sh_skip_count = n;
    return 0;
}

static int return_builtin(int argc, char **argv)
{
    int status = argc > 1 ? (int)sh_parse_number_arg(argv[1]) : sh_exit_status;
    sh_skip_state = sh_function_depth ? SKIP_RETURN : SKIP_FILE;
    return status;
}

static int exit_builtin(int argc, char **argv)
{
    // A nonzero answer cancels the exit, and the built-in returns 0 instead.
    if (sh_stopped_jobs_warning())
        return 0;
    // Only the low eight bits are kept, so 'exit 257' ends with 1.
    if (argc > 1)
        sh_exit_status = (int)sh_parse_number_arg(argv[1]) & 0xff;
    sh_throw_shell_exception(EXC_EXIT);
}

static int eval_builtin(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    char *text;
    if (argc == 2) {
        text = argv[1];
    } else {
        // Each word needs its length and one more byte, for the blank after it or the final NUL:
        // 'eval a bc' takes 2 + 3 bytes.
        size_t total = 0;
        for (int i = 1; i < argc; i++)
            total += strlen(argv[i]) + 1;
        text = (char *)sh_stack_alloc(total);
        char *w = text;
        for (int i = 1; i < argc; i++) {
            size_t n = strlen(argv[i]);
            memcpy(w, argv[i], n);
            w += n;
            *w++ = i + 1 < argc ? ' ' : 0;
        }
    }
    // Text that runs no command must yield 0, not the status left by an earlier command.
    sh_exit_status = 0;
    sh_run_string(text, ~SKIP_STOP);
    return sh_exit_status;
}

static int exec_builtin(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    char **args = argv + 1;
    if (!strcmp(args[0], "--"))
        args++;
    if (!*args)
        return 0;
    sh_options[OPT_INTERACTIVE] = 0;
    sh_options[OPT_MONITOR] = 0;
    sh_options_changed();
    // the shell is no longer interactive, so a failure ends it
    sh_exec_from_path(args, nullptr, 0);
}

// A name without a slash is looked for along PATH first and only then in the
// current directory, so that a hostile current directory cannot take over
// ". name".
static char *find_dot_file(const char *name)
{
    struct stat st;
    // A name with a slash is opened as it is: its open error says why.
    if (strchr(name, '/'))
        return sh_stack_copy_string(name);
    const char *path = sh_lookup_value("PATH");
    char dir[4096];
    const char *option;
    for (const char *p = path ? path : ""; sh_next_path_entry(&p, dir, sizeof dir, &option);) {
        if (option)
            continue;
        char full[4096 + 256];
        snprintf(full, sizeof full, "%s%s%s", dir, *dir ? "/" : "", name);
        if (stat(full, &st) == 0 && S_ISREG(st.st_mode))
            return sh_stack_copy_string(full);
    }
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode))
        return sh_stack_copy_string(name);
    return nullptr;
}

static int dot_builtin(int argc, char **argv)
{
    for (char **e = sh_command_environment; e && *e; e++)
        sh_set_assignment(*e, 0);
    if (argc < 2)
        return 2;
    char *file = find_dot_file(argv[1]);
    if (!file)
        sh_error("%s: not found", argv[1]);
    positional_parameters saved = sh_positionals;
    int replaced = argc > 2;
    if (replaced) {
        // The operands become the positional parameters of the file. They point into argv, hence
        // owned is 0, and getopts starts afresh with optind 1 and optoff -1. The old set waits in
        // saved.
        sh_positionals.count = argc - 2;
        sh_positionals.values = argv + 2;
        sh_positionals.owned = 0;
        sh_positionals.optind = 1;
        sh_positionals.optoff = -1;
    }
    sh_open_script_input(file, 1);
    const char *saved_script = sh_script_name;
    sh_exit_status = 0;
    shell_handler handler;
    shell_handler *saved_handler = sh_current_handler;
    // An exception inside the file lands here. The old handler goes back first, because the jump
    // buffer lives in this frame, and the kind is read before the cleanup calls run. Input, script
    // name and parameters are then restored as on the normal path below, and the exception is
    // passed on.
    if (setjmp(handler.context)) {
        sh_current_handler = saved_handler;
        int kind = sh_exception_kind;
        sh_pop_input_source();
        sh_script_name = saved_script;
        if (replaced) {
            sh_free_positional(&sh_positionals);
            sh_positionals = saved;
        }
        sh_throw_shell_exception(kind);
    }
    sh_current_handler = &handler;
    sh_script_name = file;
    sh_main_loop(0);
    sh_current_handler = saved_handler;
    sh_pop_input_source();
    sh_script_name = saved_script;
    if (replaced) {
        // The file may have replaced the parameters by its own, so the current set is released
        // before the saved one returns.
        sh_free_positional(&sh_positionals);
        sh_positionals = saved;
    }
    return sh_exit_status;
}

static int command_builtin(int argc, char **argv)
{
    // verbose is -1 without -v or -V, 0 for -v and 1 for -V; the last one given wins. At -1, or
    // without a name, the built-in describes nothing and returns 0.
    int verbose = -1, c;
    const char *path = nullptr;
    while ((c = sh_next_builtin_option("pvV"))) {
        if (c == 'p')
            path = "/bin:/usr/bin";
        else
            verbose = c == 'V';
    }
    if (verbose >= 0 && *sh_builtin_argptr)
        return sh_describe_name(*sh_builtin_argptr, path, verbose);
    return 0;
}

static int type_builtin(int argc, char **argv)
{
    int verbose = 1;
    char **names = argv + 1;
    if (*names && **names == '-') {
        verbose = 0;
        names++;
    }
    int status = 0;
    for (; *names; names++)
        status |= sh_describe_name(*names, nullptr, verbose);
    return status;
}

static int times_builtin(int, char **)
{
    struct tms t;
    times(&t);
    long tick = sysconf(_SC_CLK_TCK);
    clock_t values[4] = {t.tms_utime, t.tms_stime, t.tms_cutime, t.tms_cstime};
    for (int i = 0; i < 4; i++) {
        // Multiplying before dividing keeps the fraction: 150 ticks at 100 per second are 1500 ms,
        // printed as 0m1.500s. The first line is for the shell itself, the second for children it
        // has waited for.
        unsigned long ms = (unsigned long)((unsigned long long)values[i] * 1000 / tick);
        printf("%lum%lu.%03lus%c", ms / 60000, ms / 1000 % 60, ms % 1000, i % 2 ? '\n' : ' ');
    }
    return 0;
}

// ---- directories ---------------------------------------------------------------------------------
static char *logical_cwd;
static char *physical_cwd;

// The answer is cached until cd drops it. An empty string records that getcwd failed and counts as
// missing on the next call, which then tries again. The cache owns the string, so callers must not
// free it.
static char *get_physical(void)
{
    if (!physical_cwd || !*physical_cwd) {
        free(physical_cwd);
        char *p = getcwd(nullptr, 0);
        physical_cwd = p ? p : must_strdup("");
    }
    return physical_cwd;
}

void sh_init_directory(void)
{
    const char *pwd = sh_lookup_value("PWD");
    struct stat a, b;
    // An inherited PWD is kept only if it is absolute and names the same device and inode as '.'.
    // This preserves a path through symbolic links, which getcwd would resolve, and drops a stale
    // value.
    if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        logical_cwd = must_strdup(pwd);
    } else {
        char *p = getcwd(nullptr, 0);
        logical_cwd = p ? p : must_strdup("");
    }
    if (*logical_cwd)
        sh_set_variable("PWD", logical_cwd, 0);
}

// Textual resolution of a logical path: drop "." and empty parts, let ".."
// remove the previous part (never above the root); a leading "//" stays.
static char *walk_components(char *buffer, char *w, size_t root, const char *p)
{
    // buffer starts with root slashes and w is the write position behind the path built so far.
    // The new end is returned without a NUL, so a second walk can go on from it.
    for (;;) {
        while (*p == '/')
            p++;
        if (!*p)
            return w;
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 1 && p[0] == '.') {
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            // Goes back to the previous slash and then drops it: '/a/b' becomes '/a', while '/a'
            // becomes '/' because w stops at the root.
            while (w > buffer + root && w[-1] != '/')
                w--;
            if (w > buffer + root)
                w--;
        } else {
            if (w > buffer + root)
                *w++ = '/';
            memcpy(w, p, len);
            w += len;
        }
        p += len;
    }
}

static char *logical_path(const char *dir)
{
    if (dir[0] != '/' && (!logical_cwd || logical_cwd[0] != '/'))
        return sh_stack_copy_string(dir);
    size_t n = strlen(dir) + (logical_cwd ? strlen(logical_cwd) : 0) + 4;
    char *buffer = (char *)sh_stack_alloc(n);
    const char *base = dir[0] == '/' ? dir : logical_cwd;
    // Exactly two leading slashes are kept as the root; one, or three and more, become a single
    // slash.
    size_t root = base[1] == '/' && base[2] != '/' ? 2 : 1;
    memcpy(buffer, "//", root);
    // The base is walked first and a relative dir on top of it: from /usr/lib, '../bin' goes to
    // /usr and then to /usr/bin.
    char *w = walk_components(buffer, buffer + root, root, base + root);
    if (dir[0] != '/')
        w = walk_components(buffer, w, root, dir);
    *w = 0;
    return buffer;
}

static int cd_builtin(int argc, char **argv)
{
    int physical = 0, c;
    while ((c = sh_next_builtin_option("LP")))
        physical = c == 'P';
    const char *dest = *sh_builtin_argptr;
    int print = 0;
    if (!dest) {
        dest = sh_lookup_value_for_builtin("HOME");
        if (!dest)
            dest = "";
    } else if (!strcmp(dest, "-")) {
        dest = sh_lookup_value("OLDPWD");
        if (!dest)
            dest = "";
        print = 1;
    }
    const char *target = dest;
    const char *cdpath = sh_lookup_value_for_builtin("CDPATH");
    // Paths that start at '/', '.' or '..' name their place exactly and are not searched along
    // CDPATH.
    int direct = dest[0] == '/' || (dest[0] == '.' && (dest[1] == '/' || !dest[1])) ||
                 (dest[0] == '.' && dest[1] == '.' && (dest[2] == '/' || !dest[2]));
    if (!direct && cdpath) {
        const char *operand = *dest ? dest : ".";
        target = nullptr;
        char dir[4096];
        const char *option;
        // candidate is shell stack memory because it must outlive this loop, while dir is
        // overwritten for each entry. An empty entry means the current directory: the operand is
        // used alone and does not turn on printing.
        for (const char *p = cdpath; sh_next_path_entry(&p, dir, sizeof dir, &option);) {
            char *candidate = (char *)sh_stack_alloc(strlen(dir) + strlen(operand) + 2);
            sprintf(candidate, "%s%s%s", dir, *dir && dir[strlen(dir) - 1] != '/' ? "/" : "", operand);
            struct stat st;
            if (stat(*dir ? candidate : operand, &st) == 0 && S_ISDIR(st.st_mode)) {
                target = *dir ? candidate : operand;
                if (*dir)
                    print = 1;
                break;
            }
        }
        if (!target)
            sh_error("can't cd to %s", dest);
    }
    const char *path = physical ? target : logical_path(target);
    // The move and the records of it (logical_cwd, physical_cwd, PWD, OLDPWD) belong together, so
    // interrupts are held from before chdir until all are updated. The failure path has to release
    // them itself, because sh_error does not return.
    sh_hold_interrupts();
    if (chdir(*path ? path : ".") < 0) {
        sh_release_interrupts();
        sh_error("can't cd to %s", dest);
    }
    // OLDPWD is taken from logical_cwd, so this has to come before the free.
    if (logical_cwd && *logical_cwd)
        sh_set_variable("OLDPWD", logical_cwd, V_EXPORT);
    free(logical_cwd);
    if (physical) {
        char *p = getcwd(nullptr, 0);
        logical_cwd = p ? p : must_strdup(path);
    } else {
        logical_cwd = must_strdup(path);
    }
    free(physical_cwd);
    // The cached physical path belongs to the old directory; null makes get_physical ask again.
    physical_cwd = nullptr;
    sh_set_variable("PWD", logical_cwd, V_EXPORT);
    sh_hash_mark_rehash();
    sh_release_interrupts();
    if (print)
        printf("%s\n", logical_cwd);
    return 0;
}

static int pwd_builtin(int argc, char **argv)
{
    int physical = 0, c;
    while ((c = sh_next_builtin_option("LP")))
        physical = c == 'P';
    printf("%s\n", physical || !logical_cwd || !*logical_cwd ? get_physical() : logical_cwd);
    return 0;
}

// ---- read ----------------------------------------------------------------------------------------------
// An option's value: decimal digits only, no sign, at most max.
static long read_option_number(const char *text, long max, const char *what)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    // The sign is tested on the text itself because '-0' and '+5' would pass the range check. *end
    // catches trailing letters, and errno catches numbers too large for a long.
    if (*end || errno || v < 0 || v > max || !*text || *text == '-' || *text == '+')
        sh_error("invalid %s", what);
    return v;
}

// The bytes read, and for each whether a backslash escaped it (escaped
// bytes never split).
struct sh_read_line {
    char *text;
    char *escaped;
    size_t length;
};

// Reads up to a newline, count bytes or the timeout. Returns 0 at a newline
// or the count, 1 at end of input, -1 when the time ran out.
static int read_input_line(int fd, int raw, long count, long timeout, sh_read_line *l)
{
    // Both arrays grow together and share indexes. They are handed over in every outcome, also
    // after a timeout, and the caller frees them.
    size_t room = 256, length = 0;
    char *line = (char *)must_alloc(room);
    char *escaped = (char *)must_alloc(room);
    int status = 0;
    // Counts bytes read, including backslashes and NULs that are not stored, so it can exceed
    // length; the limit in count is measured against it.
    long total = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int escape_next = 0;
    for (;;) {
        if (count >= 0 && total >= count)
            break;
        if (timeout >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            // The time left is worked out anew from the start for each byte, so slow typing cannot
            // stretch the total. The largest timeout read_builtin accepts, 2097151 seconds, is
            // 2097151000 ms and still fits the int that poll takes.
            long left = timeout * 1000 - elapsed;
            if (left < 0)
                left = 0;
            struct pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, (int)left);
            if (r <= 0) {
                status = -1;
                break;
            }
        }
        char ch;
        // One byte at a time: whatever follows the newline must stay unread in the descriptor for
        // the next reader.
        ssize_t n = read(fd, &ch, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            status = 1;
            break;
        }
        total++;
        // The line is handed on as a NUL-terminated string, so a NUL byte inside it would cut it
        // short.
        if (!ch)
            continue;
        int was_escaped = escape_next;
        if (escape_next) {
            escape_next = 0;
            // Backslash and newline together vanish, which joins the next line to this one.
            if (ch == '\n')
                continue;
        } else {
            if (!raw && ch == '\\') {
                escape_next = 1;
                continue;
            }
            if (ch == '\n')
                break;
        }
        if (length + 2 > room) {
            room += 256;
            line = (char *)must_realloc(line, room);
            escaped = (char *)must_realloc(escaped, room);
        }
        line[length] = ch;
        escaped[length] = was_escaped;
        length++;
    }
    line[length] = 0;
    l->text = line;
    l->escaped = escaped;
    l->length = length;
    return status;
}

// Splits the line at IFS into the names; the last name takes the rest.
static void assign_read_fields(char **names, const sh_read_line *l, const char *ifs)
{
    char *line = l->text;
    const char *escaped = l->escaped;
    size_t length = l->length;
    // escaped bytes never separate
    auto is_ifs_at = [&](size_t k) { return !escaped[k] && line[k] && strchr(ifs, line[k]) != nullptr; };
    // White space counts only if IFS contains it. A run of it makes one separator, whereas other
    // IFS characters each end a field.
    auto is_white_at = [&](size_t k) { return is_ifs_at(k) && (line[k] == ' ' || (line[k] >= '\t' && line[k] <= '\r')); };
    size_t i = 0;
    for (; *names; names++) {
        while (i < length && is_white_at(i))
            i++;
        // The last name takes all that is left, inner separators included, minus trailing IFS
        // white space: with IFS=: and names x y, 'a:b:c' gives x=a and y=b:c.
        if (!names[1]) {
            size_t end = length;
            while (end > i && is_white_at(end - 1))
                end--;
            // a trailing separator after the last field is not part of it
            char saved = line[end];
            line[end] = 0;
            sh_set_variable(*names, line + i, 0);
            line[end] = saved;
            i = length;
            continue;
        }
        size_t start = i;
        while (i < length && !is_ifs_at(i))
            i++;
        // The field is ended in place with a NUL for the call, then the byte is put back, since
        // the tests below still need the separator. Names left over when the line is used up get
        // empty values.
        char saved = line[i];
        line[i] = 0;
        sh_set_variable(*names, line + start, 0);
        line[i] = saved;
        // One separator is a run of white space with at most one other IFS character in it. With
        // blank and comma in IFS, 'a , b' gives a and b, while 'a,,b' has an empty field in the
        // middle.
        if (i < length) {
            int white = is_white_at(i);
            i++;
            while (i < length && is_white_at(i))
                i++;
            if (white && i < length && is_ifs_at(i) && !is_white_at(i)) {
                i++;
                while (i < length && is_white_at(i))
                    i++;
            }
        }
    }
}

static int read_builtin(int argc, char **argv)
{
    int raw = 0, silent = 0, c;
    long count = -1;
    long timeout = -1;
    int fd = 0;
    const char *prompt = nullptr;
    while ((c = sh_next_builtin_option("p:u:rt:n:s"))) {
        switch (c) {
        case 'p': prompt = builtin_optarg; break;
        case 'r': raw = 1; break;
        case 's': silent = 1; break;
        case 'n': count = read_option_number(builtin_optarg, LONG_MAX, "count"); break;
        case 't': timeout = read_option_number(builtin_optarg, 2097151, "timeout"); break;
        case 'u': fd = (int)read_option_number(builtin_optarg, INT_MAX, "file descriptor"); break;
        }
    }
    char **names = sh_builtin_argptr;
    // Names are checked before reading, so a bad one consumes no input.
    for (char **n = names; *n; n++) {
        if (sh_valid_name(*n) != (int)strlen(*n)) {
            fflush(stdout);
            fprintf(stderr, "%s: read: '%s': not a valid identifier\n", current_applet, *n);
            return 1;
        }
    }
    // Without this, an interrupt during the read could leave the terminal in its changed mode and
    // lose the line buffers.
    sh_hold_interrupts();
    if (prompt && isatty(fd)) {
        write_str_stderr(prompt);
    }
    struct termios saved_tty;
    int tty_changed = 0;
    // In canonical mode a terminal delivers nothing before the newline, so a byte count needs
    // ICANON off, with VMIN 1 to block until one byte is there. The saved settings go back right
    // after reading.
    if ((count >= 0 || silent) && tcgetattr(fd, &saved_tty) == 0) {
        struct termios t = saved_tty;
        if (count >= 0) {
            t.c_lflag &= ~ICANON;
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        }
        if (silent)
            t.c_lflag &= ~(ECHO | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &t);
        tty_changed = 1;
    }
    const char *ifs = sh_lookup_value_for_builtin("IFS");
    if (!ifs)
        ifs = " \t\n";
    sh_read_line l;
    int status = read_input_line(fd, raw, count, timeout, &l);
    if (tty_changed)
        tcsetattr(fd, TCSANOW, &saved_tty);
    // A timeout throws away what was read and assigns nothing.
    if (status < 0) {
        free(l.text);
        free(l.escaped);
        sh_release_interrupts();
        return 1;
    }
    if (!*names)
        sh_set_variable("REPLY", l.text, 0);
    else
        assign_read_fields(names, &l, ifs);
    free(l.text);
    free(l.escaped);
    sh_release_interrupts();
    // End of input gives 1, although a last line without a newline has been assigned by then; this
    // is what ends a 'while read' loop.
    return status;
}

// ---- getopts ---------------------------------------------------------------------------------------------
static int getopts_builtin(int argc, char **argv)
{
    // Each call delivers one option. The place is kept in sh_positionals between calls: optind is
    // the 1-based number of the word, optoff the next letter inside it, or -1 to begin a new word.
    if (argc < 3)
        sh_error("usage: getopts optstring var [arg]");
    const char *optstring = argv[1];
    const char *var = argv[2];
    char **args = argc > 3 ? argv + 3 : sh_positionals.values;
    int nargs = argc > 3 ? argc - 3 : sh_positionals.count;
    // The stored place can lie beyond the arguments if they have become fewer; the scan then
    // starts over.
    if (sh_positionals.optind > nargs + 1) {
        sh_positionals.optind = 1;
        sh_positionals.optoff = -1;
    }
    int index = sh_positionals.optind;
    int offset = sh_positionals.optoff;
    if (index < 1)
        return 1;
    char option_text[3] = {'?', 0, 0};
    const char *optarg_value = nullptr;
    int unset_optarg = 0;
    int status = 0;
    const char *arg = index <= nargs ? args[index - 1] : nullptr;
    if (offset < 0 || !arg || !arg[offset]) {
        if (offset >= 0) {
            index++;
            arg = index <= nargs ? args[index - 1] : nullptr;
        }
        if (!arg || arg[0] != '-' || !arg[1]) {
            status = 1;
            offset = -1;
            goto store;
        }
        // '--' ends the options and is stepped over, so optind points at the first operand.
        if (arg[1] == '-' && !arg[2]) {
            index++;
            status = 1;
            offset = -1;
            goto store;
        }
        offset = 1;
    }
    {
        int c = (unsigned char)arg[offset++];
        const char *q = strchr(optstring, c);
        if (!q || c == ':') {
            // A leading ':' in optstring selects quiet mode: no message, and the offending letter
            // goes into OPTARG.
            if (optstring[0] == ':') {
                char t[2] = {(char)c, 0};
                option_text[0] = '?';
                sh_set_variable("OPTARG", t, 0);
            } else {
                fflush(stdout);
                fprintf(stderr, "Illegal option -%c\n", c);
                unset_optarg = 1;
            }
        } else if (q[1] == ':') {
            // The value is the rest of the word, or else the next word. For '-o file x' index goes
            // from 1 to 2 for the value, and the step below moves it to 3.
            if (arg[offset]) {
                optarg_value = arg + offset;
                option_text[0] = (char)c;
            } else if (index < nargs) {
                index++;
                optarg_value = args[index - 1];
                option_text[0] = (char)c;
            } else if (optstring[0] == ':') {
                char t[2] = {(char)c, 0};
                sh_set_variable("OPTARG", t, 0);
                option_text[0] = ':';
            } else {
                fflush(stdout);
                fprintf(stderr, "No arg for -%c option\n", c);
                unset_optarg = 1;
                option_text[0] = '?';
            }
            index++;
            offset = -1;
            if (optarg_value)
                sh_set_variable("OPTARG", optarg_value, 0);
            goto after;
        } else {
            option_text[0] = (char)c;
            sh_set_variable("OPTARG", "", 0);
        }
        if (!arg[offset]) {
            index++;
            offset = -1;
        }
    after:
        if (unset_optarg)
            sh_unset_variable("OPTARG");
    }
store:
    sh_positionals.optind = index;
    sh_positionals.optoff = offset;
    {
        char number[16];
        snprintf(number, sizeof number, "%d", index);
        shell_handler handler;
        shell_handler *saved = sh_current_handler;
        // If setting a variable throws, sh_current_handler must not be left pointing into this
        // frame. The scan is put back to the first word before the error is passed on.
        if (setjmp(handler.context)) {
            sh_current_handler = saved;
            sh_positionals.optind = 1;
            sh_positionals.optoff = -1;
            sh_throw_shell_exception(EXC_ERROR);
        }
        sh_current_handler = &handler;
        sh_set_variable("OPTIND", number, V_NO_CALLBACK);
        sh_set_variable(var, option_text, 0);
        sh_current_handler = saved;
    }
    return status;
}

// ---- aliases ---------------------------------------------------------------------------------------------------
struct alias_entry {
    alias_entry *next;
    char *name;
    char *value;
    char *old_value;   // kept while the alias is being read
    int flags;         // 1 in use, 2 removed while in use
};
enum { ALIAS_BUCKETS = 39 };
static alias_entry *aliases[ALIAS_BUCKETS];

// Sixteen times the first character plus the sum of all: 'll' gives 1728 + 216 = 1944, which is
// bucket 33 of 39.
static unsigned hash_alias(const char *p)
{
    unsigned h = (unsigned char)*p << 4;
    while (*p)
        h += (unsigned char)*p++;
    return h % ALIAS_BUCKETS;
}

// Returns the link that points at the entry, or the null link at the end of the chain, so callers
// can unlink or append through it without searching again. Entries already marked as removed are
// found too; callers must test flag 2.
static alias_entry **find_alias(const char *name)
{
    alias_entry **link = &aliases[hash_alias(name)];
    for (; *link; link = &(*link)->next)
        if (!strcmp((*link)->name, name))
            break;
    return link;
}

static int alias_count;

// Marks the alias as in use, and the caller must hand the entry to sh_alias_done when its text is
// finished. An alias in use is refused, which stops endless expansion: in alias ls='ls -l' the
// inner ls stays a plain word.
int sh_lookup_alias_for_parser(const char *name, const char **value, void **entry)
{
    if (!alias_count)
        return 0;
    alias_entry *a = *find_alias(name);
    if (!a || (a->flags & 3))
        return 0;
    a->flags |= 1;
    *value = a->value;
    *entry = a;
    return 1;
}

int sh_alias_value_for_describe(const char *name, const char **value)
{
    alias_entry *a = *find_alias(name);
    if (!a || (a->flags & 2))
        return 0;
    *value = a->value;
    return 1;
}

static void free_alias(alias_entry *a)
{
    free(a->name);
    free(a->value);
    free(a->old_value);
    free(a);
}

// Ends the use started by sh_lookup_alias_for_parser. A removal asked for in the meantime is
// carried out now, since the entry's text is no longer being read.
void sh_alias_done(void *entry)
{
    alias_entry *a = (alias_entry *)entry;
    a->flags &= ~1;
    free(a->old_value);
    a->old_value = nullptr;
    if (a->flags & 2) {
        alias_entry **link = find_alias(a->name);
        while (*link && *link != a)
            link = &(*link)->next;
        if (*link)
            *link = a->next;
        free_alias(a);
    }
}

static int alias_builtin(int argc, char **argv)
{
    if (argc == 1) {
        for (int i = 0; i < ALIAS_BUCKETS; i++)
            for (alias_entry *a = aliases[i]; a; a = a->next)
                if (!(a->flags & 2))
                    printf("%s=%s\n", a->name, sh_single_quote(a->value));
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        char *eq = strchr(argv[i] + 1, '=');
        if (!eq || eq == argv[i]) {
            alias_entry *a = *find_alias(argv[i]);
            if (!a || (a->flags & 2)) {
                fflush(stdout);
                fprintf(stderr, "%s: %s not found\n", "alias", argv[i]);
                status = 1;
            } else {
                printf("%s=%s\n", a->name, sh_single_quote(a->value));
            }
            continue;
        }
        sh_hold_interrupts();
        char *name = must_strndup(argv[i], eq - argv[i]);
        alias_entry **link = find_alias(name);
        if (*link) {
            alias_entry *a = *link;
            if (a->flags & 1) {
                free(a->old_value);
                a->old_value = a->value;
            } else {
                free(a->value);
            }
            a->value = must_strdup(eq + 1);
            // Defining an alias that was removed while in use brings the entry back, so
            // sh_alias_done will not free it.
            a->flags &= ~2;
            free(name);
        } else {
            alias_entry *a = (alias_entry *)must_alloc_zeroed(sizeof *a);
            alias_count++;
            a->name = name;
            a->value = must_strdup(eq + 1);
            *link = a;
        }
        sh_release_interrupts();
    }
    return status;
}

static int unalias_builtin(int argc, char **argv)
{
    int all = 0, c;
    while ((c = sh_next_builtin_option("a")))
        all = 1;
    if (all) {
        for (int i = 0; i < ALIAS_BUCKETS; i++) {
            alias_entry **link = &aliases[i];
            while (*link) {
                alias_entry *a = *link;
                // An entry in use is only marked, as the parser still needs it; sh_alias_done
                // frees it. The others leave the chain at once, and link stays where it is because
                // it then holds the next entry.
                if (a->flags & 1) {
                    a->flags |= 2;
                    link = &a->next;
                } else {
                    *link = a->next;
                    free_alias(a);
                }
            }
        }
        return 0;
    }
    int status = 0;
    for (char **n = sh_builtin_argptr; *n; n++) {
        alias_entry **link = find_alias(*n);
        if (!*link || ((*link)->flags & 2)) {
            fflush(stdout);
            fprintf(stderr, "%s: %s not found\n", "unalias", *n);
            status = 1;
            continue;
        }
        alias_entry *a = *link;
        if (a->flags & 1) {
            a->flags |= 2;
        } else {
            *link = a->next;
            free_alias(a);
        }
    }
    return status;
}

// ---- umask and ulimit --------------------------------------------------------------------------------------------
static void print_symbolic_mask(mode_t mask)
{
    // The mask lists the bits to take away, so it is inverted first: 022 leaves 0755 and prints
    // u=rwx,g=rx,o=rx.
    mode_t allowed = ~mask & 0777;
    const char classes[] = "ugo";
    char text[32];
    char *w = text;
    for (int i = 0; i < 3; i++) {
        int shift = 6 - 3 * i;
        *w++ = classes[i];
        *w++ = '=';
        if (allowed >> shift & 4)
            *w++ = 'r';
        if (allowed >> shift & 2)
            *w++ = 'w';
        if (allowed >> shift & 1)
            *w++ = 'x';
        if (i < 2)
            *w++ = ',';
    }
    *w = 0;
    printf("%s\n", text);
}

static int umask_builtin(int argc, char **argv)
{
    int symbolic = 0, c;
    while ((c = sh_next_builtin_option("S")))
        symbolic = 1;
    // The mask can only be read by setting one, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    const char *text = *sh_builtin_argptr;
    if (!text) {
        if (symbolic)
            print_symbolic_mask(mask);
        else
            printf("%04o\n", (unsigned)mask);
        return 0;
    }
    long result;
    // A number is the mask itself. Symbolic text works on the permitted bits, so the mask is
    // inverted before and after: with 022, 'g+w' turns 0755 into 0775, and the new mask is 002.
    if (*text >= '0' && *text <= '9') {
        result = parse_mode(text, mask);
    } else {
        result = parse_mode(text, ~mask & 0777);
        if (result >= 0)
            result = ~result & 0777;
    }
    if (result < 0 || result > 0777)
        sh_error("illegal mode: %s", text);
    umask((mode_t)result);
    return 0;
}

struct limit_row {
    char letter;
    // Unit as a power of two: 9 for 512-byte blocks, 10 for kilobytes, 0 for no scaling.
    uint8_t shift;
    int resource;
    const char *text;
};
static const limit_row limits[] = {
    {'f', 9, RLIMIT_FSIZE, "file size (blocks)"},
    {'t', 0, RLIMIT_CPU, "cpu time (seconds)"},
    {'d', 10, RLIMIT_DATA, "data seg size (kb)"},
    {'s', 10, RLIMIT_STACK, "stack size (kb)"},
    {'c', 9, RLIMIT_CORE, "core file size (blocks)"},
    {'m', 10, RLIMIT_RSS, "resident set size (kb)"},
    {'l', 10, RLIMIT_MEMLOCK, "locked memory (kb)"},
    {'p', 0, RLIMIT_NPROC, "processes"},
    {'n', 0, RLIMIT_NOFILE, "file descriptors"},
    {'v', 10, RLIMIT_AS, "address space (kb)"},
    {'w', 0, RLIMIT_LOCKS, "locks"},
    {'e', 0, RLIMIT_NICE, "scheduling priority"},
    {'r', 0, RLIMIT_RTPRIO, "real-time priority"},
};

static void print_limit(const limit_row *row, int hard)
{
    struct rlimit r;
    getrlimit(row->resource, &r);
    rlim_t v = hard ? r.rlim_max : r.rlim_cur;
    if (v == RLIM_INFINITY)
        printf("unlimited\n");
    else
        printf("%llu\n", (unsigned long long)(v >> row->shift));
}

static int ulimit_builtin(int argc, char **argv)
{
    int hard = 0, soft = 0, status = 0;
    // optind 0 makes the C library's getopt start afresh, since it keeps its place between calls.
    // The leading '-' in the option string returns plain operands as option 1, so 'ulimit 100' is
    // handled like 'ulimit -f 100'.
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "-HSaf::t::d::s::c::m::l::p::n::v::w::e::r::")) != -1) {
        const char *value = optarg;
        if (c == 'H') {
            hard = 1;
            continue;
        }
        if (c == 'S') {
            soft = 1;
            continue;
        }
        if (c == 'a') {
            for (const limit_row &row : limits) {
                printf("-%c: %-30s ", row.letter, row.text);
                print_limit(&row, hard);
            }
            continue;
        }
        if (c == 1) {
            value = optarg;
            c = 'f';
        } else if (c == '?') {
            break;
        } else if (!value && optind < argc && argv[optind][0] != '-') {
            // A '::' option only sees a value attached to it, as in -n100; for '-n 100' the next
            // word is fetched here.
            value = argv[optind++];
        }
        const limit_row *row = nullptr;
        for (const limit_row &r : limits)
            if (r.letter == c)
                row = &r;
        if (!row)
            break;
        if (!value) {
            print_limit(row, hard);
            continue;
        }
        rlim_t v;
        if (!strcmp(value, "unlimited")) {
            v = RLIM_INFINITY;
        } else {
            char *end;
            errno = 0;
            unsigned long long n = strtoull(value, &end, 10);
            // strtoull accepts a minus sign and wraps the value, so the sign is refused by hand.
            if (*end || errno || !*value || *value == '-') {
                fflush(stdout);
                fprintf(stderr, "%s: invalid number '%s'\n", current_applet, value);
                status = 1;
                continue;
            }
            // Back to the unit of setrlimit: 'ulimit -c 8' becomes 8 << 9, or 4096 bytes.
            v = (rlim_t)(n << row->shift);
        }
        struct rlimit r;
        // Read first so that a half not being set keeps its value. Without -H or -S both halves
        // are set, with one of them only that half, and with both of them both again.
        getrlimit(row->resource, &r);
        if (!soft || hard)
            r.rlim_max = v;
        if (!hard || soft)
            r.rlim_cur = v;
        if (hard && !soft)
            r.rlim_max = v;
        if (setrlimit(row->resource, &r) < 0) {
            fflush(stdout);
            fprintf(stderr, "%s: error setting limit: %s\n", current_applet, strerror(errno));
            status = 1;
        }
    }
    return status;
}

// ---- the table -------------------------------------------------------------------------------------------------
// The built-ins that run an applet's entry in-process exist only when that
// applet is built.
static constexpr builtin_entry builtin_table[] = {
    {"3.", dot_builtin},
    {"3:", true_builtin},
#ifdef APPLET_BUILT_test_main
    {"2[", test_main},
    {"2[[", test_main},
#endif
    {"6alias", alias_builtin},
    {"2bg", sh_fg_builtin},
    {"3break", break_builtin},
    {"2cd", cd_builtin},
    {"0chdir", cd_builtin},
    {"2command", command_builtin},
    {"3continue", break_builtin},
#ifdef APPLET_BUILT_echo_main
    {"2echo", echo_main},
#endif
    {"3eval", eval_builtin},
    {"3exec", exec_builtin},
    {"3exit", exit_builtin},
    {"7export", sh_export_builtin},
    {"2false", false_builtin},
    {"2fg", sh_fg_builtin},
    {"2getopts", getopts_builtin},
    {"0hash", sh_hash_builtin},
    {"0history", history_builtin},
    {"2jobs", sh_jobs_builtin},
#ifdef APPLET_BUILT_kill_main
    {"2kill", sh_kill_builtin},
#endif
    {"0let", sh_let_builtin},
    {"4local", sh_local_builtin},
#ifdef APPLET_BUILT_printf_main
    {"2printf", printf_main},
#endif
    {"0pwd", pwd_builtin},
    {"2read", read_builtin},
    {"7readonly", sh_export_builtin},
    {"3return", return_builtin},
    {"3set", sh_set_builtin},
    {"3shift", sh_shift_builtin},
    {"3source", dot_builtin},
#ifdef APPLET_BUILT_test_main
    {"2test", test_main},
#endif
    {"3times", times_builtin},
    {"3trap", sh_trap_builtin},
    {"2true", true_builtin},
    {"0type", type_builtin},
    {"0ulimit", ulimit_builtin},
    {"2umask", umask_builtin},
    {"2unalias", unalias_builtin},
    {"3unset", sh_unset_builtin},
    {"2wait", sh_wait_builtin},
};
static const int builtin_count = sizeof builtin_table / sizeof *builtin_table;

// Runs at compile time and compares the names without their flag digit. Equal names fail too, so a
// duplicate row does not build.
static constexpr bool table_sorted()
{
    for (int i = 1; i < (int)(sizeof builtin_table / sizeof *builtin_table); i++) {
        const char *a = builtin_table[i - 1].name + 1, *b = builtin_table[i].name + 1;
        while (*a && *a == *b) {
            a++;
            b++;
        }
        if ((unsigned char)*a >= (unsigned char)*b)
            return false;
    }
    return true;
}
static_assert(table_sorted(), "built-in table must be sorted by name");

// The digit before the name holds the flag bits: "3break" gives 3.
int sh_builtin_flags(const builtin_entry *b)
{
    return b->name[0] - '0';
}

// Binary search that compares behind the flag digit, so it relies on the order that table_sorted
// checks. An unknown name gives null.
const builtin_entry *sh_find_builtin(const char *name)
{
    int low = 0, high = builtin_count - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = strcmp(name, builtin_table[mid].name + 1);
        if (!c)
            return &builtin_table[mid];
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return nullptr;
}

int sh_is_special_builtin_name(const char *name)
{
    const builtin_entry *b = sh_find_builtin(name);
    return b && (sh_builtin_flags(b) & BI_SPECIAL);
}
