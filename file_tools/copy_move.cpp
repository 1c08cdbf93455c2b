// cp, mv, ln, rm, mkdir and rmdir: creating, moving and deleting entries.
#include "multicall/core.h"
#include "common/copy_remove.h"
#include "common/modes.h"
#include "common/options.h"
#include "common/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

// DEST joined with the last component of SOURCE, leaving SOURCE as it was.
static char *destination_inside(const char *directory, const char *source)
{
    char *copy = must_strdup(source);
    // The component may point into copy, so copy is freed after the joined path has been built.
    // For "dir" and "a/b" the result names b inside dir, and the caller owns it.
    char *path = concat_path(directory, last_path_component(copy));
    free(copy);
    return path;
}

// ---- cp ---------------------------------------------------------------------

enum { CP_D = 0x2, CP_L = 0x80 };

int cp_main(int argc, char **argv)
{
    option_rules = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
    uint32_t opts = parse_options(argv, "pdRfilsLHarPvu");
    // The option bits double as the flags of copy_file, so the order of letters in the option
    // string matters. The bit of -d is taken out and turned into the absence of COPY_DEREFERENCE:
    // plain cp follows links, -d does not, and -d with -L does again.
    unsigned flags = opts & ~CP_D;
    if ((opts & CP_L) || !(opts & CP_D))
        flags |= COPY_DEREFERENCE;
    char **sources = argv + optind;
    // The last operand is the destination, so it is left out of count.
    int count = argc - optind - 1;
    const char *dest = argv[argc - 1];
    int status = 0;
    if (count == 1) {
        struct stat source_status, dest_status;
        // The source is examined the way it will be copied: through a symbolic link when
        // dereferencing, otherwise as the link itself.
        int source_kind = stat_kind(sources[0], &source_status,
                                    flags & COPY_DEREFERENCE ? stat : lstat);
        if (source_kind < 0)
            return 1;
        int dest_kind = stat_kind(dest, &dest_status, stat);
        if (dest_kind < 0)
            return 1;
        bool plain = source_kind != 3 && dest_kind != 3;
        // Kind 3 is treated as a directory. A recursive copy of a directory to a name of kind 0
        // makes that name the new tree, so "cp -R a b" fills b itself and not b/a.
        bool new_tree = (flags & COPY_RECURSIVE) && source_kind == 3 && dest_kind == 0;
        char *target = plain || new_tree ? (char *)dest : destination_inside(dest, sources[0]);
        return copy_file(sources[0], target, flags) < 0 ? 1 : 0;
    }
    // With several sources each one goes under dest by its last component. A failed copy sets the
    // status and the rest are still tried.
    for (int i = 0; i < count; i++) {
        char *target = destination_inside(dest, sources[i]);
        if (copy_file(sources[i], target, flags) < 0)
            status = 1;
        free(target);
    }
    return status;
}

// ---- mv ---------------------------------------------------------------------

enum { MV_F = 1, MV_I = 2, MV_N = 4 };

// The copy-then-remove move for EXDEV; false after reporting.
static bool mv_across(const char *source, const char *dest)
{
    struct stat source_status, dest_status;
    // lstat keeps a symbolic link a link here, so the link is moved and not the thing it points
    // to.
    if (lstat(source, &source_status) != 0) {
        report_perror("can't rename '%s'", source);
        return false;
    }
    if (lstat(dest, &dest_status) == 0) {
        bool source_dir = S_ISDIR(source_status.st_mode), dest_dir = S_ISDIR(dest_status.st_mode);
        // Directory over non-directory, and the reverse, is refused before anything is removed.
        // With a directory as dest and a plain file as source the message reads "can't overwrite
        // directory with non-directory".
        if (source_dir != dest_dir) {
            report_error("can't overwrite %sdirectory with %sdirectory",
                         dest_dir ? "" : "non-", dest_dir ? "non-" : "");
            return false;
        }
        // An empty directory gives way as rename would let it; unlink
        // cannot remove a directory at all.
        if ((dest_dir ? rmdir(dest) : unlink(dest)) != 0) {
            report_perror("can't remove '%s'", dest);
            return false;
        }
    }
    // The copy has to succeed before the source is touched. If it fails the source is still whole,
    // although the old dest has already been removed.
    if (copy_file(source, dest, COPY_PRESERVE | COPY_RECURSIVE) < 0)
        return false;
    return remove_file(source, REMOVE_FORCE | REMOVE_RECURSIVE) == 0;
}

// Moves one source; false after reporting.
static bool mv_one(const char *source, const char *dest, uint32_t opts)
{
    struct stat st;
    // lstat also finds a dangling symbolic link, so -n and the prompt apply to that name too.
    if (lstat(dest, &st) == 0) {
        if (opts & MV_N)
            return true;
        // Without -f, the question is asked for -i, or when dest is not writable and standard
        // input is a terminal. Declining returns true, as -n does: a skipped move is no failure.
        if (!(opts & MV_F) && ((opts & MV_I) || (access(dest, W_OK) != 0 && isatty(0)))) {
            if (fprintf(stderr, "%s: overwrite '%s'? ", current_applet, dest) < 0 || fflush(stderr) != 0)
                return false;
            if (!ask_yes())
                return true;
        }
    }
    if (rename(source, dest) == 0)
        return true;
    // EXDEV means the two names lie on different filesystems, where rename cannot work. A failed
    // lstat replaces errno, so the message then gives the reason the source could not be examined.
    if (errno != EXDEV || lstat(source, &st) != 0) {
        report_perror("can't rename '%s'", source);
        return false;
    }
    return mv_across(source, dest);
}

int mv_main(int argc, char **argv)
{
    option_rules = "-2:f-in:i-fn:n-fi";
    uint32_t opts = parse_options(argv, "finv");
    char **sources = argv + optind;
    int count = argc - optind - 1;
    const char *dest = argv[argc - 1];
    struct stat st;
    if (count == 1) {
        int kind = stat_kind(dest, &st, stat);
        if (kind < 0)
            return 1;
        // A single source takes dest as its new name unless dest is a directory. In that case
        // control falls through to the loop, which moves the source inside it.
        if (kind != 3)
            return mv_one(sources[0], dest, opts) ? 0 : 1;
    }
    int status = 0;
    for (int i = 0; i < count; i++) {
        char *target = destination_inside(dest, sources[i]);
        // If the target cannot be examined, mv_one is not called for it; the remaining sources are
        // still moved.
        if (stat_kind(target, &st, stat) < 0 || !mv_one(sources[i], target, opts))
            status = 1;
        free(target);
    }
    return status;
}

// ---- ln ---------------------------------------------------------------------

enum { LN_S = 1, LN_F = 2, LN_N = 4, LN_B = 8, LN_V = 32, LN_T = 64 };

int ln_main(int argc, char **argv)
{
    const char *suffix = "~";
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "sfnbS:vT", &suffix);
    char **targets = argv + optind;
    int count = argc - optind;
    if ((opts & LN_T) && count > 2)
        die("-T accepts 2 args max");
    const char *dest;
    if (count == 1) {
        char *copy = must_strdup(targets[0]);
        // With one operand the link is made in the current directory under the target's last
        // component. dest may point into copy, so copy has to stay allocated throughout the loop
        // below.
        dest = last_path_component(copy);
    } else {
        // The decrement takes the last operand as dest and also keeps the loop from treating it as
        // a target.
        dest = targets[--count];
    }
    int status = 0;
    for (int i = 0; i < count; i++) {
        const char *target = targets[i];
        char *name = (char *)dest;
        struct stat st;
        // With -n a symbolic link to a directory is not taken for a directory, so the link's own
        // name is used instead of a name inside the directory it leads to.
        if ((opts & LN_N ? lstat(dest, &st) : stat(dest, &st)) == 0 && S_ISDIR(st.st_mode)) {
            if (opts & LN_T)
                die("'%s' is a directory", dest);
            name = destination_inside(dest, target);
        }
        // A hard link needs an existing target. The second test, lstat, accepts a dangling
        // symbolic link, since the link itself exists. With -s nothing is checked, because a
        // symbolic link may point nowhere.
        if (!(opts & LN_S) && stat(target, &st) != 0 && lstat(target, &st) != 0) {
            report_perror("%s", target);
            status = 1;
            continue;
        }
        if (opts & LN_B) {
            char *backup = must_asprintf("%s%s", name, suffix);
            // ENOENT just means there was nothing to back up. With the default suffix an existing
            // "x" becomes "x~", replacing an earlier "x~".
            if (rename(name, backup) != 0 && errno != ENOENT) {
                report_perror("%s", name);
                free(backup);
                status = 1;
                continue;
            }
            free(backup);
        }
        // The result is ignored on purpose of the call below: if the name is still occupied, link
        // or symlink fails and reports it.
        if (opts & LN_F)
            unlink(name);
        if (opts & LN_V)
            printf("'%s' -> '%s'\n", name, target);
        if ((opts & LN_S ? symlink(target, name) : link(target, name)) != 0) {
            report_perror("%s", name);
            status = 1;
        }
    }
    return status;
}

// ---- rm ---------------------------------------------------------------------

enum { RM_F = 1, RM_I = 2, RM_BIG_R = 4, RM_R = 8 };

int rm_main(int argc, char **argv)
{
    option_rules = "f-i:i-f";
    uint32_t opts = parse_options(argv, "fiRrv");
    char **files = argv + optind;
    // With no operands -f succeeds silently; otherwise the usage is shown.
    if (!*files) {
        if (opts & RM_F)
            return 0;
        show_usage();
    }
    unsigned flags = (opts & (RM_BIG_R | RM_R) ? (unsigned)REMOVE_RECURSIVE : 0u) | (opts & RM_F ? (unsigned)REMOVE_FORCE : 0u)
                     | (opts & RM_I ? (unsigned)REMOVE_INTERACTIVE : 0u);
    int status = 0;
    for (; *files; files++) {
        char *copy = must_strdup(*files);
        const char *last = last_path_component(copy);
        // Matches exactly "." and "..", so "dir/.." is refused while a file called "..." can be
        // removed.
        bool dots = last[0] == '.' && (!last[1] || (last[1] == '.' && !last[2]));
        free(copy);
        if (dots) {
            report_error("can't remove '.' or '..'");
            status = 1;
            continue;
        }
        if (remove_file(*files, flags) != 0)
            status = 1;
    }
    return status;
}

// ---- mkdir, rmdir -----------------------------------------------------------

// Creates PATH and, with parents, every missing directory above it; false
// after reporting. The umask is the caller's again on return.
static bool mkdir_path(char *path, bool parents, long mode)
{
    if (!parents) {
        if (mkdir(path, 0777) != 0) {
            report_perror("can't %s directory '%s'", "create", path);
            return false;
        }
    } else {
        // The mask can only be read by setting it, hence the two calls. Clearing 0300 gives the
        // owner write and search permission on new parents, without which the next level could not
        // be created: under a mask of 0777 a parent gets mode 0300.
        mode_t old_umask = umask(0);
        umask(old_umask & ~0300);
        char *p = path;
        for (;;) {
            while (*p == '/')
                p++;
            while (*p && *p != '/')
                p++;
            char *rest = p;
            while (*rest == '/')
                rest++;
            // Trailing slashes are skipped before this test, so in "a/b//" the component b counts
            // as the last one.
            bool last = !*rest;
            char saved = *p;
            *p = '\0';
            // The final directory is created under the caller's own mask; the relaxed one is meant
            // for its parents.
            if (last)
                umask(old_umask);
            struct stat st;
            // An existing directory is accepted at each level, the last included. stat follows
            // links, so a symbolic link to a directory will do as well.
            if (mkdir(path, 0777) != 0 && !(errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
                report_perror("can't %s directory '%s'", "create", path);
                *p = saved;
                umask(old_umask);
                return false;
            }
            *p = saved;
            if (last)
                break;
        }
        umask(old_umask);
    }
    // A negative mode means none was given. chmod is not subject to the umask, so the requested
    // bits are set exactly, and on the final directory alone.
    if (mode >= 0 && chmod(path, mode) != 0) {
        report_perror("can't %s directory '%s'", "set permissions of", path);
        return false;
    }
    return true;
}

int mkdir_main(int argc, char **argv)
{
    const char *mode_text = nullptr;
    uint32_t opts = parse_options(argv, "m:pv", &mode_text);
    long mode = -1;
    if (mode_text) {
        mode = parse_mode(mode_text, 0777);
        if (mode < 0)
            die("invalid mode '%s'", mode_text);
    }
    char **dirs = argv + optind;
    if (!*dirs)
        show_usage();
    int status = 0;
    for (; *dirs; dirs++) {
        if (strcmp(*dirs, ".") == 0)
            continue;
        // A copy: -p writes NULs into the path while it walks it.
        char *path = must_strdup(*dirs);
        if (!mkdir_path(path, opts & 2, mode))
            status = 1;
        free(path);
    }
    return status;
}

int rmdir_main(int argc, char **argv)
{
    uint32_t opts = parse_options(argv, "pv");
    char **dirs = argv + optind;
    if (!*dirs)
        show_usage();
    int status = 0;
    for (; *dirs; dirs++) {
        char *path = must_strdup(*dirs);
        for (;;) {
            // With -p "a/b/c" is removed first, then "a/b", then "a". The first failure ends the
            // climb for this operand, since a parent that still holds an entry cannot be removed.
            if (rmdir(path) != 0) {
                report_perror("'%s'", path);
                status = 1;
                break;
            }
            if (!(opts & 1))
                break;
            // Stop at "/" as well as ".": the dirname of "/" is "/" again.
            char *parent = dirname(path);
            if (strcmp(parent, ".") == 0 || strcmp(parent, "/") == 0)
                break;
            // dirname may return a pointer into path itself, so the regions can overlap and
            // memmove is needed.
            memmove(path, parent, strlen(parent) + 1);
        }
        free(path);
    }
    return status;
}
