// Program entry, applet lookup, the privilege policy, usage display, and
// running applets and programs from inside other applets.
#include "multicall/core.h"
#include "multicall/applet_table.h"
// Crossing upwards on purpose: the usage store is bzip2-packed and the decoder
// is a pure library; option_flags is saved around an applet run inside another.
#include "archives/bzip2_decoder.h"
#include "common/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if !defined(CORVANE_STATIC_LINK) && __has_attribute(noplt)
// Bound at start, as main's getuid is: see there.
extern "C" __typeof__(exit) exit __attribute__((noplt));
#endif

// Turns names into table indices and runs the matching applet in one of three ways: in this
// process for good, in this process with a return to the caller, or in a child. An index from
// find_applet is the key to the name, entry, privilege, flag and usage lookups. In-process runs
// share the message state, the option state and the die hook, so run_nofork_applet saves and
// restores them around the call. Other programs go through exec_program, whose failure
// spawn_program passes back to the parent as errno.
uid_t saved_real_uid;
void (*die_hook)(void);
jmp_buf *die_jump;

// Every start runs the lookup below: plain loops rather than the C
// library's string functions, each of which the loader would first have to
// resolve for a short applet like `true`.
const char *after_last_slash(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/')
            base = p + 1;
    return base;
}

static int compare_names(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

static const char *next_name(const char *p)
{
    while (*p++) {
    }
    return p;
}

const char *applet_name(int index)
{
    const char *p = applet_names;
    while (index--)
        p = next_name(p);
    return p;
}

int find_applet(const char *name)
{
    unsigned block = 0;
    for (unsigned k = applet_sample_count; k > 0; k--) {
        if (compare_names(name, applet_names + applet_samples[k - 1]) >= 0) {
            block = k;
            break;
        }
    }
    const char *p = block ? applet_names + applet_samples[block - 1] : applet_names;
    unsigned index = block * 16;
    for (unsigned end = index + 16; index < end && index < applet_count; index++) {
        if (compare_names(name, p) == 0)
            return index;
        p = next_name(p);
    }
    return -1;
}

unsigned applet_privilege(int index)
{
    // Index 6 reads byte 1 shifted right by 4, which leaves bits 4 and 5.
    return (applet_privileges[index / 4] >> (2 * (index % 4))) & 3;
}

unsigned applet_flags(int index)
{
    return (applet_run_flags[index / 4] >> (2 * (index % 4))) & 3;
}

static bool exempt_from_help(const char *name)
{
    return !strcmp(name, "false") || !strcmp(name, "test") || !strcmp(name, "true");
}

// What a privileged applet started by another user keeps of its
// environment: the loader's and the C library's variables (LD_*, GCONV_PATH,
// RES_OPTIONS, TMPDIR, ...) would run or read files of the caller's choice
// with our privileges, and listing the safe ones cannot miss a new one.
// crontab runs VISUAL or EDITOR only once it is the user again.
static const char privileged_environment[] = "COLUMNS\0EDITOR\0LINES\0LOGNAME\0PATH\0TERM\0USER\0VISUAL\0";

static void keep_only_safe_environment(void)
{
    if (!environ)
        return;
    char **kept = environ;
    for (char **entry = environ; *entry; entry++) {
        const char *equals = strchr(*entry, '=');
        if (!equals)
            continue;
        size_t length = equals - *entry;
        for (const char *name = privileged_environment; *name; name += strlen(name) + 1) {
            if (strlen(name) == length && !memcmp(name, *entry, length)) {
                *kept++ = *entry;
                break;
            }
        }
    }
    *kept = nullptr;
}

void run_applet(int index, char **argv)
{
    if (saved_real_uid != 0 && applet_privilege(index) != APPLET_DROP_PRIVILEGES)
        keep_only_safe_environment();
    int argc = 0;
    while (argv[argc])
        argc++;
    failure_exit_code = 1;
    const char *base = after_last_slash(argv[0]);
    current_applet = *base ? base : argv[0];
    if (argc == 2 && !strcmp(argv[1], "--help") && !exempt_from_help(applet_name(index))) {
        failure_exit_code = 0;
        show_usage();
    }
    if (saved_real_uid != 0) {
        gid_t real_gid = getgid();
        unsigned privilege = applet_privilege(index);
        if (privilege == APPLET_REQUIRE_ROOT) {
            if (geteuid() != 0)
                die("must be suid to work properly");
        } else if (privilege == APPLET_DROP_PRIVILEGES) {
            must_setgid(real_gid);
            must_setuid(saved_real_uid);
        }
    }
    exit(applet_entries[index](argc, argv));
}

const char *usage_text(int index)
{
    bzip2_decoder *decoder;
    if (bzip2_start(&decoder, -1, usage_store, usage_packed_size) != 0)
        return nullptr;
    char *texts = (char *)try_alloc(usage_unpacked_size);
    if (!texts)
        return nullptr;
    int left = bzip2_read(decoder, texts, usage_unpacked_size);
    bzip2_release(decoder);
    if (left < 0)
        return nullptr;
    // The store ends with a NUL, so the walk below cannot leave the buffer;
    // the spare last byte is zeroed in case the data were ever short.
    texts[usage_unpacked_size - 1] = '\0';
    const char *p = texts;
    const char *end = texts + usage_unpacked_size - 1;
    // An index past the last text stops at the end and yields an empty string, not null.
    while (index-- && p < end)
        p += strlen(p) + 1;
    return p < end ? p : "";
}

void show_usage(void)
{
    int index = find_applet(current_applet);
    if (index >= 0) {
        const char *text = usage_text(index);
        if (text) {
            write_str_stderr("Corvane v1.25.1 ()");
            write_str_stderr(" multi-call binary.\n");
            // A text starting with byte 8 marks an applet that has no help.
            if ((unsigned char)text[0] == 8) {
                write_str_stderr("\nNo help available.\n\n");
            } else {
                write_str_stderr("\nUsage: ");
                write_str_stderr(current_applet);
                write_str_stderr(" ");
                write_str_stderr(text);
                write_str_stderr("\n");
            }
        }
    }
    die_exit();
}

// Nested runs share this; each level sets it after its own applet has ended and reads it before
// returning.
static int nofork_result;

static void jump_back_to_caller(void)
{
    // Adding 256 keeps the value nonzero, since longjmp turns 0 into 1. Exit code 0 travels as
    // 256, and the caller's mask with 0xff makes it 0 again.
    longjmp(*die_jump, failure_exit_code + 256);
}

int run_nofork_applet(int index, char **argv)
{
    jmp_buf *saved_jump = die_jump;
    void (*saved_hook)(void) = die_hook;
    const char *saved_applet = current_applet;
    uint32_t saved_flags = option_flags;
    uint8_t saved_failure = failure_exit_code;

    failure_exit_code = 1;
    // A full rescan reset: a scan that stopped inside a cluster of letters
    // must not leave the scanner pointing into the vector we free below.
    optind = 0;
    int count = 0;
    while (argv[count])
        count++;
    // volatile: live across the setjmp below, where a register copy could
    // be lost.
    volatile int argc = count;
    die_hook = jump_back_to_caller;

    jmp_buf here;
    die_jump = &here;
    char **copy = (char **)must_memdup(argv, (argc + 1) * sizeof *argv);
    int jumped = setjmp(here);
    if (!jumped) {
        current_applet = copy[0];
        nofork_result = applet_entries[index](argc, copy);
    } else {
        nofork_result = jumped;
    }
    free(copy);

    die_jump = saved_jump;
    die_hook = saved_hook;
    current_applet = saved_applet;
    option_flags = saved_flags;
    failure_exit_code = saved_failure;
    optind = 0;
    return nofork_result & 0xff;
}

int exec_program(const char *name, char **argv)
{
    // An applet name re-executes this binary with the same argv; if that fails, control falls
    // through to the ordinary PATH search.
    if (find_applet(name) >= 0)
        execvp("/proc/self/exe", argv);
    return execvp(name, argv);
}

void must_exec(char **argv)
{
    exec_program(argv[0], argv);
    // Follows the shell convention: 127 for a command not found, 126 for one that could not be
    // run.
    failure_exit_code = errno == ENOENT ? 127 : 126;
    die_perror("can't execute '%s'", argv[0]);
}

pid_t spawn_program(char **argv)
{
    // The child's exec error comes back through a pipe that a successful exec
    // closes. A word of shared memory would do under a real vfork, but not
    // where vfork is only a fork (emulators, some kernels).
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return -1;
    fflush(nullptr);
    pid_t pid = vfork();
    if (pid == 0) {
        exec_program(argv[0], argv);
        int error = errno;
        safe_write(report[1], &error, sizeof error);
        // _exit skips the exit handlers and stdio flushing, which belong to the parent.
        _exit(111);
    }
    // The parent's write end must be closed before reading, or the read would never see end of
    // file after a successful exec.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return -1;
    }
    int child_errno = 0;
    ssize_t got = safe_read(report[0], &child_errno, sizeof child_errno);
    close(report[0]);
    if (got == (ssize_t)sizeof child_errno) {
        // Reaps the failed child so no zombie remains; errno is set afterwards because waitpid may
        // change it.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = child_errno;
        return -1;
    }
    return pid;
}

int wait_for_exit_status(pid_t pid)
{
    // waitpid would take 0 or a negative pid as a group of children or any child. This also passes
    // on a failed spawn's -1 with errno untouched.
    if (pid <= 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // 0x180 is 384, so death by signal 9 gives 393, clear of the exit codes 0 to 255.
    if (WIFSIGNALED(status))
        return 0x180 | WTERMSIG(status);
    return 0;
}

int spawn_and_wait(char **argv)
{
    int index = find_applet(argv[0]);
    if (index >= 0) {
        unsigned flags = applet_flags(index);
        // NOFORK wins when both flags are set, and its result is always 0 to 255.
        if (flags & APPLET_NOFORK)
            return run_nofork_applet(index, argv);
        if (flags & APPLET_NOEXEC) {
            // The child exits through stdio; what we buffered must not go twice.
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                failure_exit_code = 1;
                run_applet(index, argv);
            }
            return pid < 0 ? -1 : wait_for_exit_status(pid);
        }
    }
    return wait_for_exit_status(spawn_program(argv));
}
