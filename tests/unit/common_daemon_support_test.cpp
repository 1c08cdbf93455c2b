// Daemon and session steps: detaching, descriptors on /dev/null, a user's
// environment, the clean environment under raised privileges, the shell.
#include "common/daemon_support.h"
#include "multicall/core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// Runs the code under test in forked children, because it changes the session, descriptors,
// working directory or environment of the process that calls it. A detached process outlives the
// child the test waits for, so its view of itself comes back through a report file. The other
// cases write to a pipe that in_child reads to its end. Both ways turn the state of a process into
// text, and each test compares that text with a literal.
extern char **environ;
using ::testing::ExitedWithCode;

namespace {

// Compares device numbers, not paths. A closed descriptor makes fstat fail and counts as false, so
// it shows up as 0 in the report.
bool is_dev_null(int fd)
{
    struct stat st, null_st;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// What a process looks like from inside, in one line.
std::string describe_self(void)
{
    char cwd[PATH_MAX] = "?";
    // A failed getcwd leaves the contents of the array undefined, so the placeholder is written
    // again.
    if (!getcwd(cwd, sizeof cwd))
        strcpy(cwd, "?");
    char text[PATH_MAX + 100];
    // Only a session leader has a session id equal to its own pid. F_GETFD fails on a closed
    // descriptor, so fd3=0 means closed. The three null digits stand for descriptors 0, 1 and 2 in
    // that order.
    snprintf(text, sizeof text, "leader=%d null=%d%d%d fd3=%d fd4=%d cwd=%s", getsid(0) == getpid(),
             is_dev_null(0), is_dev_null(1), is_dev_null(2), fcntl(3, F_GETFD) != -1,
             fcntl(4, F_GETFD) != -1, cwd);
    return text;
}

std::string scratch_directory()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/corvane_daemon_XXXXXX";
    return mkdtemp(name) ? name : "";
}

// Runs fn in a child whose descriptors 0 to 4 are pipes or files of its own
// (fd 1 closed when asked), then detaches with flags. The process that goes
// on writes describe_self() into a file; the direct child must exit 0.
std::string detached_view(unsigned flags, bool close_stdout)
{
    std::string dir = scratch_directory();
    std::string report = dir + "/report";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(3);
        int p[2];
        // A new descriptor takes the lowest free number. With 0 to 4 closed, the two pipes get 0
        // to 3 and /dev/zero gets 4, and the checks below rely on that.
        for (int fd = 0; fd <= 4; fd++)
            close(fd);
        if (pipe(p) != 0 || pipe(p) != 0)   // 0, 1, 2, 3
            _exit(3);
        if (open("/dev/zero", O_RDONLY) != 4)
            _exit(3);
        if (close_stdout)
            close(1);
        // A fork inside daemonize gives the process that goes on another pid. An unchanged pid
        // adds " same" to the report.
        pid_t before = getpid();
        daemonize(flags);
        std::string view = describe_self();
        if (getpid() == before)
            view += " same";
        // The rename makes the finished report appear in one step. Written under its final name,
        // it could be opened by the polling parent while still empty.
        std::string temporary = report + ".tmp";
        FILE *f = fopen(temporary.c_str(), "w");
        fputs(view.c_str(), f);
        fclose(f);
        rename(temporary.c_str(), report.c_str());
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // This status belongs to the direct child. When daemonize forks, that is the parent it leaves
    // behind, otherwise it is the process that wrote the report.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Stays as the result when no report turns up in 2000 tries of 5 ms, about ten seconds, so the
    // comparison fails with a readable text.
    std::string result = "(no report)";
    // The detached process writes the report a moment after its parent left.
    for (int i = 0; i < 2000; i++) {
        FILE *f = fopen(report.c_str(), "r");
        if (f) {
            char line[PATH_MAX + 100] = "";
            if (fgets(line, sizeof line, f))
                result = line;
            fclose(f);
            break;
        }
        usleep(5000);
    }
    std::string command = "rm -rf " + dir;
    EXPECT_EQ(system(command.c_str()), 0);
    // The scratch name differs on each run, so cwd=/tmp/corvane_daemon_ab12cd becomes cwd=DIR. A
    // cwd of / does not contain the name and stays as it is.
    size_t at = result.find(dir);
    if (at != std::string::npos)
        result.replace(at, dir.size(), "DIR");
    return result;
}

TEST(Daemonize, DetachesIntoANewSession)
{
    static const struct {
        unsigned flags;
        bool close_stdout;
        const char *want;
    } cases[] = {
        {0, false, "leader=1 null=111 fd3=1 fd4=1 cwd=DIR"},
        {DAEMON_CHDIR_ROOT, false, "leader=1 null=111 fd3=1 fd4=1 cwd=/"},
        // The second child is no session leader, so it can never get a
        // controlling terminal back.
        {DAEMON_DOUBLE_FORK, false, "leader=0 null=111 fd3=1 fd4=1 cwd=DIR"},
        {DAEMON_CLOSE_EXTRA_FDS, false, "leader=1 null=111 fd3=0 fd4=0 cwd=DIR"},
        // Only closed descriptors among 0, 1 and 2 get /dev/null; the process
        // and its session stay.
        {DAEMON_ONLY_REDIRECT, true, "leader=0 null=010 fd3=1 fd4=1 cwd=DIR same"},
        {DAEMON_ONLY_REDIRECT, false, "leader=0 null=000 fd3=1 fd4=1 cwd=DIR same"},
        {DAEMON_ONLY_REDIRECT | DAEMON_CLOSE_STDIO, false, "leader=0 null=111 fd3=1 fd4=1 cwd=DIR same"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detached_view(c.flags, c.close_stdout), c.want) << c.flags;
}

// Runs fn in a child and returns what it wrote to its standard output.
std::string in_child(void (*fn)(void))
{
    int p[2];
    if (pipe(p) != 0)
        return "(pipe)";
    // Text still buffered at the fork would exist in both processes, and the child's flush would
    // send it into the pipe ahead of the output of fn.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        fn();
        // _exit does not flush stdio, so without this the printed text would be lost.
        fflush(stdout);
        _exit(0);
    }
    // The loop below ends only when no write end is open any more, the parent's own included.
    close(p[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    // Draining the pipe before waitpid matters: a child that writes more than the pipe holds would
    // otherwise block while the parent waits for it.
    while ((n = read(p[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, (size_t)n);
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

void print_sorted_environment(void)
{
    std::vector<std::string> entries;
    // environ itself can be null once the environment has been cleared.
    for (char **e = environ; e && *e; e++)
        entries.push_back(*e);
    // The order of environ is not fixed, so sorting makes the text comparable.
    std::sort(entries.begin(), entries.end());
    for (const auto &e : entries)
        printf("%s\n", e.c_str());
    char cwd[PATH_MAX];
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
}

// The entry borrows the strings it is given, so they must outlive it. The group id is set to the
// same number as the user id.
struct passwd make_entry(const char *name, uid_t uid, const char *home)
{
    struct passwd entry = {};
    entry.pw_name = (char *)name;
    entry.pw_uid = uid;
    entry.pw_gid = uid;
    entry.pw_dir = (char *)home;
    entry.pw_shell = (char *)"/bin/ash";
    return entry;
}

TEST(SetupEnvironment, ClearedForAUser)
{
    // Set in the parent so that the children inherit both: TERM has to survive the clearing and
    // CV_LEFTOVER has to vanish.
    setenv("TERM", "vt102", 1);
    setenv("CV_LEFTOVER", "1", 1);
    std::string out = in_child([] {
        struct passwd entry = make_entry("cvuser", 1000, "/");
        setup_environment("/bin/ash", SETUP_ENV_CLEAR, &entry);
        print_sorted_environment();
    });
    // The whole text is compared, so a single leftover variable would fail the test.
    EXPECT_EQ(out, "HOME=/\nLOGNAME=cvuser\nPATH=/bin:/usr/bin\nSHELL=/bin/ash\nTERM=vt102\nUSER=cvuser\n"
                   "cwd=/\n");
    out = in_child([] {
        unsetenv("TERM");
        struct passwd entry = make_entry("root", 0, "/");
        setup_environment("", SETUP_ENV_CLEAR | SETUP_ENV_NO_CHDIR, &entry);
        print_sorted_environment();
    });
    // SHELL directly followed by USER shows that no TERM was made up, since it would sort between
    // them. The search leaves out the cwd line, as this call does not change directory.
    EXPECT_NE(out.find("HOME=/\nLOGNAME=root\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\nSHELL=/bin/sh\nUSER=root\n"),
              std::string::npos) << out;
    unsetenv("CV_LEFTOVER");
}

TEST(SetupEnvironment, ChangedOnlyAndHomeFallback)
{
    std::string out = in_child([] {
        setenv("USER", "someone", 1);
        struct passwd entry = make_entry("root", 0, "/tmp");
        // For root the USER set above must stay "someone", while HOME and SHELL are taken from the
        // entry.
        setup_environment("/bin/ash", SETUP_ENV_CHANGE, &entry);
        printf("%s %s %s %s\n", getenv("USER"), getenv("HOME"), getenv("SHELL"), getenv("PATH") ? "path" : "");
        // A user other than root gets all four.
        struct passwd user = make_entry("cvuser", 1000, "/cv-no-such-home");
        // The home does not exist, so the process ends up in /tmp, yet HOME still names the
        // missing directory.
        setup_environment("/bin/ash", SETUP_ENV_CHANGE | SETUP_ENV_TO_TMP, &user);
        char cwd[PATH_MAX];
        printf("%s %s %s %s\n", getenv("USER"), getenv("LOGNAME"), getenv("HOME"),
               getcwd(cwd, sizeof cwd));
        // Without SETUP_ENV_TO_TMP the fallback directory is /, and a null shell becomes /bin/sh.
        setup_environment(nullptr, SETUP_ENV_CHANGE, &user);
        printf("%s %s\n", getcwd(cwd, sizeof cwd), getenv("SHELL"));
    });
    EXPECT_EQ(out, "someone /tmp /bin/ash path\ncvuser cvuser /cv-no-such-home /tmp\n/ /bin/sh\n");
    // The capture works on descriptor 2 itself, so it also receives what the forked child writes.
    testing::internal::CaptureStderr();
    in_child([] {
        struct passwd user = make_entry("cvuser", 1000, "/cv-no-such-home");
        setup_environment("/bin/sh", 0, &user);
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can't change directory to '/cv-no-such-home'"), std::string::npos) << err;
}

TEST(SanitizeEnvironment, OnlyWhenUsersDiffer)
{
    // Real and effective user are the same here, so the call returns 0 and leaves LD_PRELOAD
    // alone.
    std::string out = in_child([] {
        setenv("LD_PRELOAD", "x.so", 1);
        printf("%d %s\n", sanitize_environment_if_setuid(), getenv("LD_PRELOAD"));
    });
    EXPECT_EQ(out, "0 x.so\n");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take another effective user";
    out = in_child([] {
        static const char *names[] = {"ENV", "BASH_ENV", "HOME", "IFS", "SHELL", "LD_LIBRARY_PATH",
                                      "LD_PRELOAD", "LD_TRACE_LOADED_OBJECTS", "LD_BIND_NOW",
                                      "LD_AOUT_LIBRARY_PATH", "LD_AOUT_PRELOAD", "LD_NOWARN", "LD_KEEPDIR"};
        for (const char *n : names)
            setenv(n, "x", 1);
        setenv("PATH", "/tmp/evil", 1);
        setenv("KEPT", "yes", 1);
        // Only the effective user changes, so the real one stays root and the two differ. If this
        // fails nothing is printed, and the comparison below fails too.
        if (seteuid(65534) != 0)
            return;
        printf("%d", sanitize_environment_if_setuid());
        // Prints each name that survived, so the expected "1 /sbin:..." with nothing in between
        // proves that all of them are gone.
        for (const char *n : names)
            if (getenv(n))
                printf(" %s", n);
        printf(" %s %s\n", getenv("PATH"), getenv("KEPT"));
    });
    EXPECT_EQ(out, "1 /sbin:/usr/sbin:/bin:/usr/bin yes\n");
}

TEST(UserShell, EnvironmentThenPasswordDatabase)
{
    std::string out = in_child([] {
        setenv("SHELL", "/bin/cvsh", 1);
        printf("%s\n", user_shell());
        setenv("SHELL", "", 1);
        printf("%s\n", user_shell());
    });
    // The expected shell is looked up here, so the test does not depend on the account that runs
    // it.
    struct passwd *entry = getpwuid(getuid());
    std::string own = entry && entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "/bin/sh";
    EXPECT_EQ(out, "/bin/cvsh\n" + own + "\n");
}

TEST(RunShell, ArgumentsAndLoginName)
{
    std::string out = in_child([] {
        // After a -c command the first argument becomes $0 and is not counted, so "zero" and "one"
        // give $# as 1.
        const char *args[] = {"zero", "one", nullptr};
        run_shell("/bin/sh", false, "echo \"$0\" \"$1\" $#", args);
    });
    EXPECT_EQ(out, "zero one 1\n");
    out = in_child([] {
        // A login shell reads the profile in HOME, and a missing directory keeps the output free
        // of what such a profile might print.
        setenv("HOME", "/nonexistent", 1);
        run_shell("/bin/sh", true, "echo \"$0\"", nullptr);
    });
    // The leading dash in its own name is how a shell learns that it is a login shell.
    EXPECT_EQ(out, "-sh\n");
    // EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the
    // test program.
    EXPECT_EXIT(run_shell("/cv/no/shell", false, nullptr, nullptr), ExitedWithCode(1),
                "can't execute '/cv/no/shell': No such file or directory");
}

}   // namespace
