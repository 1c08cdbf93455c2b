// login and passwd: logging a user in on a terminal, and changing, locking,
// unlocking or deleting a password in the shadow and password files.
#include "common/options.h"
#include "common/password.h"
#include "common/password_file.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <shadow.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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
