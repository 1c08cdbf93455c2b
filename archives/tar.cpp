// tar: the archive reader (an archive_handle with replaceable actions and a
// name filter), listing, extraction beneath the target directory, and the
// applet entry; creating is in tar_create.cpp.
#include "archives/tar_internal.h"
#include "archives/unpack.h"
#include "common/options.h"
#include "common/tree_walk.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Longest GNU long name or link we accept; pax headers share the limit.
constexpr long long long_name_limit = 1048576;

// The two KEEP flags mean that what creation gave the new file is left alone: set_attributes skips
// chown or chmod when they are set.
enum : unsigned {
    HANDLE_RESTORE_TIME = 1,
    HANDLE_CREATE_PARENTS = 2,
    HANDLE_REPLACE = 4,
    HANDLE_KEEP_OWNER = 0x20,
    HANDLE_KEEP_MODE = 0x40,
};

// Any member that could not be made marks the run as failed.
bool extraction_failed;
bool unsafe_prefix_reported;
bool show_visible_only;    // listing to a terminal

// ---- reading numbers and names ---------------------------------------------

[[noreturn]] void corrupted_number()
{
    die("corrupted octal value in tar header");
}

// Reads a header number of up to 12 bytes, which need not end in NUL, hence the copy. Octal text
// comes first, then an all-blank field counts as 0, then binary. A first byte 0x80 with last bytes
// 1 and 0 gives 256.
unsigned long long parse_number(char *field, int width)
{
    char copy[13];
    memcpy(copy, field, width);
    copy[width] = '\0';
    char *end;
    errno = 0;
    unsigned long long value = strtoull(copy, &end, 8);
    if (end != copy && (*end == '\0' || *end == ' ') && errno == 0)
        return value;
    if (end == copy && (*end == '\0' || *end == ' '))
        return 0;
    unsigned char *p = (unsigned char *)field;
    if (p[0] & 0x80) {
        // Base-256: a set bit 6 is the sign; negative values are refused.
        if (p[0] & 0x40)
            corrupted_number();
        value = p[0] & 0x3f;
        for (int i = 1; i < width; i++) {
            // Stops before the shift could reach bit 63, so a binary value always fits a signed
            // 64-bit type.
            if (value >> 55)
                corrupted_number();
            value = value << 8 | p[i];
        }
        return value;
    }
    corrupted_number();
}


// Moves the text instead of the pointer, so the string can still be freed by its start. The ranges
// overlap, hence memmove.
void drop_unsafe_prefix(char *name)
{
    const char *rest = tar_skip_unsafe_prefix(name);
    if (rest != name)
        memmove(name, rest, strlen(rest) + 1);
}

// Pattern "a/b" holds one slash, so the name "a/b/c" is cut at its second slash and "a/b" is
// compared. A directory given on the command line thus selects everything beneath it.
bool pattern_matches(const char *pattern, const char *name)
{
    // The pattern "dir" matches "dir/file": compare as many components.
    int slashes = 0;
    for (const char *p = pattern; *p; p++)
        slashes += *p == '/';
    char prefix[4096];
    size_t n = 0;
    for (const char *q = name; *q && n < sizeof prefix - 1; q++) {
        if (*q == '/' && slashes-- == 0)
            break;
        prefix[n++] = *q;
    }
    prefix[n] = '\0';
    return fnmatch(pattern, prefix, 0) == 0;
}

bool list_matches(const string_list *list, const char *name)
{
    for (; list; list = list->next)
        if (pattern_matches(list->string, name))
            return true;
    return false;
}

// ---- the archive handle ------------------------------------------------------

struct member_header {
    char *name;
    char *link_target;
    unsigned long long size;
    unsigned uid, gid;
    mode_t mode;
    time_t mtime;
    dev_t device;
};

struct archive_handle;
typedef void (*member_action)(archive_handle *);
typedef bool (*filter_action)(archive_handle *);

struct archive_handle {
    unsigned flags;
    int source;
    filter_action filter;
    string_list *include, *exclude, *passed;
    member_header member;
    member_action header_action, data_action;
    void (*skip)(archive_handle *, unsigned long long);
    // Position in the archive stream, counted from the bytes handed out rather than from the
    // descriptor, which runs ahead because of buffering. The padding before a header is computed
    // from it.
    unsigned long long offset;
    bool previous_empty;
    // Names from long-name or pax headers, held until the next real member takes them over.
    char *long_name, *long_link;
    // Archive input is read in large pieces: one system call per header
    // would dominate archives of small files.
    char *input;
    // Bytes from input_pos up to input_fill are read but not yet used; equal values mean an empty
    // buffer.
    size_t input_pos, input_fill;
};

// One handle per process; a zeroed global costs nothing at start.
archive_handle the_handle;

// Call only with an empty buffer, since unread bytes would be overwritten. The end of input is
// fatal here: an archive is expected to finish with its empty blocks.
void fill_input(archive_handle *h)
{
    if (!h->input)
        h->input = (char *)must_alloc(tar_io_size);
    ssize_t got = safe_read(h->source, h->input, tar_io_size);
    if (got <= 0)
        die("short read");
    h->input_pos = 0;
    h->input_fill = (size_t)got;
}

void read_exact(archive_handle *h, void *buffer, size_t n)
{
    char *out = (char *)buffer;
    while (n) {
        if (h->input_pos == h->input_fill) {
            // With the buffer empty, a large request goes straight to its destination and saves a
            // copy.
            if (n >= tar_io_size) {
                if ((size_t)full_read(h->source, out, n) != n)
                    die("short read");
                return;
            }
            fill_input(h);
        }
        size_t take = h->input_fill - h->input_pos;
        if (take > n)
            take = n;
        memcpy(out, h->input + h->input_pos, take);
        h->input_pos += take;
        out += take;
        n -= take;
    }
}

// What is already buffered is used up first; false when nothing was.
unsigned long long skip_buffered(archive_handle *h, unsigned long long n)
{
    size_t take = h->input_fill - h->input_pos;
    if (take > n)
        take = (size_t)n;
    h->input_pos += take;
    return n - take;
}

void skip_by_reading(archive_handle *h, unsigned long long n)
{
    static char sink[16384];
    n = skip_buffered(h, n);
    while (n) {
        size_t take = n < sizeof sink ? (size_t)n : sizeof sink;
        read_exact(h, sink, take);
        n -= take;
    }
}

// The buffer has to be used up first because the descriptor already stands behind it. A source
// that cannot seek, such as a pipe, makes lseek fail and the bytes are read instead.
void skip_by_seeking(archive_handle *h, unsigned long long n)
{
    n = skip_buffered(h, n);
    if (n && (n > (unsigned long long)INT64_MAX || lseek(h->source, (off_t)n, SEEK_CUR) < 0))
        skip_by_reading(h, n);
}

void skip_data(archive_handle *h)
{
    h->skip(h, h->member.size);
}

bool accept_all(archive_handle *)
{
    return true;
}

// Exclusion wins over inclusion, and without an include list every name not excluded passes.
bool filter_lists(archive_handle *h)
{
    const char *name = h->member.name;
    if (list_matches(h->exclude, name))
        return false;
    return !h->include || list_matches(h->include, name);
}

// Reads size bytes of a long name or pax header; null when too large
// (after skipping it).
char *read_member_text(archive_handle *h, unsigned long long size, char type)
{
    if (size >= (unsigned long long)long_name_limit) {
        report_error("warning: skipping header '%c'", type);
        h->skip(h, (size + tar_block - 1) / tar_block * tar_block);
        h->offset += (size + tar_block - 1) / tar_block * tar_block;
        return nullptr;
    }
    size_t padded = (size_t)(size + tar_block - 1) / tar_block * tar_block;
    char *text = (char *)must_alloc(padded + 1);
    read_exact(h, text, padded);
    text[size] = '\0';
    h->offset += padded;
    return text;
}

// Each record is "length key=value" plus a newline, and the length counts the whole record, its
// own digits included: "18 path=dir/a.txt" with its newline is 18 bytes. Only path and linkpath
// are used. Global headers are walked for their form but set nothing.
void parse_pax(archive_handle *h, char *text, size_t size, bool global)
{
    char *p = text, *end = text + size;
    while (p < end && *p) {
        char *after;
        unsigned long length = strtoul(p, &after, 10);
        if (after == p || *after != ' ' || length == 0 || length > (unsigned long)(end - p)) {
            report_error("malformed extended header, skipped");
            return;
        }
        char *record_end = p + length;
        char *value = after + 1;
        if (!global && record_end[-1] == '\n') {
            // Overwriting the newline ends the value, so it can be copied as a plain string.
            record_end[-1] = '\0';
            if (!strncmp(value, "path=", 5)) {
                free(h->long_name);
                h->long_name = must_strdup(value + 5);
            } else if (!strncmp(value, "linkpath=", 9)) {
                free(h->long_link);
                h->long_link = must_strdup(value + 9);
            }
        }
        p = record_end;
    }
}


// 0 after one member (or the first empty tar_block), 1 at the end.
int read_header(archive_handle *h, bool *was_member)
{
    *was_member = false;
    for (;;) {
        // Distance to the next block boundary. After a 512-byte header and 700 bytes of data
        // offset is 1212, and 324 bytes bring it to 1536. Data actions therefore need not deal
        // with padding.
        unsigned pad = (unsigned)(-h->offset % tar_block);
        if (pad) {
            h->skip(h, pad);
            h->offset += pad;
        }
        tar_header_block hb;
        read_exact(h, &hb, tar_block);
        h->offset += tar_block;
        // Two empty blocks in a row end the archive; a single one is passed over, and any real
        // header in between resets the flag.
        if (!hb.name[0] && !hb.prefix[0]) {
            if (h->previous_empty) {
                // Input that is read rather than sought is drained to its end, so that a process
                // writing into the pipe can finish instead of being stopped by SIGPIPE. Buffered
                // bytes are dropped first.
                if (h->skip == skip_by_reading) {
                    char sink[tar_block];
                    h->input_pos = h->input_fill;
                    while (full_read(h->source, sink, tar_block) > 0) {
                    }
                }
                return 1;
            }
            h->previous_empty = true;
            return 0;
        }
        h->previous_empty = false;
        if (memcmp(hb.magic, "ustar", 5))
            die("invalid tar magic");
        char sum_text[9];
        // The checksum field may fill all its 8 bytes, so it is copied and terminated before
        // strtoul sees it.
        memcpy(sum_text, hb.checksum, 8);
        sum_text[8] = '\0';
        char *after;
        unsigned long stored = strtoul(sum_text, &after, 8);
        unsigned long sum = tar_header_sum(&hb);
        if ((*after != '\0' && *after != ' ') || stored != sum)
            die("invalid tar header checksum");

        member_header &m = h->member;
        // Clearing after the frees leaves null pointers, so a header that sets no name cannot
        // cause a second free later.
        free(m.name);
        free(m.link_target);
        memset(&m, 0, sizeof m);
        // Old archives mark a regular file with a NUL type.
        char type = hb.typeflag ? hb.typeflag : '0';
        if (hb.device_major[0]) {
            unsigned long long major_number = parse_number(hb.device_major, 8);
            unsigned long long minor_number = parse_number(hb.device_minor, 8);
            m.device = makedev(major_number, minor_number);
        }
        bool ordinary = type >= '0' && type <= '7';
        // A pending long link takes precedence, so the short field is then not even copied. Name
        // and link fields may use all 100 bytes without a NUL, hence the bounded copies.
        if (!h->long_link && ordinary && hb.link_name[0])
            m.link_target = must_strndup(hb.link_name, 100);
        m.mtime = (time_t)parse_number(hb.mtime, 12);
        m.size = parse_number(hb.size, 12);
        // strtoull accepts a minus sign, so the text "-1" becomes a huge unsigned value. It is
        // refused here before size is used for skipping.
        if (m.size > (unsigned long long)INT64_MAX)
            corrupted_number();
        m.gid = (unsigned)parse_number(hb.gid, 8);
        m.uid = (unsigned)parse_number(hb.uid, 8);
        m.mode = (mode_t)(parse_number(hb.mode, 8) & 07777);
        if (!h->long_name && ordinary) {
            if (hb.prefix[0])
                m.name = must_asprintf("%.155s/%.100s", hb.prefix, hb.name);
            else
                m.name = must_strndup(hb.name, 100);
        }
        switch (type) {
        case '0':
        case '7':
            m.mode |= S_IFREG;
            break;
        // A hard link appears as an empty regular file with a link target, and extract_member
        // recognises it by just that combination.
        case '1':
            m.mode |= S_IFREG;
            m.size = 0;
            break;
        case '2':
            m.mode |= S_IFLNK;
            m.size = 0;
            break;
        case '3':
            m.mode |= S_IFCHR;
            m.size = 0;
            break;
        case '4':
            m.mode |= S_IFBLK;
            m.size = 0;
            break;
        case '5':
            m.mode |= S_IFDIR;
            m.size = 0;
            break;
        case '6':
            m.mode |= S_IFIFO;
            m.size = 0;
            break;
        case 'L':
        case 'K': {
            // Not a member in itself: the text is kept for the header that follows, and the loop
            // goes on to read it.
            char *text = read_member_text(h, m.size, type);
            if (text) {
                char **slot = type == 'L' ? &h->long_name : &h->long_link;
                free(*slot);
                *slot = text;
            }
            free(m.name);
            m.name = nullptr;
            continue;
        }
        case 'x':
        case 'g': {
            char *text = read_member_text(h, m.size, type);
            if (text) {
                parse_pax(h, text, (size_t)m.size, type == 'g');
                free(text);
            }
            free(m.name);
            m.name = nullptr;
            continue;
        }
        default:
            die("unknown typeflag: 0x%x", (unsigned char)type);
        }
        // Ownership passes to the member and the slot is emptied, so the long name applies to one
        // member only.
        if (h->long_name) {
            free(m.name);
            m.name = h->long_name;
            h->long_name = nullptr;
        }
        if (h->long_link) {
            free(m.link_target);
            m.link_target = h->long_link;
            h->long_link = nullptr;
        }
        drop_unsafe_prefix(m.name);
        // A hard link's target is a member name too.
        if (type == '1' && m.link_target)
            drop_unsafe_prefix(m.link_target);
        *was_member = true;
        // A member that is filtered out still counts as a member, and its data still has to be
        // passed over to reach the next header.
        if (!h->filter(h)) {
            skip_data(h);
        } else {
            if (h->header_action)
                h->header_action(h);
            // Done after the header action, so a listing shows "dir/" while extraction and the
            // passed list work with "dir".
            size_t n = strlen(m.name);
            if (n > 1 && m.name[n - 1] == '/')
                m.name[n - 1] = '\0';
            h->data_action(h);
            if (h->include || h->exclude)
                string_list_push(&h->passed, must_strdup(m.name));
        }
        // Covers the data that skip_data or the data action consumed without touching offset.
        h->offset += m.size;
        return 0;
    }
}

// Member data of exactly size bytes from the archive to a descriptor; dies
// "short read" when the archive ends early.
// Written straight from the input buffer: no copy in between.
void copy_member_data(archive_handle *h, int to, unsigned long long size, const char *name)
{
    while (size) {
        if (h->input_pos == h->input_fill)
            fill_input(h);
        size_t take = h->input_fill - h->input_pos;
        if (take > size)
            take = (size_t)size;
        if (full_write(to, h->input + h->input_pos, take) != (ssize_t)take)
            die_perror("can't write '%s'", name);
        h->input_pos += take;
        size -= take;
    }
}

// ---- listing -------------------------------------------------------------------

void print_name(const char *name)
{
    if (!show_visible_only) {
        fputs(name, stdout);
        return;
    }
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        putchar(*p < ' ' || *p >= 0x7f ? '?' : *p);
}

// The file type bits index the types string: a regular file, 0100000, gives index 8 and '-'.
// Set-id and sticky bits share the execute position, in upper case when execute is off. Mode
// 0104755 becomes "-rwsr-xr-x".
void mode_string(mode_t mode, char out[11])
{
    static const char types[] = "?pc?d?b?-?l?s???";
    out[0] = types[(mode >> 12) & 15];
    static const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        out[1 + i] = mode & (0400 >> i) ? rwx[i] : '-';
    if (mode & S_ISUID)
        out[3] = out[3] == 'x' ? 's' : 'S';
    if (mode & S_ISGID)
        out[6] = out[6] == 'x' ? 's' : 'S';
    if (mode & S_ISVTX)
        out[9] = out[9] == 'x' ? 't' : 'T';
    out[10] = '\0';
}

void list_name(archive_handle *h)
{
    print_name(h->member.name);
    putchar('\n');
}

void list_verbose(archive_handle *h)
{
    const member_header &m = h->member;
    char mode[11];
    mode_string(m.mode, mode);
    time_t t = m.mtime;
    struct tm *tm = localtime(&t);
    struct tm zero{};
    // localtime returns null for a time it cannot represent; the zeroed fields then print as
    // 1900-01-00.
    if (!tm)
        tm = &zero;
    printf("%s %u/%u %9llu %4u-%02u-%02u %02u:%02u:%02u ", mode, m.uid, m.gid, m.size, tm->tm_year + 1900,
           tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    print_name(m.name);
    if (m.link_target) {
        fputs(" -> ", stdout);
        print_name(m.link_target);
    }
    putchar('\n');
}

void data_to_stdout(archive_handle *h)
{
    if (!S_ISREG(h->member.mode) || !h->member.size)
        return;
    // The data bypasses stdio and goes straight to descriptor 1, so names already printed must be
    // flushed to stay ahead of it.
    fflush(stdout);
    copy_member_data(h, 1, h->member.size, "standard output");
}

// ---- extraction beneath the current directory ----------------------------------

// The directory holding the last component of name, reached from "." one
// component at a time without following any symbolic link, creating missing
// directories when asked. Returns a descriptor and sets *leaf, or -1 after
// reporting.
int walk_to_parent(const char *name, const char **leaf, bool create)
{
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        report_perror("can't open '.'");
        return -1;
    }
    const char *p = name;
    for (;;) {
        while (*p == '/')
            p++;
        const char *slash = strchr(p, '/');
        const char *rest = slash;
        while (rest && *rest == '/')
            rest++;
        if (!slash || !*rest) {
            *leaf = p;
            return dir;
        }
        size_t n = (size_t)(slash - p);
        char component[256];
        // ".." is refused as a component because opening it would climb back up; the leaf itself
        // is checked by extract_member.
        if (n >= sizeof component || (n == 2 && p[0] == '.' && p[1] == '.')) {
            report_error("can't create '%s': bad path", name);
            close(dir);
            return -1;
        }
        memcpy(component, p, n);
        component[n] = '\0';
        int next = openat(dir, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means something created the entry in the meantime. The second open then
            // decides whether it is a real directory.
            if (mkdirat(dir, component, 0777) < 0 && errno != EEXIST) {
                report_perror("can't make dir %.*s", (int)(slash - name), name);
                close(dir);
                return -1;
            }
            next = openat(dir, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // ELOOP here is an existing symlink: never extract through one.
            report_perror("can't open '%.*s'", (int)(slash - name), name);
            close(dir);
            return -1;
        }
        // Each parent is closed once its child is open, so only one descriptor is held however
        // deep the path.
        close(dir);
        dir = next;
        p = rest;
    }
}

// Members of one directory follow each other: the last parent reached is
// kept (one slot for member names, one for link targets). A directory once
// reached stays the same directory: extraction never removes or renames one.
struct parent_cache {
    char *path;
    size_t length;
    int fd;
};
parent_cache parents[2] = {{nullptr, 0, -1}, {nullptr, 0, -1}};

// As walk_to_parent, but the descriptor belongs to the cache: do not close it.
int open_parent(const char *name, const char **leaf, bool create, int slot)
{
    const char *last = strrchr(name, '/');
    while (last && last > name && !last[1]) {
        // Trailing slashes belong to the leaf: look for the slash before them.
        const char *p = last;
        while (p > name && p[-1] == '/')
            p--;
        last = p > name ? (const char *)memrchr(name, '/', (size_t)(p - name)) : nullptr;
    }
    size_t length = last ? (size_t)(last - name) : 0;
    parent_cache &c = parents[slot];
    if (c.fd >= 0 && c.length == length && !memcmp(c.path, name, length)) {
        *leaf = last ? last + 1 : name;
        return c.fd;
    }
    int fd = walk_to_parent(name, leaf, create);
    if (fd < 0)
        return -1;
    // The old entry is dropped only after the walk succeeded, so a failed walk leaves the cache
    // usable.
    if (c.fd >= 0)
        close(c.fd);
    free(c.path);
    c.path = must_strndup(name, length);
    c.length = length;
    c.fd = fd;
    return fd;
}

// Uses the open descriptor when there is one; device nodes and FIFOs have none and go by directory
// and leaf. Failures are ignored. Times come last and after the data was written, since writing
// would change the modification time again.
void set_attributes(archive_handle *h, int fd, int dir, const char *leaf)
{
    const member_header &m = h->member;
    if (!(h->flags & HANDLE_KEEP_OWNER)) {
        if (fd >= 0)
            (void)!fchown(fd, m.uid, m.gid);
        else
            (void)!fchownat(dir, leaf, m.uid, m.gid, AT_SYMLINK_NOFOLLOW);
    }
    if (!(h->flags & HANDLE_KEEP_MODE)) {
        // After chown, which may clear the set-id bits.
        if (fd >= 0)
            (void)!fchmod(fd, m.mode & 07777);
        else
            (void)!fchmodat(dir, leaf, m.mode & 07777, AT_SYMLINK_NOFOLLOW);
    }
    if (h->flags & HANDLE_RESTORE_TIME) {
        struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        if (fd >= 0)
            futimens(fd, times);
        else
            utimensat(dir, leaf, times, AT_SYMLINK_NOFOLLOW);
    }
}

// A missing entry is fine. With flags 0 unlinkat does not remove directories, so a directory in
// the way of another kind of member ends the run.
void remove_old(int dir, const char *leaf, const char *name)
{
    if (unlinkat(dir, leaf, 0) < 0 && errno != ENOENT)
        die_perror("can't remove old file %s", name);
}

// After a creation failed: true when replacing is on, the name was taken,
// and the old entry is now gone.
bool clash_removed(archive_handle *h, int dir, const char *leaf, const char *name)
{
    if (errno != EEXIST || !(h->flags & HANDLE_REPLACE))
        return false;
    remove_old(dir, leaf, name);
    return true;
}

// Creates one member below the current directory. Paths that cannot be walked, and links,
// directories or nodes that cannot be made, set extraction_failed and let the run go on; a regular
// file that cannot be opened or written ends it.
void extract_member(archive_handle *h)
{
    member_header &m = h->member;
    const char *name = m.name;
    // Nothing may be left of a name once its prefix is dropped, as with "/" alone. There is then
    // nothing to create.
    if (!*name) {
        skip_data(h);
        return;
    }
    bool hard_link = S_ISREG(m.mode) && m.size == 0 && m.link_target;
    const char *leaf;
    // The descriptor belongs to the cache, so no path below closes it.
    int dir = open_parent(name, &leaf, h->flags & HANDLE_CREATE_PARENTS, 0);
    if (dir < 0) {
        extraction_failed = true;
        skip_data(h);
        return;
    }
    if (!strcmp(leaf, "..")) {
        report_error("can't create '%s': bad path", name);
        extraction_failed = true;
        skip_data(h);
        return;
    }
    // Regular files and symlinks replace an old entry only once creating
    // them finds it (one call per member instead of two); the rest clear
    // the name first.
    bool replace_on_clash = S_ISREG(m.mode) || S_ISLNK(m.mode);
    if ((h->flags & HANDLE_REPLACE) && !S_ISDIR(m.mode) && (hard_link || !replace_on_clash)) {
        // A link to itself must leave the file alone: removing the old entry would delete the very
        // file to be linked.
        if (hard_link && !strcmp(m.link_target, name)) {
                return;
        }
        remove_old(dir, leaf, name);
    }
    if (hard_link) {
        const char *target_leaf;
        // Slot 1 keeps this call from closing dir, which linkat needs at the same time. Missing
        // target directories are not created, since the target should already exist.
        int target_dir = open_parent(m.link_target, &target_leaf, false, 1);
        if (target_dir < 0 || linkat(target_dir, target_leaf, dir, leaf, 0) < 0) {
            // With no target_dir the walk has already reported the reason.
            if (target_dir >= 0)
                report_perror("can't create %slink from %s to %s", "hard", name, m.link_target);
            extraction_failed = true;
        }
        return;
    }
    int fd = -1;
    switch (m.mode & S_IFMT) {
    case S_IFREG: {
        // O_EXCL makes an existing entry, symlinks included, fail with EEXIST, so data is never
        // written into a file that was there before. clash_removed then clears the name for one
        // more try.
        const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd = openat(dir, leaf, create, m.mode & 07777);
        if (fd < 0 && clash_removed(h, dir, leaf, name))
            fd = openat(dir, leaf, create, m.mode & 07777);
        if (fd < 0)
            die_perror("can't open '%s'", name);
        copy_member_data(h, fd, m.size, name);
        break;
    }
    case S_IFDIR:
        // A directory that already exists is accepted and gets the member's attributes below.
        if (mkdirat(dir, leaf, m.mode & 07777) < 0 && errno != EEXIST && errno != EISDIR) {
            report_perror("can't make dir %s", name);
            extraction_failed = true;
                return;
        }
        // An existing symlink of that name fails here, so its target is never touched.
        fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            report_perror("can't make dir %s", name);
            extraction_failed = true;
                return;
        }
        break;
    case S_IFLNK:
        // The target text is stored as the archive gives it; only hard link targets lose their
        // unsafe prefix. Returning here means owner, mode and times are not applied to symlinks.
        if (symlinkat(m.link_target ? m.link_target : "", dir, leaf) < 0 &&
            (!clash_removed(h, dir, leaf, name) || symlinkat(m.link_target ? m.link_target : "", dir, leaf) < 0)) {
            report_perror("can't create %slink from %s to %s", "sym", name, m.link_target ? m.link_target : "");
            extraction_failed = true;
        }
        return;
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        if (mknodat(dir, leaf, m.mode, m.device) < 0) {
            report_perror("can't create node %s", name);
            extraction_failed = true;
                return;
        }
        break;
    default:
        die("unrecognized file type");
    }
    set_attributes(h, fd, dir, leaf);
    // Some file systems report a failed write only on close, so its result counts as part of the
    // extraction.
    if (fd >= 0 && close(fd) < 0) {
        report_perror("can't write '%s'", name);
        extraction_failed = true;
    }
}

// Adds one entry per line. The newline and one trailing slash are removed so that "dir/" selects
// the same members as "dir". getline reuses its buffer, hence the copies.
void read_name_files(string_list *files, string_list **into)
{
    for (; files; files = files->next) {
        FILE *f = must_fopen_or_stdin(files->string);
        char *line = nullptr;
        size_t room = 0;
        ssize_t n;
        while ((n = getline(&line, &room, f)) >= 0) {
            if (n && line[n - 1] == '\n')
                line[--n] = '\0';
            if (n > 1 && line[n - 1] == '/')
                line[n - 1] = '\0';
            string_list_append(into, must_strdup(line));
        }
        free(line);
        if (f != stdin)
            fclose(f);
    }
}

} // namespace

// ---- shared with the writer -------------------------------------------------

// Skips leading "/", "../" and everything up to the last "/../"; says so once.
const char *tar_skip_unsafe_prefix(const char *name)
{
    const char *start = name;
    for (;;) {
        if (*name == '/') {
            name++;
            continue;
        }
        if (!strncmp(name, "../", 3)) {
            name += 3;
            continue;
        }
        const char *inner = nullptr;
        // Searching on from p + 1 rather than past the match finds overlapping cases such as
        // "/../../".
        for (const char *p = strstr(name, "/../"); p; p = strstr(p + 1, "/../"))
            inner = p;
        if (inner) {
            name = inner + 4;
            continue;
        }
        break;
    }
    // A name that is only ".." (or ends in "/..") would leave the directory.
    if (!strcmp(name, "..")) {
        name += 2;
    } else {
        size_t n = strlen(name);
        if (n >= 3 && !strcmp(name + n - 3, "/.."))
            name += n;
    }
    if (name != start && !unsafe_prefix_reported) {
        unsafe_prefix_reported = true;
        report_error("removing leading '%.*s' from member names", (int)(name - start), start);
    }
    return name;
}

// The header checksum: all bytes, the checksum field counted as blanks.
// Eight bytes at a time, as four 16-bit lanes of byte pairs (64 words of
// at most 2 x 255 per lane cannot overflow).
unsigned long tar_header_sum(const tar_header_block *hb)
{
    const unsigned char *bytes = (const unsigned char *)hb;
    uint64_t lanes = 0;
    for (size_t i = 0; i < tar_block; i += 8) {
        uint64_t w;
        memcpy(&w, bytes + i, 8);
        lanes += (w & 0x00ff00ff00ff00ffull) + ((w >> 8) & 0x00ff00ff00ff00ffull);
    }
    unsigned long sum = (unsigned long)((lanes & 0xffff) + ((lanes >> 16) & 0xffff) + ((lanes >> 32) & 0xffff) +
                                        (lanes >> 48));
    // The difference may wrap below zero as unsigned, but the sum still comes out right.
    for (size_t i = 148; i < 156; i++)
        sum += (unsigned long)' ' - bytes[i];
    return sum;
}

int tar_main(int argc, char **argv)
{
    char *directory = nullptr;
    char *archive_name = (char *)"-";
    string_list *include_files = nullptr, *exclude_files = nullptr;
    int verbosity = 0;
    option_rules = "--:tt:vv:X::T::c:t:x:c--tx:t--cx:x--ct";
    uint32_t opts = parse_options(argv, "txC:f:OopvkchT:X:z", &directory, &archive_name, &include_files,
                                  &exclude_files, &verbosity, &verbosity);
    enum : uint32_t {
        opt_t = 1 << 0, opt_x = 1 << 1, opt_C = 1 << 2, opt_O = 1 << 4, opt_o = 1 << 5,
        opt_k = 1 << 8, opt_c = 1 << 9, opt_h = 1 << 10, opt_z = 1 << 13,
    };
    archive_handle *h = &the_handle;
    // What an earlier in-process run left behind.
    free(h->member.name);
    free(h->member.link_target);
    free(h->long_name);
    free(h->long_link);
    memset(h, 0, sizeof *h);
    h->flags = HANDLE_RESTORE_TIME | HANDLE_CREATE_PARENTS | HANDLE_REPLACE;
    // Without root the mode given at creation stands, so the umask applies to extracted files.
    if (getuid() != 0)
        h->flags |= HANDLE_KEEP_MODE;
    if (opts & opt_o)
        h->flags |= HANDLE_KEEP_OWNER;
    if (opts & opt_k)
        h->flags &= ~HANDLE_REPLACE;
    h->data_action = skip_data;
    if (opts & opt_x)
        h->data_action = extract_member;
    // Tested after x, so with both options the data goes to standard output and no files are made.
    if (opts & opt_O)
        h->data_action = data_to_stdout;
    if (verbosity == 1)
        h->header_action = list_name;
    else if (verbosity > 1)
        h->header_action = list_verbose;
    show_visible_only = isatty(1);

    // The name files are read, and the archive opened, before the change of directory further
    // down, so relative paths refer to the starting directory.
    read_name_files(exclude_files, &h->exclude);
    read_name_files(include_files, &h->include);
    for (char **p = argv + optind; *p; p++) {
        size_t n = strlen(*p);
        if (n > 1 && (*p)[n - 1] == '/')
            (*p)[n - 1] = '\0';
        // Command-line names are trimmed in place and listed without a copy; argv outlives the
        // list.
        string_list_append(&h->include, *p);
    }
    h->filter = (h->include || h->exclude) ? filter_lists : accept_all;

    bool create = opts & opt_c;
    int fd;
    h->skip = skip_by_seeking;
    if (!strcmp(archive_name, "-")) {
        fd = create ? 1 : 0;
        // Also tells read_header to drain the input once the archive has ended.
        h->skip = skip_by_reading;
    } else {
        fd = create ? must_open_mode(archive_name, O_WRONLY | O_CREAT | O_TRUNC, 0666)
                    : must_open(archive_name, O_RDONLY);
    }
    if (opts & opt_C)
        must_chdir(directory);

    // Creating ends here; everything below deals with reading an archive.
    if (create) {
        if (!h->include)
            die("empty archive");
        unsigned walk_flags = (opts & opt_h) ? WALK_RECURSE | WALK_FOLLOW_LINKS : (unsigned)WALK_RECURSE;
        return tar_write_archive(fd, verbosity, walk_flags, h->include, h->exclude, (opts & opt_z) ? "gzip" : nullptr);
    }

    // Decompressed data comes as a stream, so it is skipped by reading, and the drain at the end
    // lets the decompressor finish before it is waited for.
    if (opts & opt_z) {
        fork_decompressor(fd, 0, gunzip_stream);
        h->skip = skip_by_reading;
    }
    h->source = fd;
    int status = EXIT_FAILURE;
    int members = 0;
    for (;;) {
        bool was_member;
        if (read_header(h, &was_member))
            break;
        if (was_member)
            members++;
    }
    // An archive without a single member, such as one of empty blocks only, counts as a failure.
    if (members)
        status = EXIT_SUCCESS;
    // Each requested name must have selected something: "dir" is satisfied by a passed member
    // "dir/file". Names matched by the exclude list are not reported as missing.
    for (string_list *e = h->include; e; e = e->next) {
        bool found = false;
        for (string_list *lists[2] = {h->exclude, h->passed}; string_list * l : lists)
            for (; l && !found; l = l->next)
                found = !fnmatch(l->string, e->string, 0) || pattern_matches(e->string, l->string);
        if (!found)
            die("%s: not found in archive", e->string);
    }
    // A failure in the decompressor fails the run even when every member was read.
    if (unpack_wait_child())
        status = EXIT_FAILURE;
    if (extraction_failed)
        status = EXIT_FAILURE;
    return status;
}
