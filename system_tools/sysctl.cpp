// sysctl: read and set kernel parameters under /proc/sys.
#include "common/config_reader.h"
#include "common/options.h"
#include "common/reading.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads, lists and sets kernel parameters as files below /proc/sys. sysctl_main turns the options
// into sysctl_state, which the other functions consult, and the process must be in /proc/sys
// before a key is looked up, because key paths are relative. A key from the command line or a
// settings file passes through sysctl_converted, which checks it and turns dots into slashes, and
// then reaches sysctl_act, which writes or reads it. Reading a directory walks it and calls
// sysctl_act again for its entries, so listing everything amounts to reading ".".
enum : unsigned {
    SYSCTL_NO_NAMES = 1 << 0,
    SYSCTL_NO_UNKNOWN = 1 << 1,
    SYSCTL_ALL = 1 << 2,
    SYSCTL_ALL_TOO = 1 << 3,
    SYSCTL_FILE = 1 << 4,
    SYSCTL_WRITE = 1 << 5,
    SYSCTL_QUIET = 1 << 6,
};

static struct {
    bool show_names;
    bool report_unknown;
    // Set by -w and by -p alike. It makes sysctl_act demand "=VALUE" and makes a permission error
    // count as a failure.
    bool writing;
    bool quiet;
} sysctl_state;

// Turns as few dots into slashes as it takes to name an existing path,
// searching from the right and never left of the last slash made.
static void sysctl_convert_key(char *key)
{
    // Take net.ipv4.conf.eth0.100.forwarding: "net", "net/ipv4" and "net/ipv4/conf" are found in
    // turn, then "net/ipv4/conf/eth0.100" exists, so the dot inside the interface name stays.
    // Going from the right is what prefers the longest existing name.
    char *floor = key;
    for (;;) {
        if (access(key, F_OK) == 0)
            return;
        char *dot = nullptr;
        for (char *p = key + strlen(key); p > floor;) {
            if (*--p != '.')
                continue;
            *p = '\0';
            // The key is cut at this dot just for the lookup, and the dot goes back before the
            // result is used, so a failed try leaves the key unchanged.
            bool exists = access(key, F_OK) == 0;
            *p = '.';
            if (exists) {
                dot = p;
                break;
            }
        }
        // No prefix exists any more. The key stays partly converted, and opening it later reports
        // the unknown key.
        if (!dot)
            return;
        *dot = '/';
        floor = dot + 1;
    }
}

// Everything is relative to /proc/sys: an absolute key or a ".." step
// would reach other files.
// text is a key with "=VALUE" or without.
static bool sysctl_key_is_safe(const char *text)
{
    if (*text == '/')
        return false;
    for (const char *p = text; *p && *p != '=';) {
        // A step ends at a slash or at the "=", so "a..b" passes while "a/../b" does not. Slashes
        // in the value are not looked at.
        size_t length = strcspn(p, "/=");
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p += length;
        p += *p == '/';
    }
    return true;
}

static char *sysctl_display_key(const char *path)
{
    // The caller frees the result. It is for messages and output only: a dot that belongs to a
    // name and a former slash look the same in it, so it cannot be turned back into a path.
    char *key = must_strdup(path);
    for (char *p = key; *p && *p != '='; p++)
        if (*p == '/')
            *p = '.';
    return key;
}

static int sysctl_act(const char *text);

// Takes over dir_fd: closedir closes it, or the failure branch does when no stream could be made.
// One failing entry does not end the walk, but it makes the result nonzero.
static int sysctl_walk(int dir_fd, const char *path)
{
    DIR *dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return 1;
    }
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // Entries of the top directory get no "./" in front, which would otherwise show up in the
        // printed key as "..".
        char *inner = strcmp(path, ".") == 0 ? must_strdup(entry->d_name)
                                              : must_asprintf("%s/%s", path, entry->d_name);
        result |= sysctl_act(inner);
        free(inner);
    }
    closedir(dir);
    return result;
}

// Must be called straight after the failed open, since it decides by errno. An unknown key gives 1
// even when -e silences the message.
static int sysctl_open_failed(const char *key)
{
    if (errno == ENOENT) {
        if (sysctl_state.report_unknown)
            report_error("error: '%s' is an unknown key", key);
        return 1;
    }
    // Unreadable keys are skipped when listing, but a setting that cannot be
    // made has failed.
    if ((errno == EACCES || errno == EPERM) && !sysctl_state.writing)
        return 0;
    report_perror("error %sing key '%s'", sysctl_state.writing ? "sett" : "read", key);
    return 1;
}

static int sysctl_write(char *path, const char *value, const char *key)
{
    // No O_CREAT: a key that does not exist is an error, never a new file.
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return sysctl_open_failed(key);
    size_t length = strlen(value);
    // A short write may leave errno untouched; clearing it first lets that case be told apart and
    // reported as EIO.
    errno = 0;
    bool written = full_write(fd, value, length) == (ssize_t)length;
    if (!written)
        errno = errno ? errno : EIO;
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    if (close(fd) < 0 || !written) {
        report_perror("error setting key '%s'", key);
        return 1;
    }
    if (!sysctl_state.quiet) {
        if (sysctl_state.show_names)
            printf("%s = ", key);
        puts(value);
    }
    return 0;
}

static int sysctl_read(const char *path, const char *key)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return sysctl_open_failed(key);
    struct stat status;
    // A directory opens read-only like a file. sysctl_walk then owns fd, so it must not be closed
    // here.
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
        return sysctl_walk(fd, path);
    char *content = read_fd_whole(fd, nullptr);
    // close may change errno, and the message needs the one from the read.
    int saved_errno = errno;
    close(fd);
    if (!content) {
        errno = saved_errno;
        report_perror("error reading key '%s'", key);
        return 1;
    }
    // Each line of a multi-line value gets its own "key = " prefix. "a\nb\n" prints two lines, as
    // the final newline starts no third, and an empty value still prints one because the test
    // comes last.
    char *line = content;
    do {
        char *end = strchrnul(line, '\n');
        if (sysctl_state.show_names)
            printf("%s = ", key);
        printf("%.*s\n", (int)(end - line), line);
        line = *end ? end + 1 : end;
    } while (*line);
    free(content);
    return 0;
}

// text is a path below /proc/sys, with "=VALUE" when writing.
static int sysctl_act(const char *text)
{
    // A private copy, because the "=" in it is overwritten to split the key from the value.
    char *path = must_strdup(text);
    char *value = nullptr;
    if (sysctl_state.writing) {
        char *equals = strchr(path, '=');
        if (!equals) {
            char *key = sysctl_display_key(path);
            report_error("error: '%s' must be of the form name=value", key);
            free(key);
            free(path);
            return 1;
        }
        *equals = '\0';
        value = equals + 1;
        if (!*path || !*value) {
            // Uses text, since path has already been cut at the "=".
            char *setting = sysctl_display_key(text);
            report_error("error: malformed setting '%s'", setting);
            free(setting);
            free(path);
            return 1;
        }
    }
    char *key = sysctl_display_key(path);
    int result = value ? sysctl_write(path, value, key) : sysctl_read(path, key);
    free(key);
    free(path);
    return result;
}

// A refused key is reported as unknown, as the user wrote it.
static bool sysctl_refused(const char *text)
{
    if (sysctl_key_is_safe(text))
        return false;
    if (sysctl_state.report_unknown)
        report_error("error: '%.*s' is an unknown key", (int)strcspn(text, "="), text);
    return true;
}

// The key part of KEY[=VALUE] gets its slashes; the value is left alone.
// Null (reported) for a key that would leave /proc/sys, before or after.
static char *sysctl_converted(const char *text)
{
    // Checked again after the conversion because turning dots into slashes can create a ".." step:
    // "kernel....x" first becomes "kernel/...x" and then "kernel/../x".
    if (sysctl_refused(text))
        return nullptr;
    char *copy = must_strdup(text);
    // Hiding the value behind a terminator keeps its dots out of the conversion and lets the
    // lookups see the bare key.
    char *equals = strchr(copy, '=');
    if (equals)
        *equals = '\0';
    sysctl_convert_key(copy);
    if (equals)
        *equals = '=';
    if (sysctl_refused(copy)) {
        free(copy);
        return nullptr;
    }
    return copy;
}

static int sysctl_from_file(const char *file)
{
    // Opened before the change of directory, so that a relative file name is still looked up where
    // the user started.
    config_reader *reader = config_open(file);
    if (!reader)
        return 0;
    must_chdir("/proc/sys");
    char *tokens[2];
    while (config_read(reader, tokens,
                       config_tokens(2, 2) | CONFIG_MERGE_DELIMITERS | CONFIG_TRIM | CONFIG_REST_OF_LINE,
                       "# \t=")) {
        // Joined again because sysctl_converted and sysctl_act take a single KEY=VALUE string. A
        // setting that fails does not stop the following ones, nor does it change the exit status.
        char *text = must_asprintf("%s=%s", tokens[0], tokens[1]);
        char *path = sysctl_converted(text);
        if (path)
            sysctl_act(path);
        free(path);
        free(text);
    }
    config_close(reader);
    return 0;
}

int sysctl_main(int argc, char **argv)
{
    // The enum's bits follow the order of these letters: n is bit 0 and q is bit 6. Both have to
    // change together.
    unsigned options = parse_options(argv, "+neAapwq");
    sysctl_state.show_names = !(options & SYSCTL_NO_NAMES);
    sysctl_state.report_unknown = !(options & SYSCTL_NO_UNKNOWN);
    sysctl_state.quiet = options & SYSCTL_QUIET;
    sysctl_state.writing = options & (SYSCTL_WRITE | SYSCTL_FILE);
    if (options & SYSCTL_FILE) {
        return sysctl_from_file(argv[optind] ? argv[optind] : "/etc/sysctl.conf");
    }
    must_chdir("/proc/sys");
    if (options & (SYSCTL_ALL | SYSCTL_ALL_TOO))
        return sysctl_act(".");
    int result = 0;
    for (char **operand = argv + optind; *operand; operand++) {
        char *path = sysctl_converted(*operand);
        // A refused key counts as a failure, yet the remaining operands are still handled.
        result |= path ? sysctl_act(path) : 1;
        free(path);
    }
    return result;
}
