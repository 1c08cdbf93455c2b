// Bounded copies, case and name scanning, substring replacement, sorting,
// percent and MAC decoding, visible characters and keyword lists.
#pragma once

#include <cstddef>
#include <cstdio>

struct sockaddr;

// destination is an interface name field (IFNAMSIZ bytes). A name too long
// for the field with its terminator is cut; false then.
bool copy_interface_name(char *destination, const char *source);
// Copies at most size - 1 bytes, NUL-pads, and always terminates (size > 0).
void copy_string_bounded(char *destination, const char *source, size_t size);
// Byte-wise with the NUL; safe when source lies later in the same buffer.
void copy_string_overlapping(char *destination, const char *source);
char *lower_case_in_place(char *text);
// After the longest run of [A-Za-z0-9_] when text starts with a letter or
// "_"; otherwise text itself.
const char *end_of_name(const char *text);
unsigned count_substrings(const char *text, const char *pattern);
// count is count_substrings(text, pattern); the result is allocated.
char *replace_substrings(const char *text, unsigned count, const char *pattern, const char *replacement);
void sort_strings(char **array, unsigned count);
// Reverses the entries before the terminating 0.
void reverse_int_list(int *list);
// In place. Strict: null for a malformed escape, text + 1 (a refusal) for
// one that decodes to NUL or "/". Otherwise returns text.
char *percent_decode(char *text, bool strict);
// Six one- or two-digit hex bytes separated by ":"; family 1 (Ethernet).
bool parse_mac_address(const char *text, struct sockaddr *hardware);
// names: NUL-separated, one per value, ending with an empty name. Prints the
// names whose values meet bits, separated; returns the bits not named.
unsigned print_flag_names(const unsigned *values, const char *names, unsigned bits, const char *separator);
// c is a char as the caller has it: a negative one (bit 7 set) prints "M-"
// first; control characters print as "^X", 127 as "^?".
void print_visible_char(int c, FILE *stream);
// Position of word in a NUL-separated list ending with an empty entry, or -1.
int keyword_index(const char *list, const char *word);
// As keyword_index, else the one entry that word is a prefix of; -1 for an
// empty word or an ambiguous prefix.
int keyword_prefix_index(const char *list, const char *word);
