// The small utilities: cat, chroot, dirname, env, fsync, id, nice, nohup, pwd,
// readlink, seq, sleep, sync, tee, tty, uname and usleep.
#include "multicall/core.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/paths.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

// Entry points for small commands: a *_main function takes argc and argv and either returns an
// exit status, ends in flush_stdout_and_exit, or hands the process over through must_exec. They do
// not call one another but share the globals of the option code, so option_rules and long_options
// are set before parse_options and optind is read after it. parse_options yields a bit mask in the
// order of the option letters: with "rnugG", r is 1, n is 2 and u is 4.
extern char **environ;

// Copy through a buffer larger than copy_fd's: cat to a pipe or /dev/null is
// mostly system-call overhead, so fewer, larger reads pay off. Static so that
// the in-process run leaves no allocation behind.
static char cat_buffer[131072];

// Pumps fd to descriptor 1 until safe_read gives 0. Errors are reported here and returned as -1,
// so cat_main only records the failure and goes on to the next file. A short count from full_write
// is an error too.
static int cat_copy(int fd)
{
    for (;;) {
        ssize_t n = safe_read(fd, cat_buffer, sizeof cat_buffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            report_perror("read error");
            return -1;
        }
        if (full_write(1, cat_buffer, n) != n) {
            report_perror("write error");
            return -1;
        }
    }
}

int cat_main(int argc, char **argv)
{
    parse_options(argv, "u");   // -u: output is never buffered anyway
    char *dash[] = {(char *)"-", nullptr};
    // With no operands the list becomes a single "-", so the loop needs no special case for
    // standard input.
    char **files = argv[optind] ? argv + optind : dash;
    int status = 0;
    for (; *files; files++) {
        int fd = open_or_warn_stdin(*files);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if (cat_copy(fd) < 0)
            status = 1;
        if (fd != 0)
            close(fd);
    }
    return status;
}

int basename_main(int argc, char **argv)
{
    char **operand = argv + 1;
    if (*operand && strcmp(*operand, "--") == 0)
        operand++;
    // operand[2] is looked at only when operand[1] is present, because argv ends at its null
    // entry.
    if (!operand[0] || (operand[1] && operand[2]))
        show_usage();
    // last_path_component cuts trailing slashes in place; the strings may be
    // the caller's when we run in-process.
    char *copy = must_strdup(operand[0]);
    char *name = last_path_component(copy);
    size_t length = strlen(name);
    if (operand[1]) {
        size_t suffix = strlen(operand[1]);
        // The strict < keeps a name that is nothing but the suffix: ".c" with suffix ".c" still
        // prints ".c". For "/src/main.c" and ".c" the name is "main.c", length drops from 6 to 4,
        // and five bytes are written, "main" and the newline.
        if (suffix < length && strcmp(name + length - suffix, operand[1]) == 0)
            length -= suffix;
    }
    // Overwrites the terminating null or the first byte of the suffix, so the copy has room for
    // it. From here length, not a null byte, marks the end of the output.
    name[length++] = '\n';
    int status = full_write(1, name, length) == (ssize_t)length ? 0 : 1;
    free(copy);
    return status;
}

int chroot_main(int argc, char **argv)
{
    if (!argv[1])
        show_usage();
    // Comes first so that the command, and the password entry used to pick a default shell, are
    // looked up inside the new root.
    must_chroot(argv[1]);
    if (argv[2])
        must_exec(argv + 2);
    // Three choices in turn: a non-empty SHELL, the login shell of saved_real_uid, then /bin/sh. A
    // missing entry and an empty pw_shell both end at /bin/sh.
    const char *shell = getenv("SHELL");
    if (!shell || !*shell) {
        struct passwd *pw = getpwuid(saved_real_uid);
        shell = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    }
    char *shell_argv[] = {(char *)shell, (char *)"-i", nullptr};
    must_exec(shell_argv);
}

int dirname_main(int argc, char **argv)
{
    char **operand = argv + 1;
    if (*operand && strcmp(*operand, "--") == 0)
        operand++;
    if (!operand[0] || operand[1])
        show_usage();
    // dirname writes into its argument; the strings may be the caller's when
    // we run in-process, so work on a copy.
    char *copy = must_strdup(operand[0]);
    // The result may point into copy or at a constant such as ".", so it is printed before copy is
    // freed and is not freed itself.
    puts(dirname(copy));
    free(copy);
    return fflush(stdout) ? 1 : 0;
}

int env_main(int argc, char **argv)
{
    string_list *unset = nullptr;
    option_rules = "u::";
    uint32_t opts = parse_options(argv, "+iu:", &unset);
    char **operand = argv + optind;
    if (*operand && strcmp(*operand, "-") == 0) {
        opts |= 1;
        operand++;
    }
    if (opts & 1)
        clearenv();
    // Removals follow clearenv and precede the assignments, so "env -u X X=1" ends with X set to
    // 1.
    while (char *name = string_list_pop(&unset))
        putenv(name);   // a bare name removes the variable
    for (; *operand && strchr(*operand, '='); operand++) {
        // putenv keeps the pointer, not a copy: the environment now refers to argv's strings,
        // which must stay intact until the exec or exit.
        if (putenv(*operand) != 0)
            die_perror("putenv");
    }
    if (*operand)
        must_exec(operand);
    // clearenv can leave environ null, so it is tested before the walk.
    if (environ) {
        for (char **e = environ; *e; e++)
            puts(*e);
    }
    flush_stdout_and_exit(0);
}

int fsync_main(int argc, char **argv)
{
    uint32_t opts = parse_options(argv, "d");
    char **files = argv + optind;
    if (!*files)
        show_usage();
    int status = 0;
    for (; *files; files++) {
        // Read-only access is enough for syncing. O_NOCTTY keeps a terminal given as operand from
        // becoming the controlling terminal.
        int fd = open_or_warn(*files, O_RDONLY | O_NOATIME | O_NOCTTY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if ((opts & 1 ? fdatasync(fd) : fsync(fd)) != 0)
            report_perror("%s", *files);
        close(fd);
    }
    return status;
}

// ---- id ---------------------------------------------------------------------

enum { ID_R = 1, ID_N = 2, ID_U = 4, ID_G = 8, ID_BIG_G = 16 };

// For user 0 the forms are "0", "root" and "0(root)".
enum id_form { ID_NUMBER, ID_NAME, ID_BOTH };

// Prints an id in the requested form; false when -n found no name.
static bool id_print(unsigned id, const char *name, id_form form, const char *prefix)
{
    fputs(prefix, stdout);
    if (form == ID_NAME && name) {
        fputs(name, stdout);
        return true;
    }
    // ID_NAME gets here only when there is no name: the number is printed instead and the result
    // is false, which id_main can turn into exit status 1.
    printf("%u", id);
    if (form == ID_BOTH && name)
        printf("(%s)", name);
    return form != ID_NAME;
}

static bool id_user(uid_t id, id_form form, const char *prefix)
{
    return id_print(id, user_name_of(id), form, prefix);
}

static bool id_group(gid_t id, id_form form, const char *prefix)
{
    return id_print(id, group_name_of(id), form, prefix);
}

int id_main(int argc, char **argv)
{
    option_rules = "?1:u--g:g--u:G--u:u--G:g--G:G--g:r?ugG:n?ugG";
    uint32_t opts = parse_options(argv, "rnugG");
    uid_t ruid, euid;
    gid_t rgid, egid;
    gid_t *groups;
    int count;
    if (argv[optind]) {
        struct passwd *pw = must_getpwnam(argv[optind]);
        // A password entry has no separate effective ids, so both pairs are equal and the euid=
        // and egid= parts are not printed for a named user.
        ruid = euid = pw->pw_uid;
        rgid = egid = pw->pw_gid;
        count = 64;
        groups = (gid_t *)must_alloc(count * sizeof *groups);
        const char *name = pw->pw_name;
        // 64 is a first guess. If the user has more groups, say 70, getgrouplist fails and stores
        // 70 in count, so the array is grown to that size and the call repeated.
        if (getgrouplist(name, rgid, groups, &count) < 0) {
            groups = (gid_t *)must_realloc(groups, count * sizeof *groups);
            getgrouplist(name, rgid, groups, &count);
        }
    } else {
        ruid = getuid();
        euid = geteuid();
        rgid = getgid();
        egid = getegid();
        count = getgroups(0, nullptr);
        if (count < 0)
            count = 0;
        // The extra element keeps the request above zero bytes when there are no supplementary
        // groups.
        groups = (gid_t *)must_alloc((count + 1) * sizeof *groups);
        count = getgroups(count, groups);
        if (count < 0)
            count = 0;
    }
    id_form names = opts & ID_N ? ID_NAME : ID_NUMBER;
    bool ok = true;
    if (opts & ID_U) {
        ok = id_user(opts & ID_R ? ruid : euid, names, "");
    } else if (opts & ID_G) {
        ok = id_group(opts & ID_R ? rgid : egid, names, "");
    } else if (opts & ID_BIG_G) {
        ok = id_group(rgid, names, "");
        if (egid != rgid)
            ok &= id_group(egid, names, " ");
        // rgid and egid are already printed, so they are skipped here. With both 100 and groups
        // 100, 27 and 4, the line reads "100 27 4".
        for (int i = 0; i < count; i++) {
            if (groups[i] != rgid && groups[i] != egid)
                ok &= id_group(groups[i], names, " ");
        }
    } else {
        // A missing name only drops the parenthesised part in this listing; the results are
        // ignored and ok stays true.
        id_user(ruid, ID_BOTH, "uid=");
        id_group(rgid, ID_BOTH, " gid=");
        if (euid != ruid)
            id_user(euid, ID_BOTH, " euid=");
        if (egid != rgid)
            id_group(egid, ID_BOTH, " egid=");
        fputs(" groups=", stdout);
        for (int i = 0; i < count; i++)
            id_group(groups[i], ID_BOTH, i ? "," : "");
    }
    putchar('\n');
    flush_stdout_and_exit(ok ? 0 : 1);
}

// ---- nice, nohup ------------------------------------------------------------

int nice_main(int argc, char **argv)
{
    errno = 0;
    int current = getpriority(PRIO_PROCESS, 0);
    if (!argv[1]) {
        printf("%d\n", current);
        return 0;
    }
    char **command = argv + 1;
    int adjustment = 10;
    // Accepts "-n 5", "-n5" and "-5". When the value is a separate argument, command moves onto
    // it, so the shared command++ below steps past the adjustment in every form. "--5" leaves the
    // text "-5", a negative adjustment.
    if (command[0][0] == '-') {
        const char *text = command[0] + 1;
        if (text[0] == 'n') {
            text++;
            if (!*text) {
                text = command[1];
                command++;
                if (!text)
                    show_usage();
            }
        }
        // The limits are half the range of int, so adding the current priority, a small number,
        // cannot overflow.
        adjustment = must_parse_int(text, -1073741824, 1073741823);
        command++;
    }
    if (!*command)
        show_usage();
    int wanted = current + adjustment;
    if (setpriority(PRIO_PROCESS, 0, wanted) != 0)
        die_perror("setpriority(%d)", wanted);
    must_exec(command);
}

int nohup_main(int argc, char **argv)
{
    failure_exit_code = 127;
    if (!argv[1])
        show_usage();
    if (isatty(0)) {
        // open hands out the lowest free descriptor, so with 0 just closed /dev/null becomes
        // standard input. Nothing may be opened between these two calls.
        close(0);
        must_open("/dev/null", O_RDONLY);
    }
    if (isatty(1)) {
        const char *path = "nohup.out";
        int flags = O_WRONLY | O_CREAT | O_APPEND;
        // The current directory is tried first, HOME second. O_APPEND keeps earlier output, and
        // 0600 gives access to a new file to its owner alone.
        int fd = open(path, flags, 0600);
        if (fd < 0) {
            const char *home = getenv("HOME");
            if (home) {
                // A slash is added only if HOME does not end in one: "/root" gives
                // "/root/nohup.out" and "/" gives "/nohup.out".
                path = must_asprintf("%s%snohup.out", home,
                                     *home && home[strlen(home) - 1] == '/' ? "" : "/");
                fd = must_open_mode(path, flags, 0600);
            } else {
                // Nowhere to append: the output is thrown away rather than
                // left on a terminal that may go away.
                path = "/dev/null";
                fd = must_open("/dev/null", O_RDONLY);
            }
        }
        must_move_fd(fd, 1);
        // Descriptor 2 is redirected only after this, so the message still reaches the original
        // standard error.
        report_error("appending output to %s", path);
    }
    // Must follow the redirection of descriptor 1, so that both streams share its final target.
    if (isatty(2))
        must_dup2(1, 2);
    // An ignored signal stays ignored across exec, so the command inherits this.
    signal(SIGHUP, SIG_IGN);
    must_exec(argv + 1);
}

int pwd_main(int argc, char **argv)
{
    char *cwd = getcwd_or_warn();
    if (!cwd)
        return 1;
    puts(cwd);
    free(cwd);
    return fflush(stdout) ? 1 : 0;
}

int readlink_main(int argc, char **argv)
{
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "fnvsq");
    const char *path = argv[optind];
    // Done before the lookup because that is where failures are reported; -v is bit 4 and leaves
    // message_targets alone.
    if (!(opts & 4))
        message_targets = 0;
    char *result;
    if (opts & 1) {
        // The null buffer makes realpath allocate the result.
        result = realpath(path, nullptr);
        if (!result)
            report_perror("%s", path);
    } else {
        result = read_link_or_warn(path);
    }
    if (!result)
        return 1;
    printf(opts & 2 ? "%s" : "%s\n", result);
    flush_stdout_and_exit(0);
}

// ---- seq --------------------------------------------------------------------

static double seq_number(const char *text)
{
    char *end;
    errno = 0;
    double value = strtod(text, &end);
    // end == text catches an operand with no number in it, *end catches trailing characters as in
    // "5x".
    if (end == text || *end)
        show_usage();
    return value;
}

int seq_main(int argc, char **argv)
{
    const char *separator = "\n";
    uint32_t opts = parse_options(argv, "+ws:", &separator);
    char **operand = argv + optind;
    int n = argc - optind;
    if (n < 1 || n > 3)
        show_usage();
    double first = 1, increment = 1;
    // The final operand is the limit: "5" counts from 1 to 5, "2 5" from 2 to 5, and "1 2 5" gives
    // 1, 3, 5.
    double last = seq_number(operand[n - 1]);
    if (n >= 2)
        first = seq_number(operand[0]);
    if (n == 3)
        increment = seq_number(operand[1]);
    int precision = 0, width = 0;
    // Precision comes from first and increment alone; a fraction in the limit is ignored. For "-w
    // 1 .5 10" the integer parts are 1, 0 and 2 characters long and precision is 1, so width is 2
    // + 1 + 1 = 4 and the output starts 01.0, 01.5.
    for (int i = 0; i < n; i++) {
        const char *dot = strchr(operand[i], '.');
        int integer = dot ? dot - operand[i] : (int)strlen(operand[i]);
        if (integer > width)
            width = integer;
        if (i != n - 1 && dot) {
            int fraction = strlen(dot + 1);
            if (fraction > precision)
                precision = fraction;
        }
    }
    if (precision)
        width += precision + 1;
    if (!(opts & 1))
        width = 0;
    const char *before = "";
    bool printed = false;
    for (unsigned long long i = 0;; i++) {
        // Computed from i each time instead of by repeated addition, so rounding errors do not
        // pile up.
        double value = first + i * increment;
        if (increment >= 0 ? value > last : value < last)
            break;
        if (printf("%s%0*.*f", before, width, precision, value) < 0)
            break;
        before = separator;
        printed = true;
    }
    // The separator is printed ahead of the next number, so the last line is ended here. An empty
    // range such as 5 to 1 prints nothing.
    if (printed)
        putchar('\n');
    return fflush(stdout) ? 1 : 0;
}

int sleep_main(int argc, char **argv)
{
    if (!argv[1])
        show_usage();
    unsigned total = 0;
    // The upper limit shrinks by what is already counted, so the sum cannot wrap: after 90 seconds
    // the next operand may add at most UINT_MAX - 90.
    for (char **a = argv + 1; *a; a++)
        total += must_parse_uint_range(*a, 10, 0, UINT_MAX - total, duration_suffixes);
    sleep(total);
    return 0;
}

int sync_main(int, char **)
{
    sync();
    return 0;
}

// ---- tee --------------------------------------------------------------------

int tee_main(int argc, char **argv)
{
    uint32_t opts = parse_options(argv, "ia");
    if (opts & 1)
        signal(SIGINT, SIG_IGN);
    // With SIGPIPE ignored, a reader that goes away turns into a write error on that stream, and
    // the other outputs still get their data.
    signal(SIGPIPE, SIG_IGN);
    const char *mode = opts & 2 ? "a" : "w";
    // One slot per file plus one for standard output: "tee a b" has argc 3 and optind 1, giving 3.
    int count = argc - optind + 1;
    FILE **outputs = (FILE **)must_alloc(count * sizeof *outputs);
    const char **names = (const char **)must_alloc(count * sizeof *names);
    int used = 0;
    int status = 0;
    outputs[used] = stdout;
    names[used++] = "standard output";
    for (char **f = argv + optind; *f; f++) {
        // "-" adds stdout a second time, so the input is then written to it twice.
        FILE *out = strcmp(*f, "-") == 0 ? stdout : fopen_or_warn(*f, mode);
        if (!out) {
            status = 1;
            continue;
        }
        outputs[used] = out;
        names[used++] = out == stdout ? "standard output" : *f;
    }
    // Unbuffered, so each block is passed on as soon as it is read.
    for (int i = 0; i < used; i++)
        setvbuf(outputs[i], nullptr, _IONBF, 0);
    char buffer[1024];
    for (;;) {
        ssize_t n = safe_read(0, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            report_perror("read error");
            status = 1;
            break;
        }
        for (int i = 0; i < used; i++)
            fwrite(buffer, 1, n, outputs[i]);
    }
    die_if_stream_error(stdin, "standard input");
    // fwrite results are not checked in the loop; the error flag stays set on the stream and is
    // examined here, once the input has ended.
    for (int i = 0; i < used; i++)
        die_if_stream_error(outputs[i], names[i]);
    flush_stdout_and_exit(status);
}

int tty_main(int argc, char **argv)
{
    // Set before the options are parsed, so that a failure there can be told from status 1, which
    // means not a tty.
    failure_exit_code = 2;
    uint32_t opts = parse_options(argv, "s");
    char name[256];
    // ttyname_r returns 0 on success and an error number otherwise.
    int failed = ttyname_r(0, name, sizeof name);
    if (!(opts & 1))
        puts(failed ? "not a tty" : name);
    fflush(stdout);
    return failed ? 1 : 0;
}

// ---- uname ------------------------------------------------------------------

int uname_main(int argc, char **argv)
{
    long_options =
        "all\0" "\0" "a"
        "kernel-name\0" "\0" "s"
        "nodename\0" "\0" "n"
        "kernel-release\0" "\0" "r"
        "release\0" "\0" "r"
        "kernel-version\0" "\0" "v"
        "machine\0" "\0" "m"
        "processor\0" "\0" "p"
        "hardware-platform\0" "\0" "i"
        "operating-system\0" "\0" "o";
    uint32_t opts = parse_options(argv, "snrvmpioa");
    if (argv[optind])
        show_usage();
    struct utsname names;
    uname(&names);
    bool all = opts & 0x100;
    // Bits 0 to 7 match the order of fields, and -a is bit 8, replaced here by all eight. Without
    // options only bit 0, the kernel name, is set. "-nr" gives 2 | 4 = 6, which selects nodename
    // and release.
    if (all)
        opts = 0xff;
    else if (!opts)
        opts = 1;
    const char *fields[8] = {names.sysname, names.nodename, names.release, names.version,
                             names.machine, all ? "" : "unknown", all ? "" : "unknown",
                             "GNU/Linux"};
    const char *before = "";
    for (int i = 0; i < 8; i++) {
        if ((opts & (1u << i)) && *fields[i]) {
            printf("%s%s", before, fields[i]);
            before = " ";
        }
    }
    putchar('\n');
    return 0;
}

int usleep_main(int argc, char **argv)
{
    if (!argv[1])
        show_usage();
    usleep(must_parse_uint(argv[1]));
    return 0;
}
