// Number readers (strict and lenient), escape decoding and size formatting.
#include "common/numbers.h"
#include "multicall/core.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Turns user text into numbers and bytes, and numbers into display text. The strict readers all go
// through parse_unsigned, which ends in die on bad input, so their callers need no error check.
// The lenient text_to_ readers wrap strtoull and strtoll and report through errno, which the
// caller has to look at because the failure values can also be real results. Formatters write into
// a buffer the caller owns or return storage kept here. The suffix tables are searched from the
// top and end at the first zero multiplier.
const suffix_table block_size_suffixes[] = {
    {"c", 1}, {"w", 2}, {"b", 512}, {"kB", 1000}, {"kD", 1000}, {"k", 1024}, {"KB", 1000},
    {"KD", 1000}, {"K", 1024}, {"MB", 1000000}, {"MD", 1000000}, {"M", 1048576},
    {"GB", 1000000000}, {"GD", 1000000000}, {"G", 1073741824}, {"", 0},
};
const suffix_table power_of_two_suffixes[] = {{"b", 512}, {"k", 1024}, {"m", 1048576}, {"", 0}};
const suffix_table duration_suffixes[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0}};
// The first empty suffix is a working entry since its multiplier is not zero, so "3" becomes 1536;
// the second one ends the table.
const suffix_table find_size_suffixes[] = {{"c", 1}, {"w", 2}, {"", 512}, {"b", 512}, {"k", 1024}, {"", 0}};

// strtoull would skip blanks and accept a sign, turning "-1" into the largest value, so such
// starts are refused before it runs. strchr also finds the terminator, hence the test of *text;
// empty text fails later for having no digits.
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
                // Dividing the limit avoids a wrapped product: with UINT_MAX and "4G", 4294967295
                // / 1073741824 is 3, and 4 is above it.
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

// Reads sign and magnitude apart so that a suffix scales the magnitude: with power_of_two_suffixes
// "-2k" gives 2048, then -2048. The negative limit is one larger to let INT_MIN through, and the
// sign is applied in long long, where 2147483648 still fits.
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

// ---- non-fatal readers ---------------------------------------------------------

static bool is_alnum_byte(char c)
{
    return isalnum((unsigned char)c);
}

// Shared tail of the lenient readers: decide errno from where the conversion
// stopped. Returns false when the caller must answer -1.
static bool conversion_accepted(const char *end, char **end_out)
{
    if (end_out)
        *end_out = (char *)end;
    // With the text used up, errno stays as the conversion left it: 0, or ERANGE with the
    // saturated value after an overflow.
    if (!*end)
        return true;
    if (is_alnum_byte(*end) || errno) {
        errno = ERANGE;
        return false;
    }
    // Other text after the number is left to the caller: "12:30" yields 12, errno EINVAL and an
    // end pointer at the colon.
    errno = EINVAL;
    return true;
}

// Refuses leading blanks and "+", which the C library conversions would accept. Letters pass
// because they can be digits in a base above ten.
static bool lenient_start(const char *text, bool signed_form)
{
    if (signed_form && *text == '-')
        text++;
    return is_alnum_byte(*text);
}

unsigned long long text_to_ull(const char *text, char **end, int base)
{
    if (!lenient_start(text, false)) {
        if (end)
            *end = (char *)text;
        errno = ERANGE;
        return ULLONG_MAX;
    }
    errno = 0;
    char *stop;
    unsigned long long value = strtoull(text, &stop, base);
    return conversion_accepted(stop, end) ? value : ULLONG_MAX;
}

long long text_to_ll(const char *text, char **end, int base)
{
    if (!lenient_start(text, true)) {
        if (end)
            *end = (char *)text;
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    char *stop;
    long long value = strtoll(text, &stop, base);
    return conversion_accepted(stop, end) ? value : -1;
}

unsigned text_to_uint(const char *text, char **end, int base)
{
    unsigned long long value = text_to_ull(text, end, base);
    // 32 bits as on the router, whatever the host's long is.
    if (value > UINT_MAX && errno != ERANGE) {
        errno = ERANGE;
        return UINT_MAX;
    }
    return (unsigned)value;
}

int text_to_int(const char *text, char **end, int base)
{
    long long value = text_to_ll(text, end, base);
    // The text "-1" also gives -1, but with errno 0. An overflow has ERANGE with another value and
    // goes on to be clamped below.
    if (errno == ERANGE && value == -1)
        return -1;
    if (value > INT_MAX) {
        errno = ERANGE;
        return INT_MAX;
    }
    if (value < INT_MIN) {
        errno = ERANGE;
        return INT_MIN;
    }
    return (int)value;
}

// ---- escapes -----------------------------------------------------------------------

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Takes up to three octal digits, or x and up to two hex digits, else one letter from the list
// below. An unknown escape returns the backslash itself and leaves *position alone, so the
// characters after it are still unread.
int decode_escape(const char **position)
{
    const char *p = *position;
    int base = 8;
    int taken = 0;
    if (*p == 'x') {
        base = 16;
        p++;
        taken = 1;
    }
    unsigned value = 0;
    int digits = 0;
    for (; taken < 3; taken++, digits++, p++) {
        int d = hex_digit_value(*p);
        // A digit that would push the value past 255 is left unread: "400" stops after "40", which
        // is 32, because 32 * 8 + 0 is 256.
        if (d < 0 || d >= base || value * base + d >= 256)
            break;
        value = value * base + d;
    }
    if (digits) {
        *position = p;
        return (int)value;
    }
    if (base == 16)
        return '\\';
    static const char letters[] = "abefnrtv\\";
    static const char codes[] = {7, 8, 27, 12, 10, 13, 9, 11, '\\'};
    // strchr would match the terminator when nothing follows the backslash, and the index would
    // then lie past codes.
    const char *hit = **position ? strchr(letters, **position) : nullptr;
    if (!hit)
        return '\\';
    (*position)++;
    return codes[hit - letters];
}

// ---- formatters ----------------------------------------------------------------------

char *keep_recent_string(char *allocated)
{
    // A ring that owns its strings: storing a fifth result frees the first. Callers hand over a
    // heap string and must not free it afterwards.
    static char *recent[4];
    static uint8_t next;
    free(recent[next]);
    recent[next] = allocated;
    next = (next + 1) & 3;
    return allocated;
}

// A nonzero display_unit gives a plain count of such units, rounded to nearest. Otherwise
// block_size 0 gives whole scaled units and other sizes give one decimal: 1536 comes out as "2K"
// for block_size 0 and "1.5K" for block_size 1.
const char *human_readable(unsigned long long value, unsigned long block_size, unsigned long display_unit)
{
    static const char letters[] = {0, 'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
    if (value == 0)
        return "0";
    if (block_size > 1)
        value *= block_size;
    if (display_unit)
        return keep_recent_string(must_asprintf("%llu", (value + display_unit / 2) / display_unit));
    unsigned fraction = 0;
    unsigned scale = 0;
    while (value >= 1024) {
        fraction = (unsigned)(((value % 1024) * 10 + 512) / 1024);
        value /= 1024;
        scale++;
    }
    if (block_size == 0) {
        if (fraction >= 5)
            value++;
        if (!scale)
            return keep_recent_string(must_asprintf("%llu", value));
        return keep_recent_string(must_asprintf("%llu%c", value, letters[scale]));
    }
    if (!scale)
        return keep_recent_string(must_asprintf("%llu", value));
    // Rounding can reach ten tenths: 2047 leaves 1 with fraction 10, which has to carry to print
    // "2.0K".
    if (fraction == 10) {
        value++;
        fraction = 0;
    }
    return keep_recent_string(must_asprintf("%llu.%u%c", value, fraction, letters[scale]));
}

// Right-aligned decimal in exactly `width` characters, spaces in front.
static char *put_right_aligned(char *output, unsigned long long value, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        output[i] = (value || i == width - 1) ? (char)('0' + value % 10) : ' ';
        value /= 10;
    }
    return output + width;
}

// Writes exactly five characters without a terminator and returns the position after them. 100000
// becomes 976 tenths and prints as "97.6" plus scale_letters[1]. The largest 64-bit value reaches
// scale 6, so scale_letters needs entries up to that index.
char *format_5char_scaled(unsigned long long value, char *output, const char *scale_letters)
{
    if (value < 100000)
        return put_right_aligned(output, value, 5);
    // Tenths of the unit first (value * 10 / 1024 without overflowing),
    // then whole 1024 steps.
    value = value / 1024 * 10 + value % 1024 * 10 / 1024;
    unsigned scale = 1;
    // value counts tenths here, so the loop ends with at most 9999 whole units, which fit the four
    // places before the letter.
    while (value >= 100000) {
        value /= 1024;
        scale++;
    }
    unsigned long long whole = value / 10;
    if (whole < 100) {
        output[0] = whole >= 10 ? (char)('0' + whole / 10) : ' ';
        output[1] = (char)('0' + whole % 10);
        output[2] = '.';
        output[3] = (char)('0' + value % 10);
        output[4] = scale_letters[scale];
        return output + 5;
    }
    put_right_aligned(output, whole, 4);
    output[4] = scale_letters[scale];
    return output + 5;
}

// Writes digits from the highest place down, skipping leading zeros, and returns the end without a
// terminator. One byte of size stays free for the caller to add it. A short buffer loses the low
// digits: 12345 with size 3 gives "12".
char *uint_to_text(char *buffer, unsigned value, unsigned size)
{
    unsigned divisor = 1000000000;
    bool started = false;
    while (size > 1) {
        unsigned digit = value / divisor;
        if (digit || started || divisor == 1) {
            *buffer++ = (char)('0' + digit);
            size--;
            started = true;
        }
        if (divisor == 1)
            break;
        value %= divisor;
        divisor /= 10;
    }
    return buffer;
}

char *int_to_text(char *buffer, int value, unsigned size)
{
    unsigned magnitude = (unsigned)value;
    if (value < 0 && size > 1) {
        *buffer++ = '-';
        size--;
        // Negating as unsigned is defined for INT_MIN too and yields 2147483648.
        magnitude = 0u - magnitude;
    }
    return uint_to_text(buffer, magnitude, size);
}

// Sign, ten digits and terminator fill the 12 bytes. Both functions below share it, so a call of
// either overwrites the earlier result.
static char number_text[12];

const char *uint_to_static_text(unsigned value)
{
    *uint_to_text(number_text, value, sizeof number_text) = '\0';
    return number_text;
}

const char *int_to_static_text(int value)
{
    *int_to_text(number_text, value, sizeof number_text) = '\0';
    return number_text;
}

char *bin_to_hex(char *output, const void *data, unsigned count)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *bytes = (const unsigned char *)data;
    for (unsigned i = 0; i < count; i++) {
        *output++ = digits[bytes[i] >> 4];
        *output++ = digits[bytes[i] & 15];
    }
    return output;
}

// Reads hex pairs with an optional colon after each byte. A lone digit is accepted before a colon
// or the end, so "a:1f" gives 0x0a and 0x1f. A bad character returns null, with the bytes before
// it already written.
char *hex_to_bin(char *output, const char *text, unsigned size)
{
    while (*text && size) {
        int high = hex_digit_value(*text);
        if (high < 0)
            return nullptr;
        text++;
        int low = hex_digit_value(*text);
        if (low >= 0) {
            *output++ = (char)(high << 4 | low);
            text++;
        } else if (*text == ':' || !*text) {
            *output++ = (char)high;
        } else {
            return nullptr;
        }
        size--;
        if (*text == ':')
            text++;
    }
    // Text left over when size runs out is flagged by ERANGE alone; the returned end is still
    // valid.
    errno = *text ? ERANGE : 0;
    return output;
}
