// The password file rewrite (exclusive temporary file, backup link, lock,
// fsync and rename) and the password strength rules.
#include "common/password_file.h"
#include "common/password.h"
#include "common/reading.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

char *resolve_symlinks(const char *path)
{
    char *current = must_strdup(path);
    for (int followed = 0;; followed++) {
        size_t size = 80;
        char *target = nullptr;
        ssize_t length;
        for (;;) {
            target = (char *)must_realloc(target, size);
            length = readlink(current, target, size);
            if (length < 0 || (size_t)length < size)
                break;
            size += 80;
        }
        if (length < 0) {
            int error = errno;
            free(target);
            if (error == EINVAL || error == ENOENT)
                return current;
            free(current);
            return nullptr;
        }
        if (followed == 20) {
            free(target);
            free(current);
            return nullptr;
        }
        target[length] = '\0';
        char *slash = strrchr(current, '/');
        if (target[0] == '/' || !slash) {
            free(current);
            current = target;
            continue;
        }
        slash[1] = '\0';
        char *joined = must_asprintf("%s%s", current, target);
        free(target);
        free(current);
        current = joined;
    }
}

// The temporary file, made exclusively: a left-over or a concurrent update
// holds it, so wait a little (30 tries, about 3 seconds) before giving up.
static int create_exclusive(const char *name)
{
    for (int attempt = 1;; attempt++) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || attempt == 30)
            return fd;
        usleep(100000);
    }
}

// Writes one rewritten line for the user: key is "name:" and line starts
// with it.
static void write_replaced_line(FILE *out, const char *line, size_t key_length, const char *hash, bool shadow)
{
    const char *end_of_hash = strchr(line + key_length, ':');
    if (shadow && end_of_hash) {
        const char *rest = strchr(end_of_hash + 1, ':');
        fprintf(out, "%.*s%s:%u%s\n", (int)key_length, line, hash, (unsigned)(time(nullptr) / 86400),
                rest ? rest : "");
        return;
    }
    fprintf(out, "%.*s%s%s\n", (int)key_length, line, hash, end_of_hash ? end_of_hash : "");
}

static int copy_with_replacement(FILE *live, FILE *out, const char *name, const char *hash, bool shadow)
{
    char *key = must_asprintf("%s:", name);
    size_t key_length = strlen(key);
    int changed = 0;
    while (char *line = read_line_stripped(live)) {
        if (strncmp(line, key, key_length) != 0) {
            fputs(line, out);
            fputc('\n', out);
        } else {
            write_replaced_line(out, line, key_length, hash, shadow);
            changed++;
        }
        free(line);
    }
    // A user without a shadow entry gets one, so that a new hash never has
    // to go into the world-readable password file; the aging fields stay
    // empty (no aging).
    if (shadow && !changed) {
        fprintf(out, "%s%s:%u::::::\n", key, hash, (unsigned)(time(nullptr) / 86400));
        changed = 1;
    }
    free(key);
    return changed;
}

// The rewrite proper, once the live file is open: the file names are the
// caller's to free, and so is the live stream.
struct password_update {
    const char *path, *real, *temporary, *backup;
    const char *name, *hash;
    bool shadow;
};

static int rewrite_live_file(FILE *live, const password_update &update)
{
    int fd = create_exclusive(update.temporary);
    if (fd < 0) {
        report_perror("can't create '%s'", update.temporary);
        return -1;
    }
    // Mode and owner are best effort, as the backup and the lock are.
    struct stat st;
    if (fstat(fileno(live), &st) == 0) {
        (void)!fchmod(fd, st.st_mode & 0777);
        (void)!fchown(fd, st.st_uid, st.st_gid);
    }
    FILE *out = must_fdopen_for_write(fd);

    if ((unlink(update.backup) != 0 && errno != ENOENT) || link(update.real, update.backup) != 0)
        report_perror("warning: can't create backup copy '%s'", update.backup);

    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fileno(live), F_SETLK, &lock) != 0)
        report_perror("warning: can't lock '%s'", update.path);

    int changed = copy_with_replacement(live, out, update.name, update.hash, update.shadow);

    lock.l_type = F_UNLCK;
    fcntl(fileno(live), F_SETLK, &lock);
    errno = 0;
    // A write error can lose buffered lines without fflush noticing later,
    // so the stream's own error flag counts too: a short file must never
    // replace the live one.
    bool failed = ferror(live) || ferror(out) || fflush(out) != 0 || fsync(fileno(out)) != 0;
    if (fclose(out) != 0)
        failed = true;
    if (failed || rename(update.temporary, update.real) != 0) {
        report_perror_text("");
        unlink(update.temporary);
        return -1;
    }
    return changed;
}

int update_password_file(const char *path, const char *name, const char *hash)
{
    bool shadow = strstr(path, "shadow") != nullptr;
    char *real = resolve_symlinks(path);
    if (!real)
        return -1;
    FILE *live = fopen(real, "r+");
    if (!live) {
        int result = shadow && errno == ENOENT ? 0 : -1;
        if (result)
            report_perror("can't open '%s'", real);
        free(real);
        return result;
    }
    char *temporary = must_asprintf("%s+", real);
    char *backup = must_asprintf("%s-", real);
    int result = rewrite_live_file(live, {path, real, temporary, backup, name, hash, shadow});
    fclose(live);
    free(temporary);
    free(backup);
    free(real);
    return result;
}

// P contains T or T contains P, ignoring case, forwards or backwards.
static bool similar(const char *fresh, const char *text)
{
    if (strcasestr(fresh, text) || strcasestr(text, fresh))
        return true;
    size_t length = strlen(fresh);
    char *reversed = (char *)must_alloc(length + 1);
    for (size_t i = 0; i < length; i++)
        reversed[i] = fresh[length - 1 - i];
    reversed[length] = '\0';
    bool result = strcasestr(reversed, text) || strcasestr(text, reversed);
    wipe_string(reversed);
    free(reversed);
    return result;
}

static const char *strength_problem(const char *old, const char *fresh, const struct passwd *entry)
{
    if (!fresh || strlen(fresh) < 6)
        return "too short";
    if (similar(fresh, entry->pw_name))
        return "similar to username";
    if (entry->pw_gecos && *entry->pw_gecos && similar(fresh, entry->pw_gecos))
        return "similar to gecos";
    struct utsname system;
    const char *host = uname(&system) == 0 && system.nodename[0] ? system.nodename : "?";
    if (similar(fresh, host))
        return "similar to hostname";

    size_t length = strlen(fresh);
    enum { LOWER = 1, UPPER = 2, DIGIT = 4, OTHER = 8 };
    unsigned classes = 0;
    for (const char *p = fresh; *p; p++) {
        size_t occurrences = 0;
        for (const char *q = fresh; *q; q++)
            occurrences += *q == *p;
        if (occurrences * 2 >= length)
            return "too many similar characters";
        if (*p >= 'a' && *p <= 'z')
            classes |= LOWER;
        else if (*p >= 'A' && *p <= 'Z')
            classes |= UPPER;
        else if (*p >= '0' && *p <= '9')
            classes |= DIGIT;
        else
            classes |= OTHER;
    }
    size_t minimum = 14 - 2 * __builtin_popcount(classes);
    if (length < minimum)
        return "too weak";
    if (old && *old && similar(fresh, old))
        return "similar to old password";
    return nullptr;
}

int check_password_strength(const char *old, const char *fresh, const struct passwd *entry)
{
    const char *problem = strength_problem(old, fresh, entry);
    if (!problem)
        return 0;
    printf("Bad password: %s\n", problem);
    return 1;
}
