// hexdump and its format engine: format groups of units, each an iteration
// count, a byte count and a printf-like text, applied to blocks of input.
#include "common/numbers.h"
#include "common/reading.h"
#include "multicall/core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Dumps input in rows laid out by format strings: each string is parsed into a group of units,
// each unit is compiled into items that hold one printf conversion, and each block of input is
// then printed once per group. Control runs from the option loop through add_format into dump_run,
// which sizes the groups, rewrites their units and pulls blocks through get_block, fill_block and
// next_file. These functions share the single global state, which holds offsets, buffers and the
// repeat-squeezing mode. Sizing must come before rewriting, and parsing before both, because the
// block size is the largest group's size.
enum class item_kind : uint8_t {
    text, character, signed_int, unsigned_int, floating, string, address, end_address, escaped, printable, named,
};

// One literal text, or one conversion together with the literal text up to the next percent sign.
// Keeping the conversion's index lets the printer swap that character in place, for example from c
// to s, without building a new format.
struct print_item {
    print_item *next;
    item_kind kind;
    bool filler, long_int;
    unsigned byte_count;
    size_t conversion;       // index of the conversion character in format
    char *format;
    long trailing;           // index of a trailing blank, or -1
};

// A byte_count of 0 means the format gave none; rewrite_unit then replaces it with the sum of its
// items. An explicit iteration count sets count_given, which stops dump_run from stretching the
// unit, and ignore keeps an end-offset unit out of the block loop.
struct format_unit {
    format_unit *next;
    print_item *items;
    bool count_given, ignore;
    unsigned iterations, byte_count;
    char *text;
};

// Groups do not share out the block: each starts again at its first byte, so two groups show the
// same data in two forms.
struct format_group {
    format_group *next;
    format_unit *units;
    unsigned size;
};

// Modes of repeat squeezing. FIRST means there is no earlier block to compare with, WAITING that
// the last block was printed, DUPLICATE that the star for the current run is already out. SHOW_ALL
// turns squeezing off and is never left once set.
enum : uint8_t { SHOW_ALL, DUPLICATE, FIRST, WAITING };

struct dump_state {
    // Bytes still to be skipped; next_file spends it across operands before any data is delivered.
    unsigned long long skip;
    // Bytes still to be read, or -1 for no limit.
    long long length;
    uint8_t duplicates;
    format_group *groups;
    char **files;
    bool any_names, stdin_used;
    const char *file_name;
    // The unit to print after the last block; a later end-offset unit replaces an earlier one.
    format_unit *end_unit;
    // block_address is the offset of the current block. end_address stays 0 until a short last
    // block fixes the end of input, so nonzero doubles as the signal to blank the items beyond it.
    unsigned long long block_address, end_address, address;
    unsigned block_size;
    int status;
    bool at_eof;
    // The two block buffers trade places on each get_block call, so comparing with the last block
    // needs no copy.
    unsigned char *current, *previous;
};

dump_state state;

bool is_blank(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

[[noreturn]] void bad_format(const char *text)
{
    die("bad format {%s}", text);
}

// Every number in a format (iteration and byte counts, widths, precisions)
// is at most this, and a group at most format_block_limit bytes: larger ones
// would only wrap around or make blocks no router has the memory for.
constexpr unsigned format_number_limit = 1u << 20;
constexpr unsigned long long format_block_limit = 1u << 24;

// Reads the digits at *p with the strict reader (its range message for a
// number above the limit) and moves *p past them.
unsigned format_number(const char **p)
{
    size_t length = strspn(*p, "0123456789");
    if (!length)
        return 0;
    char *digits = must_strndup(*p, length);
    unsigned value = must_parse_uint_range(digits, 0, format_number_limit);
    free(digits);
    *p += length;
    return value;
}

unsigned long long text_size(const char *text);

void add_format(const char *whole)
{
    format_group *group = (format_group *)must_alloc_zeroed(sizeof *group);
    format_group **tail = &state.groups;
    while (*tail)
        tail = &(*tail)->next;
    *tail = group;
    format_unit **unit_tail = &group->units;
    const char *p = whole;
    for (;;) {
        while (is_blank(*p))
            p++;
        if (!*p)
            break;
        format_unit *unit = (format_unit *)must_alloc_zeroed(sizeof *unit);
        unit->iterations = 1;
        *unit_tail = unit;
        unit_tail = &unit->next;
        if (*p >= '0' && *p <= '9') {
            unit->iterations = format_number(&p);
            if (!is_blank(*p) && *p != '/')
                bad_format(whole);
            unit->count_given = true;
        }
        while (is_blank(*p))
            p++;
        if (*p == '/') {
            p++;
            while (is_blank(*p))
                p++;
            if (*p >= '0' && *p <= '9') {
                unit->byte_count = format_number(&p);
                if (!is_blank(*p))
                    bad_format(whole);
            }
        }
        while (is_blank(*p))
            p++;
        if (*p != '"')
            bad_format(whole);
        const char *start = ++p;
        while (*p && *p != '"')
            p++;
        if (!*p)
            bad_format(whole);
        char *text = must_strndup(start, p - start);
        p++;
        char *o = text;
        for (const char *q = text; *q; q++) {
            if (*q == '\\' && q[1]) {
                q++;
                const char *letters = "abfnrtv", *codes = "\a\b\f\n\r\t\v";
                const char *at = strchr(letters, *q);
                *o++ = at ? codes[at - letters] : *q;
            } else {
                *o++ = *q;
            }
        }
        *o = 0;
        unit->text = text;
    }
    unsigned long long size = 0;
    for (format_unit *u = group->units; u; u = u->next) {
        size += (unsigned long long)u->iterations * (u->byte_count ? u->byte_count : text_size(u->text));
        if (size > format_block_limit)
            bad_format(whole);
    }
}

unsigned long long text_size(const char *text)
{
    unsigned long long size = 0;
    for (const char *p = text; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        while (*p && strchr("#-+ 0123456789", *p)) {
            if (*p >= '0' && *p <= '9')
                format_number(&p);
            else
                p++;
        }
        unsigned precision = 0;
        if (*p == '.') {
            p++;
            precision = format_number(&p);
        }
        if (!*p)
            break;
        if (*p == 'l' && !*++p)
            break;
        if (*p == 'c')
            size += 1;
        else if (*p && strchr("diouxX", *p))
            size += 4;
        else if (*p && strchr("eEfgG", *p))
            size += 8;
        else if (*p == 's')
            size += precision;
        else if (*p == '_') {
            p++;
            if (*p == 'c' || *p == 'p' || *p == 'u')
                size += 1;
            else if ((*p == 'a' || *p == 'A') && p[1])
                p++;
            if (!*p)
                break;
        }
    }
    return size;
}

// What printf gets before the conversion must be flags, a width and a
// precision in that order, each number in range: anything else it would
// print as text or refuse at every byte.
void check_conversion_head(const char *start, const char *conversion)
{
    const char *p = start + 1;
    p += strspn(p, "#-+ 0");
    format_number(&p);
    if (*p == '.') {
        p++;
        format_number(&p);
    }
    if (p != conversion)
        die("bad conversion character %%%s", start + 1);
}

// The list ends at 0, so 0 itself can never be an allowed count.
bool allowed(unsigned count, const unsigned *counts)
{
    for (; *counts; counts++)
        if (*counts == count)
            return true;
    return false;
}

void rewrite_unit(format_unit *unit)
{
    print_item **tail = &unit->items;
    unsigned conversions = 0, sum = 0;
    const char *p = unit->text;
    while (*p) {
        print_item *item = (print_item *)must_alloc_zeroed(sizeof *item);
        item->trailing = -1;
        *tail = item;
        tail = &item->next;
        if (*p != '%') {
            const char *start = p;
            p = strchrnul(p, '%');
            item->kind = item_kind::text;
            item->format = must_strndup(start, p - start);
            continue;
        }
        const char *start = p++;
        bool precision_usable = false;
        unsigned precision = 0;
        if (unit->byte_count) {
            while (*p && strchr(".#-+ 0123456789", *p))
                p++;
        } else {
            while (*p && strchr("#-+ 0123456789", *p))
                p++;
            if (*p == '.' && p[1] >= '0' && p[1] <= '9') {
                p++;
                precision = format_number(&p);
                precision_usable = true;
            }
        }
        check_conversion_head(start, p);
        // The format keeps everything up to the conversion; the engine's own
        // conversions lose their "_" and letter.
        size_t head = p - start;
        char conversion = *p;
        static const unsigned int_counts[] = {4, 2, 1, 0}, float_counts[] = {8, 4, 0}, one[] = {1, 0};
        const unsigned *counts = nullptr;
        char printed = conversion;
        size_t consumed = 1;
        bool is_address = false;
        if (conversion == 'l' && p[1] && strchr("diouxX", p[1])) {
            item->long_int = true;
            head++;
            conversion = printed = p[1];
            consumed = 1;
            p++;
        }
        if (conversion == 'c') {
            item->kind = item_kind::character;
            counts = one;
        } else if (conversion && strchr("di", conversion)) {
            item->kind = item_kind::signed_int;
            counts = int_counts;
        } else if (conversion && strchr("ouxX", conversion)) {
            item->kind = item_kind::unsigned_int;
            counts = int_counts;
        } else if (conversion && strchr("eEfgG", conversion)) {
            item->kind = item_kind::floating;
            counts = float_counts;
        } else if (conversion == 's') {
            item->kind = item_kind::string;
            unsigned count = unit->byte_count ? unit->byte_count : precision_usable ? precision : 0;
            if (!count)
                die("%%s requires a precision or a byte count");
            item->byte_count = count;
        } else if (conversion == '_' && (p[1] == 'a' || p[1] == 'A') && p[2] && strchr("dox", p[2])) {
            item->kind = p[1] == 'a' ? item_kind::address : item_kind::end_address;
            printed = p[2];
            consumed = 3;
            is_address = true;
            if (p[1] == 'A') {
                state.end_unit = unit;
                unit->ignore = true;
            }
        } else if (conversion == '_' && p[1] == 'c') {
            item->kind = item_kind::escaped;
            counts = one;
            printed = 'c';
            consumed = 2;
        } else if (conversion == '_' && p[1] == 'p') {
            item->kind = item_kind::printable;
            counts = one;
            printed = 'c';
            consumed = 2;
        } else if (conversion == '_' && p[1] == 'u') {
            item->kind = item_kind::named;
            counts = one;
            printed = 'c';
            consumed = 2;
        } else {
            die("bad conversion character %%%s", p);
        }
        if (counts) {
            if (unit->byte_count && !allowed(unit->byte_count, counts))
                die("bad byte count for conversion character %s", p);
            item->byte_count = unit->byte_count ? unit->byte_count : counts[0];
        }
        if (!is_address && ++conversions > 1 && unit->byte_count)
            die("byte count with multiple conversion characters");
        p += consumed;
        const char *rest = p;
        p = strchrnul(p, '%');
        size_t rest_length = p - rest;
        item->format = (char *)must_alloc(head + 1 + rest_length + 1);
        memcpy(item->format, start, head);
        item->format[head] = printed;
        memcpy(item->format + head + 1, rest, rest_length);
        item->format[head + 1 + rest_length] = 0;
        item->conversion = head;
        sum += item->byte_count;
    }
    if (!unit->byte_count)
        unit->byte_count = sum;
}

// Makes an item print blanks of its normal width once input has run out. "%04x " becomes "%4s ",
// and printing an empty string through it gives the same five columns. The change is permanent,
// which is fine because no block follows the one that set end_address.
void make_filler(print_item *item)
{
    char *f = item->format;
    size_t at = 1;
    char *out = (char *)must_alloc(strlen(f) + 2);
    out[0] = '%';
    size_t o = 1, i = 1;
    // Flags are dropped since zero padding, signs and the alternate form have no defined meaning
    // for %s, and alignment does not matter for blanks.
    while (f[i] && strchr(" -0+#", f[i]))
        i++;
    for (; i < item->conversion; i++)
        if (f[i] != 'l')
            out[o++] = f[i];
    out[o++] = 's';
    at = o;
    strcpy(out + o, f + item->conversion + 1);
    // The text after the conversion has moved, so the index of the trailing blank moves with it:
    // in "%04x " it goes from 4 to 3.
    long shift = (long)at - (long)(item->conversion + 1);
    if (item->trailing >= 0)
        item->trailing += shift;
    item->conversion = at - 1;
    item->format = out;
    item->filler = true;
}

// Opens the next operand on standard input; false when none is left.
bool next_file(void)
{
    for (;;) {
        bool named;
        if (*state.files) {
            state.file_name = *state.files++;
            named = true;
            // Each operand is opened onto stdin, so the reading code deals with a single stream.
            // One that fails to open sets the exit status and the next is tried.
            if (!freopen(state.file_name, "r", stdin)) {
                report_perror_text(state.file_name);
                state.status = 1;
                continue;
            }
        } else if (!state.any_names && !state.stdin_used) {
            // Standard input serves as the operand just once, and not at all if names were given,
            // even when none of them could be opened.
            state.stdin_used = true;
            state.file_name = "stdin";
            named = false;
        } else {
            return false;
        }
        state.at_eof = false;
        if (state.skip) {
            struct stat st;
            if (named) {
                must_fstat(0, &st, state.file_name);
                // A file that lies wholly inside the skip is passed over by its size. With a skip
                // of 10 and files of 4 and 20 bytes, the first leaves 6 to skip, the second is
                // read from offset 6, and dumping starts at address 10. Devices and pipes are
                // excluded because their size does not tell how much data they hold.
                if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISFIFO(st.st_mode)
                    && state.skip >= (unsigned long long)st.st_size) {
                    state.skip -= st.st_size;
                    state.block_address += st.st_size;
                    state.address += st.st_size;
                    state.at_eof = true;
                    continue;
                }
            }
            if (fseeko(stdin, (off_t)state.skip, SEEK_SET) < 0)
                die_perror_text(named ? state.file_name : "stdin");
            state.block_address += state.skip;
            // get_block copied block_address into address before this ran, so both must move or
            // the end offset would miss the skipped bytes.
            state.address += state.skip;
            state.skip = 0;
        }
        return true;
    }
}

// Fills the current buffer across operand boundaries, so a row may mix the end of one file with
// the start of the next. A result below the block size means that input or the length limit is
// used up.
unsigned fill_block(void)
{
    unsigned got = 0;
    while (state.length != 0 && got < state.block_size) {
        if (state.at_eof && !next_file())
            break;
        size_t want = state.block_size - got;
        // With a limit of 20 and blocks of 16, the first block reads 16 bytes and the second asks
        // for just 4.
        if (state.length > 0 && (unsigned long long)state.length < want)
            want = state.length;
        size_t n = fread(state.current + got, 1, want, stdin);
        if (n == 0) {
            if (ferror(stdin))
                report_perror_text(state.file_name);
            // Clears the end-of-file mark on stdin; the loop then turns to the next operand and
            // keeps what the block already holds.
            clearerr(stdin);
            state.at_eof = true;
            continue;
        }
        got += n;
        if (state.length > 0)
            state.length -= n;
    }
    return got;
}

// Delivers the next block to print and returns false when there is none. Repeated blocks are
// swallowed here, so callers see gaps in block_address rather than duplicates.
bool get_block(void)
{
    unsigned size = state.block_size;
    if (state.current) {
        unsigned char *t = state.current;
        state.current = state.previous;
        state.previous = t;
        state.block_address += size;
    } else {
        state.current = (unsigned char *)must_alloc_zeroed(size);
        state.previous = (unsigned char *)must_alloc_zeroed(size);
    }
    state.address = state.block_address;
    for (;;) {
        unsigned n = fill_block();
        if (n == size) {
            // FIRST is tested before the comparison because the previous buffer starts out zeroed;
            // otherwise an opening block of zeros would be squeezed away.
            if (state.duplicates == SHOW_ALL || state.duplicates == FIRST
                || memcmp(state.current, state.previous, size) != 0) {
                if (state.duplicates == DUPLICATE || state.duplicates == FIRST)
                    state.duplicates = WAITING;
                return true;
            }
            if (state.duplicates == WAITING) {
                puts("*");
                state.duplicates = DUPLICATE;
            }
            // No buffer swap is needed on this path: current and previous are equal, so current
            // can be overwritten.
            state.block_address += size;
            state.address = state.block_address;
            continue;
        }
        if (n == 0)
            return false;
        // A short last block that matches the start of the previous one is squeezed too. For 40
        // zero bytes in blocks of 16, the row at 0 is printed, then one star, and end_address
        // becomes 32 + 8 = 40.
        if (state.duplicates != SHOW_ALL && state.duplicates != FIRST
            && memcmp(state.current, state.previous, n) == 0) {
            if (state.duplicates != DUPLICATE)
                puts("*");
            // The end offset still counts these bytes.
            state.end_address = state.address + n;
            return false;
        }
        // Clears what an older block left behind, so a value that straddles the end of input is
        // completed with zero bytes.
        memset(state.current + n, 0, size - n);
        state.end_address = state.address + n;
        return true;
    }
}

// The names lie end to end in code order, each with its own terminator, so the position in the
// list is the control code.
const char control_names[] = "nul\0soh\0stx\0etx\0eot\0enq\0ack\0bel\0bs\0ht\0lf\0vt\0ff\0cr\0so\0si\0"
                             "dle\0dc1\0dc2\0dc3\0dc4\0nak\0syn\0etb\0can\0em\0sub\0esc\0fs\0gs\0rs\0us\0";

// Steps over c names; for 2 it passes "nul" and "soh" and returns "stx". The code must be below
// 32.
const char *control_name(unsigned c)
{
    const char *p = control_names;
    while (c--)
        p += strlen(p) + 1;
    return p;
}

void print_item_value(print_item *item, const unsigned char *data, unsigned long long address)
{
    char *f = item->format;
    char &conversion = f[item->conversion];
    // Addresses past the end become fillers as well: their format now wants
    // a string.
    if (item->filler) {
        printf(f, "");
        return;
    }
    switch (item->kind) {
    case item_kind::text:
        fputs(f, stdout);
        return;
    case item_kind::address:
    case item_kind::end_address:
        printf(f, (unsigned)address);
        return;
    default:
        break;
    }
    switch (item->kind) {
    case item_kind::character:
        printf(f, *data);
        break;
    case item_kind::signed_int:
    case item_kind::unsigned_int: {
        unsigned long value;
        bool is_signed = item->kind == item_kind::signed_int;
        if (item->byte_count == 4) {
            uint32_t v;
            memcpy(&v, data, 4);
            value = is_signed ? (unsigned long)(long)(int32_t)v : v;
        } else if (item->byte_count == 2) {
            uint16_t v;
            memcpy(&v, data, 2);
            value = is_signed ? (unsigned long)(long)(int16_t)v : v;
        } else {
            value = *data;
        }
        if (item->long_int)
            printf(f, value);
        else
            printf(f, (unsigned)value);
        break;
    }
    case item_kind::floating:
        if (item->byte_count == 8) {
            double d;
            memcpy(&d, data, 8);
            printf(f, d);
        } else {
            float d;
            memcpy(&d, data, 4);
            printf(f, (double)d);
        }
        break;
    case item_kind::string: {
        // Exactly byte_count bytes: the block holds no terminator.
        char small[256];
        char *copy = item->byte_count < sizeof small ? small : (char *)must_alloc(item->byte_count + 1);
        memcpy(copy, data, item->byte_count);
        copy[item->byte_count] = 0;
        printf(f, copy);
        if (copy != small)
            free(copy);
        break;
    }
    case item_kind::printable:
        printf(f, *data >= 32 && *data <= 126 ? *data : '.');
        break;
    case item_kind::escaped: {
        static const char special[] = "\0\a\b\f\n\r\t\v";
        static const char letters[] = "0abfnrtv";
        const char *at = (const char *)memchr(special, *data, 8);
        if (at) {
            char text[3] = {'\\', letters[at - special], 0};
            conversion = 's';
            printf(f, text);
        } else if (*data >= 32 && *data <= 126) {
            printf(f, *data);
        } else {
            char text[8];
            snprintf(text, sizeof text, "%03o", *data);
            conversion = 's';
            printf(f, text);
        }
        conversion = 'c';
        break;
    }
    case item_kind::named:
        if (*data < 32 || *data == 127) {
            conversion = 's';
            printf(f, *data == 127 ? "del" : control_name(*data));
        } else if (*data < 127) {
            printf(f, *data);
        } else {
            conversion = 'x';
            printf(f, (unsigned)*data);
        }
        conversion = 'c';
        break;
    default:
        break;
    }
}

int dump_run(char **files)
{
    for (format_group *g = state.groups; g; g = g->next) {
        unsigned size = 0;
        for (format_unit *u = g->units; u; u = u->next)
            size += u->iterations * (unsigned)(u->byte_count ? u->byte_count : text_size(u->text));
        g->size = size;
        if (size > state.block_size)
            state.block_size = size;
    }
    for (format_group *g = state.groups; g; g = g->next) {
        format_unit *last = nullptr;
        for (format_unit *u = g->units; u; u = u->next) {
            rewrite_unit(u);
            last = u;
        }
        if (last && g->size < state.block_size && !last->count_given && last->byte_count)
            last->iterations += (state.block_size - g->size) / last->byte_count;
        for (format_unit *u = g->units; u; u = u->next) {
            if (u->iterations <= 1)
                continue;
            print_item *item = u->items;
            while (item && item->next)
                item = item->next;
            if (item && *item->format && is_blank(item->format[strlen(item->format) - 1]))
                item->trailing = strlen(item->format) - 1;
        }
    }
    state.files = files;
    state.any_names = *files != nullptr;
    if (!state.block_size)
        return state.status;
    while (get_block()) {
        for (format_group *g = state.groups; g; g = g->next) {
            unsigned long long address = state.block_address;
            const unsigned char *data = state.current;
            for (format_unit *u = g->units; u; u = u->next) {
                if (u->ignore)
                    continue;
                for (unsigned it = 0; it < u->iterations; it++) {
                    for (print_item *item = u->items; item; item = item->next) {
                        if (state.end_address && address >= state.end_address && item->kind != item_kind::text
                            && !item->filler)
                            make_filler(item);
                        char saved = 0;
                        bool cut = it + 1 == u->iterations && item->trailing >= 0;
                        if (cut) {
                            saved = item->format[item->trailing];
                            item->format[item->trailing] = 0;
                        }
                        if (data + item->byte_count <= state.current + state.block_size)
                            print_item_value(item, data, address);
                        if (cut)
                            item->format[item->trailing] = saved;
                        address += item->byte_count;
                        data += item->byte_count;
                    }
                }
            }
        }
    }
    if (state.end_unit) {
        if (!state.end_address) {
            if (!state.address)
                return state.status;
            state.end_address = state.address;
        }
        // Only its addresses and texts: the unit's other conversions have no
        // bytes left to show.
        for (print_item *item = state.end_unit->items; item; item = item->next)
            if (item->kind == item_kind::text || item->kind == item_kind::address
                || item->kind == item_kind::end_address)
                print_item_value(item, nullptr, state.end_address);
    }
    return state.status;
}

} // namespace

int hexdump_main(int argc, char **argv)
{
    static const char address_group[] = "\"%07.7_Ax\n\"";
    static const char *const option_groups[] = {
        "\"%07.7_ax \" 16/1 \"%03o \" \"\\n\"",       // b
        "\"%07.7_ax \" 16/1 \"%3_c \" \"\\n\"",       // c
        "\"%07.7_ax \" 8/2 \"  %05u \" \"\\n\"",      // d
        "\"%07.7_ax \" 8/2 \" %06o \" \"\\n\"",       // o
        "\"%07.7_ax \" 8/2 \"   %04x \" \"\\n\"",     // x
    };
    state = dump_state{};
    state.length = -1;
    state.duplicates = FIRST;
    state.at_eof = true;
    int c;
    while ((c = getopt(argc, argv, "bcdoxCe:f:n:s:v")) != -1) {
        const char *letters = "bcdox";
        const char *at = strchr(letters, c);
        if (at && c) {
            add_format(address_group);
            add_format(option_groups[at - letters]);
            continue;
        }
        switch (c) {
        case 'C':
            add_format("\"%08.8_Ax\n\"");
            add_format("\"%08.8_ax  \" 8/1 \"%02x \" \"  \" 8/1 \"%02x \" ");
            add_format("\"  |\" 16/1 \"%_p\" \"|\\n\"");
            break;
        case 'e':
            add_format(optarg);
            break;
        case 'f': {
            FILE *f = must_fopen_for_read(optarg);
            for (char *line; (line = read_line_stripped(f)); free(line)) {
                const char *p = line;
                while (is_blank(*p))
                    p++;
                if (*p && *p != '#')
                    add_format(p);
            }
            fclose(f);
            break;
        }
        case 'n':
            state.length = must_parse_nonneg_int(optarg);
            break;
        case 's':
            state.skip = must_parse_ull_range(optarg, 0, 0, 0x7fffffffffffffffull, power_of_two_suffixes);
            break;
        case 'v':
            state.duplicates = SHOW_ALL;
            break;
        default:
            show_usage();
        }
    }
    if (!state.groups) {
        add_format(address_group);
        add_format("\"%07.7_ax \" 8/2 \"%04x \" \"\\n\"");
    }
    return dump_run(argv + optind);
}
