// Strict and lenient number readers, escapes, and size formatters.
#pragma once

#include <cstdint>

struct suffix_table {
    char suffix[4];
    uint32_t multiplier;   // 0 ends a table
};

extern const suffix_table block_size_suffixes[];   // dd
extern const suffix_table power_of_two_suffixes[]; // head, tail, hexdump
extern const suffix_table duration_suffixes[];     // sleep
extern const suffix_table find_size_suffixes[];    // find -size: plain number is 512-byte blocks

// Die-on-failure readers: "invalid number '%s'" or the range message.
unsigned long long must_parse_ull_range(const char *text, int base, unsigned long long lowest,
                                        unsigned long long highest, const suffix_table *suffixes);
unsigned long long must_parse_ull(const char *text, const suffix_table *suffixes);
unsigned must_parse_uint_range(const char *text, int base, unsigned lowest, unsigned highest,
                               const suffix_table *suffixes);
unsigned must_parse_uint_range(const char *text, int base, unsigned lowest, unsigned highest);
unsigned must_parse_uint_base(const char *text, int base);
unsigned must_parse_uint_range(const char *text, unsigned lowest, unsigned highest,
                               const suffix_table *suffixes);
unsigned must_parse_uint_range(const char *text, unsigned lowest, unsigned highest);
unsigned must_parse_uint_suffixed(const char *text, const suffix_table *suffixes);
unsigned must_parse_uint(const char *text);
int must_parse_nonneg_int(const char *text);
uint16_t must_parse_u16(const char *text);
int must_parse_int_range(const char *text, int base, int lowest, int highest, const suffix_table *suffixes);
int must_parse_int(const char *text, int lowest, int highest);

// Non-fatal readers: errno 0 on success, ERANGE or EINVAL otherwise.
unsigned long long text_to_ull(const char *text, char **end, int base);
long long text_to_ll(const char *text, char **end, int base);
unsigned text_to_uint(const char *text, char **end, int base);
int text_to_int(const char *text, char **end, int base);

// *position is just after a backslash; returns the byte and advances.
int decode_escape(const char **position);

// Results stay valid until four more formatter results are made.
const char *human_readable(unsigned long long value, unsigned long block_size, unsigned long display_unit);
char *format_5char_scaled(unsigned long long value, char *output, const char *scale_letters);
char *keep_recent_string(char *allocated);
char *uint_to_text(char *buffer, unsigned value, unsigned size);
char *int_to_text(char *buffer, int value, unsigned size);
const char *uint_to_static_text(unsigned value);
const char *int_to_static_text(int value);
char *bin_to_hex(char *output, const void *data, unsigned count);
char *hex_to_bin(char *output, const char *text, unsigned size);
// 0 to 15 for a hex digit of either case, else -1.
int hex_digit_value(char c);
