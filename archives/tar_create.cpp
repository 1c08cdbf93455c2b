// tar creation: the archive writer with GNU long names and hard links,
// optionally through a compressor.
#include "archives/tar_internal.h"
#include "common/options.h"
#include "common/tree_walk.h"
#include "multicall/applet_table.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a tar stream from walked paths. tar_write_archive sets up one writer, and walk_tree
// passes it to add_path, which emits any long-name records, a 512-byte header and, for regular
// files, the data with its padding. All output collects in the writer's buffer and reaches the
// descriptor when the buffer fills or at the final flush. Hard links are recognised by device and
// inode among names recorded earlier in the same walk, so the first name met carries the data.
// With a compressor, the descriptor becomes a pipe that must be closed before the child is waited
// for.
struct hard_link_entry {
    hard_link_entry *next;
    dev_t device;
    ino_t inode;
    char *name;
};

struct writer {
    int fd;
    int verbosity;
    bool archive_is_stdout;
    dev_t archive_device;
    ino_t archive_inode;
    const string_list *exclude;
    hard_link_entry *links;
    bool failed;
    char *output;         // tar_io_size bytes, written out when full
    size_t output_fill;
};

void flush_output(writer *w)
{
    if (w->output_fill)
        must_write(w->fd, w->output, w->output_fill);
    w->output_fill = 0;
}

void put_output(writer *w, const void *data, size_t n)
{
    const char *p = (const char *)data;
    while (n) {
        // A full buffer is flushed at once, so there is room here on every pass and take is at
        // least 1. With 65000 bytes pending, a 1000-byte item goes in as 536 bytes, a flush, then
        // 464.
        size_t take = tar_io_size - w->output_fill;
        if (take > n)
            take = n;
        memcpy(w->output + w->output_fill, p, take);
        w->output_fill += take;
        p += take;
        n -= take;
        if (w->output_fill == tar_io_size)
            flush_output(w);
    }
}

// Exactly size bytes of a file into the archive; dies "short read" when the
// file shrank meanwhile.
void put_file_data(writer *w, int fd, unsigned long long size)
{
    while (size) {
        size_t take = tar_io_size - w->output_fill;
        if (take > size)
            take = (size_t)size;
        // Reads straight into the free part of the output buffer, which saves a copy. The header
        // has already promised this size, so a file that grew is cut there, and one that shrank
        // would put every later header out of place.
        if ((size_t)full_read(fd, w->output + w->output_fill, take) != take)
            die("short read");
        w->output_fill += take;
        size -= take;
        if (w->output_fill == tar_io_size)
            flush_output(w);
    }
}

// width - 1 zero-padded octal digits and a NUL when they hold the value,
// else width digits (the lowest ones, should even those not do).
void put_octal(char *field, int width, unsigned long long value)
{
    // Mode 0755 in an 8-byte field counts 3 digits, so n is 7 and the field becomes "0000755" and
    // a NUL. The value 2097152 needs 8 digits and fills the field without a terminator.
    int digits = 1;
    for (unsigned long long v = value >> 3; v; v >>= 3)
        digits++;
    int n = digits < width ? width - 1 : width;
    if (n < width)
        field[n] = '\0';
    for (int i = n - 1; i >= 0; i--, value >>= 3)
        field[i] = (char)('0' + (value & 7));
}

// Octal when the value fits the field, else base-256, so large ids and
// sizes are never cut.
void put_number(char *field, int width, unsigned long long value)
{
    // An octal digit holds 3 bits, so an 8-byte field takes values below 2^24. Id 16777216 is the
    // first beyond that and becomes 0x80 followed by the bytes 00 00 00 01 00 00 00.
    int bits = 3 * width;
    if (bits >= 64 || value < (1ull << bits)) {
        put_octal(field, width, value);
        return;
    }
    memset(field, 0, width);
    for (int i = width - 1; i > 0 && value; i--, value >>= 8)
        field[i] = (char)(value & 0xff);
    field[0] = (char)0x80;
}

void seal_and_write(writer *w, tar_header_block *hb)
{
    memcpy(hb->magic, "ustar  ", 8);
    memset(hb->checksum, ' ', 8);   // the eighth byte stays a blank
    // Width 7 gives six digits and a NUL. Six are enough: 512 bytes of 255 add up to 130560, which
    // is 377000 in octal. The header must be complete by now, as the sum covers it.
    put_octal(hb->checksum, 7, tar_header_sum(hb));
    put_output(w, hb, tar_block);
}

void write_padding(writer *w, unsigned long long size)
{
    static const char zeros[tar_block] = {};
    // Unsigned negation wraps at 2^64, a multiple of 512, so the remainder is the distance to the
    // next block boundary: 700 gives 324, and 1024 gives 0.
    unsigned pad = (unsigned)(-size % tar_block);
    if (pad)
        put_output(w, zeros, pad);
}

void write_long_name(writer *w, char type, const char *name, bool directory)
{
    tar_header_block hb{};
    strcpy(hb.name, "././@LongLink");
    memcpy(hb.mode, "0000000", 8);
    memcpy(hb.uid, "0000000", 8);
    memcpy(hb.gid, "0000000", 8);
    memcpy(hb.mtime, "00000000000", 12);
    // For the directory "dir" n is 5: three letters, the slash and the NUL. The slash lands at
    // text[3], over the NUL from strcpy, and the zeroed allocation supplies the last byte.
    size_t n = strlen(name) + 1 + (directory ? 1 : 0);
    put_number(hb.size, 12, n);
    hb.typeflag = type;
    seal_and_write(w, &hb);
    char *text = (char *)must_alloc_zeroed(n);
    strcpy(text, name);
    if (directory)
        text[n - 2] = '/';
    put_output(w, text, n);
    free(text);
    write_padding(w, n);
}

bool excluded(const string_list *exclude, const char *name)
{
    for (; exclude; exclude = exclude->next) {
        const char *pattern = exclude->string;
        if (pattern[0] == '/') {
            if (!fnmatch(pattern, name, FNM_PATHNAME | FNM_LEADING_DIR))
                return true;
            continue;
        }
        // Tries the pattern at the start of the name and after each slash. "b" against "a/b/c"
        // fails on the whole name, then matches "b/c", since FNM_LEADING_DIR ignores the rest
        // after a slash.
        for (const char *p = name; p; p = strchr(p, '/')) {
            if (*p == '/')
                p++;
            if (!fnmatch(pattern, p, FNM_PATHNAME | FNM_LEADING_DIR))
                return true;
        }
    }
    return false;
}

const char *cached_name(bool group, unsigned id)
{
    static unsigned last_id[2] = {~0u, ~0u};
    static char last_name[2][33];
    if (last_id[group] != id) {
        last_id[group] = id;
        const char *n = group ? group_name_or_number(id) : user_name_or_number(id);
        snprintf(last_name[group], sizeof last_name[group], "%s", n);
    }
    return last_name[group];
}

int add_path(const char *path, struct stat *st, void *data, int depth)
{
    writer *w = (writer *)data;
    const char *name = tar_skip_unsafe_prefix(path);
    if (!*name)
        return 1;
    if (S_ISSOCK(st->st_mode)) {
        report_error("%s: socket ignored", path);
        return 1;
    }
    const char *link_to = nullptr;
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
        for (hard_link_entry *e = w->links; e; e = e->next)
            if (e->device == st->st_dev && e->inode == st->st_ino) {
                link_to = e->name;
                break;
            }
    }
    if (st->st_dev == w->archive_device && st->st_ino == w->archive_inode) {
        report_error("%s: file is the archive; skipping", path);
        return 1;
    }
    if (excluded(w->exclude, name))
        return S_ISDIR(st->st_mode) ? WALK_SKIP : 1;
    // Recorded only after the exclusion check, so that no later link refers to a name a pattern
    // has left out.
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1 && !link_to) {
        hard_link_entry *e = (hard_link_entry *)must_alloc(sizeof *e);
        *e = {w->links, st->st_dev, st->st_ino, must_strdup(name)};
        w->links = e;
    }
    // Opened before any header is written, so an unreadable file leaves no entry behind. For links
    // and special files fd stays -1, which skips the data step at the end.
    int fd = -1;
    if (S_ISREG(st->st_mode) && !link_to) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            report_perror("can't open '%s'", path);
            w->failed = true;
            return S_ISDIR(st->st_mode) ? WALK_SKIP : 1;
        }
    }

    tar_header_block hb{};
    put_octal(hb.mode, 8, st->st_mode & 07777);
    put_number(hb.uid, 8, st->st_uid);
    put_number(hb.gid, 8, st->st_gid);
    memcpy(hb.size, "00000000000", 12);
    put_number(hb.mtime, 12, st->st_mtime < 0 ? 0 : (unsigned long long)st->st_mtime);
    strncpy(hb.user_name, cached_name(false, st->st_uid), sizeof hb.user_name - 1);
    strncpy(hb.group_name, cached_name(true, st->st_gid), sizeof hb.group_name - 1);
    bool directory = false;
    char *target = nullptr;
    if (link_to) {
        hb.typeflag = '1';
        if (strlen(link_to) >= sizeof hb.link_name)
            write_long_name(w, 'K', link_to, false);
        strncpy(hb.link_name, link_to, sizeof hb.link_name);
    } else if (S_ISLNK(st->st_mode)) {
        target = read_link_or_warn(path);
        if (!target) {
            w->failed = true;
            return 1;
        }
        hb.typeflag = '2';
        if (strlen(target) >= sizeof hb.link_name)
            write_long_name(w, 'K', target, false);
        strncpy(hb.link_name, target, sizeof hb.link_name);
    } else if (S_ISDIR(st->st_mode)) {
        hb.typeflag = '5';
        directory = true;
    } else if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
        hb.typeflag = S_ISCHR(st->st_mode) ? '3' : '4';
        put_number(hb.device_major, 8, major(st->st_rdev));
        put_number(hb.device_minor, 8, minor(st->st_rdev));
    } else if (S_ISFIFO(st->st_mode)) {
        hb.typeflag = '6';
    } else if (S_ISREG(st->st_mode)) {
        hb.typeflag = '0';
        put_number(hb.size, 12, (unsigned long long)st->st_size);
    } else {
        report_error("%s: unknown file type", path);
        w->failed = true;
        return 1;
    }
    size_t n = strlen(name);
    // The trailing slash counts: a directory name of 99 characters makes 100 and needs an 'L'
    // record, while one of 98 still fits with its slash and a NUL.
    size_t full = n + (directory ? 1 : 0);
    if (full >= sizeof hb.name)
        write_long_name(w, 'L', name, directory);
    memcpy(hb.name, name, n < sizeof hb.name ? n : sizeof hb.name);
    if (directory && full < sizeof hb.name)
        hb.name[n] = '/';
    seal_and_write(w, &hb);
    free(target);
    if (w->verbosity) {
        FILE *out = w->archive_is_stdout ? stderr : stdout;
        fprintf(out, "%s%s\n", name, directory ? "/" : "");
    }
    if (fd >= 0) {
        off_t size = st->st_size;
        put_file_data(w, fd, (unsigned long long)size);
        close(fd);
        write_padding(w, (unsigned long long)size);
    }
    return 1;
}

pid_t start_compressor(int *archive_fd, const char *compressor)
{
    int pipe_fds[2];
    must_pipe(pipe_fds);
    signal(SIGPIPE, SIG_IGN);
    // The vfork child runs in the parent's memory, and the parent resumes only after the exec or
    // _exit. An exec error stored here is therefore already visible when the parent tests it.
    static volatile int exec_errno;
    exec_errno = 0;
    bool inside = find_applet(compressor) >= 0;
    pid_t pid = vfork();
    if (pid < 0)
        die_perror("vfork");
    if (pid == 0) {
        dup2(pipe_fds[0], 0);
        dup2(*archive_fd, 1);
        if (pipe_fds[0] != 0)
            close(pipe_fds[0]);
        // Without this the compressor would hold a write end of its own input pipe and never see
        // the end of the data.
        close(pipe_fds[1]);
        char *args[] = {(char *)compressor, (char *)"-f", nullptr};
        if (inside)
            execv("/proc/self/exe", args);
        else
            execvp(compressor, args);
        exec_errno = errno;
        _exit(1);
    }
    close(pipe_fds[0]);
    if (exec_errno) {
        errno = exec_errno;
        die_perror("can't execute '%s'", compressor);
    }
    if (*archive_fd > 1)
        close(*archive_fd);
    *archive_fd = pipe_fds[1];
    return pid;
}

} // namespace

int tar_write_archive(int fd, int verbosity, unsigned walk_flags, const string_list *include,
                      const string_list *exclude, const char *compressor)
{
    writer w{};
    struct stat st;
    // Must come before start_compressor, which replaces fd with a pipe; the inode and the stdout
    // test have to describe the archive itself.
    if (fstat(fd, &st) < 0)
        die_perror("can't stat tar file");
    w.verbosity = verbosity;
    w.archive_is_stdout = fd == 1;
    w.exclude = exclude;
    if (S_ISREG(st.st_mode)) {
        w.archive_device = st.st_dev;
        w.archive_inode = st.st_ino;
    } else {
        w.archive_device = (dev_t)-1;
        w.archive_inode = (ino_t)-1;
    }
    pid_t child = 0;
    if (compressor)
        child = start_compressor(&fd, compressor);
    w.fd = fd;
    w.output = (char *)must_alloc(tar_io_size);
    for (; include; include = include->next)
        if (!walk_tree(include->string, walk_flags, add_path, add_path, &w, 0))
            w.failed = true;
    static const char end_blocks[2 * tar_block] = {};
    put_output(&w, end_blocks, sizeof end_blocks);
    flush_output(&w);
    // Gives the compressor its end of input. Waiting for it with the pipe still open would block
    // both processes.
    close(fd);
    int status = 0;
    if (w.failed) {
        report_error("error exit delayed from previous errors");
        status = 1;
    }
    if (child) {
        int s;
        if (waitpid(child, &s, 0) < 0) {
            report_perror("waitpid");
            status = 1;
        } else if (!WIFEXITED(s) || WEXITSTATUS(s)) {
            status = 1;
        }
    }
    return status;
}
