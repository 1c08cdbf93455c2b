// Prompts, the seen-files table, and copy_file / remove_file.
#include "common/copy_remove.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// ---- prompts -----------------------------------------------------------------

bool ask_yes(void)
{
    int c = getchar();
    while (c == ' ' || c == '\t')
        c = getchar();
    bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}

// Returns 0 when the path does not exist, -1 after a reported error, 1 for anything but a
// directory and 3 for a directory. The caller passes stat or lstat to choose whether links are
// followed.
int stat_kind(const char *path, struct stat *status, int (*stat_function)(const char *, struct stat *))
{
    if (stat_function(path, status) != 0) {
        if (errno == ENOENT)
            return 0;
        report_perror("can't stat '%s'", path);
        return -1;
    }
    return S_ISDIR(status->st_mode) ? 3 : 1;
}

// Clears the way after a failed attempt to create path. Returns 1 when it was unlinked, 0 when the
// user declined and -1 after a reported failure. On entry errno must hold the reason why the
// creation failed.
int ask_and_unlink(const char *path, unsigned flags)
{
    int saved = errno;
    if (flags & COPY_INTERACTIVE) {
        fprintf(stderr, "%s: overwrite '%s'? ", current_applet, path);
        if (!ask_yes())
            return 0;
    }
    if (unlink(path) == 0)
        return 1;
    // The prompt and unlink may have changed errno; the message should give the reason of the
    // original failure.
    errno = saved;
    report_perror("can't create '%s'", path);
    return -1;
}

// ---- files seen in this run ------------------------------------------------------

namespace {

constexpr unsigned seen_buckets = 311;

struct seen_record {
    seen_record *next;
    ino_t inode;
    dev_t device;
    // Keeps two uses of the table apart: directories are recorded by the identity of the
    // destination, other files by that of the source.
    bool is_directory;
    // The destination path, stored in the same allocation as the record.
    char name[];
};

// Null until the first file is added.
seen_record **seen_table;

} // namespace

const char *seen_files_find(const struct stat *status, bool is_directory)
{
    if (!seen_table)
        return nullptr;
    // Inode numbers repeat across file systems, so the device has to match as well. The returned
    // name belongs to the table and lasts until seen_files_clear.
    for (seen_record *r = seen_table[status->st_ino % seen_buckets]; r; r = r->next)
        if (r->inode == status->st_ino && r->device == status->st_dev && r->is_directory == is_directory)
            return r->name;
    return nullptr;
}

void seen_files_add(const struct stat *status, bool is_directory, const char *name)
{
    if (!seen_table)
        seen_table = (seen_record **)must_alloc_zeroed(seen_buckets * sizeof *seen_table);
    if (!name)
        name = "";
    size_t length = strlen(name) + 1;
    seen_record *r = (seen_record *)must_alloc(sizeof *r + length);
    r->inode = status->st_ino;
    r->device = status->st_dev;
    r->is_directory = is_directory;
    memcpy(r->name, name, length);
    seen_record **bucket = &seen_table[status->st_ino % seen_buckets];
    r->next = *bucket;
    *bucket = r;
}

// Also drops the table itself, so that the next seen_files_add starts with a new one.
void seen_files_clear(void)
{
    if (!seen_table)
        return;
    for (unsigned i = 0; i < seen_buckets; i++) {
        for (seen_record *r = seen_table[i]; r;) {
            seen_record *next = r->next;
            free(r);
            r = next;
        }
    }
    free(seen_table);
    seen_table = nullptr;
}

// ---- copy ---------------------------------------------------------------------------

static mode_t current_umask(void)
{
    // The mask can only be read by setting it, so it is zero for a moment and then put back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Equal times count as up to date, so an update copy skips them; nanoseconds matter only when the
// seconds tie.
static bool newer_or_same(const struct stat &destination, const struct stat &source)
{
    if (destination.st_mtim.tv_sec != source.st_mtim.tv_sec)
        return destination.st_mtim.tv_sec > source.st_mtim.tv_sec;
    return destination.st_mtim.tv_nsec >= source.st_mtim.tv_nsec;
}

// Times, owner and mode of the source onto the destination; failures are
// reported but do not fail the copy. With an open destination (fd >= 0)
// there are no path lookups.
static void preserve_attributes(int fd, const char *destination, const struct stat &source)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = source.st_mtim.tv_sec;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if ((fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, destination, times, 0)) < 0)
        report_perror("can't preserve %s of '%s'", "times", destination);
    mode_t mode = source.st_mode;
    uid_t owner = source.st_uid;
    gid_t group = source.st_gid;
    if ((fd >= 0 ? fchown(fd, owner, group) : chown(destination, owner, group)) < 0) {
        // Never leave a set-id file owned by someone else than its source's owner.
        mode &= ~(mode_t)(S_ISUID | S_ISGID);
        report_perror("can't preserve %s of '%s'", "ownership", destination);
    }
    if ((fd >= 0 ? fchmod(fd, mode & 07777) : chmod(destination, mode & 07777)) < 0)
        report_perror("can't preserve %s of '%s'", "permissions", destination);
}

// The kernel copies a non-empty regular file itself where it can. Files
// that claim no size (those of /proc and /sys), pipes, devices, and file
// systems that refuse, or a first call that copies nothing, go through
// read and write from wherever the offsets stand.
static int copy_data(int in, int out, const struct stat &source_status)
{
    if (S_ISREG(source_status.st_mode) && source_status.st_size > 0) {
        bool copied = false;
        for (;;) {
            // Null offsets make the kernel use and advance the positions of both files, so the
            // loop below can carry on where this one stops. Each call asks for up to 1 GiB.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, (size_t)1 << 30, 0);
            if (n > 0) {
                copied = true;
                continue;
            }
            // Zero after some progress is the end of the file. An error, even after progress,
            // falls through to read and write.
            if (n == 0 && copied)
                return 0;
            break;
        }
    }
    enum : size_t { chunk = 65536 };
    // Allocated at the first need and kept for later files.
    static char *buffer;
    if (!buffer)
        buffer = (char *)must_alloc(chunk);
    for (;;) {
        ssize_t got = safe_read(in, buffer, chunk);
        if (got < 0) {
            report_perror("read error");
            return -1;
        }
        if (got == 0)
            return 0;
        if (full_write(out, buffer, (size_t)got) != got) {
            report_perror("write error");
            return -1;
        }
    }
}

// Without preserving, a copy must not turn into a set-id program of ours.
static mode_t new_file_mode(mode_t mode, unsigned flags)
{
    // The narrower mask drops both set-id bits but keeps the sticky bit: 04755 becomes 0755.
    return flags & COPY_PRESERVE ? mode & 07777 : mode & 01777;
}

// Tries the link first and removes an existing destination only after that fails. A declined
// prompt returns 0, so it does not count as an error.
static int make_link(const char *target, const char *destination, unsigned flags, bool symbolic)
{
    if ((symbolic ? symlink(target, destination) : link(target, destination)) == 0)
        return 0;
    int asked = ask_and_unlink(destination, flags);
    if (asked != 1)
        return asked;
    if ((symbolic ? symlink(target, destination) : link(target, destination)) == 0)
        return 0;
    report_perror("can't create link '%s'", destination);
    return -1;
}

// The source directories being copied right now, innermost first. With
// links followed, a link to an ancestor would otherwise nest copies until
// the kernel's link limit stops it.
struct source_ancestor {
    // Each entry lives in the stack frame of its copy_directory call, so the list needs no
    // allocation.
    const source_ancestor *outer;
    dev_t device;
    ino_t inode;
};
static const source_ancestor *source_ancestors;

static bool is_source_ancestor(const struct stat &status)
{
    for (const source_ancestor *a = source_ancestors; a; a = a->outer)
        if (a->device == status.st_dev && a->inode == status.st_ino)
            return true;
    return false;
}

static int copy_directory(const char *source, const char *destination, const struct stat &source_status,
                          bool destination_exists, const struct stat &destination_status, unsigned flags)
{
    if (!(flags & COPY_RECURSIVE)) {
        report_error("omitting directory '%s'", source);
        return -1;
    }
    if (seen_files_find(&source_status, true) || is_source_ancestor(source_status)) {
        report_error("recursion detected, omitting directory '%s'", source);
        return -1;
    }
    struct stat made = destination_status;
    if (destination_exists) {
        if (!S_ISDIR(destination_status.st_mode)) {
            report_error("target '%s' is not a directory", destination);
            return -1;
        }
    } else {
        mode_t saved = umask(0);
        mode_t mode = flags & COPY_PRESERVE ? source_status.st_mode : source_status.st_mode & ~saved;
        // 0700 so that the copy can fill it; the real bits come at the end.
        int made_ok = mkdir(destination, (mode & 07777) | 0700);
        umask(saved);
        if (made_ok < 0) {
            report_perror("can't create directory '%s'", destination);
            return -1;
        }
        if (lstat(destination, &made) < 0) {
            report_perror("can't stat '%s'", destination);
            return -1;
        }
    }
    seen_files_add(&made, true, destination);

    DIR *dir = opendir_or_warn(source);
    if (!dir)
        return -1;
    int status = 0;
    source_ancestor here = {source_ancestors, source_status.st_dev, source_status.st_ino};
    source_ancestors = &here;
    while (struct dirent *entry = readdir(dir)) {
        char *from = concat_subpath(source, entry->d_name);
        if (!from)
            continue;
        char *to = concat_path(destination, entry->d_name);
        if (copy_file(from, to, flags & ~COPY_DEREFERENCE_TOP) < 0)
            status = -1;
        free(from);
        free(to);
    }
    source_ancestors = here.outer;
    closedir(dir);

    if (!destination_exists &&
        chmod(destination, new_file_mode(source_status.st_mode & ~current_umask(), flags)) < 0)
        report_perror("can't preserve %s of '%s'", "permissions", destination);
    if (flags & COPY_PRESERVE)
        preserve_attributes(-1, destination, source_status);
    return status;
}

static int copy_contents(const char *source, const char *destination, const struct stat &source_status,
                         unsigned flags)
{
    int in = open_or_warn(source, O_RDONLY);
    if (in < 0)
        return -1;
    mode_t mode = S_ISREG(source_status.st_mode) ? new_file_mode(source_status.st_mode, flags) : 0666;
    // O_EXCL and O_NOFOLLOW on both tries: never write through a link or
    // into a file that someone else put there in between.
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int out = open(destination, create, mode);
    if (out < 0) {
        int asked = ask_and_unlink(destination, flags);
        if (asked != 1) {
            close(in);
            return asked;
        }
        out = open_or_warn_mode(destination, create, mode);
        if (out < 0) {
            close(in);
            return -1;
        }
    }
    int status = copy_data(in, out, source_status);
    if (S_ISREG(source_status.st_mode) && (flags & COPY_PRESERVE))
        preserve_attributes(out, destination, source_status);
    if (close(out) < 0) {
        report_perror("error writing to '%s'", destination);
        status = -1;
    }
    close(in);
    return status;
}

static int recreate(const char *source, const char *destination, const struct stat &source_status,
                    bool destination_exists, unsigned flags)
{
    if (destination_exists) {
        errno = EEXIST;
        int asked = ask_and_unlink(destination, flags);
        if (asked != 1)
            return asked;
    }
    mode_t type = source_status.st_mode & S_IFMT;
    if (S_ISLNK(source_status.st_mode)) {
        char *target = read_link_or_warn(source);
        if (!target)
            return -1;
        int made = symlink(target, destination);
        free(target);
        if (made < 0) {
            report_perror("can't create symlink '%s'", destination);
            return -1;
        }
        if ((flags & COPY_PRESERVE) && lchown(destination, source_status.st_uid, source_status.st_gid) < 0)
            report_perror("can't preserve %s of '%s'", "ownership", destination);
        return 0;
    }
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK || type == S_IFIFO) {
        if (mknod(destination, type | new_file_mode(source_status.st_mode, flags), source_status.st_rdev) < 0) {
            report_perror("can't create '%s'", destination);
            return -1;
        }
        if (flags & COPY_PRESERVE)
            preserve_attributes(-1, destination, source_status);
        return 0;
    }
    report_error("unrecognized file '%s' with mode %x", source, (unsigned)source_status.st_mode);
    return -1;
}

// Chooses how one source is copied and returns 0 when it was done, skipped or declined, or -1
// after a reported failure. Identity is checked before any branch that may unlink the destination.
int copy_file(const char *source, const char *destination, unsigned flags)
{
    const bool link_mode = flags & (COPY_HARD_LINK | COPY_SYMBOLIC_LINK);
    const bool symbolic = flags & COPY_SYMBOLIC_LINK;
    struct stat source_status;
    int got = flags & (COPY_DEREFERENCE | COPY_DEREFERENCE_TOP) ? stat(source, &source_status)
                                                                 : lstat(source, &source_status);
    if (got < 0) {
        // A symbolic link may name a source that does not exist; for a hard link the link call
        // reports the failure itself.
        if (link_mode)
            return make_link(source, destination, flags, symbolic);
        report_perror("can't stat '%s'", source);
        return -1;
    }

    struct stat destination_status;
    // lstat makes a dangling link at the destination count as existing.
    bool destination_exists = lstat(destination, &destination_status) == 0;
    if (!destination_exists && errno != ENOENT) {
        report_perror("can't stat '%s'", destination);
        return -1;
    }
    // Replacing would unlink the only data to copy from. Two hard links to one inode count as the
    // same file as well.
    if (destination_exists && destination_status.st_dev == source_status.st_dev &&
        destination_status.st_ino == source_status.st_ino) {
        report_error("'%s' and '%s' are the same file", source, destination);
        return -1;
    }

    if (S_ISDIR(source_status.st_mode))
        return copy_directory(source, destination, source_status, destination_exists, destination_status,
                              flags);

    // Comes after the directory branch, so an update still descends into directories that are not
    // newer.
    if ((flags & COPY_UPDATE) && destination_exists && newer_or_same(destination_status, source_status))
        return 0;
    if (link_mode)
        return make_link(source, destination, flags, symbolic);

    const bool recursive = flags & COPY_RECURSIVE;
    const bool dereference = flags & COPY_DEREFERENCE;
    const bool regular = S_ISREG(source_status.st_mode);
    // A recursive copy makes a new pipe, device or link instead of reading from it, which could
    // block or never end.
    if (recursive && !regular)
        return recreate(source, destination, source_status, destination_exists, flags);
    if (dereference)
        return copy_contents(source, destination, source_status, flags);
    if (!recursive && S_ISLNK(source_status.st_mode))
        return recreate(source, destination, source_status, destination_exists, flags);
    // Another name of an inode already copied in this run becomes a hard link to the earlier copy,
    // so files linked in the source stay linked. Copies that dereference returned above and do not
    // use the table.
    if (const char *earlier = seen_files_find(&source_status, false)) {
        // The same source named twice for one destination: the copy is
        // already there, and unlinking it to relink it would lose it.
        struct stat earlier_status;
        if (destination_exists && lstat(earlier, &earlier_status) == 0 &&
            earlier_status.st_dev == destination_status.st_dev &&
            earlier_status.st_ino == destination_status.st_ino)
            return 0;
        return make_link(earlier, destination, flags, false);
    }
    seen_files_add(&source_status, false, destination);
    return copy_contents(source, destination, source_status, flags);
}

// ---- removal ------------------------------------------------------------------------

namespace {

// One removal run: standard input cannot change in between, so whether it
// is a terminal is asked at most once (-1 until then).
struct removal {
    unsigned flags;
    int stdin_terminal;
};

bool stdin_terminal(removal &run)
{
    if (run.stdin_terminal < 0)
        run.stdin_terminal = isatty(0);
    return run.stdin_terminal;
}

// Without the interactive flag, a question is asked only for a write-protected path with a
// terminal on standard input. Links are exempt, as access would test their target.
bool should_ask(const char *path, const struct stat &status, removal &run)
{
    if (run.flags & REMOVE_INTERACTIVE)
        return true;
    return !(run.flags & REMOVE_FORCE) && !S_ISLNK(status.st_mode) && stdin_terminal(run) &&
           access(path, W_OK) < 0;
}

// A directory entry that is not a directory and needs no question is
// unlinked by its name in the open directory, without a stat first. False
// when that did not settle it: the full path then stats and reports.
bool remove_entry_quickly(DIR *dir, const struct dirent *entry, removal &run)
{
    unsigned char type = entry->d_type;
    // Some file systems give no type in the entry, so an unknown one may be a directory.
    if (type == DT_DIR || type == DT_UNKNOWN || (run.flags & REMOVE_INTERACTIVE))
        return false;
    // The file might be write-protected, which needs the check and question in remove_path.
    if (!(run.flags & REMOVE_FORCE) && type != DT_LNK && stdin_terminal(run))
        return false;
    if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
        return true;
    // With force, an entry that has already gone counts as removed.
    return errno == ENOENT && (run.flags & REMOVE_FORCE);
}

// The question is a format with two %s, filled with the applet name and then the path.
bool confirmed(const char *question, const char *path)
{
    fprintf(stderr, question, current_applet, path);
    return ask_yes();
}

int remove_path(const char *path, removal &run)
{
    const unsigned flags = run.flags;
    struct stat status;
    // lstat, so a link to a directory is unlinked and not descended into.
    if (lstat(path, &status) < 0) {
        if (errno == ENOENT) {
            if (flags & REMOVE_FORCE)
                return 0;
            report_perror("can't remove '%s'", path);
            return -1;
        }
        report_perror("can't stat '%s'", path);
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        // Declining returns 0: keeping a file by choice is not a failure.
        if (should_ask(path, status, run) && !confirmed("%s: remove '%s'? ", path))
            return 0;
        if (unlink(path) < 0) {
            report_perror("can't remove '%s'", path);
            return -1;
        }
        return 0;
    }
    if (!(flags & REMOVE_RECURSIVE)) {
        report_error("'%s' is a directory", path);
        return -1;
    }
    if (should_ask(path, status, run) && !confirmed("%s: descend into directory '%s'? ", path))
        return 0;
    DIR *dir = opendir_or_warn(path);
    if (!dir)
        return -1;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
            continue;
        if (remove_entry_quickly(dir, entry, run))
            continue;
        char *inner = concat_path(path, name);
        // A failure inside is remembered while the remaining entries are still tried.
        if (remove_path(inner, run) < 0)
            result = -1;
        free(inner);
    }
    if (closedir(dir) < 0) {
        report_perror("can't close '%s'", path);
        return -1;
    }
    // A second question once the contents are dealt with, asked only in interactive mode.
    // Declining keeps the directory but still passes on failures from inside.
    if ((flags & REMOVE_INTERACTIVE) && !confirmed("%s: remove directory '%s'? ", path))
        return result;
    // Fails when an entry was kept or could not be removed, since the directory is then not empty.
    if (rmdir(path) < 0) {
        report_perror("can't remove '%s'", path);
        return -1;
    }
    return result;
}

} // namespace

int remove_file(const char *path, unsigned flags)
{
    // Each call starts with the terminal state unknown, so it is looked up again when first
    // needed.
    removal run = {flags, -1};
    return remove_path(path, run);
}
