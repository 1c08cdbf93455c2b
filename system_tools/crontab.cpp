// crontab: install, list, edit and remove a user's table in the cron spool
// directory, and ask the daemon to reload it.
#include "common/daemon_support.h"
#include "common/options.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    CRONTAB_USER = 1 << 0,
    CRONTAB_DIRECTORY = 1 << 1,
    CRONTAB_LIST = 1 << 2,
    CRONTAB_EDIT = 1 << 3,
    CRONTAB_REMOVE = 1 << 4,
};

}  // namespace

[[noreturn]] static void run_editor(const struct passwd *user, const char *file)
{
    // Already the user (root editing root's table): nothing to give up, and
    // setting groups may be refused where we run without that right.
    if (getuid() != user->pw_uid || geteuid() != user->pw_uid)
        change_identity(user);
    setup_environment(user->pw_shell, SETUP_ENV_CHANGE | SETUP_ENV_TO_TMP, user);
    const char *editor = getenv("VISUAL");
    if (!editor || !*editor)
        editor = getenv("EDITOR");
    if (!editor || !*editor)
        editor = "vi";
    char *args[] = {(char *)editor, (char *)file, nullptr};
    exec_program(editor, args);
    die_perror("can't execute '%s'", editor);
}

// The user's current table copied into a file of theirs beside the spool
// directory, edited there as the user. Returns the descriptor of the result,
// or -1 (the file kept and named) when the edit did not end well.
static int edit_table(const struct passwd *user, const char *spool, const char **kept)
{
    char *path = must_asprintf("%s.%u", spool, (unsigned)getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        die_perror("can't create '%s'", path);
    if (fchown(fd, user->pw_uid, user->pw_gid) != 0)
        die_perror("can't change ownership of '%s'", path);
    int current = open(user->pw_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (current >= 0) {
        copy_fd_all(current, fd);
        close(current);
    }
    close(fd);

    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        die_perror("vfork");
    if (child == 0)
        run_editor(user, path);
    int status = wait_for_exit_status(child);
    *kept = path;
    if (status != 0)
        return -1;
    // Editors often write a new file in place of the old one, so the result
    // is read by name, and as the user: the file is theirs to replace with
    // a link to something they may not read.
    uid_t saved_uid = geteuid();
    gid_t saved_gid = getegid();
    must_setegid(user->pw_gid);
    must_seteuid(user->pw_uid);
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int saved_errno = errno;
    must_seteuid(saved_uid);
    must_setegid(saved_gid);
    if (fd < 0) {
        errno = saved_errno;
        report_perror("can't open '%s'", path);
    }
    return fd;
}

// False (reported) when nothing was installed.
static bool install_table(const char *spool, const char *user_name, int source)
{
    char *new_name = must_asprintf("%s.new", user_name);
    int fd = open(new_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        report_perror("can't create %s/%s", spool, new_name);
        return false;
    }
    if (copy_fd_all(source, fd) < 0 || close(fd) != 0) {
        report_perror("can't write %s/%s", spool, new_name);
        unlink(new_name);
        return false;
    }
    if (rename(new_name, user_name) != 0) {
        report_perror("can't move '%s' to '%s'", new_name, user_name);
        unlink(new_name);
        return false;
    }
    return true;
}

static void request_reload(const char *spool, const char *user_name)
{
    char *line = must_asprintf("%s\n", user_name);
    // The daemon may take the file away between our open and our write; a
    // line written into a removed file would never be read, so write again.
    for (;;) {
        int fd = open("cron.update", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            report_perror("can't append to %s/%s", spool, "cron.update");
            return;
        }
        full_write(fd, line, strlen(line));
        struct stat st;
        bool removed = fstat(fd, &st) == 0 && st.st_nlink == 0;
        close(fd);
        if (!removed)
            return;
    }
}

int crontab_main(int argc, char **argv)
{
    (void)argc;
    const char *user_name = nullptr, *spool = "/etc/crontabs";
    option_rules = "?1:dr";
    uint32_t flags = parse_options(argv, "u:c:lerd", &user_name, &spool);
    if (sanitize_environment_if_setuid() && (flags & (CRONTAB_USER | CRONTAB_DIRECTORY)))
        die("you must be root");

    struct passwd *entry = user_name ? must_getpwnam(user_name) : must_getpwuid(getuid());
    // Later look-ups reuse the library's buffer.
    struct passwd user = *entry;
    user.pw_name = must_strdup(entry->pw_name);
    user.pw_dir = must_strdup(entry->pw_dir);
    user.pw_shell = must_strdup(entry->pw_shell);

    uint32_t actions = flags & (CRONTAB_LIST | CRONTAB_EDIT | CRONTAB_REMOVE);
    if (actions & (actions - 1))
        show_usage();
    int source = -1;
    if (!actions) {
        const char *file = argv[optind];
        if (!file)
            show_usage();
        source = strcmp(file, "-") == 0 ? 0 : open_as_user(file, O_RDONLY, getuid(), getgid());
    }
    // The edit file lies beside the directory, wherever we stand later.
    char *spool_path = absolute_path(spool);
    const char *edit_base = spool_path ? spool_path : spool;
    must_chdir(spool);

    if (flags & CRONTAB_LIST) {
        FILE *table = fopen(user.pw_name, "r");
        if (!table) {
            report_perror("can't open '%s'", user.pw_name);
            return 1;
        }
        copy_stream_to_stdout(table);
        return 0;
    }
    if (flags & CRONTAB_REMOVE) {
        unlink(user.pw_name);
    } else {
        const char *kept = nullptr;
        if (flags & CRONTAB_EDIT)
            source = edit_table(&user, edit_base, &kept);
        if (source < 0 || !install_table(spool, user.pw_name, source)) {
            if (kept)
                report_error("crontab not installed, your edits are in '%s'", kept);
            return 1;
        }
        if (kept)
            unlink(kept);
    }
    request_reload(spool, user.pw_name);
    return 0;
}
