// Path joining and normalising, directory and executable tests, PATH search.
#pragma once

// Newly allocated "directory/name": no second slash, leading slashes of the
// name dropped; a null or empty directory gives the name alone.
char *concat_path(const char *directory, const char *name);
// As concat_path, but null for "." and "..".
char *concat_subpath(const char *directory, const char *name);
// Cuts trailing slashes in place (never the first character) and returns the
// text after the last remaining slash; "/" stays "/".
char *last_path_component(char *path);
const char *skip_dev_prefix(const char *path);
// In place, for absolute paths: no "//", "/./", "x/.." or trailing "/".
char *normalize_path(char *path);
// Allocated and normalized; null when the current directory is unknown.
char *absolute_path(const char *path);
bool is_directory_path(const char *path, bool follow);

// ---- PATH search ------------------------------------------------------------------
bool is_executable_file(const char *path);
// *cursor walks a writable copy of a PATH value (":" become NULs); returns
// the next allocated match, or null when the elements are used up.
char *find_executable(const char *name, char **cursor);
