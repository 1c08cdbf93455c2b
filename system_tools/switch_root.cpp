// switch_root and pivot_root: leaving an initial RAM file system for the
// real root, and the system call that swaps two roots.
#include "common/options.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Depth first, never following a symbolic link and never entering another
// device, so mount points (the new root among them) and what lies under
// them stay.
void delete_contents(const char *directory, dev_t root_device)
{
    DIR *d = opendir(directory);
    if (!d)
        return;
    while (struct dirent *entry = readdir(d)) {
        char *path = concat_subpath(directory, entry->d_name);
        if (!path)
            continue;
        struct stat st;
        if (lstat(path, &st) == 0 && st.st_dev == root_device) {
            if (S_ISDIR(st.st_mode)) {
                delete_contents(path, root_device);
                rmdir(path);
            } else {
                unlink(path);
            }
        }
        free(path);
    }
    closedir(d);
}

}  // namespace

int switch_root_main(int argc, char **argv)
{
    (void)argc;
    const char *console = nullptr;
    option_rules = "-2";
    parse_options(argv, "+c:", &console);
    const char *new_root = argv[optind];
    char **init = argv + optind + 1;

    must_chdir(new_root);
    struct stat here, root;
    must_stat(".", &here);
    must_stat("/", &root);
    // Anything but the first process on a root of its own would delete the
    // files of a running system.
    if (here.st_dev == root.st_dev || getpid() != 1)
        show_usage();
    struct stat init_file;
    if (stat("/init", &init_file) != 0 || !S_ISREG(init_file.st_mode))
        die("/init is not a regular file");
    struct statfs root_fs;
    if (statfs("/", &root_fs) != 0 ||
        (root_fs.f_type != (decltype(root_fs.f_type))RAMFS_MAGIC &&
         root_fs.f_type != (decltype(root_fs.f_type))TMPFS_MAGIC))
        die("root filesystem is not ramfs/tmpfs");

    delete_contents("/", root.st_dev);
    if (mount(".", "/", nullptr, MS_MOVE, nullptr) != 0)
        die_perror("error moving root");
    must_chroot(".");

    if (console) {
        close(0);
        if (open(console, O_RDWR) != 0)
            die_perror("can't open '%s'", console);
        must_dup2(0, 1);
        must_dup2(0, 2);
    }
    execv(init[0], init);
    die_perror("can't execute '%s'", init[0]);
}

int pivot_root_main(int argc, char **argv)
{
    if (argc != 3)
        show_usage();
    if (syscall(SYS_pivot_root, argv[1], argv[2]) != 0)
        die("%s", strerror(errno));
    return EXIT_SUCCESS;
}
