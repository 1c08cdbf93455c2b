// bzip2 decoding: bit reader, Huffman tables, inverse Burrows-Wheeler
// transform and the final run-length stage, with CRC checks per block.
#include "archives/bzip2_decoder.h"
#include "common/crc32.h"
#include "multicall/core.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_groups = 6;
constexpr int max_symbols = 258;
constexpr int max_code_length = 20;
// Selector counts arrive as 15-bit values, and 32767 is the largest of those, so decode_next_block
// can fill d->selectors without a bound check of its own.
constexpr int max_selectors = 32767;
constexpr int group_size = 50;

// Canonical decoding table for one Huffman code, filled by build_group. permute lists the symbols
// by code length, then by value; base[len] turns a code of that length into an index into permute.
// limit has one slot more than base, for the sentinel that stops the length search.
struct huffman_group {
    int limit[max_code_length + 2];
    int base[max_code_length + 1];
    uint16_t permute[max_symbols];
    int min_len, max_len;
};

} // namespace

// Everything needed to stop output at any byte and resume on the next call, even inside a repeated
// run. For memory input owned_input stays null and input_buffer points at the caller's bytes,
// which must outlive the decoding.
struct bzip2_decoder {
    int bit_count;
    uint32_t bit_buffer;
    int input_fd;
    int input_count;
    int input_pos;
    const unsigned char *input_buffer;
    unsigned char *owned_input;
    int write_copies;
    int write_pos;
    int write_run_countdown;
    int write_count;
    int write_current;
    uint32_t header_crc;
    uint32_t total_crc;
    uint32_t write_crc;
    // The low 8 bits of an entry hold a byte, the upper 24 the index of the entry that follows it
    // in the output. The largest block, 900000 entries, fits in 24 bits.
    uint32_t *block_buffer;
    int block_size;
    bool crc_failed;
    bool need_first_block;
    int final_status;
    // Valid only while the function that called setjmp is still running, so bzip2_start and
    // decode_next_block each arm it before their first get_bits.
    jmp_buf input_error_jump;
    uint32_t crc_table[256];
    uint8_t selectors[max_selectors];
    huffman_group groups[max_groups];
};

// Returns the next n bits, most significant first, and leaves by longjmp when input runs out. With
// 3 bits held and n = 32, three bytes bring the count to 27; those 27 bits move into the result, n
// drops to 5, and one more byte supplies the rest, leaving 3 bits held.
static uint32_t get_bits(bzip2_decoder *d, int n)
{
    uint32_t result = 0;
    while (d->bit_count < n) {
        if (d->input_pos == d->input_count) {
            if (d->input_fd < 0)
                longjmp(d->input_error_jump, BZIP2_UNEXPECTED_EOF);
            ssize_t got = safe_read(d->input_fd, d->owned_input, 4096);
            if (got <= 0)
                longjmp(d->input_error_jump, BZIP2_UNEXPECTED_EOF);
            d->input_count = (int)got;
            d->input_pos = 0;
        }
        // Keep the buffer from overflowing: move what is held into the result.
        if (d->bit_count >= 24) {
            result = d->bit_buffer & ((1u << d->bit_count) - 1);
            n -= d->bit_count;
            result <<= n;
            d->bit_count = 0;
        }
        d->bit_buffer = (d->bit_buffer << 8) | d->input_buffer[d->input_pos++];
        d->bit_count += 8;
    }
    d->bit_count -= n;
    result |= (d->bit_buffer >> d->bit_count) & ((1u << n) - 1);
    return result;
}

// Lengths {2,1,2} give permute {1,0,2}, base[1] = 0, base[2] = 1, limit[1] = 1 and limit[2] = 3.
// Peeking binary 10 exceeds limit[1], so the length is 2 and the index 2 - 1 = 1, which is symbol
// 0. Each length must be 1 to 20; the caller checks that.
static int build_group(huffman_group *g, const uint8_t *lengths, int symbol_count)
{
    int min_len = 32, max_len = 0;
    for (int i = 0; i < symbol_count; i++) {
        if (lengths[i] > max_len)
            max_len = lengths[i];
        if (lengths[i] < min_len)
            min_len = lengths[i];
    }
    g->min_len = min_len;
    g->max_len = max_len;
    int count_of_length[max_code_length + 2] = {};
    int p = 0;
    for (int len = min_len; len <= max_len; len++) {
        for (int s = 0; s < symbol_count; s++)
            if (lengths[s] == len)
                g->permute[p++] = (uint16_t)s;
        count_of_length[len] = 0;
    }
    for (int s = 0; s < symbol_count; s++)
        count_of_length[lengths[s]]++;
    // Canonical codes: codes of one length are consecutive, shorter first.
    int code = 0, index = 0;
    for (int len = min_len; len <= max_len; len++) {
        int n = count_of_length[len];
        g->base[len] = code - index;
        code += n;
        index += n;
        // Largest code of this length, left-aligned to max_len bits.
        g->limit[len] = ((code - 1) << (max_len - len)) | ((1 << (max_len - len)) - 1);
        if (n == 0)
            g->limit[len] = (code << (max_len - len)) - 1;
        code <<= 1;
    }
    // Sentinel: the search in decode_next_block has no bound of its own and stops here at the
    // latest, one past max_len, where it is seen as a bad code.
    g->limit[max_len + 1] = INT32_MAX;
    return 0;
}

static int decode_next_block(bzip2_decoder *d)
{
    // A longjmp from get_bits lands here with a nonzero status. Locals changed since then are not
    // read on that path, and write_count is still unset for this block.
    int status = setjmp(d->input_error_jump);
    if (status)
        return status;

    uint32_t magic1 = get_bits(d, 24), magic2 = get_bits(d, 24);
    // After the end marker this field holds the CRC of the whole stream instead of one block,
    // which is what bzip2_crc_ok compares with total_crc.
    d->header_crc = get_bits(d, 32);
    if (magic1 == 0x177245 && magic2 == 0x385090)
        return BZIP2_END;
    if (magic1 != 0x314159 || magic2 != 0x265359)
        return BZIP2_NOT_BZIP2;
    if (get_bits(d, 1))
        return BZIP2_RANDOMISED;
    int origin = (int)get_bits(d, 24);
    if (origin > d->block_size)
        return BZIP2_DATA_ERROR;

    uint8_t symbol_to_byte[256];
    int symbol_total = 0;
    uint32_t ranges = get_bits(d, 16);
    for (int r = 0; r < 16; r++) {
        if (!(ranges & (0x8000u >> r)))
            continue;
        uint32_t bytes = get_bits(d, 16);
        for (int b = 0; b < 16; b++)
            if (bytes & (0x8000u >> b))
                symbol_to_byte[symbol_total++] = (uint8_t)(r * 16 + b);
    }
    if (symbol_total == 0)
        return BZIP2_DATA_ERROR;

    int group_count = (int)get_bits(d, 3);
    if (group_count < 2 || group_count > max_groups)
        return BZIP2_DATA_ERROR;
    int selector_count = (int)get_bits(d, 15);
    if (selector_count == 0)
        return BZIP2_DATA_ERROR;
    uint8_t mtf_groups[max_groups];
    for (int i = 0; i < group_count; i++)
        mtf_groups[i] = (uint8_t)i;
    // Selectors are unary positions in a move-to-front list. With the list 0,1,2 the bits 110 mean
    // position 2: table 2 is chosen and the list becomes 2,0,1.
    for (int i = 0; i < selector_count; i++) {
        int n = 0;
        while (get_bits(d, 1)) {
            // A run reaching the group count would index past the list.
            if (++n >= group_count)
                return BZIP2_DATA_ERROR;
        }
        uint8_t chosen = mtf_groups[n];
        memmove(mtf_groups + 1, mtf_groups, n);
        mtf_groups[0] = chosen;
        d->selectors[i] = chosen;
    }

    int symbol_count = symbol_total + 2;
    for (int g = 0; g < group_count; g++) {
        uint8_t lengths[max_symbols];
        int len = (int)get_bits(d, 5);
        // len carries over from one symbol to the next, so each length is coded as a difference.
        // The range test runs before every use, which keeps stored lengths within the arrays of
        // build_group.
        for (int s = 0; s < symbol_count; s++) {
            for (;;) {
                if (len < 1 || len > max_code_length)
                    return BZIP2_DATA_ERROR;
                if (!get_bits(d, 1))
                    break;
                len += get_bits(d, 1) ? -1 : 1;
            }
            lengths[s] = (uint8_t)len;
        }
        build_group(&d->groups[g], lengths, symbol_count);
    }

    uint8_t mtf[256];
    for (int i = 0; i < 256; i++)
        mtf[i] = (uint8_t)i;
    int byte_count[256] = {};
    uint32_t *block = d->block_buffer;
    int block_length = 0;
    int run_length = 0, run_place = 1;
    int selector_index = 0, group_left = 0;
    huffman_group *g = nullptr;
    for (;;) {
        if (group_left == 0) {
            if (selector_index >= selector_count)
                return BZIP2_DATA_ERROR;
            g = &d->groups[d->selectors[selector_index++]];
            group_left = group_size;
        }
        group_left--;
        // Peek max_len bits, then give back what the code did not use.
        int max_len = g->max_len;
        // max_len is at most 20, so get_bits never takes its 24-bit spill path here and the peeked
        // bits are still in bit_buffer. That is why raising bit_count below is enough to give bits
        // back.
        int peek = (int)get_bits(d, max_len);
        int len = g->min_len;
        while (peek > g->limit[len])
            len++;
        if (len > max_len)
            return BZIP2_DATA_ERROR;
        d->bit_count += max_len - len;
        int index = (peek >> (max_len - len)) - g->base[len];
        // A set of lengths that does not form a complete code can yield an index outside the
        // filled part of permute.
        if (index < 0 || index >= symbol_count)
            return BZIP2_DATA_ERROR;
        int symbol = g->permute[index];

        // Symbols 0 and 1 are digits of a run length with values 1 and 2 and doubling places: 0
        // then 1 gives 1*1 + 2*2 = 5. Capping run_place and testing run_length each time keeps the
        // sum from overflowing.
        if (symbol <= 1) {
            run_length += (symbol + 1) * run_place;
            if (run_place < d->block_size)
                run_place <<= 1;
            if (run_length > d->block_size)
                return BZIP2_DATA_ERROR;
            continue;
        }
        // Must come before the end-of-block test, or a run at the very end of the block would be
        // lost.
        if (run_length) {
            if (block_length + run_length > d->block_size)
                return BZIP2_DATA_ERROR;
            uint8_t byte = symbol_to_byte[mtf[0]];
            byte_count[byte] += run_length;
            while (run_length--)
                block[block_length++] = byte;
            // The loop above leaves run_length at -1, so the reset is required.
            run_length = 0;
            run_place = 1;
        }
        if (symbol == symbol_total + 1)
            break;
        if (block_length >= d->block_size)
            return BZIP2_DATA_ERROR;
        // Position 0 is expressed as a run, so symbol 2 stands for position 1.
        int position = symbol - 1;
        uint8_t entry = mtf[position];
        memmove(mtf + 1, mtf, position);
        mtf[0] = entry;
        uint8_t byte = symbol_to_byte[entry];
        byte_count[byte]++;
        block[block_length++] = byte;
    }

    int start[256];
    int sum = 0;
    for (int i = 0; i < 256; i++) {
        start[i] = sum;
        sum += byte_count[i];
    }
    // Counting sort that links each entry to its successor. Bytes b,a,a give start[a] = 0 and
    // start[b] = 2, and successors 1,2,0. From origin 0 the walk begins at entry 1 and yields
    // a,a,b. OR leaves the low byte intact, so entries not yet visited still read correctly.
    for (int i = 0; i < block_length; i++) {
        uint8_t byte = (uint8_t)block[i];
        block[start[byte]++] |= (uint32_t)i << 8;
    }
    if (block_length) {
        if (origin >= block_length)
            return BZIP2_DATA_ERROR;
        d->write_pos = (int)(block[origin] >> 8);
    }
    d->write_count = block_length;
    return BZIP2_OK;
}

int bzip2_start(bzip2_decoder **result, int fd, const unsigned char *bytes, int count)
{
    bzip2_decoder *d = (bzip2_decoder *)must_alloc_zeroed(sizeof *d);
    d->input_fd = fd;
    if (fd >= 0) {
        // Bytes the caller already read are kept whole, however many.
        d->owned_input = (unsigned char *)must_alloc(count > 4096 ? count : 4096);
        if (count)
            memcpy(d->owned_input, bytes, count);
        d->input_buffer = d->owned_input;
    } else {
        d->input_buffer = bytes;
    }
    d->input_count = count;
    crc32_table(d->crc_table, true);
    *result = d;
    // *result is already set, so after a failure from here on the caller still has a decoder to
    // release.
    int status = setjmp(d->input_error_jump);
    if (status)
        return status;
    uint32_t header = get_bits(d, 16);
    if (header < 0x6831 || header > 0x6839)
        return BZIP2_NOT_BZIP2;
    // The digit after 'h' scales the block: 0x6839 gives 9 * 100000 entries.
    d->block_size = 100000 * (int)(header - 0x6830);
    d->block_buffer = (uint32_t *)try_alloc(d->block_size * sizeof(uint32_t));
    if (!d->block_buffer) {
        free(d->owned_input);
        free(d);
        *result = nullptr;
        die_exit();
    }
    // No block is loaded yet: the first read decodes one.
    d->need_first_block = true;
    d->write_count = 0;
    return BZIP2_OK;
}

// Closes the block just emitted and loads the next; returns 0 or a final status.
static int next_block(bzip2_decoder *d)
{
    if (!d->need_first_block) {
        uint32_t block_crc = ~d->write_crc;
        // The combined CRC rotates left by one bit before each block CRC is mixed in, so block
        // order matters.
        d->total_crc = ((d->total_crc << 1) | (d->total_crc >> 31)) ^ block_crc;
        if (block_crc != d->header_crc) {
            d->crc_failed = true;
            d->total_crc = d->header_crc + 1;
            return BZIP2_END;
        }
    }
    d->need_first_block = false;
    int status = decode_next_block(d);
    d->write_crc = 0xffffffffu;
    // No byte equals -1, so the first byte of a block starts a new run.
    d->write_current = -1;
    d->write_run_countdown = 5;
    d->write_copies = 0;
    return status;
}

// Returns as soon as the buffer is full, before closing the block. The last block's CRC is
// therefore checked only by a further call, and callers must read on until the result is nonzero.
int bzip2_read(bzip2_decoder *d, char *buffer, int length)
{
    if (d->final_status)
        return d->final_status;
    int pos = 0;
    for (;;) {
        // The state lives in locals here: stores through the char buffer
        // could alias the decoder and would force reloads on every byte.
        const uint32_t *table = d->crc_table;
        const uint32_t *block = d->block_buffer;
        uint32_t crc = d->write_crc;
        int copies = d->write_copies, current = d->write_current, countdown = d->write_run_countdown;
        int at = d->write_pos, left = d->write_count;
        while (pos < length) {
            int byte;
            if (copies) {
                copies--;
                byte = current;
            } else {
                if (!left)
                    break;
                uint32_t word = block[at];
                byte = (uint8_t)word;
                at = (int)(word >> 8);
                left--;
                // The countdown goes 4,3,2,1 over four equal bytes. "aaaa" followed by byte 3
                // gives seven a's; a count of 0 adds none.
                if (countdown == 1) {
                    // Four equal bytes went out: this one is a repeat count.
                    copies = byte;
                    countdown = 5;
                    continue;
                }
                if (byte != current) {
                    countdown = 4;
                    current = byte;
                } else {
                    countdown--;
                }
            }
            buffer[pos++] = (char)byte;
            crc = (crc << 8) ^ table[(crc >> 24) ^ (uint8_t)byte];
        }
        d->write_crc = crc;
        d->write_copies = copies;
        d->write_current = current;
        d->write_run_countdown = countdown;
        d->write_pos = at;
        d->write_count = left;
        if (pos == length)
            return 0;
        int status = next_block(d);
        if (status) {
            d->final_status = status;
            return status == BZIP2_END ? length - pos : status;
        }
    }
}

bool bzip2_crc_ok(const bzip2_decoder *d)
{
    return !d->crc_failed && d->total_crc == d->header_crc;
}

// Reading the 32-bit CRC after the end marker uses up whatever an earlier peek had given back, so
// fewer than 8 bits remain and input_pos is the true end of the stream.
int bzip2_unread(const bzip2_decoder *d, const unsigned char **bytes)
{
    // Only the padding of the last byte can be left in the bit buffer.
    *bytes = d->input_buffer + d->input_pos;
    return d->input_count - d->input_pos;
}

void bzip2_release(bzip2_decoder *d)
{
    if (!d)
        return;
    free(d->block_buffer);
    free(d->owned_input);
    free(d);
}
