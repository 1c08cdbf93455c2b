// chmod, chown, chgrp, mkfifo and mknod: change file attributes and make
// special files.
#include "common/modes.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/tree_walk.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Changes modes and owners through walk_tree, and creates FIFOs and device nodes directly. The
// chmod side passes its mode through mode_text, which must be set before the walk starts, while
// the chown side passes an owner_change as user data. chgrp only rewrites its arguments and runs
// chown. The callbacks return 1 or 0, and a 0 from the walk becomes exit status 1 while the
// remaining operands are still handled.
const char *mode_text;

int change_mode(const char *path, struct stat *status, void *, int depth)
{
    struct stat st = *status;
    // The walk runs without a follow flag, so for a link named by the user the status describes
    // the link. chmod acts on the target, hence the fresh stat.
    if (depth == 0) {
        if (stat(path, &st) < 0) {
            report_perror("%s", path);
            return 0;
        }
    } else if (S_ISLNK(st.st_mode)) {
        // chmod would follow the link and change a file that may lie outside the tree, so links
        // below the top are passed over as successes.
        return 1;
    }
    // Parsed again for each entry, because the result can depend on the mode the entry has now.
    long mode = parse_mode(mode_text, st.st_mode);
    if (mode < 0)
        die("invalid mode '%s'", mode_text);
    if (chmod(path, (mode_t)mode) < 0) {
        report_perror("%s", path);
        return 0;
    }
    return 1;
}

struct owner_change {
    uid_t uid;
    gid_t gid;
    bool no_dereference;
};

int change_owner(const char *path, struct stat *status, void *data, int depth)
{
    owner_change *change = (owner_change *)data;
    // Below the top a link is changed itself, never the file it points to,
    // so a link planted in the tree cannot hand that file over.
    bool link_itself = change->no_dereference || (depth > 0 && S_ISLNK(status->st_mode));
    struct stat st = *status;
    // When the link is followed, the owner and group to keep must come from its target, not from
    // the link.
    if (!link_itself && S_ISLNK(st.st_mode) && stat(path, &st) < 0) {
        report_perror("%s", path);
        return 0;
    }
    // An id of -1 means "leave as is" and is replaced by the present one, so a change of group
    // alone passes the old uid back.
    uid_t uid = change->uid == (uid_t)-1 ? st.st_uid : change->uid;
    gid_t gid = change->gid == (gid_t)-1 ? st.st_gid : change->gid;
    int r = link_itself ? lchown(path, uid, gid) : chown(path, uid, gid);
    if (r < 0) {
        report_perror("%s", path);
        return 0;
    }
    return 1;
}

} // namespace

int chmod_main(int argc, char **argv)
{
    // "-w" is a mode, not an option: hide its dash from the option scan.
    char *hidden = nullptr;
    // With "-R -w file" the scan passes "-R" and turns "-w" into "aw", which no longer looks like
    // an option. The dash comes back before the mode is parsed.
    for (char **arg = argv + 1; *arg && **arg == '-'; arg++) {
        if ((*arg)[1] && (*arg)[1] != 'R') {
            hidden = *arg;
            *hidden = 'a';
            break;
        }
    }
    option_rules = "-2";
    uint32_t options = parse_options(argv, "R");
    if (hidden)
        *hidden = '-';
    argv += optind;
    mode_text = *argv++;
    int status = 0;
    for (; *argv; argv++)
        if (!walk_tree(*argv, (options & 1) ? WALK_RECURSE : 0, change_mode, change_mode, nullptr, 0))
            status = 1;
    return status;
}

int chown_main(int argc, char **argv)
{
    option_rules = "-2";
    uint32_t options = parse_options(argv, "Rh");
    argv += optind;
    owner_change change{};
    change.no_dereference = options & 2;
    must_parse_user_group(*argv++, &change.uid, &change.gid);
    // With -R a directory changes hands only after its contents, so the walk does not lose access
    // to it halfway.
    unsigned flags = WALK_DEPTH_FIRST | ((options & 1) ? WALK_RECURSE : 0);
    int status = 0;
    for (; *argv; argv++)
        if (!walk_tree(*argv, flags, change_owner, change_owner, &change, 0))
            status = 1;
    return status;
}

int chgrp_main(int argc, char **argv)
{
    // GROUP becomes ":GROUP" and the rest is chown.
    for (char **arg = argv + 1; *arg; arg++) {
        // The first argument that is not an option is the group, so "staff" becomes ":staff"; a
        // lone "-" counts as a group too.
        if (**arg == '-' && (*arg)[1])
            continue;
        *arg = must_asprintf(":%s", *arg);
        break;
    }
    return chown_main(argc, argv);
}

// Without -m the 0666 is still reduced by the umask when the node is made. With -m the umask is
// cleared so that the given mode applies unchanged.
static mode_t special_file_mode(uint32_t options, const char *text)
{
    if (!(options & 1))
        return 0666;
    long mode = parse_mode(text, 0666);
    if (mode >= 0)
        umask(0);
    return (mode_t)mode;
}

int mkfifo_main(int argc, char **argv)
{
    char *mode_option = nullptr;
    uint32_t options = parse_options(argv, "m:", &mode_option);
    mode_t mode = special_file_mode(options, mode_option);
    argv += optind;
    if (!*argv)
        show_usage();
    int status = 0;
    for (; *argv; argv++) {
        if (mkfifo(*argv, mode) < 0) {
            report_perror("%s", *argv);
            status = 1;
        }
    }
    return status;
}

int mknod_main(int argc, char **argv)
{
    char *mode_option = nullptr;
    uint32_t options = parse_options(argv, "m:", &mode_option);
    mode_t mode = special_file_mode(options, mode_option);
    argv += optind;
    if (!argv[0] || !argv[1] || strlen(argv[1]) != 1)
        show_usage();
    const char *types = "pcub";
    const char *type = strchr(types, argv[1][0]);
    // strchr also matches the terminator, so the second test rejects an empty type character.
    if (!type || !*type)
        show_usage();
    dev_t device = 0;
    mode_t kind;
    if (*type == 'p') {
        if (argv[2])
            show_usage();
        kind = S_IFIFO;
    } else {
        // Device nodes need exactly a major and a minor number; a FIFO takes neither.
        if (!argv[2] || !argv[3] || argv[4])
            show_usage();
        // The limits are 12 bits for the major number (4095) and 20 bits for the minor one
        // (1048575).
        unsigned major_number = must_parse_uint_range(argv[2], 10, 0, 4095);
        unsigned minor_number = must_parse_uint_range(argv[3], 10, 0, 1048575);
        device = makedev(major_number, minor_number);
        // "c" and "u" both make a character device.
        kind = *type == 'b' ? S_IFBLK : S_IFCHR;
    }
    if (mknod(argv[0], kind | mode, device) < 0)
        die_perror("%s", argv[0]);
    return 0;
}
