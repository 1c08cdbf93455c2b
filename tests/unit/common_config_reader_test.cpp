// config_read on small fixture files.
#include "common/config_reader.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

struct fixture_file {
    char path[32] = "/tmp/corvane_config_XXXXXX";
    explicit fixture_file(const std::string &text)
    {
        int fd = mkstemp(path);
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
                path[0] = '\0';
            close(fd);
        }
    }
    // Tests that end in exit() in a child process do not unwind the stack there, so the file is
    // removed by the parent alone.
    ~fixture_file() { unlink(path); }
};

// Every accepted line as its tokens joined by "|", and what went to stderr.
struct reading {
    std::vector<std::string> lines;
    std::string messages;
};

// Swaps descriptor 2 itself for a temporary file, which catches messages however they are written.
// The reader is opened, used and closed before the swap is undone, so complaints from each of
// these steps land in the capture.
reading read_all(const std::string &text, unsigned flags, const char *delimiters)
{
    fixture_file file(text);
    reading result;
    // Text still buffered from earlier must go to the real stderr, not into the capture.
    fflush(stderr);
    FILE *capture = tmpfile();
    int saved = dup(2);
    dup2(fileno(capture), 2);
    config_reader *reader = config_open(file.path);
    char *tokens[8];
    int count;
    while (reader && (count = config_read(reader, tokens, flags, delimiters)) > 0) {
        std::string line;
        for (int i = 0; i < count; i++)
            line += (i ? "|" : "") + std::string(tokens[i]);
        // The low byte of flags is the largest number of tokens. Slots past the returned count
        // must be null: for "last" with up to three tokens, count is 1 and slots 1 and 2 are
        // checked.
        for (unsigned i = count; i < (flags & 0xff); i++)
            if (tokens[i])
                line += "|<left over>";
        result.lines.push_back(line);
    }
    config_close(reader);
    dup2(saved, 2);
    close(saved);
    // The duplicated descriptor shares its offset with the capture file, so the position is at the
    // end of what was written.
    rewind(capture);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, capture)) > 0)
        result.messages.append(buffer, n);
    fclose(capture);
    return result;
}

using lines = std::vector<std::string>;

const unsigned merge = CONFIG_MERGE_DELIMITERS, trim = CONFIG_TRIM, rest = CONFIG_REST_OF_LINE;

TEST(ConfigRead, Table)
{
    static const struct {
        const char *text;
        // Without merge, two adjacent separators enclose an empty token ("a||b"). Tokens beyond
        // the maximum are dropped, unless rest makes the last one take the remainder of the line
        // ("some value"). Trim also makes a line with only an indented comment vanish, where
        // otherwise it yields one empty token.
        unsigned flags;
        // The first character starts a comment and the others separate tokens. In "\0:=" the first
        // place is NUL, and ':' and '=' after it still split, so the list cannot be handled as an
        // ordinary C string from its start.
        const char *delimiters;
        lines want;
        // Line numbers count physical lines: a continued line uses up two, so the bad line after
        // it is number 3.
        const char *messages;
    } cases[] = {
        {"a   b # c\na\nx\ty\n", config_tokens(2, 2) | merge, "# \t", {"a|b", "x|y"},
         "corvane: bad line 2: 1 tokens found, 2 needed\n"},
        {"one \\\ntwo\nbad\n", config_tokens(2, 2) | merge, "# \t", {"one|two"},
         "corvane: bad line 3: 1 tokens found, 2 needed\n"},
        {"   # note\nk v\n", config_tokens(2, 1) | merge | trim, "# \t", {"k|v"}, ""},
        {"   # note\n", config_tokens(2, 1) | merge, "# \t", {""}, ""},
        {"key some value  \n", config_tokens(2, 2) | merge | trim | rest, "# \t", {"key|some value"}, ""},
        {"key some value # c\n", config_tokens(2, 2) | merge | trim | rest, "# \t", {"key|some value"}, ""},
        {"\n#x\n\n  \nlast", config_tokens(3, 1) | merge | trim, "# \t", {"last"}, ""},
        {"a  b\n", config_tokens(3, 1), "# \t", {"a||b"}, ""},
        {"a b c d e\n", config_tokens(3, 1) | merge, "# \t", {"a|b|c"}, ""},
        {"net.ipv4.ip_forward = 1\n", config_tokens(2, 2) | merge | trim | rest, "# \t=",
         {"net.ipv4.ip_forward|1"}, ""},
        {"PCI_ID=1AF4:1041\n", config_tokens(3, 2) | rest, "\0:=", {"PCI_ID|1AF4|1041"}, ""},
        {"end \\", config_tokens(2, 1) | merge, "# \t", {"end"}, ""},
    };
    for (const auto &c : cases) {
        reading got = read_all(c.text, c.flags, c.delimiters);
        EXPECT_EQ(got.lines, c.want) << c.text;
        EXPECT_EQ(got.messages, c.messages) << c.text;
    }
}

TEST(ConfigRead, MissingFileIsReported)
{
    reading got = read_all("", config_tokens(1, 1), "# ");
    EXPECT_TRUE(got.lines.empty());
    fflush(stderr);
    FILE *capture = tmpfile();
    int saved = dup(2);
    dup2(fileno(capture), 2);
    config_reader *reader = config_open("/nonexistent/table");
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(reader, nullptr);
    rewind(capture);
    // Zero-filled and read with one byte to spare, so the text is terminated for the search below.
    char text[200] = {};
    EXPECT_GT(fread(text, 1, sizeof text - 1, capture), 0u);
    fclose(capture);
    // Only the path is required in the message; the rest of the wording is left open.
    EXPECT_NE(std::string(text).find("/nonexistent/table"), std::string::npos);
}

// Leaves with 0 if no line ends the process, which the death test can tell from the expected exit
// code of 1.
void read_strictly(const char *path)
{
    config_reader *reader = config_open(path);
    char *tokens[2];
    while (config_read(reader, tokens, config_tokens(2, 2) | CONFIG_DIE_ON_BAD, "# "))
        ;
    exit(0);
}

TEST(ConfigReadDeathTest, TooFewTokensCanEndTheApplet)
{
    fixture_file file("a b\nc\nd e\n");
    EXPECT_EXIT(read_strictly(file.path), ExitedWithCode(1), "bad line 2: 1 tokens found, 2 needed");
}

} // namespace
