// Prompts and the recursive copy and removal of file trees.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

inline constexpr unsigned COPY_PRESERVE = 0x1;        // ownership, permission bits and times
inline constexpr unsigned COPY_DEREFERENCE = 0x2;     // follow symbolic links everywhere
inline constexpr unsigned COPY_RECURSIVE = 0x4;       // directories; recreate special files and links
inline constexpr unsigned COPY_INTERACTIVE = 0x10;    // ask before replacing a destination
inline constexpr unsigned COPY_HARD_LINK = 0x20;
inline constexpr unsigned COPY_SYMBOLIC_LINK = 0x40;
inline constexpr unsigned COPY_DEREFERENCE_TOP = 0x100;  // follow a link given as the source itself
inline constexpr unsigned COPY_UPDATE = 0x2000;       // skip when the destination is not older

inline constexpr unsigned REMOVE_RECURSIVE = 0x4;
inline constexpr unsigned REMOVE_FORCE = 0x8;
inline constexpr unsigned REMOVE_INTERACTIVE = 0x10;

// 0 on success or a skip (by the user or by update), -1 after a reported
// failure; the rest of a tree is still done after a failing entry.
int copy_file(const char *source, const char *destination, unsigned flags);
int remove_file(const char *path, unsigned flags);

// Reads a line from standard input: true when it starts with y or Y after
// blanks.
bool ask_yes(void);
// 3 directory, 1 other file, 0 missing, -1 after "can't stat '%s'".
int stat_kind(const char *path, struct stat *status, int (*stat_function)(const char *, struct stat *));
// With COPY_INTERACTIVE asks "overwrite"; 0 when refused, 1 when unlinked,
// -1 after "can't create '%s'" with the errno the caller had.
int ask_and_unlink(const char *path, unsigned flags);

// Files seen in one run, keyed by inode, device and directory-ness; each
// record keeps a destination name. Lives until seen_files_clear.
const char *seen_files_find(const struct stat *status, bool is_directory);
void seen_files_add(const struct stat *status, bool is_directory, const char *name);
void seen_files_clear(void);
