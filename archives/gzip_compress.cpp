// The gzip applet: single-pass LZ77 with hash chains and lazy matching,
// then per block the cheapest of stored, fixed and dynamic Huffman codes.
#include "archives/unpack.h"
#include "archives/gzip_crc.h"
#include "common/options.h"
#include "multicall/core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Reads standard input through a 64 KiB sliding window, turns it into literals and back
// references, and writes a gzip stream to standard output. gzip_main picks a row of search limits
// and hands gzip_compress_stream to the shared unpacking driver; that function resets the state
// behind z, writes the header, runs deflate_input and appends checksum and length. In
// deflate_input, fill_window supplies bytes, insert_string and longest_match find repeats, record
// queues them with their frequencies, and flush_block builds codes from those counts and sends the
// queue. Bits and whole bytes share one buffer, so align_bits must come between put_bits and
// put_byte.
int gunzip_main(int argc, char **argv);

namespace {

// Positions stay below window_bytes, 65536, so they just fit the uint16_t entries of prev and
// head; a larger window needs wider entries. The size must be a power of two because window_mask
// picks a slot by masking.
constexpr unsigned window_half = 32768;
constexpr unsigned window_mask = window_half - 1;
constexpr unsigned window_bytes = 2 * window_half;
constexpr unsigned min_match = 3;
constexpr unsigned max_match = 258;
// The lookahead kept up while input lasts: a match of 258, plus the three-byte hash of a following
// string, plus one, 262 in all. insert_string can then hash every position inside a longest match
// without running past what was read.
constexpr unsigned min_lookahead = max_match + min_match + 1;
constexpr unsigned max_distance = window_half - min_lookahead;   // 32506
// The position, 65274, from which a refill first slides the window. Moving down by window_half
// still leaves 65274 - 32768 = 32506 bytes of history, exactly max_distance.
constexpr unsigned slide_at = window_half + max_distance;
constexpr unsigned hash_size = 32768;
// A match of three bytes further back than this is dropped: its distance code carries at least 11
// extra bits, so it tends to cost more than three literals.
constexpr unsigned too_far = 4096;
constexpr unsigned record_limit = 8192;
constexpr unsigned output_size = 8192;

constexpr int literal_symbols = 286;
constexpr int distance_symbols = 30;
constexpr int length_symbols = 19;

constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t length_code_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// good, log2 chain, lazy / 2, nice / 2. The default row searches at most
// 128 candidates, not 256: the longer chains cost a quarter more time on text
// for under one per cent smaller output.
constexpr uint8_t level_rows[6][4] = {
    {4, 4, 2, 8}, {8, 5, 8, 16}, {8, 7, 8, 64}, {8, 7, 16, 64}, {32, 10, 64, 129}, {32, 12, 129, 129},
};

// The two spare entries make room for the 288 symbols of the fixed literal code; a dynamic tree
// uses at most 286.
struct huffman_tree {
    uint16_t freq[literal_symbols + 2];
    uint16_t code[literal_symbols + 2];
    uint8_t length[literal_symbols + 2];
};

// Allocated once, then cleared for each stream. Zero is a usable start: 0 in head or prev means
// "no earlier string", which is also why position 0 is never offered as a match.
struct compressor {
    // Padded so that match comparisons near the end of input stay inside.
    unsigned char window[window_bytes + max_match + 8];
    // Chain links: the previous position with the same hash, indexed by position modulo
    // window_half. An entry is overwritten once the input has moved 32768 bytes on.
    uint16_t prev[window_half];
    uint16_t head[hash_size];
    uint8_t record_byte[record_limit];     // literal, or match length - 3
    uint16_t record_distance[record_limit]; // 0 for a literal
    unsigned char output[output_size + 8];
    unsigned output_fill;
    // Bits waiting for output, the first one lowest. put_bits leaves fewer than 32 of them, so one
    // more code fits without loss.
    uint64_t bit_buffer;
    int bit_count;
    huffman_tree literals, distances, lengths;
    uint8_t length_code[256];
    uint8_t distance_code[512];
    unsigned hash;
    // The match_ fields describe the string at string_start, the prev_ fields the one a byte
    // earlier. lookahead counts bytes read but not yet coded.
    unsigned string_start, lookahead, match_start, match_length, prev_length, prev_match;
    // Signed, since a slide can carry the start of a long block below the window; a negative value
    // rules out storing that block raw.
    long block_start;
    unsigned records, matches;
    bool end_of_input;
    bool read_failed;
    uint32_t crc;
    // Counts modulo 2^32, which is the form the gzip trailer takes.
    uint32_t input_count;
    unsigned good_length, max_chain, lazy_length, nice_length;
};

compressor *z;

// ---- output ----------------------------------------------------------------

void write_output()
{
    if (z->output_fill && full_write(1, z->output, z->output_fill) != (ssize_t)z->output_fill)
        die("short write");
    z->output_fill = 0;
}

[[gnu::always_inline]] inline void put_bits(unsigned value, int n)
{
    // value must have no bits above the lowest n, or they would be mixed into the code that
    // follows.
    z->bit_buffer |= (uint64_t)value << z->bit_count;
    z->bit_count += n;
    // Four bytes go out at once. With output_fill at 8191 they end at 8194, within the eight spare
    // bytes of the buffer.
    if (z->bit_count >= 32) {
        uint32_t w = (uint32_t)z->bit_buffer;
        unsigned char *o = z->output + z->output_fill;
        o[0] = (unsigned char)w, o[1] = (unsigned char)(w >> 8), o[2] = (unsigned char)(w >> 16),
        o[3] = (unsigned char)(w >> 24);
        z->output_fill += 4;
        z->bit_buffer >>= 32;
        z->bit_count -= 32;
        if (z->output_fill >= output_size)
            write_output();
    }
}

void align_bits()
{
    // The last round may hold fewer than eight bits: 10 pending bits give two bytes, the second
    // with six zero bits on top, and leave bit_count at -6. Hence the reset after the loop.
    while (z->bit_count > 0) {
        z->output[z->output_fill++] = (unsigned char)z->bit_buffer;
        z->bit_buffer >>= 8;
        z->bit_count -= 8;
        if (z->output_fill >= output_size)
            write_output();
    }
    z->bit_buffer = 0;
    z->bit_count = 0;
}

void put_byte(unsigned char b)
{
    z->output[z->output_fill++] = b;
    if (z->output_fill >= output_size)
        write_output();
}

// ---- Huffman trees ------------------------------------------------------------

struct symbol_weight {
    uint32_t key;    // frequency on the way in, code length on the way out
    uint16_t symbol;
};

// Ties go by symbol number, because qsort promises no order for equal keys and the output would
// otherwise depend on the library.
int by_weight(const void *a, const void *b)
{
    const symbol_weight *x = (const symbol_weight *)a, *y = (const symbol_weight *)b;
    if (x->key != y->key)
        return x->key < y->key ? -1 : 1;
    return x->symbol - y->symbol;
}

// Optimal code lengths in place over weights sorted ascending (the
// in-place method of Moffat and Katajainen).
void minimum_redundancy(symbol_weight *a, int n)
{
    if (n == 1) {
        a[0].key = 1;
        return;
    }
    // First pass: join the two lightest of the remaining leaves and inner nodes. Inner nodes grow
    // from the front over leaves already used, and a consumed node's key changes from its weight
    // to the index of its parent.
    a[0].key += a[1].key;
    int root = 0, leaf = 2;
    for (int next = 1; next < n - 1; next++) {
        if (leaf >= n || a[root].key < a[leaf].key) {
            a[next].key = a[root].key;
            a[root++].key = (uint32_t)next;
        } else {
            a[next].key = a[leaf++].key;
        }
        if (leaf >= n || (root < next && a[root].key < a[leaf].key)) {
            a[next].key += a[root].key;
            a[root++].key = (uint32_t)next;
        } else {
            a[next].key += a[leaf++].key;
        }
    }
    // Second pass, from the root down: parent indices become depths. A parent stands at a higher
    // index than its child, so its depth is ready when needed.
    a[n - 2].key = 0;
    for (int next = n - 3; next >= 0; next--)
        a[next].key = a[a[next].key].key + 1;
    // Third pass: at each depth, slots not taken by inner nodes are leaves, filled in from the
    // heaviest end. Weights 1, 1, 2, 4 come out as lengths 3, 3, 2, 1.
    int available = 1, used = 0, depth = 0;
    root = n - 2;
    int next = n - 1;
    while (available > 0) {
        while (root >= 0 && (int)a[root].key == depth) {
            used++;
            root--;
        }
        while (available > used) {
            a[next--].key = (uint32_t)depth;
            available--;
        }
        available = 2 * used;
        depth++;
        used = 0;
    }
}

// Code lengths (at most max_length) and codes for the frequencies of the
// first count symbols; a tree always gets at least two codes.
void build_tree(huffman_tree *t, int count, int max_length)
{
    symbol_weight w[literal_symbols + 2];
    int n = 0;
    for (int i = 0; i < count; i++) {
        t->length[i] = 0;
        if (t->freq[i])
            w[n++] = {t->freq[i], (uint16_t)i};
    }
    // Fillers get a code but keep frequency 0, so they add nothing to the data size. A block
    // without matches gives distance symbols 0 and 1 one bit each.
    for (int i = 0; n < 2; i++)
        if (!t->freq[i])
            w[n++] = {1, (uint16_t)i};
    qsort(w, n, sizeof *w, by_weight);
    minimum_redundancy(w, n);
    // Too long codes: clamp them, then repay the Kraft excess by lengthening
    // the longest codes that still have room.
    int count_of[32] = {};
    for (int i = 0; i < n; i++)
        count_of[w[i].key > (uint32_t)max_length ? max_length : w[i].key]++;
    uint32_t total = 0;
    for (int len = max_length; len > 0; len--)
        total += (uint32_t)count_of[len] << (max_length - len);
    // One round takes a code of full length away and splits a shorter one into two that are a bit
    // longer. The number of codes stays the same and the sum falls by one, until the code is
    // exactly complete.
    while (total != 1u << max_length) {
        count_of[max_length]--;
        for (int len = max_length - 1; len > 0; len--) {
            if (count_of[len]) {
                count_of[len]--;
                count_of[len + 1] += 2;
                break;
            }
        }
        total--;
    }
    // w is still sorted by rising frequency, so handing out the longest lengths first gives them
    // to the rarest symbols.
    int k = 0;
    for (int len = max_length; len > 0; len--)
        for (int j = count_of[len]; j > 0; j--)
            t->length[w[k++].symbol] = (uint8_t)len;
    unsigned next_code[17] = {};
    int length_count[17] = {};
    for (int i = 0; i < count; i++)
        length_count[t->length[i]]++;
    // Symbols without a code were counted under length 0; left in, they would shift the first code
    // of length 1.
    length_count[0] = 0;
    unsigned code = 0;
    for (int len = 1; len <= 16; len++) {
        code = (code + length_count[len - 1]) << 1;
        next_code[len] = code;
    }
    for (int i = 0; i < count; i++) {
        int len = t->length[i];
        if (!len)
            continue;
        // put_bits sends the lowest bit first while a Huffman code is read from its top bit, so
        // codes are kept reversed: 110 is stored as 011.
        unsigned c = next_code[len]++, r = 0;
        for (int b = 0; b < len; b++, c >>= 1)
            r = r << 1 | (c & 1);
        t->code[i] = (uint16_t)r;
    }
}

// Fills length and code and leaves freq unset, as data_bits takes its counts from z. Symbols 286
// and 287 are never sent but must be counted, because the nine-bit codes start after the last
// eight-bit one.
void fixed_trees(huffman_tree *lit, huffman_tree *dist)
{
    memset(lit->length, 8, 144);
    memset(lit->length + 144, 9, 112);
    memset(lit->length + 256, 7, 24);
    memset(lit->length + 280, 8, 8);
    memset(dist->length, 5, 30);
    huffman_tree *trees[2] = {lit, dist};
    for (huffman_tree *t : trees) {
        int count = t == lit ? 288 : 30;
        int length_count[17] = {};
        for (int i = 0; i < count; i++)
            length_count[t->length[i]]++;
        unsigned next_code[17] = {}, code = 0;
        for (int len = 1; len <= 16; len++) {
            code = (code + length_count[len - 1]) << 1;
            next_code[len] = code;
        }
        for (int i = 0; i < count; i++) {
            int len = t->length[i];
            unsigned c = next_code[len]++, r = 0;
            for (int b = 0; b < len; b++, c >>= 1)
                r = r << 1 | (c & 1);
            t->code[i] = (uint16_t)r;
        }
    }
}

// Run-length form of the literal and distance code lengths (symbols 16, 17,
// 18), either counted into the bit-length tree or sent with it.
void scan_lengths(const uint8_t *lengths, int count, bool send)
{
    // The counting pass and the sending pass must see the same lengths: the codes used for sending
    // are built from the counts. Literals and distances are scanned separately, so no run crosses
    // from one to the other.
    huffman_tree *bl = &z->lengths;
    for (int i = 0; i < count;) {
        int len = lengths[i], run = 1;
        while (i + run < count && lengths[i + run] == len)
            run++;
        i += run;
        if (len == 0) {
            // A run of 150 zeros goes out as 138 and then 12, both with symbol 18; 3 to 10 zeros
            // take symbol 17, and a rest of one or two is sent plainly below.
            while (run >= 3) {
                int n = run > 138 ? 138 : run;
                int sym = n >= 11 ? 18 : 17;
                if (send) {
                    put_bits(bl->code[sym], bl->length[sym]);
                    put_bits(sym == 18 ? n - 11 : n - 3, sym == 18 ? 7 : 3);
                } else {
                    bl->freq[sym]++;
                }
                run -= n;
            }
        } else {
            if (send)
                put_bits(bl->code[len], bl->length[len]);
            else
                bl->freq[len]++;
            // Symbol 16 repeats the previous length, so the first of a run is sent as itself. Nine
            // equal lengths become one plain, a repeat of 6 and two plain.
            run--;
            while (run >= 3) {
                int n = run > 6 ? 6 : run;
                if (send) {
                    put_bits(bl->code[16], bl->length[16]);
                    put_bits(n - 3, 2);
                } else {
                    bl->freq[16]++;
                }
                run -= n;
            }
        }
        while (run-- > 0) {
            if (send)
                put_bits(bl->code[len], bl->length[len]);
            else
                bl->freq[len]++;
        }
    }
}

// Takes the distance less one. From 256 on, steps of 128 are fine enough, since no code there
// covers less: 4096 looks up entry 256 + 32.
unsigned distance_code_of(unsigned distance_minus_one)
{
    return distance_minus_one < 256 ? z->distance_code[distance_minus_one]
                                    : z->distance_code[256 + (distance_minus_one >> 7)];
}

void send_records(const huffman_tree *lit, const huffman_tree *dist)
{
    static constexpr uint16_t length_base[29] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   10,  12,  14,  16,  20, 24,
                                                 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 255};
    static constexpr uint16_t distance_base[30] = {0,    1,    2,    3,    4,    6,    8,     12,    16,    24,
                                                   32,   48,   64,   96,   128,  192,  256,   384,   512,   768,
                                                   1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576};
    for (unsigned i = 0; i < z->records; i++) {
        unsigned byte = z->record_byte[i];
        unsigned distance = z->record_distance[i];
        if (!distance) {
            put_bits(lit->code[byte], lit->length[byte]);
            continue;
        }
        // A length of 20 is stored as byte 17: length code 12, symbol 269, base 16, so the value 1
        // follows in two extra bits.
        unsigned lc = z->length_code[byte];
        put_bits(lit->code[257 + lc], lit->length[257 + lc]);
        if (length_extra[lc])
            put_bits(byte - length_base[lc], length_extra[lc]);
        distance--;
        unsigned dc = distance_code_of(distance);
        put_bits(dist->code[dc], dist->length[dc]);
        if (distance_extra[dc])
            put_bits(distance - distance_base[dc], distance_extra[dc]);
    }
    put_bits(lit->code[256], lit->length[256]);
}

// Prices the queued records under a given pair of codes, using the counts record has kept, so the
// fixed and the dynamic codes are compared over identical data. Symbols above 256 are match
// lengths and bring extra bits.
uint64_t data_bits(const huffman_tree *lit, const huffman_tree *dist)
{
    uint64_t bits = 0;
    for (int i = 0; i < literal_symbols; i++)
        bits += (uint64_t)z->literals.freq[i] * (lit->length[i] + (i > 256 ? length_extra[i - 257] : 0));
    for (int i = 0; i < distance_symbols; i++)
        bits += (uint64_t)z->distances.freq[i] * (dist->length[i] + distance_extra[i]);
    return bits;
}

// string_start must already stand just past the last recorded byte: the raw length and the start
// of the next block are both taken from it.
void flush_block(bool last)
{
    // The end mark is sent once per block and needs a count to be given a code.
    z->literals.freq[256] = 1;
    build_tree(&z->literals, literal_symbols, 15);
    build_tree(&z->distances, distance_symbols, 15);
    // Trailing symbols without a code are not sent, but the format wants at least 257 literal
    // lengths and one distance length.
    int hlit = literal_symbols;
    while (hlit > 257 && !z->literals.length[hlit - 1])
        hlit--;
    int hdist = distance_symbols;
    while (hdist > 1 && !z->distances.length[hdist - 1])
        hdist--;
    memset(z->lengths.freq, 0, sizeof z->lengths.freq);
    scan_lengths(z->literals.length, hlit, false);
    scan_lengths(z->distances.length, hdist, false);
    build_tree(&z->lengths, length_symbols, 7);
    int hclen = 19;
    while (hclen > 4 && !z->lengths.length[length_code_order[hclen - 1]])
        hclen--;
    uint64_t tree_bits = 5 + 5 + 4 + 3 * (uint64_t)hclen;
    for (int i = 0; i < length_symbols; i++)
        tree_bits += (uint64_t)z->lengths.freq[i] *
                     (z->lengths.length[i] + (i == 16 ? 2 : i == 17 ? 3 : i == 18 ? 7 : 0));
    uint64_t dynamic_bytes = (tree_bits + data_bits(&z->literals, &z->distances) + 3 + 7) / 8;

    huffman_tree fixed_lit, fixed_dist;
    fixed_trees(&fixed_lit, &fixed_dist);
    uint64_t static_bytes = (data_bits(&fixed_lit, &fixed_dist) + 7 + 3 + 7) / 8;
    uint64_t best = dynamic_bytes < static_bytes ? dynamic_bytes : static_bytes;

    unsigned stored_length = (unsigned)((long)z->string_start - z->block_start);
    // Raw storage needs the bytes to be in the window still and a length that fits 16 bits. The 4
    // is for the length and its complement; a tie goes to storing.
    if (z->block_start >= 0 && stored_length <= 0xffff && stored_length + 4 <= best) {
        put_bits(last ? 1 : 0, 3);
        align_bits();
        put_byte((unsigned char)stored_length);
        put_byte((unsigned char)(stored_length >> 8));
        put_byte((unsigned char)~stored_length);
        put_byte((unsigned char)(~stored_length >> 8));
        for (unsigned i = 0; i < stored_length; i++)
            put_byte(z->window[z->block_start + i]);
    } else if (static_bytes <= dynamic_bytes) {
        put_bits((last ? 1 : 0) | 1 << 1, 3);
        send_records(&fixed_lit, &fixed_dist);
    } else {
        put_bits((last ? 1 : 0) | 2 << 1, 3);
        put_bits(hlit - 257, 5);
        put_bits(hdist - 1, 5);
        put_bits(hclen - 4, 4);
        for (int i = 0; i < hclen; i++)
            put_bits(z->lengths.length[length_code_order[i]], 3);
        scan_lengths(z->literals.length, hlit, true);
        scan_lengths(z->distances.length, hdist, true);
        send_records(&z->literals, &z->distances);
    }
    // The trailer that follows is written in whole bytes, so the final block must end on a byte
    // boundary.
    if (last)
        align_bits();
    memset(z->literals.freq, 0, sizeof z->literals.freq);
    memset(z->distances.freq, 0, sizeof z->distances.freq);
    z->records = z->matches = 0;
    z->block_start = z->string_start;
}

// Records a literal (distance 0) or a match; true when the block should end.
bool record(unsigned distance, unsigned byte)
{
    z->record_byte[z->records] = (uint8_t)byte;
    z->record_distance[z->records] = (uint16_t)distance;
    z->records++;
    if (!distance) {
        z->literals.freq[byte]++;
    } else {
        z->matches++;
        z->literals.freq[257 + z->length_code[byte]]++;
        z->distances.freq[distance_code_of(distance - 1)]++;
    }
    if ((z->records & 0xfff) == 0) {
        // Mostly literals that compress well: a new block may code them better.
        uint64_t out_bits = (uint64_t)z->records * 8;
        // A rough price: eight bits per record, plus five and the extra bits per distance. At 4096
        // records that is 4096 bytes before distances, so the block must span more than 8192 input
        // bytes to end early.
        for (int i = 0; i < distance_symbols; i++)
            out_bits += (uint64_t)z->distances.freq[i] * (5 + distance_extra[i]);
        uint64_t in_bytes = (uint64_t)((long)z->string_start - z->block_start);
        if (z->matches < z->records / 2 && out_bits / 8 < in_bytes / 2)
            return true;
    }
    // Stopping at 8191 keeps the index inside the record arrays, provided the caller flushes
    // before it records again.
    return z->records == record_limit - 1 || z->matches == record_limit;
}

// ---- input and matching ----------------------------------------------------------

void fill_window()
{
    // The lower half is out of reach by now. Moving the data changes what positions mean, so the
    // saved positions and both hash tables must move by the same amount.
    if (z->string_start >= slide_at) {
        memcpy(z->window, z->window + window_half, window_half);
        z->match_start -= window_half;
        z->string_start -= window_half;
        z->block_start -= window_half;
        // Entries that would fall below the window become 0, the mark for no string: 40000 turns
        // into 7232, 20000 into 0.
        for (unsigned i = 0; i < hash_size; i++)
            z->head[i] = z->head[i] >= window_half ? (uint16_t)(z->head[i] - window_half) : 0;
        for (unsigned i = 0; i < window_half; i++)
            z->prev[i] = z->prev[i] >= window_half ? (uint16_t)(z->prev[i] - window_half) : 0;
    }
    unsigned at = z->string_start + z->lookahead;
    // Reads directly behind the lookahead. A short read is fine, as deflate_input calls again
    // until it has min_lookahead bytes or the input ends.
    ssize_t got = safe_read(0, z->window + at, window_bytes - at);
    if (got <= 0) {
        // A failed read must not pass for the end: the result would be a
        // valid but short file, and the input would then be deleted.
        z->read_failed = got < 0;
        z->end_of_input = true;
        return;
    }
    z->crc = gzip_crc32(z->crc, z->window + at, (size_t)got);
    z->input_count += (uint32_t)got;
    z->lookahead += (unsigned)got;
}

[[gnu::always_inline]] inline unsigned insert_string(unsigned at)
{
    // Each step shifts by five bits within 15, so a byte drops out after three steps. The hash is
    // right only if positions are inserted one after another without a gap.
    z->hash = ((z->hash << 5) ^ z->window[at + min_match - 1]) & (hash_size - 1);
    unsigned chain_head = z->head[z->hash];
    z->prev[at & window_mask] = (uint16_t)chain_head;
    z->head[z->hash] = (uint16_t)at;
    return chain_head;
}

// Common length of two strings, 2 to 258, compared eight bytes at a time
// (the window is padded, so reading past a short match is safe).
[[gnu::always_inline]] inline unsigned match_length_from(const unsigned char *a, const unsigned char *b)
{
    // The caller has already compared the first two bytes. From there the loads start at 2, 10 and
    // so on up to 250, so the last one ends with byte 257.
    unsigned len = 2;
    while (len < max_match) {
        uint64_t x, y;
        memcpy(&x, a + len, 8);
        memcpy(&y, b + len, 8);
        uint64_t diff = x ^ y;
        // The first unequal byte is found from the lowest set bit, or the highest on big-endian
        // machines: 16 trailing zero bits mean two more equal bytes.
        if (diff) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            len += (unsigned)__builtin_clzll(diff) / 8;
#else
            len += (unsigned)__builtin_ctzll(diff) / 8;
#endif
            return len < max_match ? len : max_match;
        }
        len += 8;
    }
    return max_match;
}

// Walks the chain from the newest candidate back and returns the best length, or prev_length with
// match_start untouched when nothing longer turns up. The first candidate must be nonzero and
// within max_distance, which the caller checks.
unsigned longest_match(unsigned candidate)
{
    unsigned chain = z->max_chain;
    // With a good match already in hand, a quarter of the search has to do.
    if (z->prev_length >= z->good_length)
        chain >>= 2;
    const unsigned char *scan = z->window + z->string_start;
    unsigned best = z->prev_length;
    unsigned limit = z->string_start > max_distance ? z->string_start - max_distance : 0;
    // The two bytes ending at the best length, then the first two, each
    // compared as one 16-bit word: most candidates fail the first test.
    uint16_t scan_end, scan_start;
    memcpy(&scan_end, scan + best - 1, 2);
    memcpy(&scan_start, scan, 2);
    do {
        const unsigned char *m = z->window + candidate;
        uint16_t m_end, m_start;
        memcpy(&m_end, m + best - 1, 2);
        memcpy(&m_start, m, 2);
        // continue goes to the loop condition, so a rejected candidate still steps along the chain
        // and uses up one try.
        if (m_end != scan_end || m_start != scan_start)
            continue;
        unsigned len = match_length_from(scan, m);
        if (len > best) {
            z->match_start = candidate;
            best = len;
            if (len >= z->nice_length)
                break;
            memcpy(&scan_end, scan + best - 1, 2);
        }
    } while ((candidate = z->prev[candidate & window_mask]) > limit && --chain);
    return best;
}

// Lazy matching: a match is held back until the next position has been searched too. If that finds
// nothing longer, the held match is recorded; otherwise the byte before goes out as a literal and
// the new match is held in turn.
void deflate_input()
{
    while (z->lookahead < min_lookahead && !z->end_of_input)
        fill_window();
    // Primes the rolling hash with two bytes; the first insert_string adds the third.
    z->hash = (z->window[0] << 5 ^ z->window[1]) & (hash_size - 1);
    z->match_length = z->prev_length = min_match - 1;
    bool pending_literal = false;
    while (z->lookahead) {
        unsigned chain_head = insert_string(z->string_start);
        z->prev_length = z->match_length;
        z->prev_match = z->match_start;
        z->match_length = min_match - 1;
        if (chain_head && z->prev_length < z->lazy_length && z->string_start - chain_head <= max_distance) {
            z->match_length = longest_match(chain_head);
            // Bytes behind the end of input may match by chance, so the length is cut to what was
            // really read.
            if (z->match_length > z->lookahead)
                z->match_length = z->lookahead;
            if (z->match_length == min_match && z->string_start - z->match_start > too_far)
                z->match_length--;
        }
        // A match of 5 held at position 100 is taken at 101: lookahead drops by 4, positions 102
        // to 104 are inserted (100 and 101 already are), and string_start ends at 105. With at
        // least three bytes, covered starts at 1 or more.
        if (z->prev_length >= min_match && z->match_length <= z->prev_length) {
            bool end_block = record(z->string_start - 1 - z->prev_match, z->prev_length - min_match);
            z->lookahead -= z->prev_length - 1;
            unsigned covered = z->prev_length - 2;
            do {
                z->string_start++;
                insert_string(z->string_start);
            } while (--covered);
            pending_literal = false;
            z->match_length = min_match - 1;
            z->string_start++;
            if (end_block)
                flush_block(false);
        } else if (pending_literal) {
            // The literal is the byte before string_start, so the block ends exactly there;
            // flushing after the increment would count one byte too many.
            if (record(0, z->window[z->string_start - 1])) {
                flush_block(false);
            }
            z->string_start++;
            z->lookahead--;
        } else {
            // Nothing is held yet, so this byte waits until the next position shows whether a
            // match starts here.
            pending_literal = true;
            z->string_start++;
            z->lookahead--;
        }
        while (z->lookahead < min_lookahead && !z->end_of_input)
            fill_window();
    }
    if (pending_literal)
        record(0, z->window[z->string_start - 1]);
    flush_block(true);
}

void setup_tables()
{
    static constexpr uint16_t length_base[29] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   10,  12,  14,  16,  20, 24,
                                                 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 255};
    // Code 27 also fills entry 255, but a length of 258 has a code of its own, so that entry is
    // overwritten afterwards.
    for (int code = 0; code < 28; code++)
        for (int n = 0; n < (1 << length_extra[code]); n++)
            z->length_code[length_base[code] + n] = (uint8_t)code;
    z->length_code[255] = 28;
    unsigned distance = 0;
    for (int code = 0; code < 16; code++)
        for (int n = 0; n < (1 << distance_extra[code]); n++)
            z->distance_code[distance++] = (uint8_t)code;
    // From here the table counts in steps of 128: 256 becomes 2, and codes 16 to 29 fill entries
    // 258 to 511.
    distance >>= 7;
    for (int code = 16; code < 30; code++)
        for (int n = 0; n < (1 << (distance_extra[code] - 7)); n++)
            z->distance_code[256 + distance++] = (uint8_t)code;
}

unsigned level_row;

char *add_suffix(const char *input, const char *suffix)
{
    return must_asprintf("%s.%s", input, suffix);
}

} // namespace

// Works on descriptors 0 and 1 and makes no use of state. Returns 0, or -1 after reporting a
// failed read; a failed write ends the process in write_output.
long gzip_compress_stream(unpack_state *state)
{
    if (!z)
        z = (compressor *)must_alloc(sizeof *z);
    memset(z, 0, sizeof *z);
    setup_tables();
    const uint8_t *row = level_rows[level_row];
    z->good_length = row[0];
    z->max_chain = 1u << row[1];
    // Kept halved in the table so that 258 fits a byte: 129 stands for it.
    z->lazy_length = row[2] * 2u;
    z->nice_length = row[3] * 2u;
    if (z->lazy_length > max_match)
        z->lazy_length = max_match;
    if (z->nice_length > max_match)
        z->nice_length = max_match;
    z->crc = 0xffffffffu;
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    memcpy(z->output, header, sizeof header);
    z->output_fill = sizeof header;
    deflate_input();
    // Tested before the trailer is written, so a stream cut short by a read error does not get a
    // matching checksum and length.
    if (z->read_failed) {
        report_perror("read error");
        return -1;
    }
    uint32_t crc = ~z->crc;
    for (int i = 0; i < 4; i++)
        put_byte((unsigned char)(crc >> (8 * i)));
    for (int i = 0; i < 4; i++)
        put_byte((unsigned char)(z->input_count >> (8 * i)));
    write_output();
    return 0;
}

int gzip_main(int argc, char **argv)
{
    uint32_t flags = parse_options(argv, "cfvdtqn123456789");
    if (flags & (1u << 3 | 1u << 4))
        return gunzip_main(argc, argv);
    // Digits from "1" up; "7" when none; the lowest of 5..9 picks the row.
    uint32_t digits = flags >> 7;
    if (!digits)
        digits = 1u << 6;
    // Drops "1" to "4", which share row 0. "6" leaves bit 1, giving row 2; "5" together with "9"
    // gives row 1.
    digits >>= 4;
    level_row = digits ? (unsigned)__builtin_ctz(digits) + 1 : 0;
    // The masks are applied to the parsed option word itself, so the bits of -c and -f must agree
    // with these two constants.
    unsigned unpack_flags = flags & (UNPACK_TO_STDOUT | UNPACK_FORCE);
    return unpack_files(argv + optind, unpack_flags | UNPACK_COMPRESS, gzip_compress_stream, add_suffix, "gz");
}
