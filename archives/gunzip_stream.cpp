// The gzip decompressor: the gzip member container around table-driven
// DEFLATE decoding with a 32 KiB window and constant memory.
#include "archives/unpack.h"
#include "archives/gzip_crc.h"
#include "multicall/core.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int input_size = 16384;
// Bytes kept in front of each refill, so that whole bytes still held in the
// bit buffer can be handed back for the trailer.
constexpr int input_history = 8;
constexpr unsigned window_size = 32768;
constexpr int max_bits = 15;

// Table entry: value (16 bits), extra bits or sub-table width (4), bits
// consumed (5), kind (3).
enum : uint32_t { kind_literal = 0, kind_base = 1, kind_end = 2, kind_link = 3, kind_invalid = 4 };
// The arguments are not masked, so one too large for its field would spill into the next. In a
// kind_link entry, length is the primary width, extra the width of the sub-table and value the
// index where it starts.
constexpr uint32_t make_entry(uint32_t kind, uint32_t length, uint32_t extra, uint32_t value)
{
    return kind << 25 | length << 20 | extra << 16 | value;
}
constexpr uint32_t entry_kind(uint32_t e) { return e >> 25; }
constexpr int entry_length(uint32_t e) { return (int)(e >> 20 & 31); }
constexpr int entry_extra(uint32_t e) { return (int)(e >> 16 & 15); }
constexpr uint32_t entry_value(uint32_t e) { return e & 0xffff; }
constexpr uint32_t invalid_entry = make_entry(kind_invalid, 0, 0, 0);

// Room for the worst complete codes with the lookup widths used below.
constexpr int literal_entries = 4096;
constexpr int distance_entries = 2048;

// Indexed by symbol minus 257 together with length_extra. Symbol 266 has base 13 and one extra
// bit, so it covers lengths 13 and 14.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                        33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t length_code_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class table_kind { literal, distance, lengths };

// One state serves all members of a stream: the fixed tables are built at most once, while
// inflate_member resets the bit buffer, window position, CRC and counters. Input bytes pass
// through bits into table lookups, and decoded bytes go to window, which is both match history and
// output buffer.
struct inflate_state {
    unsigned char input[input_size];
    int input_pos, input_fill;
    int source;
    uint64_t bits;
    int bit_count;
    unsigned char window[window_size];
    unsigned window_pos;
    uint64_t member_output;      // bytes produced by this member, for distance checks
    uint32_t crc;
    uint64_t output_count;
    unpack_state *unpack;
    const char *message;         // null: already reported
    jmp_buf abandon;
    bool fixed_built;
    uint32_t literal_table[literal_entries];
    uint32_t distance_table[distance_entries];
    uint32_t fixed_literal[512];
    uint32_t fixed_distance[32];
    uint32_t lengths_table[128];
};

// Valid just while inflate_member is running, since that function sets the jump target. The header
// and trailer code returns false instead.
[[noreturn]] void abandon(inflate_state *s, const char *message)
{
    s->message = message;
    longjmp(s->abandon, 1);
}

// ---- input -----------------------------------------------------------------

// Makes n bytes available at input_pos, moving the unread ones to the front;
// false when the input ends first.
bool have_bytes(inflate_state *s, int n)
{
    int unread = s->input_fill - s->input_pos;
    if (unread >= n)
        return true;
    memmove(s->input, s->input + s->input_pos, unread);
    s->input_pos = 0;
    s->input_fill = unread;
    while (s->input_fill < n) {
        ssize_t got = safe_read(s->source, s->input + s->input_fill, input_size - s->input_fill);
        if (got < 0) {
            report_error("read error");
            s->message = nullptr;
            return false;
        }
        if (got == 0)
            return false;
        s->input_fill += (int)got;
    }
    return true;
}

// Expects input_pos to equal input_fill, as anything unread would be lost. The last 8 bytes stay
// in front of input_pos because some may still sit whole in the bit buffer, and return_bytes steps
// back over them.
void refill_for_bits(inflate_state *s)
{
    int keep = s->input_fill < input_history ? s->input_fill : input_history;
    memmove(s->input, s->input + s->input_fill - keep, keep);
    s->input_pos = s->input_fill = keep;
    ssize_t got = safe_read(s->source, s->input + keep, input_size - keep);
    if (got <= 0)
        abandon(s, "unexpected end of file");
    s->input_fill += (int)got;
}

[[gnu::always_inline]] inline void need_bits(inflate_state *s, int n)
{
    if (s->bit_count >= n)
        return;
    // Eight bytes at once while the buffer has them: the common case.
    if (s->input_fill - s->input_pos >= 8) {
        uint64_t word;
        memcpy(&word, s->input + s->input_pos, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        // Bits above the new count repeat bytes not yet taken; the next
        // refill puts the same bits there again.
        s->bits |= word << s->bit_count;
        // With 13 bits held, (63 - 13) >> 3 = 6 bytes are taken and 13 | 56 = 61 is the new count.
        // The count always ends between 56 and 63, in step with the bytes taken.
        s->input_pos += (63 - s->bit_count) >> 3;
        s->bit_count |= 56;
        return;
    }
    while (s->bit_count < n) {
        if (s->input_pos == s->input_fill)
            refill_for_bits(s);
        // Take as many bytes as fit while they are at hand.
        do {
            s->bits |= (uint64_t)s->input[s->input_pos++] << s->bit_count;
            s->bit_count += 8;
        } while (s->bit_count <= 56 && s->input_pos < s->input_fill);
    }
}

// Asking for 0 bits returns 0 without reading input, which inflate_stored relies on at a byte
// boundary.
[[gnu::always_inline]] inline uint32_t take_bits(inflate_state *s, int n)
{
    need_bits(s, n);
    uint32_t v = (uint32_t)(s->bits & ((1u << n) - 1));
    s->bits >>= n;
    s->bit_count -= n;
    return v;
}

// Hands whole bytes of the bit buffer back to the input.
void return_bytes(inflate_state *s)
{
    s->input_pos -= s->bit_count / 8;
    s->bits = 0;
    s->bit_count = 0;
}

// ---- output ----------------------------------------------------------------

void flush_window(inflate_state *s)
{
    s->crc = gzip_crc32(s->crc, s->window, s->window_pos);
    s->output_count += s->window_pos;
    if (unpack_write(s->unpack, s->window, s->window_pos) < 0)
        abandon(s, nullptr);
    s->window_pos = 0;
}

[[gnu::always_inline]] inline void put_byte(inflate_state *s, unsigned char byte)
{
    s->window[s->window_pos++] = byte;
    if (s->window_pos == window_size)
        flush_window(s);
}

void copy_match(inflate_state *s, unsigned length, unsigned distance)
{
    // A distance beyond the member's own output would reach window bytes that this member never
    // wrote.
    if (distance > s->member_output)
        abandon(s, "corrupted data");
    s->member_output += length;
    // The mask wraps a start that falls before the front of the window: window_pos 10 and distance
    // 20 give 32758.
    unsigned from = (s->window_pos - distance) & (window_size - 1);
    if (distance >= length && from + length <= window_size && s->window_pos + length <= window_size) {
        memcpy(s->window + s->window_pos, s->window + from, length);
        s->window_pos += length;
        if (s->window_pos == window_size)
            flush_window(s);
        return;
    }
    // Overlapping or wrapping: byte by byte, the copy may read what it wrote.
    while (length--) {
        // With distance 1 and length 5 the last byte is repeated five times, each turn reading
        // what the one before wrote. The window can fill in the middle of a match, so the test for
        // a flush is inside the loop.
        s->window[s->window_pos++] = s->window[from];
        from = (from + 1) & (window_size - 1);
        if (s->window_pos == window_size)
            flush_window(s);
    }
}

// ---- code tables -------------------------------------------------------------

uint32_t symbol_entry(table_kind kind, int symbol, int length)
{
    switch (kind) {
    case table_kind::literal:
        if (symbol < 256)
            return make_entry(kind_literal, length, 0, symbol);
        if (symbol == 256)
            return make_entry(kind_end, length, 0, 0);
        if (symbol < 286)
            return make_entry(kind_base, length, length_extra[symbol - 257], length_base[symbol - 257]);
        return invalid_entry;
    case table_kind::distance:
        if (symbol < 30)
            return make_entry(kind_base, length, distance_extra[symbol], distance_base[symbol]);
        return invalid_entry;
    case table_kind::lengths:
        return make_entry(kind_literal, length, 0, symbol);
    }
    return invalid_entry;
}

// DEFLATE stores Huffman codes from their highest bit, while the bit buffer is read from its
// lowest. A table index is therefore the mirrored code: 110 becomes 011.
unsigned reverse_bits(unsigned code, int length)
{
    unsigned r = 0;
    while (length--) {
        r = r << 1 | (code & 1);
        code >>= 1;
    }
    return r;
}

// Canonical codes from code lengths into a primary table of 2^width entries
// with sub-tables for longer codes. Unused entries stay invalid, so an
// incomplete code fails only if the data uses a missing code. False for an
// over-subscribed code or when the tables would not fit.
bool build_table(uint32_t *table, int capacity, int width, const uint8_t *lengths, int count, table_kind kind)
{
    int length_count[max_bits + 1] = {};
    for (int i = 0; i < count; i++)
        length_count[lengths[i]]++;
    length_count[0] = 0;
    // left is the number of codes still free at each length. Lengths 1, 2, 2 leave 1 and then 0, a
    // complete code; lengths 1, 1, 1 give 2 - 3 = -1 and are refused.
    int left = 1;
    for (int len = 1; len <= max_bits; len++) {
        left = (left << 1) - length_count[len];
        if (left < 0)
            return false;
    }
    unsigned next_code[max_bits + 2];
    unsigned code = 0;
    // Finds the first code of each length. For lengths 1, 2, 2 these are 0 and (0 + 1) << 1 = 2,
    // so the codes are 0, 10 and 11.
    for (int len = 1; len <= max_bits; len++) {
        code = (code + length_count[len - 1]) << 1;
        next_code[len] = code;
    }
    int primary = 1 << width;
    for (int i = 0; i < capacity; i++)
        table[i] = invalid_entry;
    // Longest code below each primary slot decides its sub-table width.
    uint8_t longest[1 << 9] = {};
    unsigned codes[320];
    for (int i = 0; i < count; i++) {
        int len = lengths[i];
        if (!len)
            continue;
        codes[i] = reverse_bits(next_code[len]++, len);
        if (len > width) {
            unsigned slot = codes[i] & (primary - 1);
            if (len > longest[slot])
                longest[slot] = (uint8_t)len;
        }
    }
    int used = primary;
    for (int slot = 0; slot < primary; slot++) {
        if (!longest[slot])
            continue;
        // If the longest code in a slot has 12 bits and width is 9, the sub-table needs 2^3 = 8
        // entries. Sub-tables are laid one after another behind the primary entries.
        int sub_width = longest[slot] - width;
        if (used + (1 << sub_width) > capacity)
            return false;
        table[slot] = make_entry(kind_link, width, sub_width, used);
        used += 1 << sub_width;
    }
    for (int i = 0; i < count; i++) {
        int len = lengths[i];
        if (!len)
            continue;
        if (len <= width) {
            uint32_t e = symbol_entry(kind, i, len);
            // The index bits above the code belong to whatever follows in the stream, so each
            // combination of them needs the same entry. Code 10, mirrored to 01, goes to 1, 5, 9
            // and so on.
            for (unsigned at = codes[i]; at < (unsigned)primary; at += 1u << len)
                table[at] = e;
            continue;
        }
        uint32_t link = table[codes[i] & (primary - 1)];
        int sub_width = entry_extra(link);
        int sub_len = len - width;
        uint32_t e = symbol_entry(kind, i, sub_len);
        // The same filling within a sub-table: with sub-table width 3 and primary width 9, a
        // 10-bit code has sub_len 1 and takes four of the eight entries.
        for (unsigned at = codes[i] >> width; at < (1u << sub_width); at += 1u << sub_len)
            table[entry_value(link) + at] = e;
    }
    return true;
}

// One request for 15 bits covers both lookups. It can look past the end of the compressed data,
// where the 8 trailer bytes supply the bits until return_bytes hands them back. width must be the
// one the table was built with.
[[gnu::always_inline]] inline uint32_t decode_symbol(inflate_state *s, const uint32_t *table, int width)
{
    need_bits(s, max_bits);
    uint32_t e = table[s->bits & ((1u << width) - 1)];
    if (entry_kind(e) == kind_link) {
        s->bits >>= width;
        s->bit_count -= width;
        e = table[entry_value(e) + (s->bits & ((1u << entry_extra(e)) - 1))];
    }
    if (entry_kind(e) == kind_invalid)
        abandon(s, "corrupted data");
    int len = entry_length(e);
    s->bits >>= len;
    s->bit_count -= len;
    return e;
}

// These constant lengths form a valid code and none exceeds its table width, so the results of
// build_table need no test. Just 30 of the 32 five-bit distance codes are assigned; the other two
// stay invalid.
void build_fixed(inflate_state *s)
{
    uint8_t lengths[288];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    build_table(s->fixed_literal, 512, 9, lengths, 288, table_kind::literal);
    memset(lengths, 5, 30);
    build_table(s->fixed_distance, 32, 5, lengths, 30, table_kind::distance);
    s->fixed_built = true;
}

// Reads the description of a block's own codes, which is itself Huffman coded: a small table is
// built first and then used to decode the lengths for the other two.
void read_dynamic_tables(inflate_state *s)
{
    int literal_count = (int)take_bits(s, 5) + 257;
    int distance_count = (int)take_bits(s, 5) + 1;
    int code_count = (int)take_bits(s, 4) + 4;
    if (literal_count > 286 || distance_count > 30)
        abandon(s, "corrupted data");
    uint8_t code_lengths[19] = {};
    // The lengths come in a fixed shuffled order and may stop early. Those not sent stay 0, which
    // build_table takes as unused.
    for (int i = 0; i < code_count; i++)
        code_lengths[length_code_order[i]] = (uint8_t)take_bits(s, 3);
    if (!build_table(s->lengths_table, 128, 7, code_lengths, 19, table_kind::lengths))
        abandon(s, "corrupted data");
    // Both sets of lengths share one array because a repeat may run from the literal lengths into
    // the distance lengths.
    uint8_t lengths[286 + 30];
    int total = literal_count + distance_count;
    for (int i = 0; i < total;) {
        int symbol = (int)entry_value(decode_symbol(s, s->lengths_table, 7));
        if (symbol < 16) {
            lengths[i++] = (uint8_t)symbol;
            continue;
        }
        int repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                abandon(s, "corrupted data");
            value = lengths[i - 1];
            repeat = 3 + (int)take_bits(s, 2);
        } else if (symbol == 17) {
            repeat = 3 + (int)take_bits(s, 3);
        } else {
            repeat = 11 + (int)take_bits(s, 7);
        }
        // Keeps the fill inside the announced lengths: at i = 310 with a total of 312, a repeat of
        // 3 is refused.
        if (i + repeat > total)
            abandon(s, "corrupted data");
        memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (!build_table(s->literal_table, literal_entries, 9, lengths, literal_count, table_kind::literal) ||
        !build_table(s->distance_table, distance_entries, 6, lengths + literal_count, distance_count,
                     table_kind::distance))
        abandon(s, "corrupted data");
}

// The stream puts the extra bits of a length before the distance code and those of the distance
// after it, so these reads cannot be reordered. The widths must match the ones given to
// build_table.
void inflate_coded(inflate_state *s, const uint32_t *literals, int literal_width, const uint32_t *distances,
                   int distance_width)
{
    for (;;) {
        uint32_t e = decode_symbol(s, literals, literal_width);
        uint32_t kind = entry_kind(e);
        if (kind == kind_literal) {
            s->member_output++;
            put_byte(s, (unsigned char)entry_value(e));
            continue;
        }
        if (kind == kind_end)
            return;
        unsigned length = entry_value(e);
        if (entry_extra(e))
            length += take_bits(s, entry_extra(e));
        uint32_t d = decode_symbol(s, distances, distance_width);
        unsigned distance = entry_value(d);
        if (entry_extra(d))
            distance += take_bits(s, entry_extra(d));
        copy_match(s, length, distance);
    }
}

void inflate_stored(inflate_state *s)
{
    // Stored data starts on a byte boundary. Input enters the bit buffer in whole bytes, so
    // bit_count & 7 is the rest of the current byte: with 61 bits held, 5 are dropped.
    take_bits(s, s->bit_count & 7);
    unsigned length = take_bits(s, 16);
    unsigned check = take_bits(s, 16);
    if ((length ^ check) != 0xffff)
        abandon(s, "corrupted data");
    s->member_output += length;
    // Whole bytes may still sit in the bit buffer; the rest comes straight
    // from the input buffer.
    while (length && s->bit_count) {
        // bit_count is a multiple of 8 here, so take_bits has its 8 bits at hand and pulls in no
        // further input.
        put_byte(s, (unsigned char)take_bits(s, 8));
        length--;
    }
    // The bytes copied below bypass the bit buffer: what a wide refill left
    // above its valid bits would no longer match the stream.
    if (!s->bit_count)
        s->bits = 0;
    while (length) {
        if (s->input_pos == s->input_fill)
            refill_for_bits(s);
        unsigned n = (unsigned)(s->input_fill - s->input_pos);
        unsigned room = window_size - s->window_pos;
        // n becomes the least of the unread input, the remaining length and the free window space,
        // so the copy stays inside both buffers.
        if (n > length)
            n = length;
        if (n > room)
            n = room;
        memcpy(s->window + s->window_pos, s->input + s->input_pos, n);
        s->input_pos += (int)n;
        s->window_pos += n;
        length -= n;
        if (s->window_pos == window_size)
            flush_window(s);
    }
}

// One member's DEFLATE data; -1 after reporting.
int inflate_member(inflate_state *s)
{
    // abandon lands here from any depth of the decoding calls. A null message means the cause
    // needs no further report.
    if (setjmp(s->abandon)) {
        if (s->message)
            report_error("%s", s->message);
        return -1;
    }
    s->bits = 0;
    s->bit_count = 0;
    s->window_pos = 0;
    // Starting from zero keeps matches from reaching the previous member's bytes, which are still
    // in the window.
    s->member_output = 0;
    s->crc = 0xffffffffu;
    s->output_count = 0;
    bool last;
    do {
        last = take_bits(s, 1);
        switch (take_bits(s, 2)) {
        case 0:
            inflate_stored(s);
            break;
        case 1:
            if (!s->fixed_built)
                build_fixed(s);
            inflate_coded(s, s->fixed_literal, 9, s->fixed_distance, 5);
            break;
        case 2:
            read_dynamic_tables(s);
            inflate_coded(s, s->literal_table, 9, s->distance_table, 6);
            break;
        default:
            abandon(s, "corrupted data");
        }
    } while (!last);
    // The caller's trailer check needs both steps: the flush completes crc and output_count, and
    // return_bytes moves input_pos back to the first trailer byte.
    flush_window(s);
    return_bytes(s);
    return 0;
}

uint32_t little32(const unsigned char *p)
{
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// Skips n header bytes; false when the input ends first.
bool skip_bytes(inflate_state *s, unsigned n)
{
    while (n) {
        if (!have_bytes(s, 1))
            return false;
        unsigned take = (unsigned)(s->input_fill - s->input_pos);
        if (take > n)
            take = n;
        s->input_pos += (int)take;
        n -= take;
    }
    return true;
}

bool skip_string(inflate_state *s)
{
    for (;;) {
        if (!have_bytes(s, 1))
            return false;
        if (!s->input[s->input_pos++])
            return true;
    }
}

// The member header after the magic; false after "corrupted data" or a
// reported read error.
bool read_member_header(inflate_state *s)
{
    // Default for a short or wrong header. have_bytes replaces it with null once it has reported a
    // read error itself.
    s->message = "corrupted data";
    if (!have_bytes(s, 8) || s->input[s->input_pos] != 8)
        return false;
    // h must be used before the next have_bytes call, which may move the buffer contents.
    const unsigned char *h = s->input + s->input_pos;
    unsigned flags = h[1];
    s->unpack->mtime = (time_t)little32(h + 2);
    s->input_pos += 8;
    // The optional fields follow in the order extra data, name, comment, header CRC, so these
    // tests must keep that order although the flag values do not.
    if (flags & 0x04) {
        if (!have_bytes(s, 2))
            return false;
        unsigned length = s->input[s->input_pos] | s->input[s->input_pos + 1] << 8;
        s->input_pos += 2;
        if (!skip_bytes(s, length))
            return false;
    }
    if ((flags & 0x08) && !skip_string(s))
        return false;
    if ((flags & 0x10) && !skip_string(s))
        return false;
    if ((flags & 0x02) && !skip_bytes(s, 2))
        return false;
    return true;
}

} // namespace

// Takes header, data and trailer of one member after another until no further magic follows. The
// first magic is checked here unless the caller consumed it; later ones are checked at the bottom
// of the loop.
long gunzip_stream(unpack_state *state)
{
    if (!state->magic_consumed) {
        unsigned char magic[2];
        if (full_read(state->source_fd, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
            report_error("invalid magic");
            return -1;
        }
    }
    inflate_state *s = (inflate_state *)must_alloc(sizeof *s);
    s->input_pos = s->input_fill = 0;
    s->source = state->source_fd;
    s->unpack = state;
    s->fixed_built = false;
    long result = 0;
    for (;;) {
        if (!read_member_header(s)) {
            if (s->message)
                report_error("%s", s->message);
            result = -1;
            break;
        }
        if (inflate_member(s) < 0) {
            result = -1;
            break;
        }
        s->message = "corrupted data";
        if (!have_bytes(s, 8)) {
            if (s->message)
                report_error("%s", s->message);
            result = -1;
            break;
        }
        // t points into input, so both trailer fields are compared before the have_bytes call
        // below can move the bytes.
        const unsigned char *t = s->input + s->input_pos;
        s->input_pos += 8;
        if (little32(t) != ~s->crc) {
            report_error("crc error");
            result = -1;
            break;
        }
        // The trailer stores the size modulo 2^32, so a member of 4 GiB plus 5 bytes is compared
        // as 5.
        if (little32(t + 4) != (uint32_t)s->output_count) {
            report_error("incorrect length");
            result = -1;
        }
        // Another member may follow; anything else after a member is ignored.
        if (!have_bytes(s, 2) || s->input[s->input_pos] != 0x1f || s->input[s->input_pos + 1] != 0x8b)
            break;
        s->input_pos += 2;
    }
    free(s);
    return result;
}
