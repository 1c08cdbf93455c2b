// copy_file, remove_file, walk_tree and the path helpers on real scratch trees.
#include "common/copy_remove.h"
#include "common/paths.h"
#include "common/tree_walk.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

// Everything a test makes lives under one fresh directory.
class ScratchTree : public ::testing::Test {
protected:
    // An absolute path, so that TearDown can still name the tree after it has left it.
    std::string root;
    std::string saved_cwd;   // other tests expect the directory they started in
    mode_t saved_umask = 0;

    void SetUp() override
    {
        char name[] = "/tmp/corvane_files_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        // With a null buffer getcwd allocates the result itself, hence the free below.
        char *cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        saved_cwd = cwd;
        free(cwd);
        // A fixed mask keeps the expected modes independent of the caller's. With 022, a directory
        // requested as 0777 gets 0755.
        saved_umask = umask(022);
        ASSERT_EQ(chdir(name), 0);   // relative names keep the messages short
    }
    void TearDown() override
    {
        umask(saved_umask);
        ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
        // The record of files already copied lasts beyond one copy_file call. Emptying it keeps
        // the next test from linking to a copy made in this one.
        seen_files_clear();
        // Some tests leave directories without write permission, which would stop rm for an
        // ordinary user. The semicolon lets rm run even when chmod fails, and the status checked
        // is that of rm.
        std::string command = "chmod -R u+rwx " + root + " 2>/dev/null; rm -rf " + root;
        ASSERT_EQ(system(command.c_str()), 0);
    }
};

// An ASSERT in a helper returns from the helper only, so the calling test goes on after a failure
// here.
void write_file(const char *path, const char *text, mode_t mode = 0644)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
    // open applies the umask and ignores the mode of a file that already exists, and writing may
    // clear set-id bits. Setting the mode last gives exactly what was asked for, 06755 included.
    chmod(path, mode);
}

std::string read_file(const char *path)
{
    std::string text;
    int fd = open(path, O_RDONLY);
    // The marker tells a file that cannot be opened from an empty one.
    if (fd < 0)
        return "<missing>";
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    close(fd);
    return text;
}

struct stat lstat_of(const char *path)
{
    struct stat st;
    // If lstat fails the mode stays 0, so a type check such as S_ISLNK is false and the
    // expectation fails.
    memset(&st, 0, sizeof st);
    lstat(path, &st);
    return st;
}

bool exists(const char *path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path, &st) == 0;
}

// Collects what reaches standard error, where messages and prompts go.
class stderr_capture {
    int saved;
    FILE *file;

public:
    // Redirects descriptor 2 and not only the stderr stream, so direct writes to the descriptor
    // are collected as well.
    stderr_capture()
    {
        fflush(stderr);
        file = tmpfile();
        saved = dup(2);
        dup2(fileno(file), 2);
    }
    // Ends the capture: it puts the old descriptor back and closes the file. Call it once for an
    // object, and before writing anything that should reach the real standard error.
    std::string text()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string all;
        // Writes through descriptor 2 moved the file offset that both share, so reading has to
        // start over from the beginning.
        rewind(file);
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            all.append(buffer, n);
        fclose(file);
        return all;
    }
};

// Standard input from a string, for the prompts.
void answer_with(const char *text)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nobody reads yet, which works because these short answers fit into the pipe's buffer.
    ASSERT_EQ(write(fds[1], text, strlen(text)), (ssize_t)strlen(text));
    // With no writer left, a question beyond the last answer meets end of input instead of
    // blocking.
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    // stdin may still carry the end-of-file mark of an earlier answer, which would hide the new
    // input.
    clearerr(stdin);
}

// ---- paths --------------------------------------------------------------------

TEST(Paths, ConcatAndLastComponent)
{
    static const struct {
        // A slash is added only if the directory does not end in one, and leading slashes of the
        // name are dropped: "a" and "//b" give "a/b". Slashes the directory already ends in stay,
        // so "a//" and "b/" give "a//b/". A null directory leaves the name alone.
        const char *directory, *name, *want;
    } joins[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "//b", "a/b"}, {"/", "etc", "/etc"},
        {"", "b", "b"}, {nullptr, "/b", "b"}, {"a//", "b/", "a//b/"},
    };
    for (const auto &j : joins) {
        char *joined = concat_path(j.directory, j.name);
        EXPECT_STREQ(joined, j.want);
        free(joined);
    }
    // The two entries that name the directory itself and its parent give null, so a loop over a
    // directory can skip them. "..x" is an ordinary name and must not be caught by that rule.
    EXPECT_EQ(concat_subpath("a", "."), nullptr);
    EXPECT_EQ(concat_subpath("a", ".."), nullptr);
    char *hidden = concat_subpath("a", "..x");
    EXPECT_STREQ(hidden, "a/..x");
    free(hidden);

    static const struct {
        // The last member is what remains in the caller's buffer. Trailing slashes are cut off in
        // place, so "/a/b//" returns "b" and leaves "/a/b", while "///" shrinks to the single
        // slash of the root.
        const char *path, *want, *left;
    } lasts[] = {
        {"/a/b//", "b", "/a/b"}, {"/", "/", "/"}, {"///", "/", "/"}, {"name", "name", "name"},
        {"/a", "a", "/a"}, {"", "", ""},
    };
    for (const auto &l : lasts) {
        // The function shortens its argument, so each case works on a writable copy.
        std::string copy = l.path;
        EXPECT_STREQ(last_path_component(copy.data()), l.want) << l.path;
        EXPECT_STREQ(copy.c_str(), l.left) << l.path;
    }
}

TEST_F(ScratchTree, StatKindAndAnswers)
{
    write_file("f", "x");
    ASSERT_EQ(mkdir("d", 0755), 0);
    struct stat st;
    // The result is 3 for a directory, 1 for a regular file and 0 for a missing name. Another stat
    // error gives -1 and a message, as for "f/below", where a plain file stands in place of a
    // directory.
    EXPECT_EQ(stat_kind("d", &st, stat), 3);
    EXPECT_EQ(stat_kind("f", &st, stat), 1);
    EXPECT_EQ(stat_kind("missing", &st, stat), 0);
    stderr_capture err;
    EXPECT_EQ(stat_kind("f/below", &st, stat), -1);
    EXPECT_NE(err.text().find("can't stat 'f/below': Not a directory"), std::string::npos);

    // Leading blanks are skipped and the first other character decides, in either case of the
    // letter: "  \tYes" agrees, while "x y" does not.
    static const struct {
        const char *line;
        bool yes;
    } answers[] = {{"y\n", true}, {"  \tYes\n", true}, {"n\n", false}, {"\n", false}, {"", false}, {"x y\n", false}};
    // answer_with replaces descriptor 0 in each round, so the original is kept aside and put back
    // after the loop.
    int saved = dup(0);
    for (const auto &a : answers) {
        answer_with(a.line);
        EXPECT_EQ(ask_yes(), a.yes) << a.line;
    }
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// ---- walk_tree ---------------------------------------------------------------------

struct visit_log {
    // One entry per callback in the order of the calls: a letter for the kind, the path and the
    // depth, such as "L d/s/up 2".
    std::vector<std::string> seen;
    // Directory that log_directory answers with WALK_SKIP; null skips nothing.
    const char *skip = nullptr;
};

int log_file(const char *path, struct stat *st, void *data, int depth)
{
    auto *log = (visit_log *)data;
    // The letter follows the stat data handed in, so a link that was followed is logged as "F" and
    // one that was not as "L".
    log->seen.push_back(std::string(S_ISLNK(st->st_mode) ? "L " : "F ") + path + " " + std::to_string(depth));
    return 1;
}

int log_directory(const char *path, struct stat *st, void *data, int depth)
{
    auto *log = (visit_log *)data;
    // Logged before the skip is decided, so a skipped directory still appears itself and only its
    // contents are absent.
    log->seen.push_back(std::string("D ") + path + " " + std::to_string(depth));
    return log->skip && strcmp(path, log->skip) == 0 ? WALK_SKIP : 1;
}

int position(const visit_log &log, const std::string &entry)
{
    for (size_t i = 0; i < log.seen.size(); i++)
        if (log.seen[i] == entry)
            return (int)i;
    // An absent entry gives -1, so a check for at least 0 means that the entry was visited.
    return -1;
}

TEST_F(ScratchTree, WalkOrderSkipAndLinks)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/s", 0755), 0);
    write_file("d/f", "1");
    write_file("d/s/g", "2");
    ASSERT_EQ(symlink("..", "d/s/up"), 0);   // must not be followed below the top

    visit_log one;
    EXPECT_EQ(walk_tree("d/f", WALK_RECURSE, log_file, log_directory, &one, 0), 1);
    EXPECT_EQ(one.seen, std::vector<std::string>{"F d/f 0"});

    visit_log pre;
    EXPECT_EQ(walk_tree("d", WALK_RECURSE, log_file, log_directory, &pre, 0), 1);
    // The five are d, d/f, d/s, d/s/g and d/s/up. Siblings come in whatever order the directory
    // yields them, so the checks below only compare a directory with something inside it.
    ASSERT_EQ(pre.seen.size(), 5u);
    EXPECT_LT(position(pre, "D d 0"), position(pre, "F d/f 1"));
    EXPECT_LT(position(pre, "D d/s 1"), position(pre, "F d/s/g 2"));
    EXPECT_GE(position(pre, "L d/s/up 2"), 0);

    visit_log post;
    EXPECT_EQ(walk_tree("d", WALK_RECURSE | WALK_DEPTH_FIRST, log_file, log_directory, &post, 0), 1);
    ASSERT_EQ(post.seen.size(), 5u);
    // Depth first reports a directory after its contents, which puts the starting directory last.
    EXPECT_EQ(post.seen.back(), "D d 0");
    EXPECT_GT(position(post, "D d/s 1"), position(post, "F d/s/g 2"));

    visit_log skipped;
    skipped.skip = "d/s";
    EXPECT_EQ(walk_tree("d", WALK_RECURSE, log_file, log_directory, &skipped, 0), 1);
    EXPECT_EQ(position(skipped, "F d/s/g 2"), -1);
    EXPECT_GE(position(skipped, "F d/f 1"), 0);

    visit_log flat;
    // Without WALK_RECURSE the starting directory is reported but not opened.
    EXPECT_EQ(walk_tree("d", 0, log_file, log_directory, &flat, 0), 1);
    EXPECT_EQ(flat.seen, std::vector<std::string>{"D d 0"});

    ASSERT_EQ(symlink("d", "top"), 0);
    visit_log top;
    // WALK_FOLLOW_TOP applies to the starting path alone: the walk enters top, yet the link up
    // inside it is still reported as a link. Without the flag the next walk sees just the link
    // top.
    EXPECT_EQ(walk_tree("top", WALK_RECURSE | WALK_FOLLOW_TOP, log_file, log_directory, &top, 0), 1);
    EXPECT_GE(position(top, "F top/s/g 2"), 0);
    EXPECT_GE(position(top, "L top/s/up 2"), 0);
    visit_log unfollowed;
    EXPECT_EQ(walk_tree("top", WALK_RECURSE, log_file, log_directory, &unfollowed, 0), 1);
    EXPECT_EQ(unfollowed.seen, std::vector<std::string>{"L top 0"});
}

TEST_F(ScratchTree, WalkDanglingLinkAndFailingAction)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(symlink("nowhere", "d/dangle"), 0);
    visit_log log;
    {
        stderr_capture err;
        // A link whose target is missing fails the walk with a message. WALK_QUIET below takes
        // away the message but not the result of 0.
        EXPECT_EQ(walk_tree("d", WALK_RECURSE | WALK_FOLLOW_LINKS, log_file, nullptr, &log, 0), 0);
        EXPECT_NE(err.text().find("d/dangle: No such file or directory"), std::string::npos);
    }
    {
        stderr_capture err;
        EXPECT_EQ(walk_tree("d", WALK_RECURSE | WALK_FOLLOW_LINKS | WALK_QUIET, log_file, nullptr, &log, 0), 0);
        EXPECT_EQ(err.text(), "");
    }
    visit_log given;
    // Here the dangling link goes to the file action with the data of the link itself, hence the
    // "L", and the walk counts as a success.
    EXPECT_EQ(walk_tree("d", WALK_RECURSE | WALK_FOLLOW_LINKS | WALK_DANGLING_TO_FILE, log_file, nullptr,
                        &given, 0), 1);
    EXPECT_EQ(given.seen, std::vector<std::string>{"L d/dangle 1"});

    stderr_capture err;
    EXPECT_EQ(walk_tree("missing", 0, log_file, nullptr, &log, 0), 0);
    EXPECT_NE(err.text().find("missing: No such file or directory"), std::string::npos);
}

int log_type(const char *path, struct stat *st, void *data, int depth)
{
    auto *log = (visit_log *)data;
    // Logs the type bits alone, since WALK_TYPE_ONLY is only held to those. On Linux a regular
    // file is octal 0100000, so its entry reads "32768 d/f 1".
    log->seen.push_back(std::to_string(st->st_mode & S_IFMT) + " " + path + " " + std::to_string(depth));
    return 1;
}

// The directory entry's type must stand in for the stat exactly, links to
// be followed included.
TEST_F(ScratchTree, WalkTypeOnlyMatchesStat)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/s", 0755), 0);
    write_file("d/f", "1");
    write_file("d/s/g", "2");
    // The tree holds a fifo and links to a directory, to a file and to nothing, so each type the
    // walk has to tell apart comes up.
    ASSERT_EQ(mkfifo("d/p", 0644), 0);
    ASSERT_EQ(symlink("s", "d/to_dir"), 0);
    ASSERT_EQ(symlink("f", "d/to_file"), 0);
    ASSERT_EQ(symlink("nowhere", "d/dangle"), 0);
    const unsigned modes[] = {WALK_RECURSE, WALK_RECURSE | WALK_DEPTH_FIRST,
                              WALK_RECURSE | WALK_FOLLOW_LINKS | WALK_DANGLING_TO_FILE};
    for (unsigned flags : modes) {
        visit_log full, typed;
        EXPECT_EQ(walk_tree("d", flags, log_type, log_type, &full, 0), 1);
        EXPECT_EQ(walk_tree("d", flags | WALK_TYPE_ONLY, log_type, log_type, &typed, 0), 1);
        // The order is compared too, which works because the directory does not change between the
        // two walks.
        EXPECT_EQ(typed.seen, full.seen) << "flags " << flags;
    }
    visit_log followed;
    walk_tree("d", WALK_RECURSE | WALK_FOLLOW_LINKS | WALK_DANGLING_TO_FILE | WALK_TYPE_ONLY, log_type, log_type,
              &followed, 0);
    // The link to a directory shows up as a directory and its content one level deeper. The
    // dangling link has nothing to stand for it and stays a link.
    EXPECT_GE(position(followed, std::to_string(S_IFDIR) + " d/to_dir 1"), 0);
    EXPECT_GE(position(followed, std::to_string(S_IFREG) + " d/to_dir/g 2"), 0);
    EXPECT_GE(position(followed, std::to_string(S_IFREG) + " d/to_file 1"), 0);
    EXPECT_GE(position(followed, std::to_string(S_IFLNK) + " d/dangle 1"), 0);
}

// The first file seen removes its siblings, which readdir has already listed.
int remove_siblings(const char *path, struct stat *st, void *data, int depth)
{
    auto *log = (visit_log *)data;
    // An empty log marks the first call, whichever of the three names the directory yields first.
    // That file stays, and the two others are gone by the time the walk gets to them.
    if (log->seen.empty()) {
        for (const char *name : {"v/a", "v/b", "v/c"})
            if (strcmp(name, path) != 0)
                unlink(name);
    }
    log->seen.push_back(path);
    return 1;
}

TEST_F(ScratchTree, WalkReportsFilesThatVanish)
{
    ASSERT_EQ(mkdir("v", 0755), 0);
    for (const char *name : {"v/a", "v/b", "v/c"})
        write_file(name, "x");
    visit_log log;
    stderr_capture err;
    // The two names that vanished make the walk return 0 with a message, and the action sees only
    // the first file.
    EXPECT_EQ(walk_tree("v", WALK_RECURSE, remove_siblings, nullptr, &log, 0), 0);
    std::string text = err.text();
    EXPECT_EQ(log.seen.size(), 1u);
    EXPECT_NE(text.find(": No such file or directory"), std::string::npos) << text;
    EXPECT_NE(text.find("corvane: v/"), std::string::npos) << text;
}

// ---- copy_file ---------------------------------------------------------------------

TEST_F(ScratchTree, CopyTreeKeepsLinksFifosAndHardLinks)
{
    // Modes other than the usual 0755 show that the copy takes them from the source and not from
    // the umask.
    ASSERT_EQ(mkdir("src", 0750), 0);
    write_file("src/one", "one\n");
    ASSERT_EQ(link("src/one", "src/two"), 0);
    ASSERT_EQ(mkfifo("src/pipe", 0640), 0);
    // A link to its own directory would make the copy endless if it were followed.
    ASSERT_EQ(symlink(".", "src/loop"), 0);
    ASSERT_EQ(symlink("one", "src/alias"), 0);
    ASSERT_EQ(mkdir("src/sub", 0700), 0);
    write_file("src/sub/deep", "deep\n");

    EXPECT_EQ(copy_file("src", "dst", COPY_RECURSIVE), 0);
    EXPECT_EQ(read_file("dst/one"), "one\n");
    struct stat one = lstat_of("dst/one"), two = lstat_of("dst/two");
    EXPECT_EQ(one.st_ino, two.st_ino);                  // two links to one copy
    EXPECT_NE(one.st_ino, lstat_of("src/one").st_ino);
    EXPECT_TRUE(S_ISFIFO(lstat_of("dst/pipe").st_mode));
    EXPECT_TRUE(S_ISLNK(lstat_of("dst/loop").st_mode));
    char target[16] = {};
    // readlink adds no NUL. The zeroed array and the byte held back keep the target a valid
    // string.
    ASSERT_GT(readlink("dst/loop", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, ".");
    EXPECT_TRUE(S_ISLNK(lstat_of("dst/alias").st_mode));
    EXPECT_EQ(read_file("dst/sub/deep"), "deep\n");
    EXPECT_EQ(lstat_of("dst").st_mode & 07777, 0750u);
    EXPECT_EQ(lstat_of("dst/sub").st_mode & 07777, 0700u);
}

TEST_F(ScratchTree, CopyFollowsOnlyTheTopLinkWhenAsked)
{
    ASSERT_EQ(mkdir("real", 0755), 0);
    write_file("real/f", "f");
    ASSERT_EQ(symlink("f", "real/inner"), 0);
    ASSERT_EQ(symlink("real", "top"), 0);
    // Three ways to treat links: COPY_DEREFERENCE_TOP turns top into a directory but keeps the
    // link inside it, no flag copies top as a link, and COPY_DEREFERENCE also turns the inner link
    // into a regular file.
    EXPECT_EQ(copy_file("top", "a", COPY_RECURSIVE | COPY_DEREFERENCE_TOP), 0);
    EXPECT_TRUE(S_ISDIR(lstat_of("a").st_mode));
    EXPECT_TRUE(S_ISLNK(lstat_of("a/inner").st_mode));
    EXPECT_EQ(copy_file("top", "b", COPY_RECURSIVE), 0);
    EXPECT_TRUE(S_ISLNK(lstat_of("b").st_mode));
    EXPECT_EQ(copy_file("top", "c", COPY_RECURSIVE | COPY_DEREFERENCE), 0);
    EXPECT_TRUE(S_ISREG(lstat_of("c/inner").st_mode));
    EXPECT_EQ(read_file("c/inner"), "f");

    EXPECT_EQ(remove_file("top", REMOVE_RECURSIVE), 0);   // the link goes, not its target
    EXPECT_FALSE(exists("top"));
    EXPECT_EQ(read_file("real/f"), "f");
}

TEST_F(ScratchTree, CopyDetectsRecursion)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/f", "x");
    {
        stderr_capture err;
        // The destination lies inside the source, so the copy meets its own output while reading
        // d. It leaves that directory out and returns -1, but still copies the rest, as the check
        // of d/inner/f shows.
        EXPECT_EQ(copy_file("d", "d/inner", COPY_RECURSIVE), -1);
        EXPECT_NE(err.text().find("recursion detected, omitting directory 'd/inner'"), std::string::npos);
    }
    EXPECT_EQ(read_file("d/inner/f"), "x");
    seen_files_clear();

    // Following links, a link to an ancestor must not nest copies without end.
    ASSERT_EQ(mkdir("e", 0755), 0);
    ASSERT_EQ(symlink("..", "e/back"), 0);
    ASSERT_EQ(mkdir("t", 0755), 0);
    ASSERT_EQ(symlink(".", "t/self"), 0);
    stderr_capture err;
    // t/self leads back to t, so following it would descend into the same directory again. The
    // copy must omit it and create nothing in its place.
    EXPECT_EQ(copy_file("t", "copy", COPY_RECURSIVE | COPY_DEREFERENCE), -1);
    EXPECT_NE(err.text().find("recursion detected, omitting directory 't/self'"), std::string::npos);
    EXPECT_FALSE(exists("copy/self"));
}

TEST_F(ScratchTree, CopyRefusals)
{
    write_file("f", "data");
    ASSERT_EQ(link("f", "g"), 0);
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("plain", "p");
    // Names do not decide what the same file is: f and g are two links to one inode. "d/no/such"
    // is merely missing and fails at creation, while "plain/x" runs through a regular file and
    // already fails at the stat.
    static const struct {
        const char *source, *destination;
        unsigned flags;
        const char *message;
    } cases[] = {
        {"f", "f", 0, "'f' and 'f' are the same file"},
        {"f", "g", 0, "'f' and 'g' are the same file"},
        {"d", "x", 0, "omitting directory 'd'"},
        {"d", "plain", COPY_RECURSIVE, "target 'plain' is not a directory"},
        {"gone", "x", 0, "can't stat 'gone': No such file or directory"},
        {"f", "d/no/such", 0, "can't create 'd/no/such': No such file or directory"},
        {"f", "plain/x", 0, "can't stat 'plain/x': Not a directory"},
    };
    for (const auto &c : cases) {
        stderr_capture err;
        EXPECT_EQ(copy_file(c.source, c.destination, c.flags), -1) << c.message;
        EXPECT_NE(err.text().find(c.message), std::string::npos) << c.message;
    }
    // A refused copy must leave no trace: the existing target keeps its content and the missing
    // one is not created.
    EXPECT_EQ(read_file("plain"), "p");
    EXPECT_FALSE(exists("x"));
}

TEST_F(ScratchTree, CopyUpdateInteractiveAndReplace)
{
    write_file("src", "new");
    write_file("dst", "old");
    // A time of 1000 seconds after the epoch makes src far older than the dst written a moment
    // ago.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "src", times, 0), 0);
    // Skipping an up-to-date destination counts as success, so the content has to be checked
    // separately.
    EXPECT_EQ(copy_file("src", "dst", COPY_UPDATE), 0);   // destination is newer
    EXPECT_EQ(read_file("dst"), "old");

    int saved = dup(0);
    answer_with("n\n");
    {
        stderr_capture err;
        // Declining the question is not an error either: the result is 0 and dst keeps its text.
        EXPECT_EQ(copy_file("src", "dst", COPY_INTERACTIVE), 0);
        EXPECT_EQ(err.text(), "corvane: overwrite 'dst'? ");
    }
    EXPECT_EQ(read_file("dst"), "old");
    seen_files_clear();   // a new run: no earlier copy of src to link to
    answer_with("y\n");
    {
        stderr_capture err;
        EXPECT_EQ(copy_file("src", "dst", COPY_INTERACTIVE), 0);
    }
    EXPECT_EQ(read_file("dst"), "new");
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);

    // Now dst gets the old time, and rewriting src below gives it the current one, so the
    // comparison turns around.
    times[0].tv_sec = times[1].tv_sec = 500;
    ASSERT_EQ(utimensat(AT_FDCWD, "dst", times, 0), 0);
    write_file("src", "newer");
    seen_files_clear();
    EXPECT_EQ(copy_file("src", "dst", COPY_UPDATE), 0);   // now the destination is older
    EXPECT_EQ(read_file("dst"), "newer");
}

TEST_F(ScratchTree, CopyHardLinksWithinOneRun)
{
    write_file("f", "data");
    ASSERT_EQ(mkdir("d", 0755), 0);
    // The three copies share the record of files already copied on purpose. Clearing it between
    // the calls would give d/b an inode of its own.
    EXPECT_EQ(copy_file("f", "d/a", 0), 0);
    EXPECT_EQ(copy_file("f", "d/b", 0), 0);   // same source later: a link to the first copy
    EXPECT_EQ(lstat_of("d/a").st_ino, lstat_of("d/b").st_ino);
    EXPECT_EQ(copy_file("f", "d/a", 0), 0);   // named twice: the copy must survive
    EXPECT_EQ(read_file("d/a"), "data");
}

TEST_F(ScratchTree, CopyNeverWritesThroughADestinationLink)
{
    ASSERT_EQ(mkdir("outside", 0755), 0);
    write_file("outside/victim", "keep");
    write_file("src", "payload");
    ASSERT_EQ(symlink("outside/victim", "dst"), 0);
    // The link at the destination is replaced by a new regular file. Opening it for writing would
    // have put the payload into outside/victim.
    EXPECT_EQ(copy_file("src", "dst", 0), 0);
    EXPECT_EQ(read_file("outside/victim"), "keep");
    EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode));
    EXPECT_EQ(read_file("dst"), "payload");
}

TEST_F(ScratchTree, CopyModesAndPreserve)
{
    write_file("setid", "x", 06755);
    EXPECT_EQ(copy_file("setid", "plain", 0), 0);
    EXPECT_EQ(lstat_of("plain").st_mode & 07777, 0755u);   // set-id bits dropped
    // Without this the next copy of setid would be a hard link to plain and share its mode, set-id
    // bits dropped.
    seen_files_clear();
    EXPECT_EQ(copy_file("setid", "kept", COPY_PRESERVE), 0);
    EXPECT_EQ(lstat_of("kept").st_mode & 07777, 06755u);
    // The first time is that of the last access and the second that of the last modification.
    struct timespec times[2] = {{12345, 678}, {23456, 789}};
    ASSERT_EQ(utimensat(AT_FDCWD, "setid", times, 0), 0);
    seen_files_clear();
    EXPECT_EQ(copy_file("setid", "timed", COPY_PRESERVE), 0);
    struct stat st = lstat_of("timed");
    EXPECT_EQ(st.st_mtim.tv_sec, 23456);
    // Both times of the copy come from the source's modification time, so 23456 is expected here
    // and not the access time 12345.
    EXPECT_EQ(st.st_atim.tv_sec, 23456);
}

TEST_F(ScratchTree, CopyReadsAFifoWhenDereferencing)
{
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    // Opening a fifo waits for the other end, so writer and reader have to be two processes.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open("pipe", O_WRONLY);
        if (write(fd, "through\n", 8) != 8)
            _exit(1);
        _exit(0);
    }
    // With COPY_DEREFERENCE the data is read out of the fifo into a regular file, where the
    // recursive copy above creates a new fifo.
    EXPECT_EQ(copy_file("pipe", "out", COPY_DEREFERENCE), 0);
    int status;
    waitpid(writer, &status, 0);
    EXPECT_EQ(read_file("out"), "through\n");
    EXPECT_TRUE(S_ISREG(lstat_of("out").st_mode));
}

TEST_F(ScratchTree, LinkModes)
{
    write_file("f", "x");
    write_file("busy", "old");
    // With COPY_HARD_LINK no data is copied: the new name shares the inode of f.
    EXPECT_EQ(copy_file("f", "hard", COPY_HARD_LINK), 0);
    EXPECT_EQ(lstat_of("hard").st_ino, lstat_of("f").st_ino);
    EXPECT_EQ(copy_file("f", "busy", COPY_HARD_LINK), 0);   // replaces the existing file
    EXPECT_EQ(lstat_of("busy").st_ino, lstat_of("f").st_ino);
    // A symbolic link only stores its target as text, so the target need not exist.
    EXPECT_EQ(copy_file("no-such-target", "soft", COPY_SYMBOLIC_LINK), 0);
    EXPECT_TRUE(S_ISLNK(lstat_of("soft").st_mode));
}

// As an unprivileged user, so that permissions count.
void copy_and_remove_as_nobody(const char *root)
{
    // The group has to change first, because after setuid the process no longer has the right to
    // do it. Status 99 tells a failed setup from a wrong result, which exits with 1.
    if (chdir(root) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(99);
    int bad = 0;
    // Each of the three calls has to return -1; a single one that does not sets bad.
    bad |= copy_file("f", "ro/f", 0) != -1;
    bad |= remove_file("ro/inside", 0) != -1;
    bad |= remove_file("ro", REMOVE_RECURSIVE | REMOVE_FORCE) != -1;
    _exit(bad ? 1 : 0);
}

TEST_F(ScratchTree, ReadOnlyDirectoryMessagesNameThePath)
{
    // mkdtemp creates the directory for its owner alone, so the other user could not enter it
    // otherwise.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    write_file("f", "x");
    ASSERT_EQ(mkdir("ro", 0755), 0);
    write_file("ro/inside", "y");
    ASSERT_EQ(chown("ro", 65534, 65534), 0);
    // Creating or removing a name needs write permission on the directory, not on the file. Owning
    // both does not help while the mode is 0555.
    ASSERT_EQ(chmod("ro", 0555), 0);
    ASSERT_EQ(chown("ro/inside", 65534, 65534), 0);
    // The child gives up its privileges for good, so it runs under EXPECT_EXIT. The (.|\n)* parts
    // let other lines stand between the messages, and the last one shows that REMOVE_FORCE does
    // not silence a refused removal.
    EXPECT_EXIT(copy_and_remove_as_nobody(root.c_str()), ExitedWithCode(0),
                "can't create 'ro/f': Permission denied(.|\n)*"
                "can't remove 'ro/inside': Permission denied(.|\n)*"
                "can't remove 'ro/inside': Permission denied");
    EXPECT_TRUE(exists("ro/inside"));
}

// ---- remove_file ---------------------------------------------------------------------

TEST_F(ScratchTree, RemoveTreeStaysInside)
{
    ASSERT_EQ(mkdir("outside", 0755), 0);
    write_file("outside/keep", "k");
    ASSERT_EQ(mkdir("t", 0755), 0);
    ASSERT_EQ(mkdir("t/sub", 0555), 0);   // read-only does not stop root
    write_file("t/a", "a");
    ASSERT_EQ(link("t/a", "t/b"), 0);
    ASSERT_EQ(mkfifo("t/p", 0644), 0);
    // Links inside the tree are removed as names. Following this one would empty outside, and
    // following loop would never end.
    ASSERT_EQ(symlink("../outside", "t/out"), 0);
    ASSERT_EQ(symlink(".", "t/loop"), 0);
    EXPECT_EQ(remove_file("t", REMOVE_RECURSIVE), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_EQ(read_file("outside/keep"), "k");
}

TEST_F(ScratchTree, RemoveRefusalsAndForce)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    // With REMOVE_FORCE a missing file is a success, while the first case of the table shows the
    // same name failing without it.
    EXPECT_EQ(remove_file("missing", REMOVE_FORCE), 0);
    static const struct {
        const char *path;
        unsigned flags;
        const char *message;
    } cases[] = {
        {"missing", 0, "can't remove 'missing': No such file or directory"},
        {"d", 0, "'d' is a directory"},
        {"d/x/y", REMOVE_FORCE, ""},
    };
    for (const auto &c : cases) {
        stderr_capture err;
        // A case with a message expects failure and one without expects success and silence.
        int want = *c.message ? -1 : 0;
        EXPECT_EQ(remove_file(c.path, c.flags), want) << c.path;
        std::string text = err.text();
        if (*c.message)
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
    }
    EXPECT_TRUE(exists("d"));
}

TEST_F(ScratchTree, RemoveInteractiveAndReadOnly)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/f", "x");
    write_file("ro", "x", 0444);
    int saved = dup(0);
    // The first answer enters d and the second keeps d/f. The third question meets end of input,
    // which counts as no, so d stays as well and the result is still 0.
    answer_with("y\nn\n");
    {
        stderr_capture err;
        EXPECT_EQ(remove_file("d", REMOVE_RECURSIVE | REMOVE_INTERACTIVE), 0);
        EXPECT_EQ(err.text(), "corvane: descend into directory 'd'? corvane: remove 'd/f'? "
                              "corvane: remove directory 'd'? ");
    }
    EXPECT_TRUE(exists("d/f"));
    // The questions come in the order of the work: enter the directory, remove its file, then
    // remove the directory once it is empty.
    answer_with("y\ny\ny\n");
    {
        stderr_capture err;
        EXPECT_EQ(remove_file("d", REMOVE_RECURSIVE | REMOVE_INTERACTIVE), 0);
        EXPECT_EQ(err.text(),
                  "corvane: descend into directory 'd'? corvane: remove 'd/f'? corvane: remove directory 'd'? ");
    }
    EXPECT_FALSE(exists("d"));
    // Not a terminal: a read-only file goes without a question.
    answer_with("");
    {
        stderr_capture err;
        EXPECT_EQ(remove_file("ro", 0), 0);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_FALSE(exists("ro"));
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

} // namespace
