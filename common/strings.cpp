// Bounded copies, case and name scanning, substring replacement, sorting,
// percent and MAC decoding, visible characters and keyword lists.
#include "common/strings.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

// Text helpers that work on plain C strings, in place or into a buffer the caller supplies;
// replace_substrings alone allocates its result. Letter tests cover ASCII only and ignore the
// locale. The keyword and flag functions walk lists of NUL-separated names, where an empty name
// ends the list, so no entry can itself be empty.
bool copy_interface_name(char *destination, const char *source)
{
    // Always terminated: the kernel reads the field as a C string.
    size_t length = strnlen(source, IFNAMSIZ);
    bool fits = length < IFNAMSIZ;
    if (!fits)
        length = IFNAMSIZ - 1;
    // A 16-letter name with a 16-byte field copies 15 letters and one NUL; "eth0" copies 4 and
    // clears the other 12.
    memcpy(destination, source, length);
    memset(destination + length, 0, IFNAMSIZ - length);
    return fits;
}

void copy_string_bounded(char *destination, const char *source, size_t size)
{
    if (!size)
        return;
    strncpy(destination, source, size - 1);
    destination[size - 1] = '\0';
}

void copy_string_overlapping(char *destination, const char *source)
{
    // memmove copes with overlap in either direction, and the + 1 carries the terminator along.
    if (destination != source)
        memmove(destination, source, strlen(source) + 1);
}

char *lower_case_in_place(char *text)
{
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p += 'a' - 'A';
    return text;
}

static bool is_name_start(char c)
{
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char *end_of_name(const char *text)
{
    if (!is_name_start(*text))
        return text;
    while (is_name_start(*text) || (*text >= '0' && *text <= '9'))
        text++;
    return text;
}

// Matches do not overlap: "aa" occurs twice in "aaaa". An empty pattern counts 0, as the scan
// could not advance past it.
unsigned count_substrings(const char *text, const char *pattern)
{
    size_t length = strlen(pattern);
    if (!length)
        return 0;
    unsigned count = 0;
    for (const char *p = text; (p = strstr(p, pattern)); p += length)
        count++;
    return count;
}

char *replace_substrings(const char *text, unsigned count, const char *pattern, const char *replacement)
{
    size_t pattern_length = strlen(pattern);
    size_t replacement_length = strlen(replacement);
    // The removed pattern bytes are not subtracted, so this is an upper bound. Replacing both "."
    // in "a.b.c" with "--" reserves 5 + 1 + 4 = 10 bytes and uses 8.
    size_t size = strlen(text) + 1 + (size_t)count * replacement_length;
    char *result = (char *)must_alloc(size);
    char *out = result;
    // Never more than count replacements: count sized the buffer.
    for (unsigned done = 0; pattern_length && done < count; done++) {
        const char *hit = strstr(text, pattern);
        if (!hit)
            break;
        memcpy(out, text, hit - text);
        out += hit - text;
        memcpy(out, replacement, replacement_length);
        out += replacement_length;
        text = hit + pattern_length;
    }
    strcpy(out, text);
    return result;
}

static int compare_strings(const void *a, const void *b)
{
    // qsort passes pointers to the array elements, which are themselves pointers, hence the extra
    // dereference.
    return strcmp(*(char *const *)a, *(char *const *)b);
}

void sort_strings(char **array, unsigned count)
{
    qsort(array, count, sizeof *array, compare_strings);
}

void reverse_int_list(int *list)
{
    int *end = list;
    while (*end)
        end++;
    // The first --end steps back from the terminating 0, which stays in place. With 1 2 3 0, 1 and
    // 3 are swapped and the loop stops at 2.
    while (list < --end) {
        int t = *list;
        *list++ = *end;
        *end = t;
    }
}

char *percent_decode(char *text, bool strict)
{
    // Output never overtakes input, because an escape shrinks three characters to one; that is
    // what makes decoding in place possible.
    char *out = text;
    for (const char *in = text; *in;) {
        if (*in == '+' && !strict) {
            *out++ = ' ';
            in++;
            continue;
        }
        if (*in == '%') {
            int high = hex_digit_value(in[1]);
            // The second digit is read only if the first was one, so a "%" at the end of the text
            // does not lead past the terminator.
            int low = high >= 0 ? hex_digit_value(in[2]) : -1;
            if (low >= 0) {
                char c = (char)(high << 4 | low);
                if (strict && (c == '\0' || c == '/')) {
                    *out = '\0';
                    return text + 1;
                }
                *out++ = c;
                in += 3;
                continue;
            }
            // In the lax mode a malformed escape falls through and its "%" is copied as it stands.
            if (strict)
                return nullptr;
        }
        *out++ = *in++;
    }
    *out = '\0';
    return text;
}

bool parse_mac_address(const char *text, struct sockaddr *hardware)
{
    unsigned char bytes[6];
    for (int i = 0; i < 6; i++) {
        int high = hex_digit_value(*text);
        if (high < 0)
            return false;
        text++;
        int low = hex_digit_value(*text);
        // A single digit is a whole byte, so "5:" gives 0x05 and "1a:" gives 0x1a.
        if (low >= 0) {
            high = high << 4 | low;
            text++;
        }
        bytes[i] = (unsigned char)high;
        if (i < 5 && *text++ != ':')
            return false;
    }
    if (*text)
        return false;
    // hardware is written only after the whole text has parsed, so a refusal leaves it unchanged.
    hardware->sa_family = ARPHRD_ETHER;
    memcpy(hardware->sa_data, bytes, 6);
    return true;
}

unsigned print_flag_names(const unsigned *values, const char *names, unsigned bits, const char *separator)
{
    bool first = true;
    for (; *names; names += strlen(names) + 1, values++) {
        if (*values & bits) {
            printf("%s%s", first ? "" : separator, names);
            first = false;
            // Printed bits are dropped, so a later name for the same bits stays silent: with
            // values 3 and 1 and bits 3, only the first name appears.
            bits &= ~*values;
        }
    }
    return bits;
}

void print_visible_char(int c, FILE *stream)
{
    if (c < 0) {
        fputs("M-", stream);
        // Keeps the low seven bits for the tests below: -23 becomes 105 and prints "M-i", -1
        // becomes 127 and prints "M-^?".
        c &= 0x7f;
    }
    if (c < 32) {
        putc('^', stream);
        putc(c + 64, stream);
    } else if (c == 127) {
        fputs("^?", stream);
    } else if (c == 155) {
        fputs("^{", stream);
    } else {
        putc(c, stream);
    }
}

int keyword_index(const char *list, const char *word)
{
    for (int i = 0; *list; i++, list += strlen(list) + 1)
        if (strcmp(list, word) == 0)
            return i;
    return -1;
}

int keyword_prefix_index(const char *list, const char *word)
{
    size_t length = strlen(word);
    if (!length)
        return -1;
    int found = -1;
    for (int i = 0; *list; i++, list += strlen(list) + 1) {
        // An exact match wins even if earlier entries made the prefix ambiguous.
        if (strcmp(list, word) == 0)
            return i;
        if (strncmp(list, word, length) == 0)
            found = found == -1 ? i : -2;
    }
    return found < 0 ? -1 : found;
}
