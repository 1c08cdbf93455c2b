// Number readers, escapes and the size formatters.
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

TEST(StrictReaders, AcceptedValues)
{
    // Base 0 lets the prefix decide: 0x means hexadecimal and a leading 0 octal, so "010" is 8.
    EXPECT_EQ(must_parse_uint_base("0x10", 0), 16u);
    EXPECT_EQ(must_parse_uint_base("0x10", 16), 16u);
    EXPECT_EQ(must_parse_uint_base("010", 0), 8u);
    EXPECT_EQ(must_parse_uint("4294967295"), 4294967295u);
    // A plain k multiplies by 1024 and kB by 1000. In the find table a number without a suffix
    // counts blocks of 512, so "3" gives 1536.
    EXPECT_EQ(must_parse_uint_suffixed("2k", block_size_suffixes), 2048u);
    EXPECT_EQ(must_parse_uint_suffixed("2kB", block_size_suffixes), 2000u);
    EXPECT_EQ(must_parse_uint_suffixed("1G", block_size_suffixes), 1073741824u);
    EXPECT_EQ(must_parse_uint_suffixed("1h", duration_suffixes), 3600u);
    EXPECT_EQ(must_parse_uint_suffixed("3", find_size_suffixes), 1536u);
    EXPECT_EQ(must_parse_ull("18446744073709551615", nullptr), ULLONG_MAX);
    EXPECT_EQ(must_parse_int("-2147483648", INT_MIN, INT_MAX), INT_MIN);
    EXPECT_EQ(must_parse_int("2147483647", INT_MIN, INT_MAX), INT_MAX);
    EXPECT_EQ(must_parse_int("+7", 0, 10), 7);
    EXPECT_EQ(must_parse_u16("65535"), 65535);
    errno = EBADF;
    must_parse_uint("12");
    EXPECT_EQ(errno, EBADF);   // readers leave errno as it was
}

static const struct {
    const char *text;
    int kind;           // 0 uint, 1 dd table, 2 durations, 3 int, 4 u16, 5 nonneg
    // The message is matched as a regular expression, so a literal plus sign needs a backslash.
    const char *message;
} rejected[] = {
    {" 5", 0, "invalid number ' 5'"},
    {"+5", 0, "invalid number '\\+5'"},
    {"-5", 0, "invalid number '-5'"},
    {"5x", 0, "invalid number '5x'"},
    {"", 0, "invalid number ''"},
    {"0x10", 0, "invalid number '0x10'"},
    {"4294967296", 0, "invalid number '4294967296'"},
    {"99999999999999999999999", 0, "invalid number '99999999999999999999999'"},
    {"2kk", 1, "invalid number '2kk'"},
    {"5000000G", 1, "number 5000000G is not in 0..4294967295 range"},
    {"5000000000s", 2, "invalid number '5000000000s'"},
    {"2147483648", 3, "number 2147483648 is not in 0..2147483647 range"},
    {"--1", 3, "invalid number '-1'"},
    {"11", 3, "number 11 is not in -10..10 range"},
    {"-11", 3, "number -11 is not in -10..10 range"},
    {"65536", 4, "number 65536 is not in 0..65535 range"},
    {"x", 5, "invalid number 'x'"},
};

static void parse_as(int kind, const char *text)
{
    switch (kind) {
    case 0: must_parse_uint(text); break;
    case 1: must_parse_uint_suffixed(text, block_size_suffixes); break;
    case 2: must_parse_uint_suffixed(text, duration_suffixes); break;
    case 3:
        // Short texts containing a 1, "11" and "-11", are tried against -10..10. "--1" is just as
        // short, but its second character is a minus, so it takes the full int range along with
        // 2147483648.
        if (strchr(text, '1') && strlen(text) <= 3 && text[1] != '-')
            must_parse_int(text, -10, 10);
        else
            must_parse_int(text, INT_MIN, INT_MAX);
        break;
    case 4: must_parse_u16(text); break;
    case 5: must_parse_nonneg_int(text); break;
    }
}

TEST(StrictReadersDeathTest, RejectedWithMessage)
{
    for (const auto &c : rejected) {
        SCOPED_TRACE(c.text);
        // A rejected number ends the process with status 1, so each case runs in a child and the
        // loop can go on.
        EXPECT_EXIT(parse_as(c.kind, c.text), ExitedWithCode(1), c.message);
    }
}

// Three outcomes: the whole text was a number (errno 0), a number is followed by something other
// than a letter or digit (EINVAL, value still usable), or there is no usable number (ERANGE and
// the largest value). "42," belongs to the second group and "42x" to the third.
static const struct {
    const char *text;
    int base;
    unsigned long long value;
    int error;
    int stop;   // offset of the end position
} lenient[] = {
    {"42", 10, 42, 0, 2},
    {"42 ", 10, 42, EINVAL, 2},
    {"42,7", 10, 42, EINVAL, 2},
    {"42x", 10, ULLONG_MAX, ERANGE, 2},
    {"x", 10, ULLONG_MAX, ERANGE, 0},
    {"", 10, ULLONG_MAX, ERANGE, 0},
    {" 1", 10, ULLONG_MAX, ERANGE, 0},
    {"ff", 16, 255, 0, 2},
    {"99999999999999999999", 10, ULLONG_MAX, ERANGE, 20},
};

TEST(LenientReaders, Table)
{
    for (const auto &c : lenient) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        // An odd starting value shows that the reader sets errno itself, also to 0 on success.
        errno = 12345;
        unsigned long long v = text_to_ull(c.text, &end, c.base);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(end - c.text, c.stop);
    }
}

TEST(LenientReaders, ThirtyTwoBitAndSigned)
{
    errno = 0;
    // The value fits in 64 bits but not in 32, so it is clamped to UINT_MAX and flagged. The next
    // call succeeds and clears errno again.
    EXPECT_EQ(text_to_uint("4294967296", nullptr, 10), UINT_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(text_to_uint("4294967295", nullptr, 10), 4294967295u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(text_to_int("-12", nullptr, 10), -12);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(text_to_int("2147483648", nullptr, 10), INT_MAX);
    EXPECT_EQ(errno, ERANGE);
    // A minus sign without digits gives -1, which is also a valid number, so errno is what reveals
    // the failure.
    EXPECT_EQ(text_to_int("-", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(text_to_ll("-9000000000", nullptr, 10), -9000000000LL);
    EXPECT_EQ(errno, 0);
}

TEST(DecodeEscape, Table)
{
    // Octal takes up to three digits while the value stays within 255: "1234" stops after 123, and
    // "400" after 40. An unknown escape yields the backslash itself and consumes nothing, so the
    // caller can print the text as it stands.
    static const struct {
        const char *text;
        int value;
        int consumed;
    } cases[] = {
        {"n", '\n', 1}, {"t", '\t', 1}, {"e", 27, 1}, {"\\", '\\', 1}, {"v", 11, 1},
        {"101", 'A', 3}, {"0", 0, 1}, {"1234", 0123, 3}, {"400", 040, 2},   // 0400 would pass 255
        {"x41z", 'A', 3}, {"xfF", 255, 3}, {"x4", 4, 2}, {"xg", '\\', 0},
        {"q", '\\', 0}, {"", '\\', 0}, {"8", '\\', 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(decode_escape(&p), c.value);
        EXPECT_EQ(p - c.text, c.consumed);
    }
}

TEST(HumanReadable, Table)
{
    // The amount is value times block. With unit 0 a scale is chosen; otherwise the amount is
    // divided by the unit and rounded, so 1536 over 1024 gives 2. The scale is settled before
    // rounding, which is why 1048575 shows as 1024.0K and not 1.0M. A block of 0 leaves out the
    // tenths.
    static const struct {
        unsigned long long value;
        unsigned long block, unit;
        const char *want;
    } cases[] = {
        {0, 1, 0, "0"},
        {1536, 1, 0, "1.5K"},
        {1023, 1, 0, "1023"},
        {1048575, 1, 0, "1024.0K"},
        {1536, 0, 0, "2K"},
        {1000, 0, 0, "1000"},
        {3, 1024, 0, "3.0K"},
        {1048576ULL * 1024 * 5, 1, 0, "5.0G"},
        {1536, 1, 1024, "2"},
        {10, 512, 1024, "5"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(human_readable(c.value, c.block, c.unit), c.want) << c.value;
}

TEST(HumanReadable, ResultsSurviveFourMore)
{
    // The returned text lives in storage that later calls reuse. Three further calls must leave
    // this one alone, so one printf can hold four results.
    const char *first = human_readable(2048, 1, 0);
    std::string copy = first;
    for (int i = 0; i < 3; i++)
        human_readable(4096 + i, 1, 0);
    EXPECT_EQ(copy, first);
}

TEST(Format5CharScaled, Table)
{
    // Each step divides by 1024 and cuts off the rest: 100000 gives 97.65, shown as 97.6m.
    // 10240000 becomes 10000, too wide for four places, so it is divided again to 9.7g.
    static const struct {
        unsigned long long value;
        const char *want;
    } cases[] = {
        {0, "    0"}, {7, "    7"}, {99999, "99999"}, {100000, "97.6m"},
        {123456, " 120m"}, {2147483648ULL, "2048g"}, {10240000, " 9.7g"},
        {ULLONG_MAX, "15.9z"},   // just below 16z: tenths are truncated
    };
    for (const auto &c : cases) {
        char out[8];
        // The filler shows that exactly five characters are written, with no terminator after
        // them.
        memset(out, '#', sizeof out);
        char *end = format_5char_scaled(c.value, out, " mgtpezy");
        EXPECT_EQ(end, out + 5);
        EXPECT_EQ(std::string(out, 5), c.want) << c.value;
        EXPECT_EQ(out[5], '#');
    }
}

TEST(IntegerText, BufferAndStatic)
{
    char buffer[16];
    char *end = uint_to_text(buffer, 0, sizeof buffer);
    // The returned end marks where the text stops, so the string is built from the two pointers
    // without relying on a terminator.
    EXPECT_EQ(std::string(buffer, end), "0");
    end = uint_to_text(buffer, 4294967295u, sizeof buffer);
    EXPECT_EQ(std::string(buffer, end), "4294967295");
    end = uint_to_text(buffer, 12345, 3);   // room for two digits and a terminator
    EXPECT_EQ(std::string(buffer, end), "12");
    end = int_to_text(buffer, INT_MIN, sizeof buffer);
    EXPECT_EQ(std::string(buffer, end), "-2147483648");
    EXPECT_STREQ(int_to_static_text(-5), "-5");
    EXPECT_STREQ(uint_to_static_text(1000000000u), "1000000000");
}

TEST(Hex, BothWays)
{
    const unsigned char bytes[] = {0x00, 0xab, 0x7f};
    char text[8];
    char *end = bin_to_hex(text, bytes, 3);
    EXPECT_EQ(std::string(text, end), "00ab7f");

    char out[6];
    errno = 1;
    // Colons may separate bytes, and a single digit before a colon is a whole byte, so "b" becomes
    // 0x0b.
    end = hex_to_bin(out, "0A:b:Cd", sizeof out);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(out, end), std::string("\x0a\x0b\xcd", 3));
    EXPECT_EQ(errno, 0);
    // A full output buffer isn't the same as bad input: the end pointer is still returned and
    // errno is ERANGE, whereas a character that isn't hexadecimal gives null.
    end = hex_to_bin(out, "0102", 1);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - out, 1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(hex_to_bin(out, "0g", sizeof out), nullptr);
    EXPECT_EQ(hex_to_bin(out, "1x2", sizeof out), nullptr);
}
