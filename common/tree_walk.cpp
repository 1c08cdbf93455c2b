// walk_tree: the recursive directory walk with file and directory actions.
#include "common/paths.h"
#include "common/tree_walk.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>

// Visits a path and, under WALK_RECURSE, what lies below it, handing each entry to the file or the
// directory action. walk_tree enters walk_entry with the type unknown; walk_entry settles the
// type, picks the action and calls itself for directory entries with the type readdir gave, one
// depth further down. Results travel back up: a failure below a directory turns its result to 0
// but its other entries are still visited.
static int run_action(walk_action action, const char *path, struct stat *status, void *user_data, int depth)
{
    return action ? action(path, status, user_data, depth) : 1;
}

static int failed(const char *path, unsigned flags)
{
    if (!(flags & WALK_QUIET))
        report_perror_text(path);
    return 0;
}

// The file type a directory entry reports, or 0 when it must be asked for.
static mode_t entry_type(const struct dirent *entry)
{
#ifdef DT_DIR
    switch (entry->d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    }
#else
    (void)entry;
#endif
    // DT_UNKNOWN, which some file systems report for everything, ends up here and costs the caller
    // a stat.
    return 0;
}

// known_type is the type from the directory entry (0 when unknown); it
// stands in for the stat only under WALK_TYPE_ONLY, and never for a link
// that is to be followed.
static int walk_entry(const char *path, unsigned flags, walk_action file_action, walk_action directory_action,
                      void *user_data, int depth, mode_t known_type)
{
    struct stat status;
    bool follow = (flags & WALK_FOLLOW_LINKS) || (depth == 0 && (flags & WALK_FOLLOW_TOP));
    if (known_type && (flags & WALK_TYPE_ONLY) && !(follow && known_type == S_IFLNK)) {
        status.st_mode = known_type;
    } else if ((follow ? stat(path, &status) : lstat(path, &status)) < 0) {
        // The lstat tells a link whose target is gone from a path that does not exist; the action
        // then gets the status of the link itself.
        if ((flags & WALK_DANGLING_TO_FILE) && errno == ENOENT && lstat(path, &status) == 0)
            return run_action(file_action, path, &status, user_data, depth);
        return failed(path, flags);
    }
    if (!S_ISDIR(status.st_mode))
        return run_action(file_action, path, &status, user_data, depth);
    if (!(flags & WALK_RECURSE))
        return run_action(directory_action, path, &status, user_data, depth);

    if (!(flags & WALK_DEPTH_FIRST)) {
        int verdict = run_action(directory_action, path, &status, user_data, depth);
        // A refusal here also keeps the walk out of the contents, since the directory is not
        // opened yet.
        if (verdict == 0)
            return failed(path, flags);
        if (verdict == WALK_SKIP)
            return 1;
    }
    DIR *dir = opendir(path);
    if (!dir)
        return failed(path, flags);
    int result = 1;
    while (struct dirent *entry = readdir(dir)) {
        char *inner = concat_subpath(path, entry->d_name);
        // Nothing else here stops "." and ".." from being walked, so concat_subpath has to return
        // null for them.
        if (!inner)
            continue;
        if (!walk_entry(inner, flags, file_action, directory_action, user_data, depth + 1, entry_type(entry)))
            result = 0;
        free(inner);
    }
    closedir(dir);
    // The directory is already closed and its contents visited, so this action may remove it.
    if ((flags & WALK_DEPTH_FIRST) && !run_action(directory_action, path, &status, user_data, depth))
        return failed(path, flags);
    return result;
}

int walk_tree(const char *path, unsigned flags, walk_action file_action, walk_action directory_action,
              void *user_data, int depth)
{
    return walk_entry(path, flags, file_action, directory_action, user_data, depth, 0);
}
