// Number readers (strict and lenient), escape decoding and size formatting.
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const suffix_table block_size_suffixes[] = {
    {"c", 1}, {"w", 2}, {"b", 512}, {"kB", 1000}, {"kD", 1000}, {"k", 1024}, {"KB", 1000},
    {"KD", 1000}, {"K", 1024}, {"MB", 1000000}, {"MD", 1000000}, {"M", 1048576},
    {"GB", 1000000000}, {"GD", 1000000000}, {"G", 1073741824}, {"", 0},
};
const suffix_table power_of_two_suffixes[] = {{"b", 512}, {"k", 1024}, {"m", 1048576}, {"", 0}};
const suffix_table duration_suffixes[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0}};
const suffix_table find_size_suffixes[] = {{"c", 1}, {"w", 2}, {"", 512}, {"b", 512}, {"k", 1024}, {"", 0}};

static bool starts_badly(const char *text)
{
    return strchr(" \t\n\v\f\r+-", *text) && *text;
}

[[noreturn]] static void invalid_number(const char *text)
{
    die("invalid number '%s'", text);
}

[[noreturn]] static void out_of_range(const char *text, unsigned long long lowest, unsigned long long highest)
{
    die("number %s is not in %llu..%llu range", text, lowest, highest);
}

// The common path of the unsigned readers; `maximum` is the type's limit.
static unsigned long long parse_unsigned(const char *text, int base, unsigned long long lowest,
                                         unsigned long long highest, const suffix_table *suffixes,
                                         unsigned long long maximum)
{
    if (starts_badly(text))
        invalid_number(text);
    int saved = errno;
    errno = 0;
    char *end;
    unsigned long long value = strtoull(text, &end, base);
    if (errno || end == text || value > maximum)
        invalid_number(text);
    errno = saved;
    if (suffixes) {
        const suffix_table *s = suffixes;
        for (; s->multiplier; s++) {
            if (strcmp(end, s->suffix) == 0) {
                if (value > maximum / s->multiplier)
                    out_of_range(text, lowest, highest);
                value *= s->multiplier;
                break;
            }
        }
        if (!s->multiplier && *end)
            invalid_number(text);
    } else if (*end) {
        invalid_number(text);
    }
    if (value < lowest || value > highest)
        out_of_range(text, lowest, highest);
    return value;
}

unsigned long long must_parse_ull_range(const char *text, int base, unsigned long long lowest,
                                        unsigned long long highest, const suffix_table *suffixes)
{
    return parse_unsigned(text, base, lowest, highest, suffixes, ULLONG_MAX);
}

unsigned long long must_parse_ull(const char *text, const suffix_table *suffixes)
{
    return must_parse_ull_range(text, 10, 0, ULLONG_MAX, suffixes);
}

unsigned must_parse_uint_range(const char *text, int base, unsigned lowest, unsigned highest,
                               const suffix_table *suffixes)
{
    return (unsigned)parse_unsigned(text, base, lowest, highest, suffixes, UINT_MAX);
}

unsigned must_parse_uint_range(const char *text, int base, unsigned lowest, unsigned highest)
{
    return must_parse_uint_range(text, base, lowest, highest, nullptr);
}

unsigned must_parse_uint_base(const char *text, int base)
{
    return must_parse_uint_range(text, base, 0, UINT_MAX, nullptr);
}

unsigned must_parse_uint_range(const char *text, unsigned lowest, unsigned highest, const suffix_table *suffixes)
{
    return must_parse_uint_range(text, 10, lowest, highest, suffixes);
}

unsigned must_parse_uint_range(const char *text, unsigned lowest, unsigned highest)
{
    return must_parse_uint_range(text, 10, lowest, highest, nullptr);
}

unsigned must_parse_uint_suffixed(const char *text, const suffix_table *suffixes)
{
    return must_parse_uint_range(text, 10, 0, UINT_MAX, suffixes);
}

unsigned must_parse_uint(const char *text)
{
    return must_parse_uint_range(text, 10, 0, UINT_MAX, nullptr);
}

int must_parse_nonneg_int(const char *text)
{
    return (int)must_parse_uint_range(text, 10, 0, INT_MAX, nullptr);
}

uint16_t must_parse_u16(const char *text)
{
    return (uint16_t)must_parse_uint_range(text, 10, 0, 65535, nullptr);
}

int must_parse_int_range(const char *text, int base, int lowest, int highest, const suffix_table *suffixes)
{
    const char *digits = text;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        digits++;
    // The magnitude reader rejects a second sign or a blank after the first.
    unsigned long long magnitude = parse_unsigned(digits, base, 0, negative ? 2147483648ULL : 2147483647ULL,
                                                  suffixes, UINT_MAX);
    long long value = negative ? -(long long)magnitude : (long long)magnitude;
    if (value < lowest || value > highest)
        die("number %s is not in %lld..%lld range", text, (long long)lowest, (long long)highest);
    return (int)value;
}

int must_parse_int(const char *text, int lowest, int highest)
{
    return must_parse_int_range(text, 10, lowest, highest, nullptr);
}
