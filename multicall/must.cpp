// The die-on-failure wrappers and their warning variants.
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Wraps libc and system calls so that applets need not check every result themselves. On failure
// the must_ functions report and end the process through the die functions, so code after them may
// rely on success; the _or_warn functions report and hand the failure value back. Later parts
// resolve users and groups, where decimal_id decides whether a text is a number or a name to look
// up. Several wrappers build on others here, so a change in message or exit behaviour spreads to
// their callers.
void *try_alloc(size_t size)
{
    void *p = malloc(size);
    if (!p && size)
        report_error("out of memory");
    return p;
}

void *must_alloc(size_t size)
{
    void *p = malloc(size);
    // malloc(0) may legitimately return null, so only a nonzero request counts as exhausted
    // memory.
    if (!p && size)
        die("out of memory");
    return p;
}

void *must_alloc_zeroed(size_t size)
{
    return memset(must_alloc(size), 0, size);
}

void *must_realloc(void *memory, size_t size)
{
    void *p = realloc(memory, size);
    // As with malloc, null for size 0 is not a failure. On a real failure the old block is still
    // allocated, but the process ends here.
    if (!p && size)
        die("out of memory");
    return p;
}

char *must_strdup(const char *text)
{
    // Null passes through as null, so optional strings can be copied without a check by the
    // caller.
    if (!text)
        return nullptr;
    char *p = strdup(text);
    if (!p)
        die("out of memory");
    return p;
}

char *must_strndup(const char *text, size_t n)
{
    // strnlen stops at n, so text need not be terminated within those bytes. Copying "abcdef" with
    // n 3 allocates 4 bytes and yields "abc".
    size_t length = strnlen(text, n);
    char *p = (char *)must_alloc(length + 1);
    memcpy(p, text, length);
    p[length] = '\0';
    return p;
}

void *must_memdup(const void *data, size_t n)
{
    return memcpy(must_alloc(n), data, n);
}

char *must_asprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *p;
    int n = vasprintf(&p, format, args);
    va_end(args);
    if (n < 0)
        die("out of memory");
    return p;
}

void must_setenv(const char *name, const char *value)
{
    if (setenv(name, value, 1))
        die("out of memory");
}

// Accepts either a bare name or a "NAME=value" entry. For "PATH=/bin" the equals sign is at offset
// 4, so a temporary copy "PATH" is unset and freed; the entry itself is not modified.
void unset_env_entry(const char *name_or_entry)
{
    const char *equals = strchr(name_or_entry, '=');
    if (!equals) {
        unsetenv(name_or_entry);
        return;
    }
    char *name = must_strndup(name_or_entry, equals - name_or_entry);
    unsetenv(name);
    free(name);
}

FILE *must_fopen(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        die_perror("can't open '%s'", path);
    return f;
}

FILE *must_fopen_for_read(const char *path) { return must_fopen(path, "r"); }
FILE *must_fopen_for_write(const char *path) { return must_fopen(path, "w"); }
// These two neither report nor exit; the caller must check for null and can still read errno.
FILE *fopen_for_read(const char *path) { return fopen(path, "r"); }
FILE *fopen_for_write(const char *path) { return fopen(path, "w"); }

FILE *fopen_or_warn(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        report_perror("%s", path);
    return f;
}

static bool names_standard_input(const char *path)
{
    // The first test compares addresses, not characters: only the shared standard_input_name array
    // itself stands for stdin, so a real file called "standard input" can still be opened by name.
    // A dash is recognised by its text.
    return path == standard_input_name || strcmp(path, "-") == 0;
}

FILE *fopen_or_warn_stdin(const char *path)
{
    if (names_standard_input(path))
        return stdin;
    return fopen_or_warn(path, "r");
}

FILE *must_fopen_or_stdin(const char *path)
{
    FILE *f = fopen_or_warn_stdin(path);
    // fopen_or_warn has already printed the reason, so exit without a second message.
    if (!f)
        die_exit();
    return f;
}

FILE *must_fdopen_for_read(int fd)
{
    FILE *f = fdopen(fd, "r");
    if (!f)
        die("out of memory");
    return f;
}

FILE *must_fdopen_for_write(int fd)
{
    FILE *f = fdopen(fd, "w");
    if (!f)
        die("out of memory");
    return f;
}

int must_open_mode(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        die_perror("can't open '%s'", path);
    return fd;
}

// The mode matters only when flags make open create a file, and the umask then reduces it.
int must_open(const char *path, int flags) { return must_open_mode(path, flags, 0666); }

int open_or_warn_mode(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        report_perror("can't open '%s'", path);
    return fd;
}

int open_or_warn(const char *path, int flags) { return open_or_warn_mode(path, flags, 0666); }

int open_or_warn_stdin(const char *path)
{
    // The caller receives descriptor 0 itself, not a duplicate, so closing the result closes
    // standard input.
    if (names_standard_input(path))
        return 0;
    return open_or_warn(path, O_RDONLY);
}

int open_as_user(const char *path, int flags, uid_t uid, gid_t gid)
{
    uid_t saved_uid = geteuid();
    gid_t saved_gid = getegid();
    // The group changes first because switching the user may take away the right to change groups.
    // Restoring runs in the opposite order for the same reason: the old user comes back before the
    // old group. If the open fails the process exits, so no caller continues under the temporary
    // identity.
    must_setegid(gid);
    must_seteuid(uid);
    int fd = must_open(path, flags);
    must_seteuid(saved_uid);
    must_setegid(saved_gid);
    return fd;
}

void must_unlink(const char *path)
{
    if (unlink(path))
        die_perror("can't remove file '%s'", path);
}

void must_rename(const char *old_path, const char *new_path)
{
    if (rename(old_path, new_path))
        die_perror("can't move '%s' to '%s'", old_path, new_path);
}

void must_pipe(int fds[2])
{
    if (pipe(fds))
        die_perror("can't create pipe");
}

void must_dup2(int old_fd, int new_fd)
{
    if (dup2(old_fd, new_fd) != new_fd)
        die_perror("can't duplicate file descriptor");
}

void must_move_fd(int old_fd, int new_fd)
{
    // With equal descriptors dup2 would do nothing and the close below would then shut the only
    // copy.
    if (old_fd == new_fd)
        return;
    must_dup2(old_fd, new_fd);
    close(old_fd);
}

void must_write(int fd, const void *data, size_t size)
{
    if (!size)
        return;
    if (full_write(fd, data, size) != (ssize_t)size)
        die("short write");
}

void must_write_str(int fd, const char *text) { must_write(fd, text, strlen(text)); }

void must_close(int fd)
{
    if (close(fd))
        die_perror("close failed");
}

off_t must_lseek(int fd, off_t offset, int whence)
{
    off_t at = lseek(fd, offset, whence);
    // The cast makes the comparison use the full width of off_t.
    if (at == (off_t)-1) {
        // The offset is printed only for SEEK_SET, where it is an absolute position; for the other
        // origins it may be negative and would be misleading as an unsigned number.
        if (whence == SEEK_SET)
            die_perror("lseek(%llu)", (unsigned long long)offset);
        die_perror("lseek");
    }
    return at;
}

int must_mkstemp(char *name_template)
{
    // mkstemp writes the chosen name back into name_template, so it must be a writable array
    // ending in "XXXXXX".
    int fd = mkstemp(name_template);
    if (fd < 0)
        die_perror("can't create temp file '%s'", name_template);
    return fd;
}

void must_setgid(gid_t gid)
{
    if (setgid(gid))
        die_perror("setgid");
}

void must_setuid(uid_t uid)
{
    if (setuid(uid))
        die_perror("setuid");
}

void must_setegid(gid_t gid)
{
    if (setegid(gid))
        die_perror("setegid");
}

void must_seteuid(uid_t uid)
{
    if (seteuid(uid))
        die_perror("seteuid");
}

void change_identity(const struct passwd *entry)
{
    // Without supplementary group support the user and group ids must
    // still change: returning early would leave the caller's identity.
    if (initgroups(entry->pw_name, entry->pw_gid) && errno != ENOSYS)
        die_perror("can't set groups");
    endgrent();
    must_setgid(entry->pw_gid);
    must_setuid(entry->pw_uid);
}

void must_chdir(const char *path)
{
    if (chdir(path))
        die_perror("can't change directory to '%s'", path);
}

void must_chroot(const char *path)
{
    if (chroot(path))
        die_perror("can't change root directory to '%s'", path);
    // chroot leaves the working directory where it was, so without this step relative paths would
    // still resolve outside the new root.
    must_chdir("/");
}

DIR *must_opendir(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        die_perror("can't open '%s'", path);
    return d;
}

DIR *opendir_or_warn(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        report_perror("can't open '%s'", path);
    return d;
}

void must_stat(const char *path, struct stat *st)
{
    if (stat(path, st))
        die_perror("can't stat '%s'", path);
}

void must_fstat(int fd, struct stat *st, const char *name)
{
    if (fstat(fd, st))
        die_perror("%s", name);
}

int must_socket(int family, int type, int protocol)
{
    int fd = socket(family, type, protocol);
    if (fd < 0) {
        // The name serves only the error message, and families not listed here are shown as INET.
        const char *name = family == AF_INET6 ? "INET6"
                         : family == AF_NETLINK ? "NETLINK"
                         : family == AF_PACKET ? "PACKET" : "INET";
        die_perror("socket(AF_%s,%d,%d)", name, type, protocol);
    }
    return fd;
}

void must_bind(int fd, const struct sockaddr *address, socklen_t length)
{
    if (bind(fd, address, length))
        die_perror("bind");
}

ssize_t must_sendto(int fd, const void *data, size_t size, const struct sockaddr *to, socklen_t length)
{
    ssize_t n = sendto(fd, data, size, 0, to, length);
    if (n < 0)
        die_perror("sendto");
    return n;
}

int must_ioctl(int fd, unsigned long request, void *argument, const char *name)
{
    int r = ioctl(fd, request, argument);
    if (r < 0)
        die_perror("%s", name);
    return r;
}

int ioctl_or_warn(int fd, unsigned long request, void *argument, const char *name)
{
    int r = ioctl(fd, request, argument);
    if (r < 0)
        report_perror("%s", name);
    return r;
}

// These two append the error text even when errno is 0, so a failed request
// always says why it failed as far as the kernel told us.
static void emit_with_error(const char *format, va_list args)
{
    emit_message(format, args, strerror(errno));
}

// The format is expanded only on failure, so a successful request costs no message work.
int must_ioctl_fmt(int fd, unsigned long request, void *argument, const char *format, ...)
{
    int r = ioctl(fd, request, argument);
    if (r < 0) {
        va_list args;
        va_start(args, format);
        emit_with_error(format, args);
        va_end(args);
        die_exit();
    }
    return r;
}

int ioctl_or_warn_fmt(int fd, unsigned long request, void *argument, const char *format, ...)
{
    int r = ioctl(fd, request, argument);
    if (r < 0) {
        // Printing may change errno, and this variant returns to a caller that may want to examine
        // it.
        int saved = errno;
        va_list args;
        va_start(args, format);
        emit_with_error(format, args);
        va_end(args);
        errno = saved;
    }
    return r;
}

pid_t must_fork(void)
{
    pid_t pid = fork();
    if (pid < 0)
        die_perror("fork");
    return pid;
}

struct passwd *must_getpwnam(const char *name)
{
    // The entry lives in storage owned by libc and may be overwritten by a later passwd lookup, so
    // copy whatever must outlast one.
    struct passwd *p = getpwnam(name);
    if (!p)
        die("unknown user %s", name);
    return p;
}

struct group *must_getgrnam(const char *name)
{
    struct group *g = getgrnam(name);
    if (!g)
        die("unknown group %s", name);
    return g;
}

struct passwd *must_getpwuid(uid_t uid)
{
    struct passwd *p = getpwuid(uid);
    if (!p)
        die("unknown uid %u", (unsigned)uid);
    return p;
}

// A whole decimal number that fits an id, or -1.
static long long decimal_id(const char *text)
{
    if (!*text)
        return -1;
    unsigned long long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        // Checking after every digit keeps v small enough that the next multiplication cannot
        // overflow. "4294967295" is accepted, "4294967296" gives -1, and so do "12a" and the empty
        // string.
        if (v > 0xffffffffULL)
            return -1;
    }
    return (long long)v;
}

static bool lookup_uid(const char *text, uid_t *uid, gid_t *primary)
{
    long long n = decimal_id(text);
    // A number is looked up too, because the passwd entry supplies the primary group.
    struct passwd *p = n >= 0 ? getpwuid((uid_t)n) : getpwnam(text);
    if (p) {
        *uid = p->pw_uid;
        *primary = p->pw_gid;
        return true;
    }
    // A number without a passwd entry is still accepted and doubles as the primary group: an
    // unlisted "1234" gives user 1234 and group 1234. An unknown name fails.
    if (n < 0)
        return false;
    *uid = (uid_t)n;
    *primary = (gid_t)n;
    return true;
}

static bool lookup_gid(const char *text, gid_t *gid)
{
    // A numeric group is taken as it stands, without asking the group database.
    long long n = decimal_id(text);
    if (n >= 0) {
        *gid = (gid_t)n;
        return true;
    }
    struct group *g = getgrnam(text);
    if (!g)
        return false;
    *gid = g->gr_gid;
    return true;
}

// Accepts "user", "user:", "user:group" and ":group". An id that is not given stays at -1, so
// "alice" sets only the user, while "alice:" also takes her primary group. The text must be
// writable, since separators are changed in place.
void must_parse_user_group(char *text, uid_t *uid, gid_t *gid)
{
    *uid = (uid_t)-1;
    *gid = (gid_t)-1;
    char *separator = strchr(text, ':');
    if (!separator) {
        // A dot counts as the separator only when there is no colon, so "first.last" is split but
        // "first.last:staff" keeps its dot. The dot remains a colon afterwards.
        separator = strchr(text, '.');
        if (separator)
            *separator = ':';
    }
    if (!separator) {
        *uid = must_uid_of_text(text);
        return;
    }
    if (separator == text) {
        *gid = must_gid_of_text(text + 1);
        return;
    }
    *separator = '\0';
    // The separator is a NUL only during the user lookup; putting the colon back lets the error
    // message show the whole operand.
    gid_t primary;
    bool ok = lookup_uid(text, uid, &primary);
    *separator = ':';
    if (ok) {
        if (!separator[1])
            *gid = primary;
        else
            ok = lookup_gid(separator + 1, gid);
    }
    if (!ok)
        die("unknown user/group %s", text);
}

char *getcwd_or_warn(void)
{
    size_t size = 192;
    char *buffer = nullptr;
    for (;;) {
        buffer = (char *)must_realloc(buffer, size);
        // Grows the buffer while getcwd says it is too small, from 192 to 256 and so on, then
        // trims it to fit. The caller frees the result.
        if (getcwd(buffer, size))
            return (char *)must_realloc(buffer, strlen(buffer) + 1);
        if (errno != ERANGE)
            break;
        size += 64;
    }
    free(buffer);
    report_perror("getcwd");
    return nullptr;
}

char *read_link_or_warn(const char *path)
{
    size_t size = 80;
    char *buffer = nullptr;
    for (;;) {
        buffer = (char *)must_realloc(buffer, size);
        ssize_t n = readlink(path, buffer, size);
        if (n < 0) {
            report_error("%s: cannot read link: %s", path,
                         errno == EINVAL ? "not a symlink" : strerror(errno));
            free(buffer);
            return nullptr;
        }
        // readlink adds no NUL and cuts long targets silently, so a completely filled buffer might
        // be incomplete. An 80-byte target fills the first buffer, is read again with 160 bytes
        // and gets its NUL at index 80. The caller frees the result.
        if ((size_t)n < size) {
            buffer[n] = '\0';
            return buffer;
        }
        size += 80;
    }
}

int poll_retrying(struct pollfd *fds, unsigned count, int timeout_ms)
{
    for (;;) {
        int r = poll(fds, count, timeout_ms);
        if (r >= 0)
            return r;
        if (errno != EINTR && errno != ENOMEM) {
            report_perror("poll");
            return r;
        }
        // Each retry takes one millisecond off instead of measuring elapsed time, so repeated
        // interruptions can stretch the total wait. A negative timeout is left alone and still
        // waits indefinitely.
        if (timeout_ms > 0)
            timeout_ms--;
    }
}

const char *user_name_of(uid_t uid)
{
    // The returned name belongs to libc's passwd storage; do not free it or keep it across later
    // lookups.
    struct passwd *p = getpwuid(uid);
    return p ? p->pw_name : nullptr;
}

const char *group_name_of(gid_t gid)
{
    struct group *g = getgrgid(gid);
    return g ? g->gr_name : nullptr;
}

const char *user_name_or_number(uid_t uid)
{
    // The largest 32-bit id has 10 digits, so 12 bytes hold it with its NUL. The next unnamed user
    // overwrites the buffer, so two results cannot be kept side by side; groups have a buffer of
    // their own.
    static char number[12];
    const char *name = user_name_of(uid);
    if (name)
        return name;
    snprintf(number, sizeof number, "%u", (unsigned)uid);
    return number;
}

const char *group_name_or_number(gid_t gid)
{
    static char number[12];
    const char *name = group_name_of(gid);
    if (name)
        return name;
    snprintf(number, sizeof number, "%u", (unsigned)gid);
    return number;
}

uid_t must_uid_of_name(const char *name) { return must_getpwnam(name)->pw_uid; }
gid_t must_gid_of_name(const char *name) { return must_getgrnam(name)->gr_gid; }

uid_t must_uid_of_text(const char *text)
{
    long long n = decimal_id(text);
    // Digits win over names: an account named "100" would not be looked up here.
    return n >= 0 ? (uid_t)n : must_uid_of_name(text);
}

gid_t must_gid_of_text(const char *text)
{
    long long n = decimal_id(text);
    return n >= 0 ? (gid_t)n : must_gid_of_name(text);
}
