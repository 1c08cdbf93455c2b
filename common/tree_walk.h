// walk_tree: visit a file or a directory tree, calling actions per entry.
#pragma once

#include <sys/stat.h>

inline constexpr unsigned WALK_RECURSE = 0x1;
inline constexpr unsigned WALK_FOLLOW_LINKS = 0x2;       // everywhere
inline constexpr unsigned WALK_FOLLOW_TOP = 0x4;         // only the starting path
inline constexpr unsigned WALK_DEPTH_FIRST = 0x8;        // directory action after the contents
inline constexpr unsigned WALK_QUIET = 0x20;
inline constexpr unsigned WALK_DANGLING_TO_FILE = 0x40;  // a dangling link goes to the file action
// The actions read nothing from the status but the file type in st_mode:
// entries inside a directory may then get a status whose st_mode holds only
// the type from the directory entry (the other fields left unset), which
// saves a stat per entry.
inline constexpr unsigned WALK_TYPE_ONLY = 0x80;

// Returns non-zero for success; a directory action called before the
// contents may return WALK_SKIP to keep the walk out of that directory.
inline constexpr int WALK_SKIP = 2;
typedef int (*walk_action)(const char *path, struct stat *status, void *user_data, int depth);

// 1 when every entry succeeded, 0 otherwise; failures are reported (unless
// quiet) and the walk goes on. Callers pass depth 0. A null action succeeds.
int walk_tree(const char *path, unsigned flags, walk_action file_action, walk_action directory_action,
              void *user_data, int depth);
