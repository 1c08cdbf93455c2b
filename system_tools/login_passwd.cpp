// login and passwd: logging a user in on a terminal, and changing, locking,
// unlocking or deleting a password in the shadow and password files.
#include "common/daemon_support.h"
#include "common/options.h"
#include "common/password.h"
#include "common/password_file.h"
#include "common/strings.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

enum { LOGIN_TIMEOUT = 60, LOGIN_ATTEMPTS = 3 };
enum { LOGIN_PREAUTHENTICATED = 1, LOGIN_HOST = 2, LOGIN_PRESERVE_ENVIRONMENT = 4 };

static struct termios login_saved_terminal;

// Only async-signal-safe calls: the alarm can strike inside stdio or crypt.
static void login_timed_out(int)
{
    static const char message[] = "\r\nLogin timed out after 60 seconds\r\n";
    static_assert(LOGIN_TIMEOUT == 60, "the message names the timeout");
    int flags = fcntl(1, F_GETFL);
    fcntl(1, F_SETFL, flags | O_NONBLOCK);
    tcsetattr(0, TCSANOW, &login_saved_terminal);
    (void)!write(1, message, sizeof message - 1);
    fcntl(1, F_SETFL, flags);
    _exit(0);
}

// Reads a user name at the login prompt into name (64 bytes). Ten empty
// lines, the end of input or an overlong line end the program.
static void login_read_name(char *name)
{
    for (int empty_lines = 0;;) {
        print_login_prompt();
        int c;
        do
            c = getchar();
        while (c == ' ' || c == '\t');
        if (c == EOF)
            exit(1);
        if (c == '\n') {
            if (++empty_lines == 10)
                exit(1);
            continue;
        }
        name[0] = (char)c;
        if (!fgets(name + 1, 62, stdin) || !strchr(name + 1, '\n'))
            exit(1);
        char *end = name;
        while ((unsigned char)*end > ' ')
            end++;
        *end = '\0';
        return;
    }
}

// One attempt: the entry when the user may log in, else null. Unknown users
// and locked accounts are asked for a password all the same, so that the
// answer never tells which part was wrong.
static struct passwd *login_authenticate(char *name, bool preauthenticated)
{
    struct passwd *entry = getpwnam(name);
    if (!entry) {
        strcpy(name, "UNKNOWN");
        check_password_prompt(nullptr);
        return nullptr;
    }
    const char *field = entry->pw_passwd ? entry->pw_passwd : "";
    if (field[0] == '!' || field[0] == '*') {
        check_password_prompt(nullptr);
        return nullptr;
    }
    if (preauthenticated || !*field)
        return entry;
    return check_password_prompt(entry) > 0 ? entry : nullptr;
}

int login_main(int argc, char **argv)
{
    bool caller_is_root = !sanitize_environment_if_setuid();
    daemonize(DAEMON_ONLY_REDIRECT | DAEMON_CLOSE_EXTRA_FDS);
    const char *preauthenticated_name = nullptr, *host = nullptr;
    uint32_t options = parse_options(argv, "f:h:p", &preauthenticated_name, &host);
    if ((options & LOGIN_PREAUTHENTICATED) && !caller_is_root)
        die("-f is for root only");
    char name[64] = "";
    const char *given = argv[optind] ? argv[optind] : preauthenticated_name;
    if (given)
        copy_string_bounded(name, given, sizeof name);

    if (tcgetattr(0, &login_saved_terminal) != 0 || !isatty(0) || !isatty(1))
        return 1;
    signal(SIGALRM, login_timed_out);
    alarm(LOGIN_TIMEOUT);

    const char *terminal = ttyname(0);
    terminal = terminal ? skip_dev_prefix(terminal) : "UNKNOWN";
    char *suffix = host ? must_asprintf(" on '%s' from '%s'", terminal, host) : must_asprintf(" on '%s'", terminal);
    openlog(current_applet, LOG_CONS | LOG_PID, LOG_AUTH);

    bool preauthenticated = options & LOGIN_PREAUTHENTICATED;
    struct passwd *entry = nullptr;
    for (int attempt = 1;; attempt++) {
        tcflush(0, TCIFLUSH);
        if (!name[0])
            login_read_name(name);
        entry = login_authenticate(name, preauthenticated);
        if (entry)
            break;
        preauthenticated = false;
        sleep_at_least(3);
        puts("Login incorrect");
        if (attempt == LOGIN_ATTEMPTS) {
            syslog(LOG_WARNING, "invalid password for '%s'%s", name, suffix);
            return 1;
        }
        name[0] = '\0';
    }

    alarm(0);
    // The terminal becomes the user's; a terminal we cannot hand over is
    // still usable, so failures are ignored.
    (void)!fchown(0, entry->pw_uid, entry->pw_gid);
    (void)!fchmod(0, 0600);
    const char *shell = entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "/bin/sh";
    change_identity(entry);
    setup_environment(shell, SETUP_ENV_CHANGE | (options & LOGIN_PRESERVE_ENVIRONMENT ? 0 : SETUP_ENV_CLEAR), entry);
    if (access(".hushlogin", F_OK) != 0) {
        int motd = open("/etc/motd", O_RDONLY);
        if (motd >= 0) {
            fflush(stdout);
            copy_fd_all(motd, 1);
            close(motd);
        }
    }
    if (entry->pw_uid == 0)
        syslog(LOG_INFO, "root login%s", suffix);
    signal(SIGINT, SIG_DFL);
    run_shell(shell, true, nullptr, nullptr);
}

enum { PASSWD_METHOD = 1, PASSWD_LOCK = 2, PASSWD_UNLOCK = 4, PASSWD_DELETE = 8 };

// The current password field: the shadow entry's when there is one.
static char *passwd_current_field(const struct passwd *entry)
{
    struct spwd record, *found = nullptr;
    char buffer[1024];
    int error = getspnam_r(entry->pw_name, &record, buffer, sizeof buffer, &found);
    char *field;
    if (found && strcmp(found->sp_namp, entry->pw_name) == 0) {
        field = must_strdup(found->sp_pwdp ? found->sp_pwdp : "");
    } else {
        field = must_strdup(entry->pw_passwd ? entry->pw_passwd : "");
        // The lookup reports a missing shadow file as a plain "not found".
        if (!error && access("/etc/shadow", F_OK) != 0)
            error = errno;
        if (error && error != ENOENT) {
            errno = error;
            report_perror("no record of %s in %s, using %s", entry->pw_name, "/etc/shadow", "/etc/passwd");
        } else if (!error) {
            report_error("no record of %s in %s, using %s", entry->pw_name, "/etc/shadow", "/etc/passwd");
        }
    }
    explicit_bzero(buffer, sizeof buffer);
    return field;
}

// Asks for the old password (callers other than root), the new one twice,
// and returns its hash; null after a refusal, which is already reported.
static char *passwd_ask_new_hash(const struct passwd *entry, const char *field, bool caller_is_root,
                                 const char *method)
{
    char *old = nullptr;
    if (!caller_is_root && *field) {
        old = ask_password_stdin("Old password: ");
        if (!old)
            return nullptr;
        if (!hash_matches(old, field)) {
            syslog(LOG_WARNING, "incorrect password for %s", entry->pw_name);
            sleep_at_least(3);
            puts("Incorrect password");
            wipe_string(old);
            return nullptr;
        }
    }
    char *hash = nullptr;
    char *fresh = ask_password_stdin("New password: ");
    if (fresh && (check_password_strength(old, fresh, entry) == 0 || caller_is_root)) {
        char *again = ask_password_stdin("Retype password: ");
        if (again && strcmp(again, fresh) == 0) {
            char salt[SALT_BUFFER_SIZE];
            make_salt(salt, method);
            hash = crypt_copy(fresh, salt);
            // A failed crypt gives an empty text, which would mean "no
            // password at all".
            if (!*hash) {
                report_error("can't encrypt the password with method '%s'", method);
                free(hash);
                hash = nullptr;
            }
        } else if (again) {
            puts("Passwords don't match");
        }
        wipe_string(again);
    }
    wipe_string(fresh);
    wipe_string(old);
    return hash;
}

int passwd_main(int argc, char **argv)
{
    message_targets = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;
    openlog(current_applet, 0, LOG_AUTH);
    const char *method = "sha512";
    uint32_t options = parse_options(argv, "a:lud", &method);
    uid_t real_uid = getuid();
    bool caller_is_root = real_uid == 0;
    if ((options & (PASSWD_LOCK | PASSWD_UNLOCK | PASSWD_DELETE)) && (!caller_is_root || !argv[optind]))
        show_usage();

    char *caller = must_strdup(must_getpwuid(real_uid)->pw_name);
    const char *user = argv[optind] ? argv[optind] : caller;
    struct passwd *entry = must_getpwnam(user);
    if (!caller_is_root && strcmp(user, caller) != 0)
        die("%s can't change password for %s", caller, user);

    char *field = passwd_current_field(entry);
    const char *value;
    if (options & PASSWD_LOCK) {
        if (field[0] == '!')
            die("password for %s is already %slocked", user, "");
        value = must_asprintf("!%s", field);
    } else if (options & PASSWD_UNLOCK) {
        if (field[0] != '!')
            die("password for %s is already %slocked", user, "un");
        value = field + 1;
    } else if (options & PASSWD_DELETE) {
        value = "";
    } else {
        if (!caller_is_root && field[0] == '!')
            die("can't change locked password for %s", user);
        printf("Changing password for %s\n", user);
        fflush(stdout);
        value = passwd_ask_new_hash(entry, field, caller_is_root, method);
        if (!value) {
            message_targets = MESSAGE_TO_STDERR;
            die("password for %s is unchanged", user);
        }
    }

    struct rlimit limit = {15360000, 15360000};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    umask(077);
    must_setuid(0);

    int changed = update_password_file("/etc/shadow", user, value);
    if (changed < 0)
        die("can't update password file %s", "/etc/shadow");
    if (changed > 0)
        value = "x";
    if (update_password_file("/etc/passwd", user, value) < 0)
        die("can't update password file %s", "/etc/passwd");
    syslog_priority = LOG_NOTICE;
    report_error("password for %s changed by %s", user, caller);
    return 0;
}
