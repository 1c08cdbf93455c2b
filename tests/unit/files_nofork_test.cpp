// The in-process applets of the file tools: statuses, output, and nothing
// left behind (descriptors, working directory) after run_nofork_applet.
#include "multicall/applet_table.h"
#include "multicall/core.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int open_descriptors()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        count += e->d_name[0] != '.';
    closedir(d);
    return count;
}

// Runs an applet in-process with standard output captured in a file.
int run_captured(std::vector<const char *> args, std::string *out)
{
    char path[] = "/tmp/files-nofork-XXXXXX";
    int fd = mkstemp(path);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    // Writable copies, as a real argument vector has; they must come back
    // unchanged, since an in-process applet shares them with its caller.
    std::vector<std::string> texts(args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    int index = find_applet(args[0]);
    EXPECT_GE(index, 0) << args[0];
    int status = run_nofork_applet(index, argv.data());
    for (size_t i = 0; i < args.size(); i++)
        EXPECT_STREQ(texts[i].c_str(), args[i]) << "argument changed";
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    out->clear();
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        out->append(buffer, n);
    close(fd);
    unlink(path);
    return status;
}

struct nofork_case {
    std::vector<const char *> args;
    int status;
    const char *output;
};

TEST(FilesNofork, StatusesAndOutputLeaveNothingBehind)
{
    char dir[] = "/tmp/files-nofork-dir-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string a = std::string(dir) + "/a";
    FILE *f = fopen(a.c_str(), "w");
    fputs("alpha\n", f);
    fclose(f);
    std::string missing = std::string(dir) + "/missing";
    char cwd_before[4096];
    ASSERT_TRUE(getcwd(cwd_before, sizeof cwd_before));

    const nofork_case cases[] = {
        {{"cat", a.c_str(), a.c_str()}, 0, "alpha\nalpha\n"},
        {{"cat", missing.c_str(), a.c_str()}, 1, "alpha\n"},
        {{"seq", "-s", ":", "3"}, 0, "1:2:3\n"},
        {{"seq", "x"}, 1, ""},                 // the usage path returns, not exits
        {{"dirname", "/a/b"}, 0, "/a\n"},
        {{"fsync", a.c_str(), missing.c_str()}, 1, ""},
        {{"sync"}, 0, ""},
        {{"usleep", "1"}, 0, ""},
        {{"usleep", "-1"}, 1, ""},
    };
    int before = open_descriptors();
    for (const auto &c : cases) {
        std::string out;
        int status = run_captured(c.args, &out);
        EXPECT_EQ(status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(out, c.output) << c.args[0];
        EXPECT_EQ(open_descriptors(), before) << c.args[0] << " left a descriptor open";
    }
    // The same applet twice in a row parses its options afresh.
    std::string out;
    EXPECT_EQ(run_captured({"seq", "-w", "9", "10"}, &out), 0);
    EXPECT_EQ(out, "09\n10\n");
    EXPECT_EQ(run_captured({"seq", "2"}, &out), 0);
    EXPECT_EQ(out, "1\n2\n");
    // mkdir -p narrows the umask while it creates parents; it must be back.
    mode_t mask = umask(022);
    std::string tree = std::string(dir) + "/t/u/v";
    std::string top = std::string(dir) + "/t";
    EXPECT_EQ(run_captured({"mkdir", "-p", tree.c_str()}, &out), 0);
    EXPECT_EQ(umask(022), 022);
    EXPECT_EQ(run_captured({"mkdir", "-m", "bad", top.c_str()}, &out), 1);
    EXPECT_EQ(run_captured({"rmdir", "-p", tree.c_str()}, &out), 1);   // stops at dir, which holds a
    EXPECT_EQ(access(top.c_str(), F_OK), -1);
    EXPECT_EQ(run_captured({"mkdir", top.c_str()}, &out), 0);
    EXPECT_EQ(run_captured({"rm", "-r", top.c_str(), missing.c_str()}, &out), 1);
    EXPECT_EQ(access(top.c_str(), F_OK), -1);
    EXPECT_EQ(run_captured({"basename", "/x/y.c/", ".c"}, &out), 0);
    EXPECT_EQ(out, "y\n");
    std::string touched = std::string(dir) + "/touched";
    EXPECT_EQ(run_captured({"touch", "-c", touched.c_str()}, &out), 0);
    EXPECT_EQ(access(touched.c_str(), F_OK), -1);
    EXPECT_EQ(run_captured({"touch", "-d", "@1000000000", touched.c_str()}, &out), 0);
    struct stat st;
    ASSERT_EQ(stat(touched.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(run_captured({"touch", "-d", "bad", touched.c_str()}, &out), 1);   // dies in-process
    unlink(touched.c_str());
    umask(mask);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(run_captured({"pwd"}, &out), 0);
    EXPECT_EQ(out, std::string(cwd_before) + "\n");
    char cwd_after[4096];
    ASSERT_TRUE(getcwd(cwd_after, sizeof cwd_after));
    EXPECT_STREQ(cwd_before, cwd_after);
    unlink(a.c_str());
    rmdir(dir);
}

}  // namespace
