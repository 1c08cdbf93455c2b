// Background and user-session steps: detaching, a user's environment,
// a clean environment under raised privileges, and starting a shell.
#include "common/daemon_support.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

void daemonize(unsigned flags)
{
    if (flags & DAEMON_CHDIR_ROOT)
        must_chdir("/");
    if (flags & DAEMON_CLOSE_STDIO) {
        close(0);
        close(1);
        close(2);
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        fd = must_open("/", O_RDONLY);
    // The lowest free descriptor comes back: filling the gaps below 2 with
    // copies leaves 0, 1 and 2 all open.
    while (fd < 2) {
        int copy = dup(fd);
        if (copy < 0)
            break;
        fd = copy;
    }
    if (!(flags & DAEMON_ONLY_REDIRECT)) {
        // What stdio holds must not be written twice, and the parent leaves
        // by _exit so that its atexit work (a pid file's removal) stays the
        // child's.
        fflush(nullptr);
        if (must_fork())
            _exit(0);
        setsid();
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (flags & DAEMON_DOUBLE_FORK) {
            if (must_fork())
                _exit(0);
        }
    }
    if (fd > 2) {
        close(fd);
        if (flags & DAEMON_CLOSE_EXTRA_FDS)
            while (--fd > 2)
                close(fd);
    }
}

void redirect_to_dev_null(void)
{
    daemonize(DAEMON_ONLY_REDIRECT);
}

void setup_environment(const char *shell, unsigned flags, const struct passwd *entry)
{
    if (!shell || !*shell)
        shell = "/bin/sh";
    if (!(flags & SETUP_ENV_NO_CHDIR) && chdir(entry->pw_dir) != 0) {
        report_error("can't change directory to '%s'", entry->pw_dir);
        must_chdir(flags & SETUP_ENV_TO_TMP ? "/tmp" : "/");
    }
    bool is_root = entry->pw_uid == 0;
    if (flags & SETUP_ENV_CLEAR) {
        const char *term = getenv("TERM");
        char *saved_term = term ? must_strdup(term) : nullptr;
        clearenv();
        if (saved_term)
            must_setenv("TERM", saved_term);
        must_setenv("PATH", is_root ? "/sbin:/usr/sbin:/bin:/usr/bin" : "/bin:/usr/bin");
    } else if (!(flags & SETUP_ENV_CHANGE)) {
        return;
    }
    if ((flags & SETUP_ENV_CLEAR) || !is_root) {
        must_setenv("USER", entry->pw_name);
        must_setenv("LOGNAME", entry->pw_name);
    }
    must_setenv("HOME", entry->pw_dir);
    must_setenv("SHELL", shell);
}

// Variables through which a caller could steer a privileged program's
// loader or shell.
static const char unsafe_variables[] =
    "ENV\0BASH_ENV\0HOME\0IFS\0SHELL\0LD_LIBRARY_PATH\0LD_PRELOAD\0LD_TRACE_LOADED_OBJECTS\0"
    "LD_BIND_NOW\0LD_AOUT_LIBRARY_PATH\0LD_AOUT_PRELOAD\0LD_NOWARN\0LD_KEEPDIR\0";

int sanitize_environment_if_setuid(void)
{
    if (getuid() == geteuid())
        return 0;
    for (const char *name = unsafe_variables; *name; name += strlen(name) + 1)
        unsetenv(name);
    putenv((char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin");
    return 1;
}

const char *user_shell(void)
{
    const char *shell = getenv("SHELL");
    if (shell && *shell)
        return shell;
    struct passwd *entry = getpwuid(getuid());
    if (entry && entry->pw_shell && *entry->pw_shell)
        return entry->pw_shell;
    return "/bin/sh";
}

void run_shell(const char *shell, bool login, const char *command, const char **args)
{
    if (!shell || !*shell)
        shell = "/bin/sh";
    size_t extra = 0;
    while (args && args[extra])
        extra++;
    const char **argv = (const char **)must_alloc((extra + 4) * sizeof *argv);
    const char *base = strrchr(shell, '/');
    base = base ? base + 1 : shell;
    size_t n = 0;
    argv[n++] = login ? must_asprintf("-%s", base) : base;
    if (command) {
        argv[n++] = "-c";
        argv[n++] = command;
    }
    for (size_t i = 0; i < extra; i++)
        argv[n++] = args[i];
    argv[n] = nullptr;
    fflush(nullptr);
    execv(shell, (char **)argv);
    die_perror("can't execute '%s'", shell);
}
