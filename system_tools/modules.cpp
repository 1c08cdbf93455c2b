// insmod, lsmod and rmmod: load, list and unload kernel modules.
// insmod unpacks gzip-compressed modules with the decompressor.
#include "archives/unpack.h"
#include "common/options.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *insmod_reason(int error)
{
    switch (error) {
    case ENOENT: return "unknown symbol in module, or unknown parameter";
    case ESRCH: return "module has wrong symbol version";
    case ENOEXEC: return "invalid module format";
    case ENOSYS: return "kernel does not support requested operation";
    case -1: return "no such module";
    }
    return strerror(error < 0 ? -error : error);
}

int insmod_main(int argc, char **argv)
{
    const char *file = argv[1];
    if (!file)
        show_usage();
    // Every parameter followed by one space, as the kernel splits them.
    size_t length = 1;
    for (char **word = argv + 2; *word; word++)
        length += strlen(*word) + 1;
    char *parameters = (char *)must_alloc(length);
    char *end = parameters;
    *end = '\0';
    for (char **word = argv + 2; *word; word++) {
        end = stpcpy(end, *word);
        *end++ = ' ';
        *end = '\0';
    }
    size_t size = 2147479552;
    errno = 0;
    char *image = read_maybe_compressed(file, &size);
    int error;
    if (!image)
        error = errno ? errno : ENOMEM;
    else
        error = syscall(SYS_init_module, image, (unsigned long)size, parameters) == 0 ? 0 : errno;
    if (error)
        report_error("can't insert '%s': %s", file, insmod_reason(error));
    return error;
}

int lsmod_main(int argc, char **argv)
{
    FILE *modules = must_fopen_for_read("/proc/modules");
    putchar('\n');
    copy_stream_to_stdout(modules);
    return 0;
}

enum : unsigned { RMMOD_WAIT = 0x1, RMMOD_FORCE = 0x2, RMMOD_ALL = 0x4 };

int rmmod_main(int argc, char **argv)
{
    unsigned options = parse_options(argv, "wfas");
    unsigned flags = O_EXCL | ((options & RMMOD_WAIT) ? 0 : O_NONBLOCK) | ((options & RMMOD_FORCE) ? O_TRUNC : 0);
    if (options & RMMOD_ALL) {
        // No name: the kernel removes every unused module, and EFAULT says
        // there was none to remove.
        if (syscall(SYS_delete_module, nullptr, flags) != 0 && errno != EFAULT)
            die_perror("rmmod");
        return 0;
    }
    if (!argv[optind])
        show_usage();
    for (char **operand = argv + optind; *operand; operand++) {
        const char *base = strrchr(*operand, '/');
        base = base ? base + 1 : *operand;
        char name[256];
        size_t length = strcspn(base, ".");
        if (length > 255)
            length = 255;
        for (size_t i = 0; i < length; i++)
            name[i] = base[i] == '-' ? '_' : base[i];
        name[length] = '\0';
        if (syscall(SYS_delete_module, name, flags) != 0)
            die_perror("can't unload module '%s'", name);
    }
    return 0;
}
