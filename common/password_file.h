// Rewriting one entry of the password or shadow file so that the file is
// never seen half-written, and judging the strength of a new password.
#pragma once

struct passwd;

// An allocated path with symbolic links followed (at most 20), or null.
char *resolve_symlinks(const char *path);

// Sets the password field of name's line to hash. A path containing
// "shadow" is a shadow file: its day of the last change is set to today, it
// gains an entry for a user it lacks, and a missing one is left alone.
// Returns the number of entries changed (0 when there was none, or no
// shadow file) or -1 after reporting a failure; the live file is then as
// it was.
int update_password_file(const char *path, const char *name, const char *hash);

// 0 when fresh (the new password) is acceptable. Otherwise prints
// "Bad password: REASON" on standard output and returns 1. old may be null.
int check_password_strength(const char *old, const char *fresh, const struct passwd *entry);
