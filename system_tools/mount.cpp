// mount and umount: attaching file systems from the command line or
// /etc/fstab (by type, bind, move, remount, loop device, network source or
// helper program) and detaching them again.
#include "common/daemon_support.h"
#include "common/devices.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/socket_address.h"
#include "multicall/core.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/major.h>
#include <mntent.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Private markers of fstab entries; the kernel never sees them.
constexpr uint32_t noauto_marker = 1u << 29;
constexpr uint32_t swap_marker = 1u << 30;
// The bit older kernels kept for union mounts; current headers no longer name it.
constexpr uint32_t union_mount = 0x100;
constexpr uint32_t propagation_kinds = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

// A negative value clears its bits, any other sets them.
constexpr char option_words[] =
    "loop\0defaults\0noauto\0sw\0swap\0_netdev\0nosuid\0suid\0dev\0nodev\0exec\0noexec\0"
    "sync\0dirsync\0async\0atime\0noatime\0diratime\0nodiratime\0mand\0nomand\0relatime\0"
    "norelatime\0strictatime\0loud\0rbind\0union\0bind\0move\0make-shared\0make-slave\0"
    "make-private\0make-unbindable\0make-rshared\0make-rslave\0make-rprivate\0"
    "make-runbindable\0ro\0rw\0remount\0";
constexpr int32_t option_values[] = {
    0, 0, (int32_t)noauto_marker, (int32_t)swap_marker, (int32_t)swap_marker, 0,
    MS_NOSUID, ~MS_NOSUID, ~MS_NODEV, MS_NODEV, ~MS_NOEXEC, MS_NOEXEC,
    MS_SYNCHRONOUS, MS_DIRSYNC, ~MS_SYNCHRONOUS, ~MS_NOATIME, MS_NOATIME,
    ~MS_NODIRATIME, MS_NODIRATIME, MS_MANDLOCK, ~MS_MANDLOCK, MS_RELATIME,
    ~MS_RELATIME, MS_STRICTATIME, ~MS_SILENT, MS_BIND | MS_REC, (int32_t)union_mount,
    MS_BIND, MS_MOVE, MS_SHARED, MS_SLAVE,
    MS_PRIVATE, MS_UNBINDABLE, MS_SHARED | MS_REC, MS_SLAVE | MS_REC, MS_PRIVATE | MS_REC,
    MS_UNBINDABLE | MS_REC, MS_RDONLY, ~MS_RDONLY, MS_REMOUNT,
};

constexpr unsigned count_words(const char *text, unsigned size)
{
    unsigned count = 0;
    for (unsigned i = 0; i + 1 < size; i++)
        count += text[i] == '\0';
    return count;
}
static_assert(count_words(option_words, sizeof option_words) == 40, "forty option words");
static_assert(sizeof option_values / sizeof option_values[0] == 40, "one value per word");

enum : uint32_t {
    OPT_o = 0x1, OPT_t = 0x2, OPT_r = 0x4, OPT_w = 0x8, OPT_a = 0x10, OPT_n = 0x20,
    OPT_f = 0x40, OPT_v = 0x80, OPT_s = 0x100, OPT_i = 0x200, OPT_O = 0x400,
};

uint32_t mount_option_bits;   // the parsed command line of mount

// ---- option texts ---------------------------------------------------------------------

void append_word(char **text, const char *word, size_t length)
{
    size_t old = *text ? strlen(*text) : 0;
    char *grown = (char *)must_realloc(*text, old + length + 2);
    char *end = grown + old;
    if (old)
        *end++ = ',';
    memcpy(end, word, length);
    end[length] = '\0';
    *text = grown;
}

bool has_word(const char *text, const char *word, size_t length)
{
    for (const char *p = text; p && *p;) {
        const char *comma = strchrnul(p, ',');
        if ((size_t)(comma - p) == length && memcmp(p, word, length) == 0)
            return true;
        p = *comma ? comma + 1 : comma;
    }
    return false;
}

int option_index(const char *word, size_t length)
{
    int index = 0;
    for (const char *p = option_words; *p; p += strlen(p) + 1, index++)
        if (strlen(p) == length && strncasecmp(p, word, length) == 0)
            return index;
    return -1;
}

// Words the table does not know go, comma-separated, to *data when data is given.
uint32_t parse_mount_options(const char *text, char **data)
{
    uint32_t flags = MS_SILENT;
    for (const char *p = text; p && *p;) {
        const char *comma = strchrnul(p, ',');
        size_t length = (size_t)(comma - p);
        int index = option_index(p, length);
        if (index >= 0) {
            int32_t value = option_values[index];
            if (value < 0)
                flags &= (uint32_t)value;
            else
                flags |= (uint32_t)value;
        } else if (length && data) {
            append_word(data, p, length);
        }
        p = *comma ? comma + 1 : comma;
    }
    return flags;
}

void merge_mount_options(char **text, const char *words)
{
    if (!*text || !**text) {
        free(*text);
        *text = must_strdup(words);
        return;
    }
    for (const char *p = words; *p;) {
        const char *comma = strchrnul(p, ',');
        size_t length = (size_t)(comma - p);
        if (length && !has_word(*text, p, length))
            append_word(text, p, length);
        p = *comma ? comma + 1 : comma;
    }
}

// ---- mount tables -----------------------------------------------------------------------

struct table_entry {
    table_entry *next;
    struct mntent m;
};

// Copies, because getmntent's buffer is shared by every reader of any table.
// False with errno when the file does not open.
bool read_mount_table(const char *path, table_entry **head, bool newest_first)
{
    FILE *f = setmntent(path, "r");
    if (!f)
        return false;
    table_entry **tail = head;
    struct mntent m;
    char buffer[4096];
    while (getmntent_r(f, &m, buffer, sizeof buffer)) {
        table_entry *e = (table_entry *)must_alloc_zeroed(sizeof *e);
        e->m.mnt_fsname = must_strdup(m.mnt_fsname);
        e->m.mnt_dir = must_strdup(m.mnt_dir);
        e->m.mnt_type = must_strdup(m.mnt_type);
        e->m.mnt_opts = must_strdup(m.mnt_opts);
        if (newest_first) {
            e->next = *head;
            *head = e;
        } else {
            *tail = e;
            tail = &e->next;
        }
    }
    endmntent(f);
    return true;
}

// ---- mounting ---------------------------------------------------------------------------

// The type chooses the helper program PATH finds. Only a plain name is
// allowed: a slash, "..", blanks or shell characters would let a crafted
// type (an fstab line, a -t word) run a program of its author's choosing.
bool helper_type_is_plain(const char *type)
{
    if (!*type)
        return false;
    for (const char *p = type; *p; p++) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

bool run_helper(const char *source, const char *target, const char *type, const char *data)
{
    if (!helper_type_is_plain(type))
        return false;
    char *program = must_asprintf("mount.%s", type);
    char *args[] = {program, (char *)source, (char *)target, nullptr, nullptr, nullptr};
    if (data && *data) {
        args[3] = (char *)"-o";
        args[4] = (char *)data;
    }
    bool done = spawn_and_wait(args) == 0;
    free(program);
    return done;
}

// 0, or -1 with errno from the mount call; EPERM ends the process.
int mount_now(const char *source, const char *target, const char *type, uint32_t flags, const char *data)
{
    flags &= ~(noauto_marker | swap_marker);
    int result;
    for (;;) {
        result = mount(source, target, type, flags, data);
        if (result != 0 && !(mount_option_bits & OPT_i) && type) {
            int error = errno;
            if (run_helper(source, target, type, data))
                result = 0;
            errno = error;
        }
        if (result == 0 || (errno != EACCES && errno != EROFS) || (flags & MS_RDONLY))
            break;
        if (!(flags & MS_SILENT))
            report_error("%s is write-protected, mounting read-only", source);
        flags |= MS_RDONLY;
    }
    if (result != 0 && errno == EPERM)
        die("permission denied (are you root?)");
    return result;
}

// Every "#" not doubled separates words ("##" stands for one "#"); the
// 33rd word takes the rest. The target comes last.
int run_helper_command(const char *source, const char *target)
{
    enum { max_words = 33 };
    char *text = must_strdup(source);
    char *args[max_words + 2];
    int count = 0;
    args[count++] = text;
    char *out = text;
    for (const char *p = source; *p; p++) {
        if (*p == '#' && p[1] == '#') {
            *out++ = *p++;
        } else if (*p == '#' && count < max_words) {
            *out++ = '\0';
            args[count++] = out;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    args[count++] = (char *)target;
    args[count] = nullptr;
    return spawn_and_wait(args) == 0 ? 0 : 1;
}

// Allocated; a host that does not resolve ends the process.
char *numeric_host_of(const char *host)
{
    socket_address *address = host_to_socket_address(host, 0);
    char *text = socket_address_to_numeric_host(&address->u.sa, (socklen_t)address->length);
    free(address);
    if (!text)
        die("bad address '%s'", host);
    return text;
}

// //host/share[/path] or \\host\share[\path]: the kernel's client wants the
// share as unc= and the server's address as ip=.
int mount_cifs(const char *source, const char *target, uint32_t flags, char **data)
{
    const char *host = source + 2;
    size_t host_length = strcspn(host, "/\\");
    const char *share = host + host_length;
    if (*share)
        share++;
    size_t share_length = strcspn(share, "/\\");
    const char *rest = share + share_length;
    if (*rest)
        rest++;
    if (!host_length || !share_length) {
        errno = EINVAL;
        return -1;
    }
    char *host_name = must_strndup(host, host_length);
    char *word = *rest ? must_asprintf("unc=\\\\%s\\%.*s,prefixpath=%s", host_name, (int)share_length, share, rest)
                       : must_asprintf("unc=\\\\%s\\%.*s", host_name, (int)share_length, share);
    merge_mount_options(data, word);
    free(word);
    char *numeric = numeric_host_of(host_name);
    word = must_asprintf("ip=%s", numeric);
    merge_mount_options(data, word);
    return mount_now(source, target, "cifs", flags, *data);
}

// The server is the text before the first colon, or before the colon that
// follows a bracketed IPv6 address; the kernel's client wants it as addr=.
int mount_nfs(const char *source, const char *target, const char *type, uint32_t flags, char *data)
{
    const char *bracket = strchr(source, ']');
    const char *colon = bracket ? strchr(bracket, ':') : nullptr;
    if (!colon)
        colon = strchr(source, ':');
    char *host = must_strndup(source, (size_t)(colon - source));
    char *numeric = numeric_host_of(host);
    char *all = must_asprintf("%s%saddr=%s", data ? data : "", data ? "," : "", numeric);
    return mount_now(source, target, type ? type : "nfs", flags, all);
}

// The types to try without -t: /etc/filesystems, then the kernel's list,
// leaving out the ones that need no device. Read once per run.
string_list *known_types;
bool known_types_read;

void read_known_types(void)
{
    known_types_read = true;
    static const char *const files[] = {"/etc/filesystems", "/proc/filesystems"};
    for (const char *path : files) {
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "nodev", 5) == 0 && (line[5] == ' ' || line[5] == '\t'))
                continue;
            char *p = line + strspn(line, " \t");
            p[strcspn(p, "\r\n")] = '\0';
            if (!*p || *p == '#' || *p == '*')
                continue;
            string_list_append(&known_types, must_strdup(p));
        }
        fclose(f);
    }
}

int try_types(const char *source, const char *target, const char *types, uint32_t flags, const char *data)
{
    if (!types)
        return mount_now(source, target, nullptr, flags, data);
    char *list = must_strdup(types);
    int result = -1;
    // A list of no type at all ("", ",") is invalid, not the error some
    // earlier call happened to leave behind.
    errno = EINVAL;
    for (char *save = nullptr, *type = strtok_r(list, ",", &save); type; type = strtok_r(nullptr, ",", &save)) {
        result = mount_now(source, target, type, flags, data);
        if (result == 0)
            break;
    }
    int error = errno;
    free(list);
    errno = error;
    return result;
}

int try_known_types(const char *source, const char *target, uint32_t flags, const char *data)
{
    if (!known_types_read)
        read_known_types();
    errno = ENODEV;
    int result = -1;
    for (string_list *t = known_types; t; t = t->next) {
        result = mount_now(source, target, t->string, flags, data);
        if (result == 0)
            break;
    }
    return result;
}

// 0 when mounted; otherwise 1 after the message.
int mount_one(const struct mntent *entry, bool ignore_busy)
{
    char *data = nullptr;
    uint32_t flags = parse_mount_options(entry->mnt_opts, &data);
    const char *source = entry->mnt_fsname;
    const char *target = entry->mnt_dir;
    const char *type = entry->mnt_type;
    if (type && strcmp(type, "auto") == 0)
        type = nullptr;

    if (strchr(source, '#'))
        return run_helper_command(source, target);

    char *loop_device = nullptr;
    int result;
    if ((!type || strcmp(type, "cifs") == 0) &&
        ((source[0] == '/' && source[1] == '/') || (source[0] == '\\' && source[1] == '\\'))) {
        result = mount_cifs(source, target, flags, &data);
    } else if ((!type || strncmp(type, "nfs", 3) == 0) && strchr(source, ':')) {
        result = mount_nfs(source, target, type, flags, data);
    } else {
        struct stat st;
        if (!(flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) && stat(source, &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                char *image = absolute_path(source);
                if (!image)
                    return 1;
                int attached = loop_attach(&loop_device, image, 0, flags & MS_RDONLY);
                if (attached < 0) {
                    errno = attached == -1 ? errno : -attached;
                    if (errno == EPERM || errno == EACCES)
                        report_error("permission denied (are you root?)");
                    else
                        report_perror("can't setup loop device");
                    return 1;
                }
                source = loop_device;
            } else if (S_ISDIR(st.st_mode) && !type) {
                flags |= MS_BIND;
            }
        }
        if (type || (flags & (MS_BIND | MS_MOVE | MS_REMOUNT)))
            result = try_types(source, target, type, flags, data);
        else
            result = try_known_types(source, target, flags, data);
        if (result != 0 && loop_device) {
            int error = errno;
            loop_detach(loop_device);
            errno = error;
        }
    }
    if (result == 0 || (errno == EBUSY && ignore_busy))
        return 0;
    report_perror("mounting %s on %s failed", source, target);
    return 1;
}

// -O: every word must be among the options, every "noWORD" must not.
bool options_satisfy(const char *options, const char *wanted)
{
    for (const char *p = wanted; p && *p;) {
        const char *comma = strchrnul(p, ',');
        size_t length = (size_t)(comma - p);
        bool negated = length > 2 && strncmp(p, "no", 2) == 0;
        const char *word = negated ? p + 2 : p;
        size_t word_length = negated ? length - 2 : length;
        if (length && has_word(options, word, word_length) == negated)
            return false;
        p = *comma ? comma + 1 : comma;
    }
    return true;
}

bool target_is_mounted(const char *target)
{
    char *real = realpath(target, nullptr);
    if (!real)
        return false;
    table_entry *mounts = nullptr;
    read_mount_table("/proc/mounts", &mounts, false);
    for (table_entry *e = mounts; e; e = e->next)
        if (strcmp(e->m.mnt_dir, real) == 0 || strcmp(e->m.mnt_fsname, real) == 0)
            return true;
    return false;
}

int mount_all(table_entry *table, const char *types, const char *wanted)
{
    unsigned failures = 0;
    for (table_entry *e = table; e; e = e->next) {
        struct mntent *m = &e->m;
        uint32_t flags = parse_mount_options(m->mnt_opts, nullptr);
        if (!mount_option_list_matches(m, types) || (flags & (noauto_marker | swap_marker)) ||
            strcasecmp(m->mnt_type, "swap") == 0 || !options_satisfy(m->mnt_opts, wanted))
            continue;
        if (!target_is_mounted(m->mnt_dir) && mount_one(m, true) != 0)
            failures++;
    }
    // A count that wrapped to 0 would read as success.
    return failures > 255 ? 255 : (int)failures;
}

void list_mounts(const char *type)
{
    table_entry *mounts = nullptr;
    if (!read_mount_table("/proc/mounts", &mounts, false))
        die("no %s", "/proc/mounts");
    for (table_entry *e = mounts; e; e = e->next)
        if (!type || strcmp(e->m.mnt_type, type) == 0)
            printf("%s on %s type %s (%s)\n", e->m.mnt_fsname, e->m.mnt_dir, e->m.mnt_type, e->m.mnt_opts);
}

}  // namespace

int mount_main(int argc, char **argv)
{
    (void)argc;
    sanitize_environment_if_setuid();
    char *options = nullptr;
    int kept = 1;
    for (int i = 1; argv[i]; i++) {
        if (strncmp(argv[i], "--", 2) == 0)
            merge_mount_options(&options, argv[i] + 2);
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;

    string_list *option_texts = nullptr;
    char *types = nullptr;
    char *wanted = nullptr;
    option_rules = "?2o::";
    mount_option_bits = parse_options(argv, "o:t:rwanfvsiO:", &option_texts, &types, &wanted);
    while (option_texts)
        merge_mount_options(&options, string_list_pop(&option_texts));
    if (mount_option_bits & OPT_r)
        merge_mount_options(&options, "ro");
    if (mount_option_bits & OPT_w)
        merge_mount_options(&options, "rw");
    if (!options)
        options = (char *)"";

    char **operands = argv + optind;
    if (operands[0] && operands[1]) {
        struct mntent entry = {operands[0], operands[1], types, options, 0, 0};
        return mount_one(&entry, false);
    }
    if (!operands[0] && !(mount_option_bits & OPT_a)) {
        list_mounts(types);
        return EXIT_SUCCESS;
    }

    uint32_t flags = parse_mount_options(options, nullptr);
    const char *operand = operands[0];
    char *absolute = operand ? absolute_path(operand) : nullptr;
    if (operand && (flags & propagation_kinds)) {
        if (mount("", operand, "", flags & ~(noauto_marker | swap_marker), "") != 0)
            die_perror("%s", operand);
        return EXIT_SUCCESS;
    }
    const char *table_path = (flags & MS_REMOUNT) ? "/proc/mounts" : "/etc/fstab";
    table_entry *table = nullptr;
    if (!read_mount_table(table_path, &table, false))
        die_perror("can't read '%s'", table_path);
    if (!operand)
        return mount_all(table, types, wanted);

    struct mntent *found = nullptr;
    for (table_entry *e = table; e; e = e->next) {
        const char *names[] = {e->m.mnt_fsname, e->m.mnt_dir};
        for (const char *name : names)
            if (strcmp(name, operand) == 0 || (absolute && strcmp(name, absolute) == 0))
                found = &e->m;
    }
    if (!found)
        die("can't find %s in %s", operand, table_path);
    merge_mount_options(&found->mnt_opts, options);
    return mount_one(found, false);
}

// ---- umount -------------------------------------------------------------------------------

namespace {

enum : uint32_t {
    UMOUNT_f = 0x1, UMOUNT_l = 0x2, UMOUNT_d = 0x4, UMOUNT_D = 0x8, UMOUNT_n = 0x10,
    UMOUNT_r = 0x20, UMOUNT_a = 0x40, UMOUNT_v = 0x80, UMOUNT_t = 0x100, UMOUNT_i = 0x200,
};

// Only a loop block device is opened: opening any other source name (a
// relative "tmpfs" that is a FIFO in the current directory, a tape that
// rewinds on open) could hang or have effects of its own.
void detach_if_loop(const char *source)
{
    struct stat st;
    if (stat(source, &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == LOOP_MAJOR)
        loop_detach(source);
}

table_entry *find_by_name(table_entry *list, const char *name)
{
    for (table_entry *e = list; e; e = e->next)
        if (strcmp(e->m.mnt_dir, name) == 0 || strcmp(e->m.mnt_fsname, name) == 0)
            return e;
    return nullptr;
}

}  // namespace

int umount_main(int argc, char **argv)
{
    (void)argc;
    const char *types = nullptr;
    uint32_t opts = parse_options(argv, "fldDnravt:i", &types);
    int kernel_flags = ((opts & UMOUNT_f) ? MNT_FORCE : 0) | ((opts & UMOUNT_l) ? MNT_DETACH : 0);
    bool all = opts & UMOUNT_a;

    table_entry *unfiltered = nullptr;
    if (!read_mount_table("/proc/mounts", &unfiltered, true) && all)
        die_perror("can't open '%s'", "/proc/mounts");
    table_entry *list = nullptr;
    table_entry **tail = &list;
    for (table_entry *e = unfiltered; e; e = e->next) {
        if (mount_option_list_matches(&e->m, types)) {
            *tail = e;
            tail = &e->next;
        }
    }
    *tail = nullptr;

    char **operands = argv + optind;
    // Only -a walks the table by itself: with -t alone that would unmount
    // the newest mount of the type, one nobody named.
    if (!all && !*operands)
        show_usage();
    table_entry *current = all ? list : nullptr;
    int status = EXIT_SUCCESS;
    const char *named = nullptr;   // the operand in hand, resolved
    for (;;) {
        const char *path;
        if (current) {
            path = current->m.mnt_dir;
        } else {
            if (all || !*operands)
                break;
            char *resolved = realpath(*operands, nullptr);
            named = resolved ? resolved : *operands;
            operands++;
            current = find_by_name(list, named);
            path = current ? current->m.mnt_dir : named;
        }
        if (umount2(path, kernel_flags) != 0) {
            if ((opts & UMOUNT_r) && errno == EBUSY && current) {
                if (mount(current->m.mnt_fsname, current->m.mnt_dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
                    report_error("%s busy - remounted read-only", current->m.mnt_fsname);
                } else {
                    report_error("can't remount %s read-only", current->m.mnt_fsname);
                    status = EXIT_FAILURE;
                }
            } else {
                report_perror("can't unmount %s", path);
                status = EXIT_FAILURE;
            }
        } else if (current && !(opts & UMOUNT_D)) {
            detach_if_loop(current->m.mnt_fsname);
        }
        if (!current)
            continue;
        // A named device goes from every mount point it has.
        current = current->next;
        while (!all && current && strcmp(current->m.mnt_fsname, named ? named : "") != 0)
            current = current->next;
    }
    return status;
}
