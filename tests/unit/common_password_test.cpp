// Password prompts and checks, salts, the password file rewrite and the
// strength rules, on pipes and scratch files.
#include "common/password.h"
#include "common/password_file.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct ChildResult {
    // Set to -1 when the child did not exit by itself, for example when a signal ended it; exit
    // codes run from 0 to 255, so the two can't be confused.
    int status;           // the child's exit code
    std::string out;      // what it wrote on standard output
    std::string err;      // and on standard error
};

// Collects everything up to end of file and closes fd. The end comes once no process holds the
// write end any more, which is why in_child closes its own copies before calling this.
std::string drain(int fd)
{
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, got);
    close(fd);
    return text;
}

// Runs body in a child whose standard input is a pipe holding input (closed
// after it, so the reader sees the end) and returns its exit code and output.
template <typename F> ChildResult in_child(const std::string &input, F body)
{
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Text still buffered in stdio would be copied by fork and then written a second time by the
    // child's own flush, spoiling the captured output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The pipe ends live on as descriptors 0, 1 and 2. Closing in[1] matters most: a child
        // holding the write end of its own input would never see the end of it.
        close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        // The value travels as an exit code, so just 0 to 255 survive. Bodies that can return -1
        // add 1 first, and their tests allow for the shift.
        int code = body();
        fflush(nullptr);
        // _exit keeps the child from running the test program's exit handlers. It doesn't flush
        // stdio either, hence the explicit flush before it.
        _exit(code);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The whole input goes in before any output is read, so it has to fit in the pipe's buffer
    // along with whatever the child has not read yet.
    EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
    close(in[1]);
    ChildResult result;
    // Standard output is read to its end before standard error is looked at, so a body must not
    // write more to standard error than a pipe can hold, or both sides wait for each other.
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that can't be opened gives the text "<missing>", so a test can check for absence with the
// same comparison it uses for contents.
std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF)
        text += (char)c;
    fclose(f);
    return text;
}

// A failed ASSERT in here leaves this helper and not the calling test, which then goes on with the
// file unwritten.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
    // Set explicitly because the mode fopen gives a new file depends on the umask.
    chmod(path.c_str(), mode);
}

// Whole days since the epoch in UTC, the unit of the day field in a shadow entry: a clock at 19000
// * 86400 + 5 seconds gives "19000".
std::string today()
{
    return std::to_string((unsigned)(time(nullptr) / 86400));
}

// The entry points at the caller's strings without copying them, so they must outlive it. User and
// group id stay 0 from the initializer unless a test sets them.
struct passwd make_entry(const char *name, const char *hash, const char *gecos = "")
{
    struct passwd entry = {};
    entry.pw_name = (char *)name;
    entry.pw_passwd = (char *)hash;
    entry.pw_gecos = (char *)gecos;
    entry.pw_dir = (char *)"/";
    entry.pw_shell = (char *)"/bin/sh";
    return entry;
}

TEST(Password, SaltsHaveTheMethodPrefixAndRandomCharacters)
{
    // Method names match in either case, "blowfish" shares the md5 prefix, and "s" and "sha512x"
    // both end up with $5$: an s name has to be exactly sha512 to get $6$.
    static const struct { const char *method, *prefix; size_t random; } cases[] = {
        {"des", "", 2}, {"DES", "", 2}, {"md5", "$1$", 8}, {"blowfish", "$1$", 8},
        {"sha256", "$5$", 16}, {"s", "$5$", 16}, {"sha512", "$6$", 16}, {"SHA512", "$6$", 16},
        {"sha512x", "$5$", 16},
    };
    for (const auto &c : cases) {
        char salt[SALT_BUFFER_SIZE];
        // The returned pointer is where the random part starts inside salt, so the distance from
        // salt is the prefix length: 3 for "$5$", 0 for des.
        char *random_part = make_salt(salt, c.method);
        std::string prefix(salt, random_part - salt);
        EXPECT_EQ(prefix, c.prefix) << c.method;
        EXPECT_EQ(strlen(random_part), c.random) << c.method;
        EXPECT_EQ(strspn(random_part, "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  c.random) << salt;
    }
    // Sixteen random characters twice alike would mean a fixed or reused seed.
    char first[SALT_BUFFER_SIZE], second[SALT_BUFFER_SIZE];
    make_salt(first, "sha512");
    make_salt(second, "sha512");
    EXPECT_STRNE(first, second);
}

TEST(Password, CryptCopyAndHashMatching)
{
    const char *sha512 = "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/";
    // The result is a heap string that the caller frees.
    char *hash = crypt_copy("password", "$6$saltsalt$");
    EXPECT_STREQ(hash, sha512);
    free(hash);
    hash = crypt_copy("password", "$1$saltsalt$");
    EXPECT_STREQ(hash, "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/");
    free(hash);
    // "!!" is no usable salt. The failure shows as an empty string and not as null, so callers can
    // compare the result without a null check.
    hash = crypt_copy("password", "!!");
    EXPECT_STREQ(hash, "");
    free(hash);

    EXPECT_EQ(hash_matches("password", sha512), 1);
    EXPECT_EQ(hash_matches("Password", sha512), 0);
    // A locked or unusable field never matches, whatever is typed.
    EXPECT_EQ(hash_matches("password", (std::string("!") + sha512).c_str()), 0);
    // Since failed hashing yields an empty string, a plain comparison could take an empty field
    // for a match. The expected 0 rules that out.
    EXPECT_EQ(hash_matches("", ""), 0);
    EXPECT_EQ(hash_matches("*", "*"), 0);

    // The user name is one no system should have, so no real account entry can influence the
    // outcome.
    struct passwd entry = make_entry("corvane-no-such-user", sha512);
    EXPECT_EQ(password_matches(&entry, "password"), 1);
    EXPECT_EQ(password_matches(&entry, "wrong"), 0);
    EXPECT_EQ(password_matches(nullptr, "password"), 0);
}

TEST(Password, WipeString)
{
    char text[] = "secret";
    wipe_string(text);
    // Compares all 7 bytes, the six letters and the terminator.
    EXPECT_EQ(memcmp(text, "\0\0\0\0\0\0\0", sizeof text), 0);
    wipe_string(nullptr);
}

TEST(Password, AskPasswordReadsOneLineWithoutItsEnd)
{
    // A null want stands for a null result, which has to stay distinct from the empty answer that
    // a bare newline gives.
    static const struct { const char *input, *want; } cases[] = {
        {"hunter2\nmore\n", "hunter2"},
        {"with cr\r", "with cr"},
        {"no newline", "no newline"},     // end of input after some bytes ends the text
        {"\n", ""},
        {"", nullptr},                    // end of input before the first byte
    };
    for (const auto &c : cases) {
        ChildResult r = in_child(c.input, [] {
            char *text = ask_password_stdin("Secret: ");
            if (!text)
                return 99;
            // The brackets make an empty answer visible as "[]".
            fprintf(stderr, "[%s]", text);
            return 0;
        });
        // The newline after the prompt appears however the input ended, even when nothing was
        // read.
        EXPECT_EQ(r.out, "Secret: \n") << c.input;
        if (c.want) {
            EXPECT_EQ(r.status, 0) << c.input;
            EXPECT_EQ(r.err, std::string("[") + c.want + "]");
        } else {
            EXPECT_EQ(r.status, 99) << c.input;
        }
    }
    // At most 127 bytes make one answer; the rest is left unread.
    ChildResult r = in_child(std::string(130, 'a') + "\n", [] {
        char *text = ask_password(0, 0, "");
        char rest[8] = {};
        // Of the 131 bytes sent, 127 form the answer and "aaa" plus the newline remain. Finding
        // them on the descriptor shows that the function does not read ahead past its answer.
        ssize_t got = read(0, rest, sizeof rest - 1);
        fprintf(stderr, "%zu %zd %s", strlen(text), got, rest);
        return 0;
    });
    EXPECT_EQ(r.err, "127 4 aaa\n");
}

TEST(Password, AskPasswordTimesOut)
{
    // The pipe in_child provides is closed by the parent, so it would report end of input and
    // never exercise the timeout. This one keeps its writer open until the child is done.
    int keep_open[2];
    ASSERT_EQ(pipe(keep_open), 0);
    ChildResult r = in_child("", [&] {
        // A pipe whose writer stays open: nothing arrives, no end of input.
        dup2(keep_open[0], 0);
        // Running out of time gives null, hence exit code 0. The prompt's line is still ended with
        // a newline.
        return ask_password(0, 1, "Password: ") ? 1 : 0;
    });
    close(keep_open[0]);
    close(keep_open[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Password: \n");
}

TEST(Password, CheckPassword)
{
    char *hash = crypt_copy("right", "$5$abcdefgh$");
    struct {
        const char *field, *input;
        // 1 for accepted, 0 for refused, -1 when the input ended without an answer.
        int want;
        const char *out;
    } cases[] = {
        {hash, "right\n", 1, "Password: \n"},
        {hash, "wrong\n", 0, "Password: \n"},
        {hash, "", -1, "Password: \n"},
        {"", "", 1, ""},                     // no password: not even asked
        {"x", "right\n", 0, "Password: \n"}, // defers to a shadow entry that is not there
        {"*", "\n", 0, "Password: \n"},
    };
    for (const auto &c : cases) {
        struct passwd entry = make_entry("corvane-no-such-user", c.field);
        // Adding 1 turns -1, 0 and 1 into the exit codes 0, 1 and 2, and the check below takes it
        // off again. A child killed by a signal comes out as -2, which matches no row.
        ChildResult r = in_child(c.input, [&] { return check_password_prompt(&entry) + 1; });
        EXPECT_EQ(r.status - 1, c.want) << c.field << " " << c.input;
        EXPECT_EQ(r.out, c.out) << c.field;
    }
    // A null entry is still prompted for and then refused: result 0, exit code 1.
    ChildResult r = in_child("right\n", [] { return check_password(nullptr, 0, "Pw: ") + 1; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Pw: \n");
    free(hash);
}

// Strength rules under a host name of the test's own (a UTS namespace).
TEST(Password, StrengthRules)
{
    struct passwd entry = make_entry("alice", "x", "Alice Liddell");
    // Some rows break several rules and so fix their order. "Liddel" has two classes and 6
    // characters, which is also too weak, yet the gecos reason is the one printed. "aXaYaZ"
    // likewise reports its repeated letter before its weakness.
    static const struct { const char *old, *fresh, *reason; } cases[] = {
        {nullptr, nullptr, "too short"},
        {nullptr, "aB3$x", "too short"},
        {nullptr, "xALICE9#", "similar to username"},
        {nullptr, "q#9ecila", "similar to username"},   // the name backwards
        {nullptr, "Liddel", "similar to gecos"},
        {nullptr, "Qz9#gateway7", "similar to hostname"},
        {nullptr, "aXaYaZ", "too many similar characters"},
        {nullptr, "abcdefgh", "too weak"},             // one class needs 12
        {nullptr, "abcdefg12", "too weak"},            // two classes need 10
        {nullptr, "abcdefgh12", nullptr},
        {"Qw3rty!x", "Qw3rty!x2", "similar to old password"},
        {nullptr, "abcdefghijkl", nullptr},
        {nullptr, "aB3$xy", nullptr},                  // all four classes: 6 is enough
        {"", "aB3$xy", nullptr},
    };
    for (const auto &c : cases) {
        ChildResult r = in_child("", [&] {
            // Done in the child, so the machine and the other tests keep their host name. 77 can't
            // be mistaken for a verdict, as those are 0 or 1.
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("gateway7", 8) != 0)
                return 77;
            return check_password_strength(c.old, c.fresh, &entry);
        });
        if (r.status == 77)
            GTEST_SKIP() << "needs root for a UTS namespace";
        EXPECT_EQ(r.status, c.reason ? 1 : 0) << (c.fresh ? c.fresh : "(null)");
        EXPECT_EQ(r.out, c.reason ? std::string("Bad password: ") + c.reason + "\n" : "")
            << (c.fresh ? c.fresh : "(null)");
    }
}

// A system without supplementary groups (setgroups fails with ENOSYS, made
// here with a seccomp filter) must still get the user's ids.
TEST(LoginIdentity, IdsChangeWithoutSupplementaryGroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change identity";
    ChildResult r = in_child("", [] {
        // Loads the system call number and compares it with setgroups. On a match the next
        // statement returns ENOSYS; otherwise one statement is skipped and the call is allowed.
        struct sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setgroups, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog filter = {sizeof program / sizeof *program, program};
        // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set. That
        // flag affects exec, so the later id changes still work.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            return 77;
        gid_t probe = 0;
        // Proves that the filter is in force. If setgroups still worked, the rest would pass
        // without testing anything.
        if (setgroups(1, &probe) == 0 || errno != ENOSYS)
            return 78;
        struct passwd entry = make_entry("root", "x");
        // User and group get different numbers so that a swap would show in the output.
        entry.pw_uid = 4321;
        entry.pw_gid = 4322;
        change_identity(&entry);
        // Real and effective ids must both have changed. The group has to go first, because a
        // process that has given up root can't move to a foreign group.
        fprintf(stderr, "%u %u %u %u", (unsigned)getuid(), (unsigned)geteuid(), (unsigned)getgid(),
                (unsigned)getegid());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "4321 4321 4322 4322");
}

// Gives each test a new scratch directory of its own and removes it afterwards, so the files next
// to a password file ("+" and "-" names) can't leak between tests.
class PasswordFile : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char name[] = "/tmp/corvane_pwfile_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string at(const char *name) { return dir + "/" + name; }
};

// "bobby" catches a name compared only as a prefix of "bob", and carol's entry ends right after
// the hash.
const char shadow_text[] = "root:$1$r$abc:19000:0:99999:7:::\n"
                           "bob:$1$old$xyz:18000:0:99999:7:::\n"
                           "bobby:keep:1:2:3:4:5:6:\n"
                           "carol:$1$c$c\n";

TEST_F(PasswordFile, ShadowEntryGetsTheHashAndToday)
{
    write_file(at("shadow"), shadow_text, 0640);
    EXPECT_EQ(update_password_file(at("shadow").c_str(), "bob", "NEW"), 1);
    EXPECT_EQ(read_file(at("shadow")), "root:$1$r$abc:19000:0:99999:7:::\n"
                                       "bob:NEW:" + today() + ":0:99999:7:::\n"
                                       "bobby:keep:1:2:3:4:5:6:\n"
                                       "carol:$1$c$c\n");
    // The name with "-" keeps the previous contents as a backup. The one with "+" is the temporary
    // copy and must be gone after success.
    EXPECT_EQ(read_file(at("shadow-")), shadow_text);
    EXPECT_EQ(read_file(at("shadow+")), "<missing>");
    struct stat st;
    ASSERT_EQ(stat(at("shadow").c_str(), &st), 0);
    // The new file must take over the old one's mode; a password file must not become readable to
    // more users through an update.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Entries with fewer fields: no day field, or no field after the hash.
    write_file(at("shadow"), "dave:old:5\neve:old\n");
    EXPECT_EQ(update_password_file(at("shadow").c_str(), "dave", "D"), 1);
    EXPECT_EQ(update_password_file(at("shadow").c_str(), "eve", "E"), 1);
    // dave's last field is the day and is replaced even without a colon after it. eve has no day
    // field and none is added.
    EXPECT_EQ(read_file(at("shadow")), "dave:D:" + today() + "\neve:E\n");
}

TEST_F(PasswordFile, ShadowWithoutTheUserGainsAnEntry)
{
    write_file(at("shadow"), "root:*:1::::::\n");
    EXPECT_EQ(update_password_file(at("shadow").c_str(), "bob", "H"), 1);
    // The day is followed by six colons, giving the new entry the nine fields of a shadow line.
    EXPECT_EQ(read_file(at("shadow")), "root:*:1::::::\nbob:H:" + today() + "::::::\n");
}

TEST_F(PasswordFile, PasswdLines)
{
    const char text[] = "root:x:0:0:root:/root:/bin/sh\nbob:old:1000:1000::/home/bob:/bin/sh\nshort:old\n";
    write_file(at("passwd"), text);
    // Unlike a shadow file, passwd gains no entry for an unknown user: the result is 0 and the
    // file keeps its text.
    EXPECT_EQ(update_password_file(at("passwd").c_str(), "nobody", "H"), 0);
    EXPECT_EQ(read_file(at("passwd")), text);
    // The third field here is the user id, so 1000 must survive where a shadow entry would get
    // today's day.
    EXPECT_EQ(update_password_file(at("passwd").c_str(), "bob", "x"), 1);
    EXPECT_EQ(update_password_file(at("passwd").c_str(), "short", ""), 1);
    EXPECT_EQ(read_file(at("passwd")),
              "root:x:0:0:root:/root:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh\nshort:\n");
}

TEST_F(PasswordFile, MissingFiles)
{
    // A missing shadow file is no error: exit code 1 means result 0, and nothing is printed.
    ChildResult r = in_child("", [&] { return update_password_file(at("shadow").c_str(), "bob", "H") + 1; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // A missing passwd file is one: exit code 0 means -1, with a message naming the path.
    r = in_child("", [&] { return update_password_file(at("passwd").c_str(), "bob", "H") + 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("can't open '" + at("passwd") + "'"), std::string::npos) << r.err;
}

TEST_F(PasswordFile, SymbolicLinkReplacesTheRealFile)
{
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    write_file(at("real/passwd"), "bob:old:1:1::/:/bin/sh\n");
    ASSERT_EQ(symlink("real/passwd", at("hop").c_str()), 0);
    // Builds a chain of two links: passwd points to hop by an absolute path, and hop to
    // real/passwd by a relative one, which counts from the directory holding the link.
    ASSERT_EQ(symlink((dir + "/hop").c_str(), at("passwd").c_str()), 0);
    char *resolved = resolve_symlinks(at("passwd").c_str());
    EXPECT_STREQ(resolved, at("real/passwd").c_str());
    free(resolved);
    EXPECT_EQ(update_password_file(at("passwd").c_str(), "bob", "NEW"), 1);
    EXPECT_EQ(read_file(at("real/passwd")), "bob:NEW:1:1::/:/bin/sh\n");
    struct stat st;
    ASSERT_EQ(lstat(at("passwd").c_str(), &st), 0);
    // The update must replace the target and leave the link itself in place.
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A link to itself never resolves and gives null, while a path that doesn't exist comes back
    // unchanged as a heap copy.
    ASSERT_EQ(symlink("loop", at("loop").c_str()), 0);
    EXPECT_EQ(resolve_symlinks(at("loop").c_str()), nullptr);
    resolved = resolve_symlinks(at("absent").c_str());
    EXPECT_STREQ(resolved, at("absent").c_str());
    free(resolved);
}

TEST_F(PasswordFile, LeftOverTemporaryBlocksTheUpdate)
{
    write_file(at("passwd"), "bob:old\n");
    write_file(at("passwd+"), "half");
    ChildResult r = in_child("", [&] { return update_password_file(at("passwd").c_str(), "bob", "H") + 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("can't create '" + at("passwd+") + "': File exists"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(at("passwd")), "bob:old\n");
    // The existing temporary may belong to an update still running, so the refused one must
    // neither overwrite nor remove it.
    EXPECT_EQ(read_file(at("passwd+")), "half");
}

// A write that fails part-way (here the file size limit) must leave the live
// file whole and remove the short temporary copy.
TEST_F(PasswordFile, WriteFailureKeepsTheLiveFile)
{
    // 400 entries make 12980 bytes, far over the limit of 1000 set below. user7 lies within the
    // first 232, so the write fails after the changed line.
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "user" + std::to_string(i) + ":x:" + std::to_string(i) + ":100::/home:/bin/sh\n";
    write_file(at("passwd"), text);
    ChildResult r = in_child("", [&] {
        // By default this signal would kill the child at the limit. Ignored, it lets the write
        // fail with an error that the function has to handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return update_password_file(at("passwd").c_str(), "user7", "H") + 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(at("passwd")), text);
    EXPECT_EQ(read_file(at("passwd+")), "<missing>");
}

}  // namespace
