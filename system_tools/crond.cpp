// crond: load one crontab per user from the spool directory, wake up every
// minute and run the entries due then as their users.
#include "common/config_reader.h"
#include "common/daemon_support.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "multicall/core.h"
#include "system_tools/cron_times.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>


namespace {

enum : uint32_t {
    CROND_LOG_FILE = 1 << 1,
    CROND_FOREGROUND = 1 << 2,
};

// pid: 0 not running, -1 due to start, else the running command.
struct cron_entry {
    cron_entry *next;
    char *command;
    char *shell;
    int pid;
    cron_times times;
};

struct cron_file {
    cron_file *next;
    char *user;
    cron_entry *entries;
    bool deleted;
    bool has_due;
    bool has_running;
};

struct crond_state {
    int log_level;
    const char *log_file;       // null: syslog
    const char *spool;          // absolute once started
    const char *loading_user;   // for parse errors
    struct timespec spool_mtime;
    cron_file *files;           // newest first
};

crond_state crond;

constexpr int CROND_PERIOD = 60;
constexpr int CROND_BUSY_PERIOD = 10;

}  // namespace

static void cron_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void cron_log(int level, const char *format, ...)
{
    if (level < crond.log_level)
        return;
    va_list args;
    va_start(args, format);
    syslog_priority = LOG_INFO;
    emit_message(format, args, nullptr);
    syslog_priority = LOG_ERR;
    va_end(args);
}

// A rotated log file is picked up at the next wake-up; failing that, the
// old one stays in use.
static void reopen_log_file(void)
{
    int fd = open(crond.log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    dup2(fd, 2);
    close(fd);
}

static void free_entry(cron_entry *e)
{
    free(e->command);
    free(e->shell);
    free(e);
}

// Running entries outlive their file's deletion until they end.
static void delete_file(cron_file *file)
{
    file->deleted = true;
    file->has_due = false;
    cron_entry **link = &file->entries;
    while (cron_entry *e = *link) {
        if (e->pid > 0) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        free_entry(e);
    }
    if (file->entries)
        return;
    for (cron_file **f = &crond.files; *f; f = &(*f)->next) {
        if (*f == file) {
            *f = file->next;
            break;
        }
    }
    free(file->user);
    free(file);
}

static void report_parse_error(const char *field)
{
    report_error("user %s: parse error at %s", crond.loading_user, field);
}

static void print_table(const uint8_t *table, unsigned size)
{
    char row[61];
    for (unsigned i = 0; i < size; i++)
        row[i] = (char)('0' + table[i]);
    row[size] = '\n';
    full_write(2, row, size + 1);
}

static cron_entry *make_entry(char **tokens, const char *shell)
{
    cron_entry *e = (cron_entry *)must_alloc_zeroed(sizeof *e);
    cron_parse_times(&e->times, tokens, report_parse_error);
    if (crond.log_level <= 5 && message_targets != MESSAGE_TO_SYSLOG) {
        const cron_times &t = e->times;
        print_table(t.minutes, sizeof t.minutes);
        print_table(t.hours, sizeof t.hours);
        print_table(t.days_of_month, sizeof t.days_of_month);
        print_table(t.months, sizeof t.months);
        print_table(t.days_of_week, sizeof t.days_of_week);
    }
    cron_apply_day_rule(&e->times);
    e->command = must_strdup(tokens[5]);
    e->shell = shell ? must_strdup(shell) : nullptr;
    return e;
}

static void read_table(cron_file *file, FILE *stream, unsigned limit)
{
    config_reader reader = {};
    reader.stream = stream;
    char *tokens[6];
    char *shell = nullptr;
    cron_entry **tail = &file->entries;
    unsigned lines = 0;
    int count;
    unsigned flags = config_tokens(6, 1) | CONFIG_MERGE_DELIMITERS | CONFIG_TRIM | CONFIG_REST_OF_LINE;
    while ((count = config_read(&reader, tokens, flags, "# \t")) > 0) {
        if (lines++ == limit) {
            report_error("user %s: too many lines", file->user);
            break;
        }
        cron_log(4, "user:%s entry:%s", file->user, tokens[count - 1]);
        if (strncmp(tokens[0], "MAILTO=", 7) == 0)
            continue;
        if (strncmp(tokens[0], "SHELL=", 6) == 0) {
            free(shell);
            shell = must_strdup(tokens[0] + 6);
            continue;
        }
        if (count < 6)
            continue;
        *tail = make_entry(tokens, shell);
        tail = &(*tail)->next;
    }
    free(shell);
    free(reader.line);
    free(reader.more);
}

static void load_user(const char *name)
{
    for (cron_file *f = crond.files; f; f = f->next) {
        if (!f->deleted && strcmp(f->user, name) == 0) {
            delete_file(f);
            break;
        }
    }
    struct passwd *pw = getpwnam(name);
    if (!pw) {
        cron_log(7, "ignoring file '%s' (no such user)", name);
        return;
    }
    unsigned limit = pw->pw_uid == 0 ? 65534 : 255;
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    // Only a file that crontab (running as root) wrote is trusted.
    struct stat st;
    FILE *stream;
    if (fstat(fd, &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode) || !(stream = fdopen(fd, "r"))) {
        close(fd);
        return;
    }
    cron_file *file = (cron_file *)must_alloc_zeroed(sizeof *file);
    file->user = must_strdup(name);
    file->next = crond.files;
    crond.files = file;
    crond.loading_user = file->user;
    read_table(file, stream, limit);
    fclose(stream);
}

// To the nanosecond: a crontab installed in the second of a reload must
// still show as a change.
static struct timespec spool_mtime(void)
{
    struct stat st;
    if (stat(crond.spool, &st) != 0)
        return {};
    return st.st_mtim;
}

static bool spool_changed(void)
{
    struct timespec now = spool_mtime();
    return now.tv_sec != crond.spool_mtime.tv_sec || now.tv_nsec != crond.spool_mtime.tv_nsec;
}

static void load_all(void)
{
    for (cron_file *f = crond.files, *next; f; f = next) {
        next = f->next;
        if (!f->deleted)
            delete_file(f);
    }
    unlink("cron.update");
    must_chdir(crond.spool);
    crond.spool_mtime = spool_mtime();
    DIR *dir = opendir(".");
    if (!dir)
        die_perror("can't open '%s'", crond.spool);
    while (struct dirent *d = readdir(dir)) {
        // Names with a dot are temporary and new files, and cron.update.
        if (!strchr(d->d_name, '.'))
            load_user(d->d_name);
    }
    closedir(dir);
}

static void process_update_requests(void)
{
    FILE *requests = fopen("cron.update", "r");
    if (!requests)
        return;
    unlink("cron.update");
    char line[256];
    while (fgets(line, sizeof line, requests)) {
        bool whole = strchr(line, '\n') != nullptr;
        line[strcspn(line, " \t\n")] = '\0';
        // A name with a slash would reach outside the spool directory.
        if (line[0] && !strchr(line, '.') && !strchr(line, '/'))
            load_user(line);
        int c;
        while (!whole && (c = getc(requests)) != EOF && c != '\n')
            ;
    }
    fclose(requests);
}

// Marks due every entry that matches one of count minutes from first on.
static void flag_due(time_t first, long count)
{
    for (time_t t = first; count-- > 0; t += 60) {
        struct tm when;
        localtime_r(&t, &when);
        for (cron_file *f = crond.files; f; f = f->next) {
            if (f->deleted)
                continue;
            cron_log(4, "file %s:", f->user);
            for (cron_entry *e = f->entries; e; e = e->next) {
                cron_log(4, " line %s", e->command);
                if (!cron_times_match(&e->times, &when))
                    continue;
                cron_log(4, " job: %d %s", e->pid, e->command);
                if (e->pid > 0) {
                    cron_log(8, "user %s: process already running: %s", f->user, e->command);
                } else if (e->pid == 0) {
                    e->pid = -1;
                    f->has_due = true;
                }
            }
        }
    }
}

[[noreturn]] static void run_job(const struct passwd *pw, const char *shell, const char *command)
{
    change_identity(pw);
    if (chdir(pw->pw_dir) != 0) {
        report_error("can't change directory to '%s'", pw->pw_dir);
        if (chdir("/etc") != 0)
            report_error("can't change directory to '%s'", "/etc");
    }
    cron_log(4, "child running %s", shell);
    setpgid(0, 0);
    execl(shell, shell, "-c", command, (char *)nullptr);
    report_error("can't execute '%s' for user %s", shell, pw->pw_name);
    _exit(1);
}

static void start_job(cron_file *file, cron_entry *e)
{
    struct passwd *pw = getpwnam(file->user);
    if (!pw) {
        report_error("can't get uid for %s", file->user);
        e->pid = 0;
        return;
    }
    const char *shell = e->shell ? e->shell : "/bin/sh";
    must_setenv("LOGNAME", pw->pw_name);
    must_setenv("USER", pw->pw_name);
    must_setenv("HOME", pw->pw_dir);
    must_setenv("SHELL", shell);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        report_perror("vfork");
        return;   // still due: tried again at the next wake-up
    }
    if (pid == 0)
        run_job(pw, shell, e->command);
    cron_log(8, "USER %s pid %3d cmd %s", file->user, (int)pid, e->command);
    e->pid = pid;
    file->has_running = true;
}

static void start_due(void)
{
    for (cron_file *f = crond.files; f; f = f->next) {
        if (!f->has_due)
            continue;
        f->has_due = false;
        for (cron_entry *e = f->entries; e; e = e->next) {
            if (e->pid == -1)
                start_job(f, e);
            if (e->pid == -1)
                f->has_due = true;
        }
    }
}

// True while some command still runs.
static bool check_running(void)
{
    bool any = false;
    for (cron_file *f = crond.files, *next; f; f = next) {
        next = f->next;
        if (!f->has_running)
            continue;
        f->has_running = false;
        for (cron_entry *e = f->entries; e; e = e->next) {
            if (e->pid <= 0)
                continue;
            int status;
            if (waitpid(e->pid, &status, WNOHANG) == 0)
                f->has_running = true;
            else
                e->pid = 0;
        }
        if (f->has_running)
            any = true;
        else if (f->deleted)
            delete_file(f);
    }
    return any;
}

[[noreturn]] static void run_loop(void)
{
    time_t previous = time(nullptr);
    int period = CROND_PERIOD;
    unsigned quiet_wakeups = 0;
    for (;;) {
        sleep((unsigned)(period - time(nullptr) % period));
        time_t now = time(nullptr);
        if (crond.log_file)
            reopen_log_file();
        if (spool_changed() || ++quiet_wakeups >= 60) {
            load_all();
            quiet_wakeups = 0;
        }
        process_update_requests();
        long dt = (long)(now - previous);
        cron_log(4, "wakeup dt=%ld", dt);
        time_t first = 0;
        long minutes = cron_minutes_to_run(previous, now, &first);
        if (minutes < 0) {
            report_error("time disparity of %ld minutes detected", dt / 60);
        } else if (dt > 0) {
            flag_due(first, minutes);
            start_due();
        }
        previous = now;
        period = check_running() ? CROND_BUSY_PERIOD : CROND_PERIOD;
    }
}

int crond_main(int argc, char **argv)
{
    (void)argc;
    crond.log_level = 8;
    const char *spool = "/etc/crontabs";
    option_rules = "f-b:b-f:S-L:L-S:l+";
    uint32_t flags = parse_options(argv, "l:L:fbSc:", &crond.log_level, &crond.log_file, &spool);
    if (!(flags & CROND_LOG_FILE))
        crond.log_file = nullptr;
    if (!(flags & CROND_FOREGROUND))
        daemonize(DAEMON_CLOSE_EXTRA_FDS);
    if (crond.log_file) {
        reopen_log_file();
    } else {
        openlog(current_applet, LOG_CONS | LOG_PID, LOG_CRON);
        message_targets = MESSAGE_TO_SYSLOG;
    }
    // Reloads change into the directory again: a relative name would then
    // be looked up inside itself.
    must_chdir(spool);
    char *absolute = absolute_path(".");
    crond.spool = absolute ? absolute : spool;
    cron_log(8, "crond (corvane 1.25.1) started, log level %d", crond.log_level);
    load_all();
    write_pid_file("/var/run/crond.pid");
    run_loop();
}
