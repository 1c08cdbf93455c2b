// The line editor on a real pseudo-terminal: keys go in through the master
// side, the line and the terminal modes come back from the child that reads.
#include "common/line_editor.h"
#include "common/terminal.h"
#include "multicall/core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One read as results() decodes it from the child's report. error is errno right after the call,
// and line stays empty when status is negative, so an interrupted read (status 0) and a failed one
// differ only in status and error.
struct read_result {
    int status;
    int error;
    bool modes_restored;
    std::string line;
};

// What the child does after the fork. The two pointers are used in the child's copy of the address
// space, so they need to be valid only while the pty_session constructor runs.
struct child_plan {
    int reads;
    unsigned flags;
    const char *path_value;
    const char *prompt;         // printf format with the read number, e.g. "<%d>"
    int timeout_ms;
};

// Compares the mode fields one by one, because padding inside termios could make a memcmp of the
// whole struct differ. Line speeds are left out of the comparison.
bool same_modes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && !memcmp(a.c_cc, b.c_cc, sizeof a.c_cc);
}

// write may take only part of the text, so the loop goes on from done. An error or a zero return
// ends it without a report, and the caller notices only when an expected line or output is
// missing.
void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
}

// Runs in the child: every read reports "status error modes length\nbytes",
// and the history follows as "H entry" lines.
[[noreturn]] void child_reads(const child_plan &plan, int report)
{
    // The child leads the session that owns the terminal, so a hangup sends it SIGHUP. The default
    // action would end the process before it could write its record.
    signal(SIGHUP, SIG_IGN);   // the hangup test closes the master side
    line_editor_options *options = line_editor_new(plan.flags);
    options->path_value = plan.path_value;
    termios before;
    // Taken once, before the first read, so that each later comparison is with the original modes
    // and a change left behind by one read also shows in the reads after it.
    tcgetattr(0, &before);
    for (int i = 0; i < plan.reads; i++) {
        char prompt[64], buffer[600];
        snprintf(prompt, sizeof prompt, plan.prompt, i);
        // The filler makes a missing terminator visible: the string built from the buffer would
        // run on into Zs and no longer match the expected line.
        memset(buffer, 'Z', sizeof buffer);
        // End of input is told from a timeout by errno being 0 instead of EAGAIN, so a stale value
        // must not survive into the call.
        errno = 0;
        // The capacity passed is 512, not the size of the buffer. LongLinesStopAtTheCapacity
        // depends on it: 510 characters, the newline and the terminator make 512.
        int status = line_editor_read(options, prompt, buffer, 512, plan.timeout_ms);
        // Saved before tcgetattr, which may overwrite errno.
        int error = errno;
        termios after;
        tcgetattr(0, &after);
        std::string line = status >= 0 ? std::string(buffer) : std::string();
        // The length goes before the bytes because a line may itself contain newlines. Typing
        // "aXb" and Enter with the modes restored gives "4 0 1 4\naXb\n".
        std::string record = std::to_string(status) + " " + std::to_string(error) + " " +
                             (same_modes(before, after) ? "1" : "0") + " " + std::to_string(line.size()) +
                             "\n" + line;
        write_all(report, record);
        // A timeout (EAGAIN) or end of input (0) lets the next read run, which the interrupt test
        // needs for its reads 2 and 3. Other errors, such as a hangup, would only repeat.
        if (status < 0 && error != EAGAIN && error != 0)
            break;
    }
    std::string history;
    for (int i = 0; i < options->count; i++)
        history += std::string("H ") + options->entries[i] + "\n";
    write_all(report, "END " + std::to_string(options->count) + "\n" + history);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which must
    // not run or be flushed a second time in the child.
    _exit(0);
}

class pty_session {
  public:
    // Forks a child that has the slave side as stdin, stdout and controlling terminal, and leaves
    // the parent with the master side and the read end of the report pipe. The child stays inside
    // child_reads and does not return into the test.
    pty_session(const child_plan &plan, unsigned columns = 80, unsigned rows = 24, const char *directory = nullptr)
    {
        winsize size = {(unsigned short)rows, (unsigned short)columns, 0, 0};
        int slave;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // Flushed before the fork. Otherwise the child would inherit unwritten test output and
        // could send it to the pseudo-terminal, where wait_for would see it.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(master);
            close(fds[0]);
            // TIOCSCTTY works only for a session leader without a controlling terminal, so setsid
            // has to come first. Having the controlling terminal is what brings the child SIGWINCH
            // on a size change and SIGHUP on a hangup.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            // openpty may have returned 0 or 1 if those descriptors were free; closing it then
            // would close the child's own stdin or stdout.
            if (slave > 1)
                close(slave);
            // A child that leaves here has written no record, so results() comes back empty and
            // the test fails on its count of reads.
            if (directory && chdir(directory) != 0)
                _exit(99);
            child_reads(plan, fds[1]);
        }
        // The parent must drop its copies of both ends. While it held the pipe's write end,
        // results() could not see end of file on the report.
        close(slave);
        close(fds[1]);
        report = fds[0];
    }

    ~pty_session()
    {
        // results() sets pid to -1 when it has reaped the child. The check matters: kill with pid
        // -1 would signal all processes the user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        close(report);
    }

    void send(const std::string &keys) { write_all(master, keys); }

    // Reads the terminal output until it holds text after the mark.
    bool wait_for(const std::string &text, int timeout_ms = 5000)
    {
        // The deadline is fixed once on the steady clock, so output that trickles in without a
        // match does not extend the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (screen.find(text, mark) == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            drain(left > 100 ? 100 : left);
        }
        // Later searches start after this match, so an earlier prompt or echo cannot satisfy them.
        // Output skipped before the match is not searched again either, so waits must follow the
        // order of the output.
        mark = screen.find(text, mark) + text.size();
        return true;
    }

    // Waits for output at most wait_ms and appends one chunk of up to 4096 bytes. A failed read
    // counts as no output; on Linux the master gives EIO once the child's side is closed.
    void drain(int wait_ms)
    {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return;
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            screen.append(buffer, n);
    }

    // Waits for prompt number i, then types keys.
    void line(int i, const std::string &keys, const char *format = "<%d>")
    {
        char prompt[64];
        snprintf(prompt, sizeof prompt, format, i);
        // ASSERT_TRUE returns from this helper only, not from the test. The keys are then not
        // sent, and the test goes on to its own checks. format has to match the prompt in the
        // plan.
        ASSERT_TRUE(wait_for(prompt)) << "no prompt " << prompt << " in " << printable(screen);
        send(keys);
    }

    // The reads' reports, then the history after END.
    std::vector<read_result> results(std::vector<std::string> *history = nullptr)
    {
        // Collects the whole report first and decodes it afterwards, since a record can arrive
        // split over several reads.
        std::string text;
        char buffer[4096];
        for (;;) {
            // Keep the terminal drained so that the child never blocks on output.
            drain(0);
            pollfd p = {report, POLLIN, 0};
            if (poll(&p, 1, 100) == 0) {
                // Looked at only when the pipe has been quiet for 100 ms. The child may have
                // written its last bytes between the poll and its exit, so the pipe is read to its
                // end before leaving the loop.
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    while (ssize_t n = read(report, buffer, sizeof buffer)) {
                        if (n < 0)
                            break;
                        text.append(buffer, n);
                    }
                    break;
                }
                continue;
            }
            ssize_t n = read(report, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, n);
        }
        std::vector<read_result> out;
        size_t at = 0;
        // Each record is a header line followed by length raw bytes. With "4 0 1 4\naXb\n" the
        // header ends at offset 7, the line starts at 8, and the next record or END starts at 12.
        while (at < text.size() && text.compare(at, 4, "END ") != 0) {
            read_result r;
            unsigned length;
            int restored;
            if (sscanf(text.c_str() + at, "%d %d %d %u", &r.status, &r.error, &restored, &length) != 4)
                break;
            r.modes_restored = restored;
            at = text.find('\n', at) + 1;
            r.line = text.substr(at, length);
            at += length;
            out.push_back(r);
        }
        if (history) {
            // The newline that ends one entry also opens the match for the next, so the search
            // resumes at end, not after it. In "END 2\nH a\nH b\n" the first match is at 5, the
            // entry "a" is at 8, and end is 9.
            size_t h = text.find("\nH ", at);
            while (h != std::string::npos) {
                size_t end = text.find('\n', h + 3);
                history->push_back(text.substr(h + 3, end - h - 3));
                h = text.find("\nH ", end);
            }
        }
        return out;
    }

    static std::string printable(const std::string &text)
    {
        std::string out;
        // With a signed char, bytes from 128 up would turn negative and print as ffffff80 and the
        // like; unsigned keeps them at two hex digits.
        for (unsigned char c : text) {
            if (c < 32 || c >= 127) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
        return out;
    }

    int master = -1, report = -1;
    pid_t pid = -1;
    std::string screen;
    size_t mark = 0;
};

// A wrap is written as "\r\n"; the terminal's output processing (ONLCR)
// turns its newline into "\r\n" once more.
#define WRAP "\r\r\n"

const char *const UP = "\x1b[A", *const DOWN = "\x1b[B", *const LEFT = "\x1b[D", *const RIGHT = "\x1b[C";

} // namespace

TEST(LineEditor, EditingKeys)
{
    // Literals are split after a hex escape wherever the next character is a hex digit: "\x01a"
    // would be a single escape, not Ctrl-A followed by a.
    static const struct {
        std::string keys, line;
    } cases[] = {
        {std::string("ab") + LEFT + "X\r", "aXb\n"},
        {"bc\x01" "a\x05" "d\r", "abcd\n"},                              // Ctrl-A, Ctrl-E
        {"bc\x1b[H" "a\x1b[F" "d\x1bOHz\n", "zabcd\n"},                  // Home/End both forms
        {"bc\x1b[1~" "a\x1b[4~" "d\x1b[7~" "y\x1b[8~" "e\r", "yabcde\n"},
        {"ac\x02" "b\x06" "d\r", "abcd\n"},                              // Ctrl-B, Ctrl-F
        {std::string("abc") + LEFT + LEFT + "\x1b[3~\r", "ac\n"},          // Delete
        {"abc\x7f\x08" "d\r", "ad\n"},                                   // Backspace, Ctrl-H
        {std::string("abcdef") + LEFT + LEFT + LEFT + "\x0b\r", "abc\n"},  // Ctrl-K
        {std::string("abcdef") + LEFT + LEFT + "\x15\r", "ef\n"},          // Ctrl-U
        {"one two  \x17" "X\r", "one X\n"},                              // Ctrl-W eats blanks, then the word
        {"a.b cd\x1b[1;5D\x1b[1;5DX\r", "a.Xb cd\n"},                    // word left over separators
        {"ab cd\x01\x1b[1;3C\x1b[1;5CX\r", "ab cdX\n"},                  // word right
        {std::string("abc") + LEFT + "\x04\r", "ab\n"},                   // Ctrl-D deletes under the cursor
        {std::string("ab") + RIGHT + RIGHT + "c\r", "abc\n"},             // Right stops at the end
        {"a\x1b[2~\x1b[5~\x1b[6~\x1b[Zb\x7\r", "ab\n"},                  // Insert, pages, unknown: ignored
        {"\x1b[3~\x7f\x1b[D" "a\r", "a\n"},                              // edits on an empty line
    };
    int n = sizeof cases / sizeof *cases;
    // One child serves all the cases, one read each, so the index in the prompt ties the typed
    // keys to the reported line.
    pty_session s({n, 0, nullptr, "<%d>", -1});
    for (int i = 0; i < n; i++)
        s.line(i, cases[i].keys);
    std::vector<read_result> got = s.results();
    ASSERT_EQ((int)got.size(), n) << pty_session::printable(s.screen);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(got[i].line, cases[i].line) << "case " << i;
        // The status is the length of the line with its newline, so "aXb" gives 4.
        EXPECT_EQ(got[i].status, (int)cases[i].line.size()) << "case " << i;
        EXPECT_TRUE(got[i].modes_restored) << "case " << i;
    }
}

TEST(LineEditor, LoneEscapeIsIgnoredAndSplitSequencesStillWork)
{
    pty_session s({2, 0, nullptr, "<%d>", -1});
    s.line(0, "a\x1b");
    // The pause lets the ESC stand alone, so that the b after it is a plain key.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s.send("b\r");
    s.line(1, "xy\x1b");
    // This pause must be shorter than the editor's wait for the rest of a sequence. If the editor
    // gave up sooner, "[DZ" would land in the line as text instead of moving the cursor left and
    // inserting Z.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.send("[DZ\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].line, "ab\n");
    EXPECT_EQ(got[1].line, "xZy\n");
}

TEST(LineEditor, InterruptEndOfInputAndTimeout)
{
    // The four reads cover the ways a read can end: Ctrl-C gives 0 and an empty line, Ctrl-D on an
    // empty line gives -1 with errno 0, Enter gives the line, and a timeout gives -1 with EAGAIN.
    pty_session s({4, 0, nullptr, "<%d>", 1000});
    s.line(0, "abc\x03");
    s.line(1, "\x04");
    s.line(2, "x\r");
    // Read 3 times out after 1 s with nothing typed.
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].status, 0);
    EXPECT_EQ(got[0].line, "");
    EXPECT_EQ(got[1].status, -1);
    EXPECT_EQ(got[1].error, 0);
    EXPECT_EQ(got[2].line, "x\n");        // a fresh line after the interrupt
    EXPECT_EQ(got[3].status, -1);
    EXPECT_EQ(got[3].error, EAGAIN);
    for (const read_result &r : got)
        EXPECT_TRUE(r.modes_restored);
}

TEST(LineEditor, HangupEndsTheReadWithTheModesRestored)
{
    pty_session s({1, 0, nullptr, "<%d>", -1});
    s.line(0, "abc");
    // The echo proves that the child is inside the read and has handled the keys before the
    // terminal goes away.
    ASSERT_TRUE(s.wait_for("abc"));
    // Closing the master side makes the child's read fail.
    close(s.master);
    // results() still polls master and the destructor closes it, so the member needs a valid
    // descriptor. /dev/null reports ready and reads as end of file, so drain() does not wait on
    // it.
    s.master = open("/dev/null", O_RDONLY);
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, -1);
}

TEST(LineEditor, HistoryBrowsingKeepsTheEditedLine)
{
    pty_session s({7, LINE_EDITOR_HISTORY, nullptr, "<%d>", -1});
    s.line(0, UP);                           // empty history: bell, nothing changes
    ASSERT_TRUE(s.wait_for("\a"));
    s.send("first\r");
    s.line(1, "second\r");
    s.line(2, "second\r");                   // a repeat is stored once
    // The history is first, second here. Two Ups reach "first", two Downs come back past "second"
    // to the unfinished "typed", which must still be there to take the "!".
    s.line(3, std::string("typed") + UP + UP + DOWN + DOWN + "!\r");
    // Change an entry while browsing, leave it, come back: the change stays.
    s.line(4, std::string(UP) + UP + "X" + DOWN + UP + "\r");
    // Ctrl-P twice goes to the last "secondX" and then "typed!", and Ctrl-N returns to "secondX".
    // Entering it repeats the newest entry, so the history does not grow.
    s.line(5, std::string(DOWN) + "\x10\x10\x0e\r");   // Down at the end rings; Ctrl-P, Ctrl-N
    s.line(6, "\r");                         // empty lines stay out of the history
    std::vector<std::string> history;
    std::vector<read_result> got = s.results(&history);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].line, "first\n");
    EXPECT_EQ(got[3].line, "typed!\n");
    EXPECT_EQ(got[4].line, "secondX\n");
    EXPECT_EQ(got[5].line, "secondX\n");
    EXPECT_EQ(got[6].line, "\n");
    // Entry 1 was changed in place by read 4.
    std::vector<std::string> want = {"first", "secondX", "typed!", "secondX"};
    EXPECT_EQ(history, want);
}

TEST(LineEditor, HistoryHolds256Entries)
{
    const int total = 258;
    // Two lines more than the limit: c0 and c1 must be dropped, which leaves c2 to c257 in order.
    pty_session s({total, LINE_EDITOR_HISTORY, nullptr, "<%d>", -1});
    for (int i = 0; i < total; i++)
        s.line(i, "c" + std::to_string(i) + "\r");
    std::vector<std::string> history;
    std::vector<read_result> got = s.results(&history);
    ASSERT_EQ((int)got.size(), total);
    ASSERT_EQ(history.size(), 256u);
    EXPECT_EQ(history.front(), "c2");
    EXPECT_EQ(history.back(), "c257");
}

TEST(LineEditor, PrintHistoryFormat)
{
    line_editor_options *options = line_editor_new(LINE_EDITOR_HISTORY);
    options->entries[0] = must_strdup("ls");
    options->entries[1] = must_strdup("echo hi");
    options->count = 2;
    // Pending test output has to leave the stdio buffer before descriptor 1 is redirected, or it
    // would end up in the temporary file ahead of the history.
    fflush(stdout);
    FILE *out = tmpfile();
    int saved = dup(1);
    dup2(fileno(out), 1);
    line_editor_print_history(options);
    // The history must have reached descriptor 1 by now. Text still buffered would go to the real
    // stdout and be missing from the comparison.
    dup2(saved, 1);
    close(saved);
    // The duplicated descriptor shares its file offset with out, so after the printing the offset
    // stands at the end of the text.
    rewind(out);
    char text[64] = {0};
    fread(text, 1, sizeof text - 1, out);
    fclose(out);
    EXPECT_STREQ(text, "   0 ls\n   1 echo hi\n");
}

namespace {

// A scratch tree for completion: a directory of files and a PATH directory.
struct completion_tree {
    std::string root, bin;
    completion_tree()
    {
        // mkdtemp writes the unique suffix into this array, so it cannot be a string constant.
        char name[] = "/tmp/corvane-complete-XXXXXX";
        root = mkdtemp(name);
        bin = root + "/bin";
        mkdir(bin.c_str(), 0755);
        for (const char *f : {"echo", "ed", "egrep", "true"})
            touch(bin + "/" + f);
        mkdir((root + "/work").c_str(), 0755);
        mkdir((root + "/work/docs").c_str(), 0755);
        mkdir((root + "/work/data").c_str(), 0755);
        // The names are picked for their quoting and their prefixes: a blank, a dollar sign, a
        // newline and a leading tilde, while "dull" shares its d with two directories so that cd
        // and ls must offer different sets.
        for (const char *f : {"notes.txt", "my file", "a$b", "new\nline", "dull", "~tilde"})
            touch(root + "/work/" + f);
    }
    ~completion_tree()
    {
        // Only the root is named to the shell; the odd file names below it are reached by the
        // recursion and need no quoting here.
        std::string command = "rm -rf '" + root + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "cleanup failed";
    }
    static void touch(const std::string &path)
    {
        // The mode has no execute bit, and the command tests still expect these names, so command
        // completion is expected to go by name alone.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
};

} // namespace

TEST(LineEditor, TabCompletion)
{
    // Declared before the session, so it is destroyed after it: the child is killed before its
    // working directory is removed.
    completion_tree tree;
    std::string work = tree.root + "/work";
    // A unique match is finished with a blank, a directory with a slash and no blank. A word typed
    // with an open quote is rewritten in the backslash form instead of having its quote closed.
    static const struct {
        std::string keys, line;
    } cases[] = {
        {"ec\t\r", "echo \n"},                        // the only command starting with ec
        {"e\tg\t\r", "egrep \n"},                     // several: nothing in common beyond "e"
        {"cat no\t\r", "cat notes.txt \n"},           // a file argument
        {"cd d\t\r", "cd d\n"},                       // cd offers only directories: docs, data
        {"cd do\t\r", "cd docs/\n"},
        {"ls d\t\r", "ls d\n"},                       // docs, data and dull share only "d"
        {"ls du\t\r", "ls dull \n"},
        {"cat my\t\r", "cat my\\ file \n"},
        {"cat a\t\r", "cat a\\$b \n"},
        {"cat ne\t\r", "cat 'new\nline' \n"},         // quoted: never a second command
        {"cat ~t\t\r", "cat \\~tilde \n"},
        {"cat 'my f\t\r", "cat my\\ file \n"},        // quoting in the word is understood
        {"echo x; tr\t\r", "echo x; true \n"},        // a new command after ';'
        {"echo x > no\t\r", "echo x > notes.txt \n"},
        {"cat docs/../no\t\r", "cat docs/../notes.txt \n"},
        {"zz\t\r", "zz\n"},                           // no candidate
    };
    int n = sizeof cases / sizeof *cases;
    // OWN_PATH makes path_value the place to look for commands, and the child starts in work, so
    // relative names such as "no" resolve there.
    pty_session s({n, LINE_EDITOR_COMPLETION | LINE_EDITOR_OWN_PATH, tree.bin.c_str(), "<%d>", -1}, 80, 24,
                  work.c_str());
    for (int i = 0; i < n; i++)
        s.line(i, cases[i].keys);
    std::vector<read_result> got = s.results();
    ASSERT_EQ((int)got.size(), n) << pty_session::printable(s.screen);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(got[i].line, cases[i].line) << "case " << i;
}

TEST(LineEditor, SecondTabListsCandidatesInColumnsAndRedraws)
{
    completion_tree tree;
    std::string work = tree.root + "/work";
    pty_session s({1, LINE_EDITOR_COMPLETION | LINE_EDITOR_OWN_PATH, tree.bin.c_str(), "<%d>", -1}, 20, 24,
                  work.c_str());
    s.line(0, "ls d\t");
    // The first Tab can add nothing, since data, docs and dull share only the "d" already typed,
    // so it just rings. Waiting for the bell keeps the two Tabs apart.
    ASSERT_TRUE(s.wait_for("\a"));
    s.send("\t");
    // Width 20, longest "docs/" + 2 = 7: two columns, names down the columns.
    ASSERT_TRUE(s.wait_for("data/  dull\r\ndocs/\r\n<0>ls d\x1b[J")) << pty_session::printable(s.screen);
    s.send("\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "ls d\n");
}

TEST(LineEditor, CompletionUsesEnvironmentPathWithoutOwnPathFlag)
{
    completion_tree tree;
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", tree.bin.c_str(), 1);
    // The child gets its copy of the environment at the fork, so PATH can be put back right after
    // this. The nonexistent path_value shows that it is ignored without the flag: using it would
    // find no "true".
    pty_session s({1, LINE_EDITOR_COMPLETION, "/nonexistent", "<%d>", -1});
    setenv("PATH", old_path.c_str(), 1);
    s.line(0, "tr\t\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "true \n");
}

TEST(LineEditor, PromptEscapesAndWidth)
{
    // \[ ... \] does not count: the prompt is 2 wide, so on a 10-column
    // terminal the 8th typed character ends the first screen line.
    pty_session s({1, 0, nullptr, "\\[\\e[1m\\]\\$ ", -1}, 10, 24);
    // "\$" becomes # for root and $ for other users, so the expected text depends on who runs the
    // test.
    ASSERT_TRUE(s.wait_for(geteuid() ? "\x1b[1m$ " : "\x1b[1m# "));
    s.send("\x7f");
    s.send("abcdefg");
    // Two columns of prompt and seven characters take nine of the ten, so no wrap is due yet; the
    // h fills the tenth and must bring the wrap at once, not with the next key.
    ASSERT_TRUE(s.wait_for("abcdefg"));
    s.send("h");
    ASSERT_TRUE(s.wait_for("h" WRAP)) << pty_session::printable(s.screen);
    s.send("\r");
    ASSERT_EQ(s.results().size(), 1u);
}

TEST(LineEditor, PromptExpansion)
{
    std::string base = "tmp";
    // Octal 101 is A and hex 42 is B, and the unknown "\q" gives a plain q. A "\]" without an
    // opening one prints "]", and a "\[" inside an open pair prints "[".
    pty_session s({1, 0, nullptr, "[\\u|\\W|\\101\\x42\\q|\\]|\\[\\[\\]|\\t] %d", -1}, 80, 24, "/tmp");
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_TRUE(pw);
    // The comparison stops before the result of "\t", and the next wait picks up at the " 0"
    // behind it.
    std::string want = std::string("[") + pw->pw_name + "|" + base + "|ABq|]|[|";
    ASSERT_TRUE(s.wait_for(want)) << pty_session::printable(s.screen);
    ASSERT_TRUE(s.wait_for(" 0"));
    s.send("\r");
    ASSERT_EQ(s.results().size(), 1u);
}

TEST(LineEditor, WrappedLineAndBackspaceAcrossTheWrap)
{
    pty_session s({1, 0, nullptr, "%d ", -1}, 10, 24);
    s.line(0, "abcdefghij", "%d ");
    // Prompt "0 " plus 8 characters fill the first row.
    ASSERT_TRUE(s.wait_for("abcdefgh" WRAP "ij"));
    s.send("\x7f\x7f\x7f");
    // The third Backspace goes back to the first row's last column.
    ASSERT_TRUE(s.wait_for("\r\x1b[1A\x1b[9C")) << pty_session::printable(s.screen);
    s.send("\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "abcdefg\n");
}

TEST(LineEditor, WindowChangeRedrawsWithTheNewWidth)
{
    pty_session s({1, 0, nullptr, "<%d>", -1}, 10, 24);
    s.line(0, "abcdefghijkl");
    ASSERT_TRUE(s.wait_for("abcdefg" WRAP "hijkl"));
    // The fields are rows, then columns, so this is 40 columns wide. Setting it on the master
    // makes the kernel send SIGWINCH to the terminal's foreground process group, which is the
    // child.
    winsize size = {24, 40, 0, 0};
    ioctl(s.master, TIOCSWINSZ, &size);
    // Cursor was on row 1; at 40 columns it is on row 0: go up 1 and redraw.
    ASSERT_TRUE(s.wait_for("\x1b[1A\r<0>abcdefghijkl\x1b[J")) << pty_session::printable(s.screen);
    // A key after the redraw shows that the editor still appends at the right place and kept the
    // text.
    s.send("m\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "abcdefghijklm\n");
}

TEST(LineEditor, MultiLinePromptCountsItsLastLineOnly)
{
    // Only "0> " counts: on 10 columns the 7th character ends the row, and a
    // redraw repeats the last prompt line, not the lines above it.
    pty_session s({1, 0, nullptr, "head\\n%d> ", -1}, 10, 24);
    ASSERT_TRUE(s.wait_for("head\r\n0> "));
    s.send("abcdefgh");
    ASSERT_TRUE(s.wait_for("abcdefg" WRAP "h")) << pty_session::printable(s.screen);
    winsize size = {24, 30, 0, 0};
    ioctl(s.master, TIOCSWINSZ, &size);
    ASSERT_TRUE(s.wait_for("\x1b[1A\r0> abcdefgh\x1b[J")) << pty_session::printable(s.screen);
    s.send("\x0c");    // Ctrl-L: home, then the whole prompt and the line
    ASSERT_TRUE(s.wait_for("\x1b[Hhead\r\n0> abcdefgh\x1b[J")) << pty_session::printable(s.screen);
    s.send("\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "abcdefgh\n");
}

TEST(LineEditor, LongLinesStopAtTheCapacity)
{
    pty_session s({1, 0, nullptr, "<%d>", -1});
    // The 90 characters beyond the limit must be dropped without ending the read, so that the
    // Enter after them still completes the line.
    s.line(0, std::string(600, 'x') + "\r");
    std::vector<read_result> got = s.results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, std::string(510, 'x') + "\n");
}

TEST(LineEditor, PasswordStyleTerminalGetsAPlainRead)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave, &t);
    // Echo is switched off before the keys are written; otherwise the terminal would echo them,
    // and the editor would not see the state it takes as a request for a plain read.
    t.c_lflag &= ~ECHO;
    tcsetattr(slave, TCSANOW, &t);
    write_all(master, "se\x1b[Dcret\n");
    int saved_in = dup(0), saved_out = dup(1);
    // No check stands between here and the restoring of 0 and 1: an ASSERT would return with both
    // still redirected, and its message would go to /dev/null.
    dup2(slave, 0);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    char buffer[64];
    int n = line_editor_read(nullptr, "pw: ", buffer, sizeof buffer, 2000);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    close(null_fd);
    close(slave);
    close(master);
    ASSERT_EQ(n, 10);
    EXPECT_STREQ(buffer, "se\x1b[Dcret\n");   // no editing: the bytes as typed
}

TEST(LineEditor, PipeInputGivesPlainLines)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    write_all(fds[1], "one\ntwo\nlast");
    // Without this the reader, which has no timeout, would wait forever after "last" instead of
    // seeing end of file.
    close(fds[1]);
    int saved_in = dup(0), saved_out = dup(1);
    dup2(fds[0], 0);
    close(fds[0]);
    FILE *out = tmpfile();
    dup2(fileno(out), 1);
    char buffer[64];
    std::vector<std::string> lines;
    int n;
    while ((n = line_editor_read(nullptr, "$ ", buffer, sizeof buffer, -1)) >= 0) {
        lines.push_back(std::string(buffer, n));
        // Ends the loop if the reader should keep returning lines instead of -1 at end of file.
        if (lines.size() > 5)
            break;
    }
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    rewind(out);
    char printed[64] = {0};
    fread(printed, 1, sizeof printed - 1, out);
    fclose(out);
    std::vector<std::string> want = {"one\n", "two\n", "last"};
    EXPECT_EQ(lines, want);
    // Four prompts for three lines: the call that finds end of file prints one as well.
    EXPECT_STREQ(printed, "$ $ $ $ ");
}

// ---- read_key and the terminal size ----------------------------------------

TEST(ReadKey, SequencesFromAPipe)
{
    // The bytes are C strings, so a case cannot hold a NUL. Byte 0xff must come back as 255,
    // because -1 is kept for the end of input.
    static const struct {
        const char *bytes;
        std::vector<int> keys;
    } cases[] = {
        {"a\x1b[A\x1bOB\x1b[C\x1bOD", {'a', KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
        {"\x1b[H\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {KEY_HOME, KEY_END, KEY_HOME, KEY_END, KEY_HOME, KEY_END}},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {KEY_INSERT, KEY_DELETE, KEY_PAGE_UP, KEY_PAGE_DOWN}},
        {"\x1b[1;5C\x1b[1;5D\x1b[1;3C\x1b[1;3D", {KEY_CTRL_RIGHT, KEY_CTRL_LEFT, KEY_ALT_RIGHT, KEY_ALT_LEFT}},
        {"\x1b[15~x", {'x'}},                     // unknown sequence dropped
        {"\x1b[Zy", {'y'}},
        {"\x1b", {27}},                           // lone ESC at the end
        {"\x1b" "a", {27, 'a'}},                  // one byte after ESC is kept
        {"\x1b[", {27, '['}},
        {"\x1b\x1b[A", {27, KEY_UP}},
        {"\xff\x80", {255, 128}},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        write_all(fds[1], c.bytes);
        close(fds[1]);
        // Holds bytes read ahead from one call to the next, so it starts zeroed and the same array
        // must serve all calls on a pipe. For ESC and a, the first call returns 27 and the second
        // returns the a.
        char pending[KEY_PENDING_SIZE] = {0};
        std::vector<int> got;
        for (int key; (key = read_key(fds[0], pending, -1)) != -1 && got.size() < 10;)
            got.push_back(key);
        close(fds[0]);
        EXPECT_EQ(got, c.keys) << pty_session::printable(c.bytes);
    }
}

TEST(ReadKey, CursorPositionReport)
{
    // Row 32767 is the largest accepted; 32768, 0 and a missing row are not valid reports.
    static const struct {
        const char *bytes;
        int row, column;   // 0: no report
    } cases[] = {
        {"\x1b[12;34R", 12, 34},
        {"\x1b[1;1R", 1, 1},
        {"\x1b[32767;80R", 32767, 80},
        {"\x1b[32768;80R", 0, 0},
        {"\x1b[0;5R", 0, 0},
        {"\x1b[;5R", 0, 0},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        write_all(fds[1], c.bytes);
        close(fds[1]);
        char pending[KEY_PENDING_SIZE] = {0};
        int key = read_key(fds[0], pending, -1);
        close(fds[0]);
        if (c.row) {
            ASSERT_TRUE(key_is_cursor_report(key)) << c.bytes + 1 << " gave " << key;
            EXPECT_EQ(cursor_report_row(key), (unsigned)c.row);
            EXPECT_EQ(cursor_report_column(key), (unsigned)c.column);
        } else {
            // A rejected report is dropped as a whole, so the call runs on to the end of the pipe
            // and returns -1. The message skips the ESC so that it is not sent to the tester's
            // terminal.
            EXPECT_EQ(key, -1) << c.bytes + 1;
        }
    }
    // Row and column travel inside the key value itself, so special key codes and the -1 of a
    // failed read must lie outside the range of reports.
    EXPECT_FALSE(key_is_cursor_report(KEY_CTRL_LEFT));
    EXPECT_FALSE(key_is_cursor_report(-1));
}

TEST(ReadKey, TimeoutSetsEagain)
{
    int fds[2];
    // The write end stays open, so the read cannot meet end of file and only the 30 ms timeout can
    // end it.
    ASSERT_EQ(pipe(fds), 0);
    char pending[KEY_PENDING_SIZE] = {0};
    errno = 0;
    EXPECT_EQ(read_key(fds[0], pending, 30), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fds[0]);
    close(fds[1]);
}

TEST(ReadKey, CallerThatPolledIsNeverBlockedAfterADroppedSequence)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    write_all(fds[1], "\x1b[15~");   // the writer stays open: a read would block
    char pending[KEY_PENDING_SIZE] = {0};
    errno = 0;
    // With -2 the call may use only what is already there. Once the unknown sequence is dropped
    // nothing is left, so it must report EAGAIN instead of waiting for another key.
    EXPECT_EQ(read_key(fds[0], pending, -2), -1);
    EXPECT_EQ(errno, EAGAIN);
    write_all(fds[1], "q");
    EXPECT_EQ(read_key(fds[0], pending, -2), 'q');
    close(fds[0]);
    close(fds[1]);
}

TEST(TerminalSize, TerminalThenEnvironmentThenDefaults)
{
    int master, slave;
    // Rows come first in winsize: 30 high and 100 wide.
    winsize size = {30, 100, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    unsigned width = 0, height = 0;
    EXPECT_EQ(get_terminal_size(slave, &width, &height), 0);
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 30u);
    close(master);
    close(slave);

    // /dev/null is not a terminal and has no size to ask for, so the environment variables decide.
    int null_fd = open("/dev/null", O_RDONLY);
    setenv("COLUMNS", "132", 1);
    setenv("LINES", "50", 1);
    EXPECT_EQ(get_terminal_size(null_fd, &width, &height), 0);
    EXPECT_EQ(width, 132u);
    EXPECT_EQ(height, 50u);
    setenv("COLUMNS", "1", 1);
    setenv("LINES", "30000", 1);
    // Both values are numbers but outside the accepted range, so each falls back to its default
    // and sets its own flag.
    EXPECT_EQ(get_terminal_size(null_fd, &width, &height), TERMINAL_WIDTH_DEFAULTED | TERMINAL_HEIGHT_DEFAULTED);
    EXPECT_EQ(width, 80u);
    EXPECT_EQ(height, 24u);
    setenv("COLUMNS", "100", 1);
    unsetenv("LINES");
    EXPECT_EQ(get_terminal_size(null_fd, &width, &height), TERMINAL_HEIGHT_DEFAULTED);
    EXPECT_EQ(width, 100u);
    unsetenv("COLUMNS");
    // The height pointer may be null; the flag for the height is reported all the same.
    EXPECT_EQ(get_terminal_size(null_fd, &width, nullptr), TERMINAL_WIDTH_DEFAULTED | TERMINAL_HEIGHT_DEFAULTED);
    EXPECT_EQ(get_terminal_width(null_fd), 80u);
    close(null_fd);
}
