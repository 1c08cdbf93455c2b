// The small shared functions: strings, paths, PATH search, reading, CRC-32,
// descriptors, sockets, pid files, loop devices and the clock helpers.
#include "common/clocks.h"
#include "common/crc32.h"
#include "common/descriptors.h"
#include "common/devices.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "common/process_scan.h"
#include "common/reading.h"
#include "common/signals.h"
#include "common/sockets.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

// Gives an empty string when the directory can't be made.
std::string scratch_directory()
{
    char name[] = "/tmp/corvane_small_XXXXXX";
    return mkdtemp(name) ? name : "";
}

void remove_tree(const std::string &path)
{
    std::string command = "rm -rf " + path;
    ASSERT_EQ(system(command.c_str()), 0);
}

// Takes a length so that the text may hold zero bytes. The temporary file disappears when the
// caller closes the stream.
FILE *stream_of(const char *text, size_t length)
{
    FILE *f = tmpfile();
    fwrite(text, 1, length, f);
    rewind(f);
    return f;
}

TEST(Strings, BoundedCopies)
{
    // Four bytes longer than an interface name field and filled with x, so a write past the field
    // shows.
    char field[IFNAMSIZ + 4];
    memset(field, 'x', sizeof field);
    EXPECT_TRUE(copy_interface_name(field, "eth0"));
    EXPECT_STREQ(field, "eth0");
    EXPECT_EQ(field[IFNAMSIZ - 1], '\0');
    EXPECT_EQ(field[IFNAMSIZ], 'x');   // never past the field
    // The name has 16 characters and leaves no room for the terminator: the result is false, but
    // the first 15 are still stored.
    EXPECT_FALSE(copy_interface_name(field, "a-name-of-16-chr"));
    EXPECT_EQ(strlen(field), (size_t)IFNAMSIZ - 1);
    EXPECT_EQ(field[IFNAMSIZ], 'x');

    char small[4] = {'a', 'b', 'c', 'd'};
    // The size counts the terminator: 0 writes nothing at all, 1 writes just the terminator, and 4
    // leaves room for three letters.
    copy_string_bounded(small, "zz", 0);
    EXPECT_EQ(small[0], 'a');
    copy_string_bounded(small, "zz", 1);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'b');
    copy_string_bounded(small, "longer", 4);
    EXPECT_STREQ(small, "lon");
    copy_string_bounded(small, "q", 4);
    // The rest of the buffer is filled with zeros, so the "n" left from "lon" is gone too.
    EXPECT_EQ(memcmp(small, "q\0\0\0", 4), 0);

    char buffer[] = "abcdef";
    // Source and destination share a buffer, which strcpy does not allow. Copying a string onto
    // itself must change nothing.
    copy_string_overlapping(buffer, buffer + 2);
    EXPECT_STREQ(buffer, "cdef");
    copy_string_overlapping(buffer, buffer);
    EXPECT_STREQ(buffer, "cdef");
}

TEST(Strings, Names)
{
    const char *name = "a1_b-c";
    // A name is made of letters, digits and underscores, so the scan stops at the "-", 4
    // characters in. If the first character can't begin a name, as with the digit below, the start
    // itself comes back.
    EXPECT_EQ(end_of_name(name), name + 4);
    const char *digit = "1abc";
    EXPECT_EQ(end_of_name(digit), digit);
    const char *under = "_";
    EXPECT_EQ(end_of_name(under), under + 1);
    EXPECT_STREQ(skip_dev_prefix("/dev/ttyS0"), "ttyS0");
    EXPECT_STREQ(skip_dev_prefix("/devx/a"), "/devx/a");
    char upper[] = "MiXeD-9";
    EXPECT_STREQ(lower_case_in_place(upper), "mixed-9");
}

TEST(Strings, SubstringsSortAndReverse)
{
    static const struct {
        const char *text, *pattern, *replacement, *want;
        unsigned count;
    } cases[] = {
        {"rm {} {}", "{}", "file", "rm file file", 2},
        {"aaaa", "aa", "b", "bb", 2},
        {"{}", "{}", "", "", 1},
        {"none", "{}", "x", "none", 0},
        {"abc", "", "x", "abc", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(count_substrings(c.text, c.pattern), c.count) << c.text;
        // The count from the first function is handed to the second, so the two must agree on what
        // a match is. The result is a heap string.
        char *replaced = replace_substrings(c.text, c.count, c.pattern, c.replacement);
        EXPECT_STREQ(replaced, c.want);
        free(replaced);
    }
    char a[] = "pear", b[] = "apple", c[] = "fig";
    char *words[] = {a, b, c};
    sort_strings(words, 3);
    EXPECT_STREQ(words[0], "apple");
    EXPECT_STREQ(words[2], "pear");
    // The list ends at its first 0, and just the numbers before it are turned round: 1 2 3 4
    // becomes 4 3 2 1.
    int pids[] = {1, 2, 3, 4, 0, 9};
    reverse_int_list(pids);
    EXPECT_EQ(pids[0], 4);
    EXPECT_EQ(pids[3], 1);
    EXPECT_EQ(pids[5], 9);   // beyond the terminator: untouched
    int empty[] = {0};
    reverse_int_list(empty);
    EXPECT_EQ(empty[0], 0);
}

TEST(Strings, PercentDecode)
{
    static const struct {
        // Lenient decoding turns "+" into a space and leaves malformed escapes as they are. Strict
        // decoding keeps "+", answers a malformed escape with null, and refuses an encoded slash
        // or zero byte with the marker text + 1.
        const char *text;
        bool strict;
        const char *want;   // null: refused as malformed; "<refusal>": text + 1
    } cases[] = {
        {"a%20b+c", false, "a b c"},
        {"a%2x%", false, "a%2x%"},
        {"%41%42", true, "AB"},
        {"a+b", true, "a+b"},
        {"a%2", true, nullptr},
        {"a%2fb", true, "<refusal>"},
        {"a%00b", true, "<refusal>"},
    };
    for (const auto &c : cases) {
        std::string copy = c.text;
        // Works inside the given buffer, hence the copy. The result always fits, as an escape
        // shrinks from three characters to one.
        char *result = percent_decode(copy.data(), c.strict);
        if (!c.want)
            EXPECT_EQ(result, nullptr) << c.text;
        else if (strcmp(c.want, "<refusal>") == 0)
            EXPECT_EQ(result, copy.data() + 1) << c.text;
        else
            EXPECT_STREQ(result, c.want) << c.text;
    }
}

TEST(Strings, MacAddresses)
{
    struct sockaddr hardware;
    memset(&hardware, 0, sizeof hardware);
    // Each group is one or two hex digits in either case, so "0" gives 00 and "4" gives 04.
    ASSERT_TRUE(parse_mac_address("0:1a:B2:03:4:ff", &hardware));
    EXPECT_EQ(hardware.sa_family, 1);
    EXPECT_EQ(memcmp(hardware.sa_data, "\x00\x1a\xb2\x03\x04\xff", 6), 0);
    // In turn: too few groups, too many, trailing text, the wrong separator, nothing at all, and a
    // group of three digits.
    for (const char *bad : {"0:1:2:3:4", "0:1:2:3:4:5:6", "0:1:2:3:4:5x", "0-1-2-3-4-5", "", "123:0:0:0:0:0"})
        EXPECT_FALSE(parse_mac_address(bad, &hardware)) << bad;
}

TEST(Paths, Normalize)
{
    static const struct {
        // In the first row the doubled slash and "." vanish, ".." removes c, and the final slash
        // goes, leaving /a/b/d. ".." at the root stays at the root, while "..." and "..b" are
        // ordinary names.
        const char *path, *want;
    } cases[] = {
        {"/a//b/./c/../d/", "/a/b/d"}, {"/..", "/"}, {"/a/b/../../c", "/c"}, {"/a/...", "/a/..."},
        {"/", "/"}, {"//", "/"}, {"/.", "/"}, {"/a/.", "/a"}, {"/../../x", "/x"}, {"/.a/..b", "/.a/..b"},
    };
    for (const auto &c : cases) {
        std::string copy = c.path;
        EXPECT_STREQ(normalize_path(copy.data()), c.want) << c.path;
    }
    char *cwd = getcwd(nullptr, 0);
    // Fixes the starting point of the relative path: /usr/bin plus ../lib/./x/ gives /usr/lib/x.
    // The directory belongs to the whole process, so it is put back before later tests run.
    ASSERT_EQ(chdir("/usr/bin"), 0);
    char *absolute = absolute_path("../lib/./x/");
    EXPECT_STREQ(absolute, "/usr/lib/x");
    free(absolute);
    absolute = absolute_path("/etc//passwd");
    EXPECT_STREQ(absolute, "/etc/passwd");
    free(absolute);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_TRUE(is_directory_path("/", false));
    EXPECT_FALSE(is_directory_path("/etc/passwd", true));
}

TEST(Keywords, ExactAndPrefix)
{
    // Words are separated by zero bytes and an empty word ends the list, formed here by the
    // literal's own terminator. Positions count from 0: route, rule, r, link, list.
    static const char list[] = "route\0rule\0r\0link\0list\0";
    static const struct {
        const char *word;
        // An exact match beats a prefix: "r" gives 2 although route and rule also begin with it. A
        // prefix must fit one word alone, so "li" (link or list) gives -1 and "lin" gives 3.
        int exact, prefix;
    } cases[] = {
        {"route", 0, 0}, {"r", 2, 2}, {"ro", -1, 0}, {"ru", -1, 1}, {"li", -1, -1},
        {"lin", -1, 3}, {"", -1, -1}, {"routes", -1, -1}, {"list", 4, 4},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(keyword_index(list, c.word), c.exact) << c.word;
        EXPECT_EQ(keyword_prefix_index(list, c.word), c.prefix) << c.word;
    }
}

TEST(Printing, FlagNamesAndVisibleChars)
{
    static const unsigned values[] = {1, 2, 4, 0x18};
    static const char names[] = "UP\0BROADCAST\0LOOPBACK\0PAIR\0";
    FILE *out = tmpfile();
    // Anything already buffered must go out before descriptor 1 is redirected, or it would land in
    // the temporary file. The flush after the call serves the same purpose the other way round.
    fflush(stdout);
    int saved = dup(1);
    dup2(fileno(out), 1);
    // PAIR has the value 0x18 and is printed though just its 0x8 bit is set, so one bit of a wider
    // value is enough. 0x40 belongs to no name and comes back as the remainder.
    unsigned left = print_flag_names(values, names, 0x1 | 0x4 | 0x8 | 0x40, ",");
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(left, 0x40u);
    // The stream shares its file position with the redirected output, so these follow the flag
    // names. Byte 0x9b prints in two ways: sign-extended to a negative number as M-^[, but as
    // plain 155 as ^{.
    for (int c : {(int)'a', 1, 127, (int)(signed char)0xe1, (int)(signed char)0x9b, 155, 31})
        print_visible_char(c, out);
    rewind(out);
    char text[128] = {};
    size_t n = fread(text, 1, sizeof text - 1, out);
    fclose(out);
    EXPECT_EQ(std::string(text, n), "UP,LOOPBACK,PAIRa^A^?M-aM-^[^{^_");
}

TEST(PathSearch, FindExecutableInOrder)
{
    std::string dir = scratch_directory();
    ASSERT_FALSE(dir.empty());
    std::string one = dir + "/one", two = dir + "/two";
    ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(two.c_str(), 0755), 0);
    for (const char *name : {"/one/tool", "/two/tool", "/one/plain"}) {
        std::string path = dir + name;
        // "plain" gets no execute bit and must be passed over by the search.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, strcmp(name, "/one/plain") ? 0755 : 0644);
        close(fd);
    }
    std::string sub = dir + "/two/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);   // executable but a directory
    std::string value = one + ":" + two + "::" + two;
    char *cursor = value.data();
    // Each call moves cursor past the entry that matched, so repeated calls list the hits in order
    // until null says the list is used up.
    char *found = find_executable("tool", &cursor);
    EXPECT_EQ(std::string(found ? found : ""), one + "/tool");
    free(found);
    found = find_executable("tool", &cursor);
    EXPECT_EQ(std::string(found ? found : ""), two + "/tool");
    free(found);
    found = find_executable("tool", &cursor);   // "" is the current directory, then two again
    EXPECT_EQ(std::string(found ? found : ""), two + "/tool");
    free(found);
    EXPECT_EQ(find_executable("tool", &cursor), nullptr);
    std::string again = one + ":" + two;
    cursor = again.data();
    EXPECT_EQ(find_executable("plain", &cursor), nullptr);
    cursor = again.data();
    EXPECT_EQ(find_executable("sub", &cursor), nullptr);

    char *saved = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(one.c_str()), 0);
    // An empty first entry means the current directory, and the hit is reported as "./tool" and
    // not as a full path.
    std::string leading = ":/nonexistent";
    cursor = leading.data();
    found = find_executable("tool", &cursor);
    EXPECT_STREQ(found, "./tool");
    free(found);
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    remove_tree(dir);
}

TEST(Reading, LinesAndDelimiters)
{
    // A zero byte ends a line just as a newline does, so "two" and "three" are separate lines. The
    // literal's own terminator is left out of the stream.
    static const char input[] = "one\n\ntwo\0three";
    FILE *f = stream_of(input, sizeof input - 1);
    const char *want[] = {"one", "", "two", "three"};
    for (const char *w : want) {
        char *line = read_line_stripped(f);
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, w);
        free(line);
    }
    EXPECT_EQ(read_line_stripped(f), nullptr);
    fclose(f);

    std::string long_line(1000, 'x');
    long_line += "\nend";
    f = stream_of(long_line.data(), long_line.size());
    char *line = read_line_keep(f);
    // The 1000 letters and the newline, which this variant keeps.
    EXPECT_EQ(strlen(line), 1001u);
    EXPECT_EQ(line[1000], '\n');
    free(line);
    line = read_line_keep(f);
    EXPECT_STREQ(line, "end");
    free(line);
    fclose(f);

    static const char records[] = "a::b::::c";
    f = stream_of(records, sizeof records - 1);
    // On entry the most bytes to read, on return the length of the record without its stripped
    // delimiter, 1 for "a". It is overwritten by each call and so has to be set again before the
    // next.
    size_t limit = 100;
    char *part = read_until_delimiter(f, "::", true, &limit);
    EXPECT_STREQ(part, "a");
    EXPECT_EQ(limit, 1u);
    free(part);
    // This variant leaves the delimiter on the text. Of "b::::c" it takes "b::", so the next
    // record is the empty one between the two delimiters.
    part = read_until(f, "::");
    EXPECT_STREQ(part, "b::");
    free(part);
    limit = 100;
    part = read_until_delimiter(f, "::", true, &limit);
    EXPECT_STREQ(part, "");   // an empty record is not the end
    free(part);
    limit = 100;
    part = read_until_delimiter(f, "::", true, &limit);
    EXPECT_STREQ(part, "c");
    free(part);
    limit = 100;
    EXPECT_EQ(read_until_delimiter(f, "::", true, &limit), nullptr);
    fclose(f);
}

TEST(Reading, WholeDescriptor)
{
    FILE *f = tmpfile();
    std::string big(200000, 'q');
    fwrite(big.data(), 1, big.size(), f);
    // The function reads the descriptor and not the stream, so the data must first leave the stdio
    // buffer and the file position go back to the start.
    fflush(f);
    lseek(fileno(f), 0, SEEK_SET);
    // A limit of 0 means no limit. On return it holds the number of bytes read, and a terminator
    // follows them that is not counted.
    size_t limit = 0;
    char *all = read_fd_whole(fileno(f), &limit);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(limit, big.size());
    EXPECT_EQ(all[limit], '\0');
    free(all);
    lseek(fileno(f), 0, SEEK_SET);
    limit = 1000;
    all = read_fd_whole(fileno(f), &limit);
    EXPECT_EQ(limit, 1000u);
    free(all);
    fclose(f);

    int fd = open("/proc/self/stat", O_RDONLY);   // size 0 to fstat, content anyway
    all = read_fd_whole(fd, nullptr);
    close(fd);
    ASSERT_NE(all, nullptr);
    EXPECT_GT(strlen(all), 10u);
    free(all);
    fd = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(read_fd_whole(fd, nullptr), nullptr);   // EISDIR
    close(fd);
}

TEST(Crc32, KnownValues)
{
    // Given null, the function allocates the table, which the caller frees. The flag picks the bit
    // order: false for the reflected form, true for the one with the highest bit first.
    uint32_t *little = crc32_table(nullptr, false);
    uint32_t *big = crc32_table(nullptr, true);
    EXPECT_EQ(little[1], 0x77073096u);
    EXPECT_EQ(big[1], 0x04C11DB7u);
    EXPECT_EQ(little[255], 0x2D02EF8Du);
    // The update does no inverting itself: the caller starts from all ones and complements the
    // result. Text can thus be fed in pieces by passing the value on. With no data the two
    // inversions cancel to 0.
    EXPECT_EQ(~crc32_update_reflected(~0u, "123456789", 9, little), 0xCBF43926u);
    EXPECT_EQ(~crc32_update_reflected(~0u, "", 0, little), 0u);
    free(little);
    free(big);
}

TEST(Descriptors, NonblockingAndCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Both functions return the flags from before the change, so a caller can put them back.
    // Setting a flag already set is harmless and reports it as set.
    int before = set_nonblocking(fds[0]);
    EXPECT_FALSE(before & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(set_nonblocking(fds[0]) & O_NONBLOCK);
    EXPECT_TRUE(clear_nonblocking(fds[0]) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    set_close_on_exec(fds[1]);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), FD_CLOEXEC);
    close(fds[0]);
    close(fds[1]);
}

TEST(Signals, RecordAndRestart)
{
    last_signal = 0;
    // The mask holds one bit per signal number, so a single call covers several signals, each
    // numbered below 32.
    set_signals(1u << SIGUSR1 | 1u << SIGUSR2, record_signal);
    // The handler has run by the time raise returns, so last_signal can be read at once.
    raise(SIGUSR2);
    EXPECT_EQ(last_signal, SIGUSR2);
    set_signal_restarting(SIGUSR1, record_signal);
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
    raise(SIGUSR1);
    EXPECT_EQ(last_signal, SIGUSR1);

    set_signal_mask_all(SIG_BLOCK);
    unblock_signal(SIGUSR1);
    sigset_t blocked;
    // With a null set the call changes nothing and just reports the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&blocked, SIGUSR1));
    EXPECT_TRUE(sigismember(&blocked, SIGUSR2));
    // Mask and handlers belong to the process, so they are put back for the tests that run after
    // this one.
    set_signal_mask_all(SIG_UNBLOCK);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
}

TEST(Clocks, Agree)
{
    // The order of the readings matters: a later one may not lie behind an earlier one, and the
    // checks allow up to a second between them.
    uint64_t us = now_us(), ms = now_ms();
    time_t s = now_seconds();
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms - us / 1000, 1000u);
    // The subtraction is unsigned: seconds lying behind the milliseconds would wrap to a huge
    // number and fail.
    EXPECT_LE((uint64_t)s - ms / 1000, 1u);
    EXPECT_GT(clock_ticks_per_second(), 0);
}

TEST(Sockets, DestinationOfALoopbackDatagram)
{
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    int on = 1;
    // Makes the kernel attach the destination address to each datagram; a socket bound to any
    // address could not tell it otherwise.
    ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(receiver, (struct sockaddr *)&address, sizeof address), 0);
    socklen_t length = sizeof address;
    // The port was left 0, so the kernel chose one. Reading the address back tells the sender
    // where to send.
    getsockname(receiver, (struct sockaddr *)&address, &length);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_addr.s_addr = htonl(0x7f000002);   // 127.0.0.2: not the default source
    ASSERT_EQ(sendto(sender, "hi", 2, 0, (struct sockaddr *)&address, sizeof address), 2);
    char buffer[8];
    // The IPv6 structure is larger, so either family fits. The one length passed below covers
    // both.
    struct sockaddr_in6 from, to;
    ssize_t got = receive_with_destination(receiver, buffer, sizeof buffer, 0, (struct sockaddr *)&from,
                                           (struct sockaddr *)&to, sizeof to);
    EXPECT_EQ(got, 2);
    auto *to4 = (struct sockaddr_in *)&to;
    EXPECT_EQ(to4->sin_family, AF_INET);
    EXPECT_EQ(ntohl(to4->sin_addr.s_addr), 0x7f000002u);
    EXPECT_EQ(((struct sockaddr_in *)&from)->sin_family, AF_INET);
    close(sender);
    close(receiver);
}

// A child renamed with prctl, and one run as an interpreter with a long
// script name, are found by their names; a name nobody has gives an empty list.
static bool holds(const int *pids, pid_t pid)
{
    for (; *pids; pids++)
        if (*pids == pid)
            return true;
    return false;
}

TEST(Processes, FindPidsByName)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t renamed = fork();
    ASSERT_GE(renamed, 0);
    if (renamed == 0) {
        prctl(PR_SET_NAME, "corvane-probe", 0, 0, 0);
        // The byte tells the parent that the new name is in place; looking any earlier could miss
        // it.
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::string dir = scratch_directory();
    std::string script = dir + "/a-script-name-longer-than-15";
    FILE *f = fopen(script.c_str(), "w");
    fputs("#!/bin/sh\necho x >&3\nsleep 30\n", f);
    fclose(f);
    chmod(script.c_str(), 0755);
    pid_t interpreted = fork();
    ASSERT_GE(interpreted, 0);
    if (interpreted == 0) {
        // A process group of its own lets the kill at the end reach the script's sleep as well as
        // the shell.
        setpgid(0, 0);
        dup2(ready[1], 3);
        // Run by the kernel through its #! line, so the command name is the
        // script's, cut to 15 characters.
        execl(script.c_str(), script.c_str(), (char *)nullptr);
        _exit(127);
    }
    // This byte comes from the script's echo, so the shell is running and its name and arguments
    // are settled before the search.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    int *pids = find_pids_by_name("corvane-probe");
    EXPECT_TRUE(holds(pids, renamed));
    free(pids);
    // The kernel's command name is cut to "a-script-name-l", so the full name can match only
    // through the process's arguments.
    pids = find_pids_by_name("a-script-name-longer-than-15");
    EXPECT_TRUE(holds(pids, interpreted));
    free(pids);
    pids = find_pids_by_name("a-script-name-l");   // the short name alone is not enough
    EXPECT_FALSE(holds(pids, interpreted));
    free(pids);
    pids = find_pids_by_name("no-such-process-name");
    EXPECT_EQ(pids[0], 0);
    free(pids);
    kill(renamed, SIGKILL);
    kill(-interpreted, SIGKILL);
    waitpid(renamed, nullptr, 0);
    waitpid(interpreted, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    remove_tree(dir);
}

TEST(Fields, ReadAndSkip)
{
    const char *line = "1f 42\tx ab";
    // Each call moves line past its field and the separator, blank or tab, so fields are read one
    // after another.
    EXPECT_EQ(read_hex_field(&line), 0x1fu);
    EXPECT_EQ(read_decimal_field(&line), 42u);
    EXPECT_STREQ(line, "x ab");
    EXPECT_STREQ(skip_fields("a b c", 2), "c");
    // Null says that the line has too few fields: after skipping two of "a b" nothing is left.
    EXPECT_EQ(skip_fields("a b", 2), nullptr);
    EXPECT_STREQ(skip_fields("a", 0), "a");
    EXPECT_GE(count_processors(), 1u);
    // Counts the configured processors, including those that are switched off.
    EXPECT_EQ(count_processors(), (unsigned)sysconf(_SC_NPROCESSORS_CONF));
}

TEST(PidFile, WritesOnlyRegularFilesNeverThroughLinks)
{
    std::string dir = scratch_directory();
    std::string path = dir + "/run.pid", victim = dir + "/victim", link_path = dir + "/link.pid";
    FILE *f = fopen(path.c_str(), "w");
    // Longer than any pid line, so leftovers would show in the size check if the file were not cut
    // to its new length.
    fputs("a much longer old content\n", f);
    fclose(f);
    write_pid_file(path.c_str());
    char want[32];
    snprintf(want, sizeof want, "%d\n", (int)getpid());
    char got[64] = {};
    ASSERT_GT(open_read_close(path.c_str(), got, sizeof got - 1), 0);
    EXPECT_STREQ(got, want);
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_size, (off_t)strlen(want));

    f = fopen(victim.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), link_path.c_str()), 0);
    // The path is a link, so nothing may be written and the file behind it must keep its text.
    write_pid_file(link_path.c_str());
    memset(got, 0, sizeof got);
    open_read_close(victim.c_str(), got, sizeof got - 1);
    EXPECT_STREQ(got, "keep");
    write_pid_file("/dev/null");   // not regular: left alone, and no crash

    remove_pid_file(path.c_str());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    remove_tree(dir);
}

TEST(Mounting, TypeLists)
{
    struct mntent entry;
    memset(&entry, 0, sizeof entry);
    entry.mnt_type = (char *)"ext4";
    static const struct {
        // The type must equal a whole word of the list, so neither "ext" nor "ext4x" fits. A
        // leading "no" turns the whole list round: "notmpfs,proc" accepts all but those two. A
        // null list accepts everything, an empty one nothing.
        const char *list;
        bool want;
    } cases[] = {
        {nullptr, true}, {"ext4", true}, {"tmpfs,ext4", true}, {"ext", false}, {"ext4x", false},
        {"noext4", false}, {"notmpfs,proc", true}, {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mount_option_list_matches(&entry, c.list), c.want) << (c.list ? c.list : "null");
}

TEST(Mounting, LoopAttachAndDetach)
{
    if (access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no loop devices";
    std::string dir = scratch_directory();
    std::string image = dir + "/image";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0644);
    // Gives the image a size of 1 MiB without writing data, so it stays larger than the offset
    // used below.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    // Null asks for a free device to be picked; its name comes back as a heap string to be freed.
    char *device = nullptr;
    int result = loop_attach(&device, image.c_str(), 4096, false);
    // A negative result is an error number with its sign turned, as the missing file below shows.
    // It leads to a skip here, as the machine may have no device to give.
    if (result < 0) {
        remove_tree(dir);
        GTEST_SKIP() << "no free loop device";
    }
    EXPECT_EQ(result, 0);
    ASSERT_NE(device, nullptr);
    // Adding 5 passes over "/dev/", so "/dev/loop0" becomes "loop0", the name used under
    // /sys/block.
    std::string sys = std::string("/sys/block/") + (device + 5) + "/loop/";
    char text[256] = {};
    open_read_close((sys + "backing_file").c_str(), text, sizeof text - 1);
    EXPECT_EQ(std::string(text), image + "\n");
    memset(text, 0, sizeof text);
    open_read_close((sys + "offset").c_str(), text, sizeof text - 1);
    EXPECT_STREQ(text, "4096\n");
    EXPECT_EQ(loop_detach(device), 0);
    free(device);

    device = nullptr;
    result = loop_attach(&device, image.c_str(), 0, true);
    // 1 also means success, but for a read-only attachment, where 0 stood for a writable one.
    EXPECT_EQ(result, 1);
    if (device) {
        EXPECT_EQ(loop_detach(device), 0);
        free(device);
    }
    device = nullptr;
    std::string missing = dir + "/missing";
    EXPECT_EQ(loop_attach(&device, missing.c_str(), 0, false), -ENOENT);
    // A failed attach must leave the pointer null, so the caller has nothing to detach or free.
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(loop_detach(missing.c_str()), 1);
    remove_tree(dir);
}

TEST(Rtc, UtcConversionKeepsTz)
{
    const char *old = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    struct tm base;
    memset(&base, 0, sizeof base);
    base.tm_year = 2001 - 1900;
    // Months count from 0, so this is 3 February 2001, 04:05:06, which taken as UTC is 981173106
    // seconds.
    base.tm_mon = 1;
    base.tm_mday = 3;
    base.tm_hour = 4;
    base.tm_min = 5;
    base.tm_sec = 6;
    base.tm_isdst = -1;
    for (const char *zone : {"UTC0", "EST5EDT", "CET-1CEST"}) {
        setenv("TZ", zone, 1);
        tzset();
        // The conversion may adjust the structure it is given, so each zone starts from a fresh
        // copy.
        struct tm copy = base;
        EXPECT_EQ(rtc_time_to_seconds(&copy, true), (time_t)981173106) << zone;
        EXPECT_STREQ(getenv("TZ"), zone);
    }
    // A variable that was not set must be unset again afterwards; an empty TZ would not be the
    // same thing.
    unsetenv("TZ");
    struct tm copy = base;
    rtc_time_to_seconds(&copy, true);
    EXPECT_EQ(getenv("TZ"), nullptr);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    // The C library keeps the zone it last read, so restoring the variable has no full effect
    // until this call.
    tzset();
}

TEST(RtcDeathTest, NoClockDevice)
{
    if (access("/dev/rtc", F_OK) == 0 || access("/dev/rtc0", F_OK) == 0)
        GTEST_SKIP() << "a real clock is present";
    const char *device = nullptr;
    // Failure ends the process, so the call runs in a child whose exit code and error text are
    // checked. With a null device the function tries its own default paths.
    EXPECT_EXIT(rtc_open(&device, O_RDONLY), ExitedWithCode(1), "can't open '/dev/misc/rtc'");
    // A node that is not a clock: the read ends the applet naming the request.
    const char *not_a_clock = "/dev/null";
    int fd = rtc_open(&not_a_clock, O_RDONLY);
    ASSERT_GE(fd, 0);
    struct tm time;
    EXPECT_EXIT(rtc_read_time(&time, fd), ExitedWithCode(1), "RTC_RD_TIME: ");
    close(fd);
}

} // namespace
