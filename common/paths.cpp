// Path joining and normalising, directory and executable tests, PATH search.
#include "common/paths.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

char *concat_path(const char *directory, const char *name)
{
    if (!directory)
        directory = "";
    while (*name == '/')
        name++;
    // Called once per entry of every tree walked: no formatting.
    size_t length = strlen(directory), name_length = strlen(name);
    size_t slash = length && directory[length - 1] != '/' ? 1 : 0;
    char *path = (char *)must_alloc(length + slash + name_length + 1);
    memcpy(path, directory, length);
    path[length] = '/';
    memcpy(path + length + slash, name, name_length + 1);
    return path;
}

char *concat_subpath(const char *directory, const char *name)
{
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
        return nullptr;
    return concat_path(directory, name);
}

char *last_path_component(char *path)
{
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/')
        path[--length] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash || !slash[1])
        return path;
    return slash + 1;
}

const char *skip_dev_prefix(const char *path)
{
    return strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
}

char *normalize_path(char *path)
{
    // The writer never overtakes the reader, so one buffer serves both.
    char *root_end = path + 1;
    char *out = root_end;
    const char *in = path;
    for (;;) {
        while (*in == '/')
            in++;
        if (!*in)
            break;
        const char *start = in;
        while (*in && *in != '/')
            in++;
        size_t length = in - start;
        if (length == 1 && start[0] == '.')
            continue;
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            while (out > root_end && out[-1] != '/')
                out--;
            if (out > root_end)
                out--;
            continue;
        }
        if (out > root_end)
            *out++ = '/';
        memmove(out, start, length);
        out += length;
    }
    *out = '\0';
    return path;
}

char *absolute_path(const char *path)
{
    char *whole;
    if (path[0] == '/') {
        whole = must_strdup(path);
    } else {
        char *directory = getcwd_or_warn();
        if (!directory)
            return nullptr;
        whole = concat_path(directory, path);
        free(directory);
    }
    return normalize_path(whole);
}

bool is_directory_path(const char *path, bool follow)
{
    struct stat st;
    return (follow ? stat(path, &st) : lstat(path, &st)) == 0 && S_ISDIR(st.st_mode);
}

// ---- PATH search --------------------------------------------------------------------

bool is_executable_file(const char *path)
{
    struct stat st;
    return access(path, X_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

char *find_executable(const char *name, char **cursor)
{
    while (*cursor) {
        char *element = *cursor;
        char *colon = strchr(element, ':');
        if (colon) {
            *colon = '\0';
            *cursor = colon + 1;
        } else {
            *cursor = nullptr;
        }
        char *path = concat_path(*element ? element : ".", name);
        if (is_executable_file(path))
            return path;
        free(path);
    }
    return nullptr;
}
