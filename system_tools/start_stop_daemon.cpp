// start-stop-daemon: find a daemon's running instances by executable, command
// name, owner or pid file, then signal them or start the program unless one runs.
#include "common/daemon_support.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "common/process_scan.h"
#include "common/signals.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    SSD_STOP = 1 << 0,
    SSD_START = 1 << 1,
    SSD_BACKGROUND = 1 << 2,
    SSD_QUIET = 1 << 3,
    SSD_TEST = 1 << 4,
    SSD_MAKE_PID_FILE = 1 << 5,
    SSD_USER = 1 << 9,
};

struct ssd_match {
    unsigned pid;
    ssd_match *next;
};

struct ssd_settings {
    const char *executable;      // -x, else -a
    const char *command_name;    // -n
    const char *pid_file;        // -p
    uid_t uid;
    bool by_user;
    // The executable's identity, for checking a process named by a pid file.
    bool have_executable_file;
    dev_t executable_device;
    ino_t executable_inode;
    ssd_match *found;            // newest match first
};

ssd_settings ssd;

}  // namespace

// The file a bare program name would run from: the one execvp would take.
static void note_executable_identity(const char *name)
{
    struct stat st;
    char *full = nullptr;
    if (!strchr(name, '/')) {
        const char *path = getenv("PATH");
        char *cursor = must_strdup(path ? path : "/bin:/usr/bin");
        full = find_executable(name, &cursor);
        if (!full)
            return;
        name = full;
    }
    if (stat(name, &st) == 0) {
        ssd.have_executable_file = true;
        ssd.executable_device = st.st_dev;
        ssd.executable_inode = st.st_ino;
    }
    free(full);
}

// A pid file may be stale and its pid reused by anything: the process must
// run the very file -x names, not merely carry its name in argv[0].
static bool runs_executable_file(unsigned pid)
{
    if (!ssd.have_executable_file)
        return false;
    char path[32];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == ssd.executable_device &&
           st.st_ino == ssd.executable_inode;
}

static bool matches(const process_record *p, bool from_pid_file)
{
    if (ssd.executable) {
        bool named = (p->executable && strcmp(p->executable, ssd.executable) == 0) ||
                     (p->command_line && strcmp(p->command_line, ssd.executable) == 0);
        if (!named || (from_pid_file && !runs_executable_file(p->pid)))
            return false;
    }
    // The kernel cuts names at 15 characters: one that long may be cut short.
    if (ssd.command_name &&
        (strlen(p->command) >= 15 || strcmp(p->command, ssd.command_name) != 0))
        return false;
    if (ssd.by_user && p->uid != ssd.uid)
        return false;
    return true;
}

static void add_match(unsigned pid)
{
    ssd_match *m = (ssd_match *)must_alloc(sizeof *m);
    m->pid = pid;
    m->next = ssd.found;
    ssd.found = m;
}

// The pid in the pid file; false when there is none to consider.
static bool read_pid_file(unsigned *pid)
{
    int fd = open(ssd.pid_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        die_perror("open pidfile %s", ssd.pid_file);
    }
    char text[32];
    ssize_t n = read_close(fd, text, sizeof text - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // Pid 0 and anything past the pid range would reach kill() as our own
    // process group or as -1, every process we may signal; a sign or an
    // overflow read modulo 2^32 could name any pid at all, init included.
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    unsigned long value = strtoul(p, nullptr, 10);
    if (errno || value == 0 || value > 0x7fffffffUL)
        return false;
    *pid = (unsigned)value;
    return true;
}

static void find_processes(void)
{
    unsigned wanted_pid = 0;
    bool from_pid_file = ssd.pid_file != nullptr;
    // We match -u (and a stale pid file) ourselves: signalled first, as the
    // newest process, we would end before stopping anything else.
    unsigned self = (unsigned)getpid();
    if (from_pid_file) {
        if (!read_pid_file(&wanted_pid) || wanted_pid == self)
            return;
        // With nothing else to check, the pid stands on its own.
        if (!ssd.executable && !ssd.command_name && !ssd.by_user) {
            add_match(wanted_pid);
            return;
        }
    }
    uint32_t wanted = PROCESS_PID;
    if (ssd.executable)
        wanted |= PROCESS_EXECUTABLE | PROCESS_FIRST_ARGUMENT;
    if (ssd.command_name)
        wanted |= PROCESS_COMMAND;
    if (ssd.by_user)
        wanted |= PROCESS_UID_GID;
    bool any = false;
    process_record *p = nullptr;
    while ((p = scan_processes(p, wanted))) {
        any = true;
        if ((from_pid_file && p->pid != wanted_pid) || p->pid == self)
            continue;
        if (matches(p, from_pid_file))
            add_match(p->pid);
    }
    if (!any && !from_pid_file)
        die("nothing in /proc - not mounted?");
}

static int stop_processes(uint32_t flags, int signal_to_send, const char *user_text)
{
    const char *what;
    if (ssd.command_name)
        what = ssd.command_name;
    else if (ssd.executable)
        what = ssd.executable;
    else if (ssd.pid_file)
        what = must_asprintf("process in pidfile '%s'", ssd.pid_file);
    else
        what = must_asprintf("process(es) owned by '%s'", user_text);

    if (!ssd.found) {
        if (!(flags & SSD_QUIET))
            printf("no %s found; none killed\n", what);
        return 1;
    }
    unsigned signalled = 0;
    for (ssd_match *m = ssd.found; m; m = m->next) {
        if (kill((pid_t)m->pid, flags & SSD_TEST ? 0 : signal_to_send) == 0) {
            signalled++;
            continue;
        }
        report_perror("warning: killing process %u", m->pid);
        m->pid = 0;
        if (flags & SSD_TEST)
            return 1;
    }
    if (!signalled)
        return 1;
    if (flags & SSD_QUIET)
        return 0;
    printf("stopped %s (pid", what);
    for (ssd_match *m = ssd.found; m; m = m->next)
        if (m->pid)
            printf(" %u", m->pid);
    printf(")\n");
    return 0;
}

static void change_to(char *user_group)
{
    uid_t uid;
    gid_t gid;
    must_parse_user_group(user_group, &uid, &gid);
    if (uid != (uid_t)-1) {
        struct passwd *entry = must_getpwuid(uid);
        if (gid != (gid_t)-1)
            entry->pw_gid = gid;
        change_identity(entry);
    } else if (gid != (gid_t)-1) {
        if (setgroups(1, &gid) != 0)
            die_perror("can't set groups");
        must_setgid(gid);
    }
}

int start_stop_daemon_main(int argc, char **argv)
{
    (void)argc;
    const char *start_as = nullptr, *signal_text = nullptr, *user_text = nullptr;
    const char *executable = nullptr;
    char *user_group = nullptr;
    option_rules = "K:S:K--S:S--K:m?p:K?xpun:S?xa";
    uint32_t flags = parse_options(argv, "KSbqtma:n:s:u:c:x:p:", &start_as, &ssd.command_name,
                                   &signal_text, &user_text, &user_group, &executable, &ssd.pid_file);
    int signal_to_send = SIGTERM;
    if (signal_text) {
        signal_to_send = signal_number(signal_text);
        if (signal_to_send < 0)
            show_usage();
    }
    if (!start_as)
        start_as = executable;
    ssd.executable = executable ? executable : start_as;
    if (ssd.executable)
        note_executable_identity(ssd.executable);
    if (flags & SSD_USER) {
        ssd.by_user = true;
        ssd.uid = text_to_uint(user_text, nullptr, 10);
        if (errno)
            ssd.uid = must_getpwnam(user_text)->pw_uid;
    }

    find_processes();
    if (flags & SSD_STOP)
        return stop_processes(flags, signal_to_send, user_text);

    if (ssd.found) {
        if (!(flags & SSD_QUIET))
            printf("%s is already running\n%u\n", ssd.executable, ssd.found->pid);
        return 1;
    }
    char **args = argv + optind - 1;
    args[0] = (char *)start_as;
    if (flags & SSD_BACKGROUND)
        daemonize(DAEMON_CLOSE_STDIO | DAEMON_CLOSE_EXTRA_FDS | DAEMON_DOUBLE_FORK);
    if (flags & SSD_MAKE_PID_FILE)
        write_pid_file(ssd.pid_file);
    if (user_group)
        change_to(user_group);
    fflush(nullptr);
    execvp(start_as, args);
    die_perror("can't execute '%s'", start_as);
}
