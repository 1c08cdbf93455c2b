// df and du: space on mounted file systems and space used by trees.
#include "common/copy_remove.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/paths.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Prints space figures in two ways: df_main() reads the mount table and has df_row() turn each
// chosen entry into a line from statfs(), while du_main() walks trees with du_size(), which adds
// up allocated blocks from the bottom. df keeps its options and unit in df_options and df_unit,
// which must be set before df_row() runs. du hands a du_run down the recursion instead, with the
// options, the starting device and the exit status. In both, a failure on one item is reported,
// sets the status to 1 and lets the rest go on.
enum : uint32_t {
    DF_K = 1, DF_P = 2, DF_T = 4, DF_A = 8, DF_I = 16, DF_B = 32, DF_H = 64, DF_M = 128,
};

uint32_t df_options;
unsigned long df_unit;

// Prints one row; false after reporting a statfs failure. Only the listing
// of all mounts skips empty file systems: a named one is always shown.
bool df_row(const struct mntent *m, bool listing)
{
    struct statfs fs;
    if (statfs(m->mnt_dir, &fs) < 0) {
        report_perror("%s", m->mnt_dir);
        return false;
    }
    unsigned long long total, free_count, available;
    unsigned long block_size;
    if (df_options & DF_I) {
        total = fs.f_files;
        free_count = available = fs.f_ffree;
        block_size = 1;
    } else {
        total = fs.f_blocks;
        free_count = fs.f_bfree;
        available = fs.f_bavail;
        block_size = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    }
    if (listing && !total && !(df_options & DF_A))
        return true;
    unsigned long long used = total - free_count;
    // Blocks that are free only for root count in neither term, and the result rounds to nearest:
    // with total 100, free 20 and available 15, used is 80, sum is 95 and (8000 + 47) / 95 prints
    // 84%. sum is 0 for an empty file system, which -a or a named operand lets through.
    unsigned long long sum = used + available;
    unsigned percent = sum ? (unsigned)((used * 100 + sum / 2) / sum) : 0;
    bool posix = df_options & DF_P;
    int n = printf("%-20s", m->mnt_fsname);
    if (n > 20 && !posix)
        printf("\n%20s", "");
    if (df_options & DF_T) {
        n = printf(" %-10s", m->mnt_type);
        if (n > 11 && !posix)
            printf("\n%30s", "");
    }
    unsigned long unit = (df_options & DF_I) ? 1 : df_unit;
    if ((df_options & DF_H) && !(df_options & DF_I))
        unit = 0;
    printf(" %9s ", human_readable(total, block_size, unit));
    printf("%9s ", human_readable(used, block_size, unit));
    printf("%9s %3u%% %s\n", human_readable(available, block_size, unit), percent, m->mnt_dir);
    return true;
}

struct mount_copy {
    struct mntent entry;
    bool found;
};

// getmntent() reuses its storage on the next call, so a match has to be copied to outlive the
// scan. The copy owns its three strings and frees the previous ones; the first call relies on the
// struct starting zeroed, as free(nullptr) does nothing.
void keep(mount_copy *copy, const struct mntent *m)
{
    free(copy->entry.mnt_fsname);
    free(copy->entry.mnt_dir);
    free(copy->entry.mnt_type);
    copy->entry.mnt_fsname = must_strdup(m->mnt_fsname);
    copy->entry.mnt_dir = must_strdup(m->mnt_dir);
    copy->entry.mnt_type = must_strdup(m->mnt_type);
    copy->found = true;
}

FILE *open_mounts(void)
{
    FILE *mounts = setmntent("/proc/mounts", "r");
    if (!mounts)
        die_perror("/proc/mounts");
    return mounts;
}

} // namespace

int df_main(int argc, char **argv)
{
    char *unit_text = nullptr;
    option_rules = "k-mB:m-Bk:B-km";
    // Each option's bit is its letter's place in this string: i is the fifth, giving 16, or DF_I.
    // Letters and enum must change together.
    df_options = parse_options(argv, "kPTaiB:hm", &unit_text);
    df_unit = 1024;
    // -B starts at 1 because a unit of 0 is what df_row() passes on for -h.
    if (df_options & DF_B)
        df_unit = must_parse_uint_range(unit_text, 10, 1, 4294967295u);
    else if (df_options & DF_M)
        df_unit = 1048576;
    else if (getenv("POSIXLY_CORRECT") && !(df_options & DF_H))
        df_unit = 512;
    const char *size_title;
    if (df_options & DF_H)
        size_title = "     Size";
    else if (df_options & DF_I)
        size_title = "   Inodes";
    else if (df_options & DF_P)
        size_title = must_asprintf("%lu-blocks", df_unit);
    else
        size_title = must_asprintf("%s-blocks", human_readable(df_unit, 0, 0));
    printf("Filesystem           %s%-15sUsed Available %s Mounted on\n", (df_options & DF_T) ? "Type       " : "",
           size_title, (df_options & DF_P) ? "Capacity" : "Use%");
    int status = 0;
    argv += optind;
    if (!*argv) {
        FILE *mounts = open_mounts();
        for (struct mntent *m; (m = getmntent(mounts));)
            if (!df_row(m, true))
                status = 1;
        endmntent(mounts);
        return status;
    }
    for (; *argv; argv++) {
        struct stat target;
        bool have_target = stat(*argv, &target) == 0;
        bool device_node = have_target && S_ISBLK(target.st_mode);
        mount_copy best{};
        FILE *mounts = open_mounts();
        for (struct mntent *m; (m = getmntent(mounts));) {
            bool match = strcmp(m->mnt_dir, *argv) == 0 || strcmp(m->mnt_fsname, *argv) == 0;
            struct stat st;
            // Without a textual match, a block device is compared with each mount's source by
            // st_rdev, and any other path with each mount point by st_dev, so a file leads to the
            // file system that holds it.
            if (!match && have_target) {
                if (device_node)
                    match = stat(m->mnt_fsname, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == target.st_rdev;
                else
                    match = stat(m->mnt_dir, &st) == 0 && st.st_dev == target.st_dev;
            }
            // The last mount on a place hides the earlier ones.
            if (match)
                keep(&best, m);
        }
        endmntent(mounts);
        if (!best.found) {
            report_error("%s: can't find mount point", *argv);
            status = 1;
            continue;
        }
        if (!df_row(&best.entry, false))
            status = 1;
    }
    return status;
}

namespace {

enum : uint32_t {
    DU_A = 1, DU_H_FOLLOW = 2, DU_K = 4, DU_L = 8, DU_S = 16, DU_X = 32, DU_D = 64, DU_LINKS = 128,
    DU_C = 256, DU_HUMAN = 512, DU_M = 1024,
};

struct du_run {
    uint32_t options;
    unsigned long unit;
    int max_depth;      // -1: unlimited
    int follow_depth;   // links are followed at depths below this
    dev_t device;
    int status;
};

void du_print(du_run *run, unsigned long long blocks, const char *path)
{
    // st_blocks counts 512-byte units whatever the file system's block size.
    printf("%s\t%s\n", human_readable(blocks, 512, run->unit), path);
}

// Returns the 512-byte blocks of path and everything below it, or 0 where lstat() fails, -x meets
// another device or a hard link was already counted. Each directory stays open while its children
// are walked, so open descriptors grow with depth.
unsigned long long du_size(du_run *run, const char *path, int depth)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        report_perror("%s", path);
        run->status = 1;
        return 0;
    }
    if (S_ISLNK(st.st_mode) && depth < run->follow_depth) {
        struct stat target;
        if (stat(path, &target) == 0) {
            st = target;
            if (depth == 0 && (run->options & DU_H_FOLLOW))
                run->follow_depth = 1 << 30;
        }
    }
    // Taken after links are resolved, so -x compares with the device of a followed operand's
    // target.
    if (depth == 0)
        run->device = st.st_dev;
    else if ((run->options & DU_X) && st.st_dev != run->device)
        return 0;
    bool is_directory = S_ISDIR(st.st_mode);
    if (!(run->options & DU_LINKS) && !is_directory && st.st_nlink > 1) {
        if (seen_files_find(&st, false))
            return 0;
        seen_files_add(&st, false, path);
    }
    unsigned long long blocks = st.st_blocks;
    // The depth limits printing, not counting: with -d 1, deeper directories still add to the sums
    // shown above them.
    bool shown = run->max_depth < 0 || depth <= run->max_depth;
    if (is_directory) {
        DIR *dir = opendir(path);
        if (!dir) {
            report_perror("can't open '%s'", path);
            run->status = 1;
        } else {
            for (struct dirent *e; (e = readdir(dir));) {
                char *inner = concat_subpath(path, e->d_name);
                if (!inner)
                    continue;
                blocks += du_size(run, inner, depth + 1);
                free(inner);
            }
            closedir(dir);
        }
        if (shown)
            du_print(run, blocks, path);
    } else if (shown && (depth == 0 || (run->options & DU_A))) {
        du_print(run, blocks, path);
    }
    return blocks;
}

} // namespace

int du_main(int argc, char **argv)
{
    du_run run{};
    int depth_option = -1;
    option_rules = "h-km:k-hm:m-hk:H-L:L-H:s-d:d-s:d+";
    run.options = parse_options(argv, "aHkLsxd:lchm", &depth_option);
    run.unit = getenv("POSIXLY_CORRECT") ? 512 : 1024;
    if (run.options & DU_K)
        run.unit = 1024;
    if (run.options & DU_M)
        run.unit = 1048576;
    if (run.options & DU_HUMAN)
        run.unit = 0;
    run.max_depth = (run.options & DU_S) ? 0 : (run.options & DU_D) ? depth_option : -1;
    argv += optind;
    char *dot[] = {(char *)".", nullptr};
    bool defaulted = !*argv;
    if (defaulted)
        argv = dot;
    unsigned long long total = 0;
    for (; *argv; argv++) {
        // Set anew for each operand because du_size() may raise it; the implied "." never gets the
        // -H treatment.
        run.follow_depth = (run.options & DU_L) ? 1 << 30 : ((run.options & DU_H_FOLLOW) && !defaulted) ? 1 : 0;
        total += du_size(&run, *argv, 0);
        // Hard links are remembered within one operand only, so a file linked from two operands
        // counts in both, and twice in the -c total.
        seen_files_clear();
    }
    if (run.options & DU_C)
        du_print(&run, total, "total");
    return run.status;
}
