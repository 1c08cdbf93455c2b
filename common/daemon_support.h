// Background and user-session steps: detaching from the terminal, a user's
// environment and working directory, a clean environment under raised
// privileges, and choosing and starting a user's shell.
#pragma once

struct passwd;

enum {
    DAEMON_CHDIR_ROOT = 0x1,
    DAEMON_CLOSE_STDIO = 0x2,      // close 0, 1 and 2 before anything else
    DAEMON_CLOSE_EXTRA_FDS = 0x4,  // also close the inherited descriptors above 2
    DAEMON_ONLY_REDIRECT = 0x8,    // no fork: only make sure 0, 1 and 2 are open
    DAEMON_DOUBLE_FORK = 0x10,
};
// Without DAEMON_ONLY_REDIRECT the caller goes on as the child in a new
// session with 0, 1 and 2 on /dev/null; the parent has left with status 0
// (through _exit: its atexit work and pid file belong to the child).
void daemonize(unsigned flags);
// Descriptors 0, 1 and 2 that are closed are opened on /dev/null; open
// ones are kept.
void redirect_to_dev_null(void);

enum {
    SETUP_ENV_CHANGE = 0x1,
    SETUP_ENV_CLEAR = 0x2,
    SETUP_ENV_TO_TMP = 0x4,   // "/tmp" instead of "/" when home is unusable
    SETUP_ENV_NO_CHDIR = 0x10,
};
// Dies only when even the fallback directory is unusable.
void setup_environment(const char *shell, unsigned flags, const struct passwd *entry);
// 1 (after removing the variables that steer loaders and shells and setting
// a fixed PATH) when the real and effective users differ, else 0.
int sanitize_environment_if_setuid(void);
// SHELL, the real user's shell from the password database, or "/bin/sh".
const char *user_shell(void);
// args (null-terminated) may be null. Dies "can't execute '%s'" on failure.
[[noreturn]] void run_shell(const char *shell, bool login, const char *command, const char **args);
