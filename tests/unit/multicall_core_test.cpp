// The applet table lookup, usage store, message form and process helpers.
#include "multicall/core.h"
#include "multicall/applet_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks the applet lookup, usage store, message functions, process helpers and descriptor copying
// against the tables and texts really built in. Expected names come from walking applet_names, a
// run of NUL-terminated strings closed by an empty one. Message text is caught by pointing
// descriptor 2 at a pipe, while calls that end the process run in the child of EXPECT_EXIT.
// current_applet, failure_exit_code, message_targets and the SIGPIPE action are process-wide, so a
// test that changes them in this process must put them back for the next one.
std::vector<std::string> built_names()
{
    std::vector<std::string> names;
    for (const char *p = applet_names; *p; p += strlen(p) + 1)
        names.push_back(p);
    return names;
}

// Runs fn with standard error redirected into a pipe and returns what it wrote.
template <typename F> std::string capture_stderr(F fn)
{
    // Flushed first so that nothing buffered earlier lands in the pipe. The pipe is read after fn
    // returns, so fn must write no more than a pipe holds or it blocks.
    fflush(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    fn();
    // This also drops the last write end of the pipe; while one stays open, the read loop below
    // would wait instead of seeing end of file.
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    close(fds[0]);
    return out;
}

} // namespace

TEST(AppletTable, NamesAreSortedAndEveryNameIsFound)
{
    std::vector<std::string> names = built_names();
    ASSERT_EQ(names.size(), applet_count);
    for (size_t i = 0; i < names.size(); i++) {
        if (i) {
            EXPECT_LT(strcmp(names[i - 1].c_str(), names[i].c_str()), 0);
        }
        EXPECT_EQ(find_applet(names[i].c_str()), (int)i) << names[i];
        EXPECT_STREQ(applet_name(i), names[i].c_str());
    }
}

TEST(AppletTable, NamesBetweenBeforeAndAfterAreNotFound)
{
    for (const std::string &name : built_names()) {
        // The added 0x7f sorts behind the name and behind longer names that continue it with a
        // printable character, so this probes a gap in the order.
        EXPECT_EQ(find_applet((name + "\x7f").c_str()), -1) << name;
        std::string shorter = name.substr(0, name.size() - 1);
        bool exists = false;
        for (const std::string &other : built_names())
            exists = exists || other == shorter;
        // Cutting one letter can yield another real applet, so the expected answer is worked out
        // from the list.
        EXPECT_EQ(find_applet(shorter.c_str()) >= 0, exists) << shorter;
    }
    EXPECT_EQ(find_applet(""), -1);
    EXPECT_EQ(find_applet("\x01"), -1);
    EXPECT_EQ(find_applet("~~~~"), -1);
    EXPECT_EQ(find_applet("corvane"), -1);
}

TEST(UsageStore, EveryTextReproducesItsSource)
{
    std::vector<std::string> names = built_names();
    size_t total = 0;
    for (size_t i = 0; i < names.size(); i++) {
        std::ifstream file(std::string(CORVANE_SOURCE_DIR) + "/multicall/usage/" + names[i] + ".txt",
                           std::ios::binary);
        ASSERT_TRUE(file) << names[i];
        std::stringstream content;
        content << file.rdbuf();
        std::string want = content.str();
        if (!want.empty() && want.back() == '\n')
            want.pop_back();
        const char *text = usage_text(i);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), want) << names[i];
        total += want.size() + 1;
    }
    // Each text counts its length plus a NUL, and the store ends with one more byte: texts of 3
    // and 5 characters would need 4 + 6 + 1 = 11.
    EXPECT_EQ(total + 1, usage_unpacked_size);
}

TEST(Messages, PrefixErrorTextAndLength)
{
    const char *saved = current_applet;
    current_applet = "ls";
    std::string out = capture_stderr([] {
        // Set inside the lambda because the calls capture_stderr makes before fn could change
        // errno.
        errno = ENOENT;
        report_perror("can't open '%s'", "x");
    });
    EXPECT_EQ(out, "ls: can't open 'x': No such file or directory\n");

    out = capture_stderr([] {
        errno = 0;
        report_perror("plain");
    });
    EXPECT_EQ(out, "ls: plain\n");

    std::string long_text(300, 'q');
    out = capture_stderr([&] { report_error("%s", long_text.c_str()); });
    EXPECT_EQ(out, "ls: " + long_text + "\n");

    // Around the 80-byte stack buffer: every length must come out whole.
    for (int n = 60; n < 90; n++) {
        // With the 4-byte prefix these texts reach 64 to 93 bytes and the error tail adds 20, so
        // the buffer's end falls in different parts of the line.
        std::string text(n, 'a');
        out = capture_stderr([&] {
            errno = EACCES;
            report_perror("%s", text.c_str());
        });
        EXPECT_EQ(out, "ls: " + text + ": Permission denied\n") << n;
    }

    message_targets = MESSAGE_TO_SYSLOG;
    out = capture_stderr([] { report_error("quiet"); });
    message_targets = MESSAGE_TO_STDERR;
    EXPECT_EQ(out, "");
    current_applet = saved;
}

TEST(Messages, DiePerrorWithoutFormatPrintsOnlyTheErrorText)
{
    EXPECT_EXIT(
        {
            current_applet = "yes";
            errno = EPIPE;
            die_perror(nullptr);
        },
        testing::ExitedWithCode(1), "^yes: Broken pipe\n$");
}

static void write_to_closed_pipe()
{
    current_applet = "t";
    int fds[2];
    if (pipe(fds))
        _exit(9);
    close(fds[0]);
    // Otherwise SIGPIPE would kill the process before must_write could report the failure.
    signal(SIGPIPE, SIG_IGN);
    must_write(fds[1], "x", 1);
}

TEST(Messages, MustWrappersUseTheirFixedMessages)
{
    EXPECT_EXIT(
        {
            current_applet = "t";
            must_lseek(-1, 100, SEEK_SET);
        },
        testing::ExitedWithCode(1), "^t: lseek\\(100\\): Bad file descriptor\n$");
    EXPECT_EXIT(write_to_closed_pipe(), testing::ExitedWithCode(1), "^t: short write\n$");
}

static void exec_as_env(const char *path)
{
    current_applet = "env";
    char *argv[] = {(char *)path, nullptr};
    must_exec(argv);
}

TEST(Exec, MustExecStatuses)
{
    EXPECT_EXIT(exec_as_env("/nonexistent/program"), testing::ExitedWithCode(127),
                "^env: can't execute '/nonexistent/program': No such file or directory\n$");
    // A directory exists but can't be executed, which gives 126; a path that isn't there gives
    // 127.
    EXPECT_EXIT(exec_as_env("/"), testing::ExitedWithCode(126),
                "^env: can't execute '/': Permission denied\n$");
}

TEST(Spawn, StatusesOfChildren)
{
    char *missing[] = {(char *)"/nonexistent/program", nullptr};
    errno = 0;
    EXPECT_EQ(spawn_and_wait(missing), -1);
    EXPECT_EQ(errno, ENOENT);

    char *three[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exit 3", nullptr};
    EXPECT_EQ(spawn_and_wait(three), 3);
    char *killed[] = {(char *)"/bin/sh", (char *)"-c", (char *)"kill -9 $$", nullptr};
    // A death by signal lies above the range of exit codes: 0x180 | 9 is 0x189, or 393, which no
    // status from 0 to 255 can equal.
    EXPECT_EQ(spawn_and_wait(killed), 0x180 | SIGKILL);
    EXPECT_EQ(wait_for_exit_status(0), -1);
}

TEST(Spawn, NoforkApplletRestoresTheCallersState)
{
    const char *saved = current_applet;
    // 5 differs from the 1 that both applets return here, so a value leaking either way would
    // show.
    failure_exit_code = 5;
    char *argv[] = {(char *)"false", nullptr};
    EXPECT_EQ(spawn_and_wait(argv), 1);
    EXPECT_EQ(current_applet, saved);
    EXPECT_EQ(failure_exit_code, 5);

    // yes dies on a closed pipe; the die path must come back here.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    fflush(stdout);
    int saved_stdout = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    char *yes[] = {(char *)"yes", (char *)"x", nullptr};
    std::string err = capture_stderr([&] { EXPECT_EQ(run_nofork_applet(find_applet("yes"), yes), 1); });
    // The failed write leaves the error flag set on stdout, where later users of the stream would
    // see it.
    clearerr(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(err, "yes: Broken pipe\n");
    EXPECT_EQ(current_applet, saved);
    EXPECT_EQ(failure_exit_code, 5);
    // A hook left behind would send a later die back into a call that has already ended.
    EXPECT_EQ(die_hook, nullptr);
    failure_exit_code = 1;
}

TEST(CopyFd, NegativeSizeKeepsReadingAfterAWriteError)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(write(in[1], "0123456789", 10), 10);
    close(in[1]);
    EXPECT_EQ(copy_fd(in[0], out[1], -10), 10);
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_DFL);

    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "abc", 3), 3);
    close(in[1]);
    EXPECT_EQ(copy_fd(in[0], -1, 0), 3);   // a negative destination discards
    close(in[0]);
    EXPECT_EQ(copy_fd(-1, 1, 0), -1);
}

TEST(Spawn, NoexecChildDoesNotRepeatBufferedOutput)
{
    if (find_applet("ls") < 0)
        GTEST_SKIP() << "ls is not built";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    int saved_stdout = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    static char buffer[4096];
    // Full buffering keeps the next line in memory when the child starts. The buffer is static
    // because stdout uses it until the second setvbuf call.
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    fputs("before\n", stdout);
    char *ls[] = {(char *)"ls", (char *)"-d", (char *)"/", nullptr};
    int status = spawn_and_wait(ls);
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, n);
    close(fds[0]);
    EXPECT_EQ(status, 0);
    // The line must come once and ahead of the child's, so it has to be written out before the
    // child runs; the flush above is too late for that.
    EXPECT_EQ(out, "before\n/\n");
}
