// Whole-file reads through the gzip decoder and the memory output limit.
#include "archives/unpack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The file exists as long as the object, so it must be read before the object leaves its scope.
struct temp_file {
    char path[32] = "/tmp/unpackXXXXXX";
    temp_file(const std::string &data)
    {
        int fd = mkstemp(path);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
    }
    ~temp_file() { unlink(path); }
};

std::string system_gzip(const std::string &data)
{
    temp_file in(data);
    std::string cmd = std::string("gzip -c ") + in.path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The exit status is checked because output cut short by a failing gzip would otherwise pass
    // as a compressed file.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

TEST(ReadMaybeCompressed, PlainAndGzipFiles)
{
    std::string text;
    for (int i = 0; i < 5000; i++)
        text += "module parameter " + std::to_string(i) + "\n";
    const struct {
        const char *what;
        std::string file;
    } cases[] = {
        {"plain", text},
        {"gzip", system_gzip(text)},
        {"one byte", "x"},
    };
    for (const auto &c : cases) {
        temp_file f(c.file);
        // size goes in as the limit and comes back as the length. 0 sets no limit: the text here
        // is 108,890 bytes long.
        size_t size = 0;
        char *got = read_maybe_compressed(f.path, &size);
        ASSERT_TRUE(got) << c.what;
        std::string want = c.file == "x" ? "x" : text;
        EXPECT_EQ(size, want.size()) << c.what;
        EXPECT_EQ(std::string(got, size), want) << c.what;
        // The terminator lies beyond the reported size, so callers may treat the buffer as a C
        // string.
        EXPECT_EQ(got[size], '\0') << c.what;
        free(got);
    }
}

TEST(ReadMaybeCompressed, LimitAndFailures)
{
    std::string text(10000, 'z');
    for (const std::string &file : {text, system_gzip(text)}) {
        temp_file f(file);
        // The limit counts decoded bytes: the gzip file is far below 9999 bytes itself, yet must
        // be refused for its 10,000. A limit of exactly 10,000 passes.
        size_t size = 9999;
        EXPECT_EQ(read_maybe_compressed(f.path, &size), nullptr);
        size = 10000;
        char *got = read_maybe_compressed(f.path, &size);
        EXPECT_TRUE(got && size == 10000);
        free(got);
    }
    std::string corrupt = system_gzip(text);
    // A gzip file ends with four CRC bytes and four length bytes, so the sixth byte from the end
    // is the third of the CRC.
    corrupt[corrupt.size() - 6] ^= 1;   // the stored CRC
    temp_file f(corrupt);
    size_t size = 0;
    EXPECT_EQ(read_maybe_compressed(f.path, &size), nullptr);
    size = 0;
    EXPECT_EQ(read_maybe_compressed("/nonexistent/file", &size), nullptr);
}

} // namespace
