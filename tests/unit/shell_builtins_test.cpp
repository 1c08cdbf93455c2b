// test, echo and printf called in-process one after another, as the shell's
// built-ins call them: nothing may carry over and output must keep its order.
#include "multicall/core.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

int test_main(int argc, char **argv);
int echo_main(int argc, char **argv);
int printf_main(int argc, char **argv);

namespace {


// Calls entry with a writable copy of words, as the shell hands its vector.
int call(int (*entry)(int, char **), std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return entry((int)words.size(), argv.data());
}

// Runs fn with descriptors 1 and 2 going to files; returns both texts.
template <typename F> std::pair<std::string, std::string> capture(F fn)
{
    fflush(nullptr);
    FILE *out = tmpfile(), *err = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fn();
    fflush(nullptr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    std::string texts[2];
    FILE *files[2] = {out, err};
    for (int i = 0; i < 2; i++) {
        rewind(files[i]);
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, files[i])) > 0)
            texts[i].append(buffer, n);
        fclose(files[i]);
    }
    return {texts[0], texts[1]};
}

} // namespace

TEST(Builtins, OutputOfMixedCallsKeepsItsOrder)
{
    int statuses[4];
    auto [out, err] = capture([&] {
        statuses[0] = call(printf_main, {"printf", "%s-", "a"});
        statuses[1] = call(echo_main, {"echo", "b"});
        statuses[2] = call(printf_main, {"printf", "%d|", "x"});
        statuses[3] = call(printf_main, {"printf", "%d|", "4"});
    });
    EXPECT_EQ(out, "a-b\n0|4|");
    EXPECT_EQ(err, "corvane: invalid number 'x'\n");
    // A failed conversion in one call must not mark the next one failed.
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(statuses[2], 1);
    EXPECT_EQ(statuses[3], 0);
}

TEST(Builtins, StopsAndErrorsDoNotCarryOver)
{
    auto [out, err] = capture([] {
        EXPECT_EQ(call(printf_main, {"printf", "a\\cb"}), 0);
        EXPECT_EQ(call(printf_main, {"printf", "c%q"}), 1);
        EXPECT_EQ(call(printf_main, {"printf", "d%b", "e\\cf"}), 0);
        EXPECT_EQ(call(printf_main, {"printf", "%s\n", "g"}), 0);
        EXPECT_EQ(call(echo_main, {"echo", "-e", "h\\ci"}), 0);
        EXPECT_EQ(call(echo_main, {"echo", "j"}), 0);
    });
    EXPECT_EQ(out, "acdeg\nhj\n");
    EXPECT_EQ(err, "corvane: %q: invalid format\n");
}

TEST(Builtins, TestErrorsReturnToTheCaller)
{
    auto [out, err] = capture([] {
        EXPECT_EQ(call(test_main, {"test", "1", "-eq", "x"}), 2);
        EXPECT_EQ(call(test_main, {"test", "(", "a"}), 2);
        EXPECT_EQ(call(test_main, {"test", "3", "-gt", "2"}), 0);
        EXPECT_EQ(call(test_main, {"[", "-r", "/nonexistent", "]"}), 1);
        EXPECT_EQ(call(test_main, {"[", "-n", "a"}), 2);
        EXPECT_EQ(call(test_main, {"/bin/[[", "-d", "/", "]]"}), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "corvane: x: bad number\ncorvane: closing paren expected\ncorvane: missing ]\n");
}

TEST(Builtins, PrintfWithoutFormatInTheShellReportsAndReturns)
{
    auto [out, err] = capture([] { EXPECT_EQ(call(printf_main, {"printf"}), 2); });
    EXPECT_EQ(err, "corvane: usage: printf FORMAT [ARGUMENT...]\n");
}

static void ignore_alarm(int)
{
}

TEST(Builtins, EchoSucceedsWhenItsWriteWasInterruptedAndRetried)
{
    // A slow reader and a ticking timer without SA_RESTART: some write calls
    // fail with EINTR and are retried, which leaves errno set at the end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string word(256 * 1024, 'x');
    size_t received = 0;
    // The timer's signal must reach the writer only: a reader that lost a
    // read to EINTR would stop draining and leave the writer blocked.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received += n;
            usleep(2000);
        }
    });
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    struct sigaction action = {}, saved;
    action.sa_handler = ignore_alarm;
    sigaction(SIGALRM, &action, &saved);
    struct itimerval tick = {{0, 100}, {0, 100}}, off = {};
    setitimer(ITIMER_REAL, &tick, nullptr);
    fflush(stdout);
    int saved_out = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    int status = call(echo_main, {"echo", word});
    dup2(saved_out, 1);
    close(saved_out);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(received, word.size() + 1);
}

int kill_main(int argc, char **argv);

TEST(Builtins, KillAsTheShellCallsIt)
{
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::string one_space = " " + std::to_string(child);
    std::string group_and_id = std::to_string(getpid() + 4000000) + " " + std::to_string(child);
    int statuses[4];
    auto [out, err] = capture([&] {
        statuses[0] = call(kill_main, {"kill", "-l", "9", "term"});
        statuses[1] = call(kill_main, {"kill", "-0", one_space});
        statuses[2] = call(kill_main, {"kill", "-l", "137"});
        statuses[3] = call(kill_main, {"kill", "-s", "KILL", group_and_id});
    });
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(out, "KILL\n15\nKILL\n");
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(statuses[2], 0);
    // The first id of the operand does not exist; the second is still sent.
    EXPECT_EQ(statuses[3], 1);
    EXPECT_EQ(err, "corvane: can't kill pid " + std::to_string(getpid() + 4000000) + ": No such process\n");
}
