// parse_mode against hand-checked results and against the system chmod.
#include "common/modes.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Holds the umask at 022 for as long as the object lives. The initialiser sets the new mask and
// keeps the one that umask returns, and the destructor puts that back even when an ASSERT leaves
// the test early.
struct umask_022 {
    mode_t saved = umask(022);
    ~umask_022() { umask(saved); }
};

// -1 marks rejected text. The file type bits in "start" matter only to X, and the result doesn't
// contain them. Clauses build on each other: "u+x,a+X" turns 0644 into 0744, and X then finds an
// execute bit and gives 0755.
const struct {
    const char *text;
    mode_t start;
    long want;
} hand_checked[] = {
    {"755", 0, 0755},
    {"0", 0777, 0},
    {"7777", 0, 07777},
    {"8", 0, -1},
    {"10000", 0, -1},
    {"75a", 0, -1},
    {"u-w", 0777, 0577},
    {"+t", 0777, 01777},
    {"=r", 0777, 0444},
    {"=w", 0777, 0200},              // the umask keeps group and other out
    {"g=u", 0644, 0664},
    {"a+X", S_IFREG | 0644, 0644},
    {"a+X", S_IFDIR | 0644, 0755},
    {"a+X", S_IFREG | 0744, 0755},   // already executable by someone
    {"u+x,a+X", S_IFREG | 0644, 0755},
    {"u+rw-x,go=", 0777, 0600},
    {"u+r,", 0200, 0600},
    {"", 0640, 0640},
    {"u", 0644, -1},
    {"u*r", 0644, -1},
    {"u+r,x", 0644, -1},
    {"u+", 0644, 0644},
    {"u=", 0744, 0044},
    {"ug+s", 0755, 06755},
    {"o=g", 0750, 0755},
    {"a-rwx", 0777, 0},
    {",u+x", 0644, -1},
    {"u+z", 0644, -1},
    {"go-w", S_IFDIR | 0777, 0755},
};

TEST(ParseMode, HandChecked)
{
    umask_022 guard;
    for (const auto &c : hand_checked)
        EXPECT_EQ(parse_mode(c.text, c.start), c.want) << c.text << " on " << std::oct << c.start;
}

TEST(ParseMode, AgreesWithSystemChmod)
{
    umask_022 guard;
    char dir[] = "/tmp/corvane_modes_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/f";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    static const struct {
        const char *text;
        mode_t start;
    } cases[] = {
        {"u-w", 0777}, {"+t", 0777}, {"=r", 0777}, {"g=u", 0644}, {"a+X", 0644}, {"a+X", 0744},
        {"u+rw-x,go=", 0777}, {"o+rwx,g-r", 0640}, {"u=rwx,g=rx,o=", 0}, {"go=u-w", 0700},
        {"+x", 0600}, {"-r", 0444}, {"ug+s,o-x", 0755}, {"a=", 0777}, {"640", 0777},
    };
    for (const auto &c : cases) {
        // The previous case changed the file, so each one starts again from its own mode.
        ASSERT_EQ(chmod(file.c_str(), c.start), 0);
        // The child process inherits the umask set by the guard, so clauses without a who letter,
        // such as "+x", are masked the same way on both sides.
        std::string command = std::string("chmod ") + c.text + " " + file;
        ASSERT_EQ(system(command.c_str()), 0) << command;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // S_IFREG tells parse_mode that this is not a directory, as X needs to know; the mask
        // removes the type bits that stat adds.
        EXPECT_EQ(parse_mode(c.text, S_IFREG | c.start), (long)(st.st_mode & 07777))
            << c.text << " on " << std::oct << c.start;
    }
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
