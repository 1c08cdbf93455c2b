// The /proc scan against children this test starts with known names, nice
// values and command lines.
#include "common/process_scan.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that renames itself, sets its nice value and waits; or one that
// execs sleep with the given argv.
struct child {
    pid_t pid = -1;
    int ready[2] = {-1, -1};

    void start_named(const char *name, int nice_value)
    {
        EXPECT_EQ(pipe(ready), 0);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name);
            setpriority(PRIO_PROCESS, 0, nice_value);
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
    }

    void start_sleep(const char *arg0)
    {
        pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", arg0, "30", (char *)nullptr);
            _exit(127);
        }
        // Wait until the exec has replaced the forked copy's name and set up
        // the new arguments: the kernel renames before it places them. A
        // loaded machine may take long; a minute means it never will.
        for (int i = 0; i < 30000; i++) {
            char path[64], text[64] = "", arguments[64] = "";
            snprintf(path, sizeof path, "/proc/%d/comm", pid);
            FILE *f = fopen(path, "r");
            if (f) {
                if (!fgets(text, sizeof text, f))
                    text[0] = '\0';
                fclose(f);
            }
            snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
            f = fopen(path, "r");
            if (f) {
                if (!fread(arguments, 1, sizeof arguments - 1, f))
                    arguments[0] = '\0';
                fclose(f);
            }
            if (!strcmp(text, "sleep\n") && !strcmp(arguments, arg0))
                return;
            usleep(2000);
        }
        ADD_FAILURE() << "sleep did not start";
    }

    ~child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (ready[0] >= 0) {
            close(ready[0]);
            close(ready[1]);
        }
    }
};

// Scans the whole table and keeps a copy of the record for pid.
bool find(pid_t pid, uint32_t wanted, process_record *copy, std::string *command_line = nullptr)
{
    bool found = false;
    for (process_record *r = scan_processes(nullptr, wanted); r; r = scan_processes(r, wanted)) {
        if (r->pid != (uint32_t)pid)
            continue;
        *copy = *r;
        copy->command_line = copy->executable = nullptr;
        if (command_line && r->command_line)
            *command_line = (wanted & PROCESS_FULL_COMMAND_LINE)
                                ? std::string(r->command_line, r->command_line_length)
                                : std::string(r->command_line);
        found = true;
    }
    return found;
}

} // namespace

TEST(ProcessScan, NameWithParenthesesAndSpacesAndNiceValues)
{
    static const struct {
        const char *name;
        int nice;
        char nice_flag;
    } cases[] = {
        {"a) (b c", 5, 'N'},
        {"plain", 0, ' '},
        {"x)", -5, '<'},
    };
    for (const auto &c : cases) {
        child ch;
        ch.start_named(c.name, c.nice);
        process_record r;
        ASSERT_TRUE(find(ch.pid, PROCESS_COMMAND | PROCESS_STATE | PROCESS_PPID, &r)) << c.name;
        EXPECT_STREQ(r.command, c.name);
        EXPECT_EQ(r.ppid, (uint32_t)getpid());
        EXPECT_EQ(r.pgid, (uint32_t)getpgrp());   // any stat bit fills every stat field
        EXPECT_EQ(r.sid, (uint32_t)getsid(0));
        EXPECT_TRUE(r.state[0] == 'S' || r.state[0] == 'R') << r.state[0];   // it may not sleep yet
        EXPECT_EQ(r.state[1], ' ');
        EXPECT_EQ(r.state[2], c.nice_flag) << c.name;
        EXPECT_GT(r.vsz, 0u);
        EXPECT_GT(r.rss, 0u);
        EXPECT_LT(r.rss, r.vsz);
    }
}

TEST(ProcessScan, OnlyWantedFilesAreRead)
{
    child ch;
    ch.start_sleep("sleep");
    process_record r;
    // Pid only: nothing else is filled.
    ASSERT_TRUE(find(ch.pid, PROCESS_PID, &r));
    EXPECT_EQ(r.command[0], '\0');
    EXPECT_EQ(r.ppid, 0u);
    std::string line;
    ASSERT_TRUE(find(ch.pid, PROCESS_UID_GID | PROCESS_FIRST_ARGUMENT, &r, &line));
    EXPECT_EQ(r.uid, getuid());
    EXPECT_EQ(r.command[0], '\0');
    EXPECT_EQ(line, "sleep");
    ASSERT_TRUE(find(ch.pid, PROCESS_FULL_COMMAND_LINE, &r, &line));
    EXPECT_EQ(line, std::string("sleep\0" "30\0", 9));
    EXPECT_EQ(r.command_line_length, 9u);
}

TEST(ProcessScan, ExecutableAndMemoryTotals)
{
    child ch;
    ch.start_sleep("sleep");
    bool found = false;
    uint32_t wanted = PROCESS_EXECUTABLE | PROCESS_MEMORY_TOTALS | PROCESS_VSZ;
    for (process_record *r = scan_processes(nullptr, wanted); r; r = scan_processes(r, wanted)) {
        if (r->pid != (uint32_t)ch.pid)
            continue;
        found = true;
        ASSERT_TRUE(r->executable);
        EXPECT_TRUE(strstr(r->executable, "sleep")) << r->executable;
        EXPECT_GT(r->memory.mapped, 0u);
        EXPECT_GT(r->memory.stack, 0u);
        EXPECT_GT(r->memory.writable, 0u);
        EXPECT_GT(r->memory.read_only, 0u);
        EXPECT_GT(r->memory.private_dirty + r->memory.private_clean, 0u);
        // Every mapping counts towards the total, and vsz is the same sum.
        EXPECT_LE(r->memory.writable + r->memory.read_only, r->memory.mapped);
        EXPECT_NEAR((double)r->memory.mapped, (double)r->vsz, r->vsz * 0.05 + 8);
    }
    EXPECT_TRUE(found);
}

TEST(ProcessScan, KernelThreadsHaveNoCommandLine)
{
    // pid 2 is the kernel's thread creator outside a pid namespace.
    process_record r;
    std::string line = "unset";
    if (!find(2, PROCESS_FIRST_ARGUMENT | PROCESS_STATE, &r, &line) || strcmp(r.command, "kthreadd"))
        GTEST_SKIP() << "no kernel thread visible";
    EXPECT_EQ(line, "unset");
    EXPECT_EQ(r.state[1], 'W');
    char text[64];
    read_command_line(text, sizeof text, 2, r.command);
    EXPECT_STREQ(text, "[kthreadd]");
}

TEST(ReadCommandLine, DisplayForms)
{
    child renamed, plain, login;
    renamed.start_sleep("/opt/daemon-x");
    plain.start_sleep("/bin/sleep");
    login.start_sleep("-sleep");
    char text[64];
    read_command_line(text, sizeof text, renamed.pid, "sleep");
    EXPECT_STREQ(text, "{sleep} /opt/daemon-x 30");
    read_command_line(text, sizeof text, plain.pid, "sleep");
    EXPECT_STREQ(text, "/bin/sleep 30");
    read_command_line(text, sizeof text, login.pid, "sleep");   // one leading '-' is skipped
    EXPECT_STREQ(text, "-sleep 30");
    read_command_line(text, sizeof text, renamed.pid, nullptr);
    EXPECT_STREQ(text, "/opt/daemon-x 30");
    read_command_line(text, 12, renamed.pid, "sleep");          // cut to the buffer
    EXPECT_STREQ(text, "{sleep} /op");
    read_command_line(text, sizeof text, 0x7ffffff0, nullptr);  // no such process
    EXPECT_STREQ(text, "[?]");
}

TEST(NameCaches, NamesStayValidWhileTheCacheGrows)
{
    const char *root = cached_user_name(0);
    EXPECT_STREQ(root, "root");
    for (uint32_t id = 70000; id < 70020; id++)
        cached_user_name(id);
    EXPECT_STREQ(root, "root");
    EXPECT_EQ(cached_user_name(0), root);
    EXPECT_STREQ(cached_user_name(70007), "70007");
    EXPECT_STREQ(cached_group_name(0), "root");
    clear_name_caches();
    EXPECT_STREQ(cached_user_name(0), "root");
    clear_name_caches();
}
