// The bzip2 decoder against the system bzip2, on generated data and on
// broken streams, in memory mode and with a descriptor.
#include "archives/bzip2_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// An unopenable file gives the same empty string as an empty one. The callers still notice,
// because an empty result fails the "BZ" check in without_signature.
std::string read_whole(const char *path)
{
    std::string out;
    FILE *f = fopen(path, "rb");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. That ends only this
// helper, so the calling test goes on after a failed open.
void write_whole(const char *path, const std::string &data)
{
    FILE *f = fopen(path, "wb");
    ASSERT_TRUE(f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// The system compressor's output for data at a block-size level.
std::string system_bzip2(const std::string &data, int level)
{
    char in[] = "/tmp/bz2testXXXXXX";
    // mkstemp fills in the X's and creates the file, which reserves the name. The descriptor is
    // not needed, as write_whole opens the path again.
    int fd = mkstemp(in);
    close(fd);
    write_whole(in, data);
    std::string out_path = std::string(in) + ".out";
    std::string cmd = "bzip2 -c -" + std::to_string(level) + " < " + in + " > " + out_path;
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::string out = read_whole(out_path.c_str());
    unlink(in);
    unlink(out_path.c_str());
    return out;
}

// Status and crc_ok must be read together: a wrong checksum leaves status at 0 and shows only in
// crc_ok, which stays false if the decoder never started.
struct decoded {
    int status;         // 0, or the failing status
    bool crc_ok;
    std::string data;
};

// Decodes one stream given without its "BZ" signature, in memory mode or
// through a pipe-less temporary file descriptor.
decoded decode(const std::string &stream, bool through_fd, int chunk = 4096)
{
    decoded r{0, false, {}};
    bzip2_decoder *d = nullptr;
    int fd = -1;
    char path[] = "/tmp/bz2fdXXXXXX";
    if (through_fd) {
        fd = mkstemp(path);
        // Unlinked while still open, the file lives until the close below, so no way out of the
        // function leaves it behind.
        unlink(path);
        if (write(fd, stream.data(), stream.size()) != (ssize_t)stream.size())
            ADD_FAILURE();
        // Writing left the offset at the end of the file, and the decoder reads from this same
        // descriptor.
        lseek(fd, 0, SEEK_SET);
        r.status = bzip2_start(&d, fd, nullptr, 0);
    } else {
        r.status = bzip2_start(&d, -1, (const unsigned char *)stream.data(), (int)stream.size());
    }
    if (r.status == 0) {
        std::string buf(chunk, '\0');
        for (;;) {
            // The result is the unused room in the buffer: 0 means filled and more may follow, a
            // positive number means the stream ended early in the buffer, a negative one is a
            // status. Five bytes read into a buffer of 64 give 59.
            int left = bzip2_read(d, buf.data(), chunk);
            if (left < 0) {
                r.status = left;
                break;
            }
            r.data.append(buf.data(), chunk - left);
            if (left > 0) {
                // Once ended, every further call says so.
                EXPECT_EQ(bzip2_read(d, buf.data(), chunk), BZIP2_END);
                break;
            }
        }
        // When the data ends exactly at a buffer's end, the end may first show as a status on the
        // next call. That is a normal end, so it counts as success.
        if (r.status == BZIP2_END)
            r.status = 0;
        r.crc_ok = bzip2_crc_ok(d);
    }
    // Runs after a failed start too, so no path through the function skips the release.
    bzip2_release(d);
    if (fd >= 0)
        close(fd);
    return r;
}

// A linear congruential generator with defined unsigned wrap-around, so a seed gives the same
// bytes on every run. The bytes come from bits 16 to 23 because the low bits of such a generator
// repeat quickly; seed 1 yields 0xC6 first.
std::string pseudo_random(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Compressible text with a fixed seed: a shorter text is a prefix of a longer one. The last word
// is cut so that the length is exactly n.
std::string text(size_t n)
{
    static const char *words[] = {"router ", "packet ", "lease\n", "gateway ", "the ", "of ",
                                  "interface ", "address\n", "0.0.0.0 ", "eth0: "};
    std::string s;
    uint32_t seed = 7;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        s += words[(seed >> 16) % 10];
    }
    s.resize(n);
    return s;
}

// bzip2_start expects the stream from the 'h' on, the two signature bytes having been consumed. A
// stream shorter than two bytes makes substr throw.
std::string without_signature(const std::string &stream)
{
    EXPECT_EQ(stream.substr(0, 2), "BZ");
    return stream.substr(2);
}

// Compresses once and decodes twice, from memory in pieces of 1000 and from a descriptor in pieces
// of 4096. The data is compared inside EXPECT_TRUE so that a mismatch prints sizes and not the
// whole contents.
void expect_round_trip(const std::string &data, int level, const char *what)
{
    std::string stream = without_signature(system_bzip2(data, level));
    for (bool fd : {false, true}) {
        decoded r = decode(stream, fd, fd ? 4096 : 1000);
        EXPECT_EQ(r.status, 0) << what << " level " << level << " fd " << fd;
        EXPECT_TRUE(r.crc_ok) << what;
        EXPECT_TRUE(r.data == data) << what << " level " << level << ": got " << r.data.size()
                                    << " bytes of " << data.size();
    }
}

TEST(Bzip2Decoder, MatchesSystemCompressor)
{
    std::string runs;
    // bzip2 first codes a run as four equal bytes and a count of up to 251, so 3 needs no count, 4
    // has count 0, 255 is the longest single piece and 256 must be split. The letter depends on
    // the length (1 gives 'b', 3 gives 'd'), which keeps neighbouring runs from merging.
    for (int len : {1, 3, 4, 5, 255, 256, 259, 260, 1000, 70000})
        runs += std::string(len, (char)('a' + len % 26));
    const struct {
        const char *what;
        std::string data;
    } corpus[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"one NUL", std::string(1, '\0')},
        {"run of 256", std::string(256, 'q')},
        {"run of 100000", std::string(100000, '\0')},
        {"runs of many lengths", runs},
        {"random", pseudo_random(50000, 1)},
        {"text", text(200000)},
        {"all byte values", pseudo_random(300, 2) + std::string("\xff\x00\x80", 3)},
    };
    for (const auto &c : corpus)
        expect_round_trip(c.data, 9, c.what);
}

TEST(Bzip2Decoder, EveryBlockSizeAndManyBlocks)
{
    // 450 kB is several blocks at the small levels and one at the large ones.
    std::string data = text(300000) + pseudo_random(150000, 3);
    // A level stands for blocks of that many times 100,000 bytes, so this data takes about five
    // blocks at level 1, two at level 4 and one from level 5.
    for (int level = 1; level <= 9; level++)
        expect_round_trip(data, level, "mixed");
}

TEST(Bzip2Decoder, SmallReadsAcrossRunsAndBlocks)
{
    std::string data = std::string(300, 'z') + text(120000) + std::string(1000, 'z');
    std::string stream = without_signature(system_bzip2(data, 1));
    // With 7 bytes a call, the first run of 300 spans 43 reads, so the decoder must carry a
    // half-delivered run from call to call. The last of the 121,300 bytes arrive as a read of 4
    // with 3 left over.
    decoded r = decode(stream, false, 7);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.crc_ok);
    EXPECT_TRUE(r.data == data);
}

TEST(Bzip2Decoder, UnreadBytesAfterTheStream)
{
    std::string stream = without_signature(system_bzip2("hello", 9)) + "BZtail";
    bzip2_decoder *d;
    ASSERT_EQ(bzip2_start(&d, -1, (const unsigned char *)stream.data(), (int)stream.size()), 0);
    char buf[64];
    // Only "hello" is delivered although "BZ" follows: the decoder does not go on to another
    // stream by itself, and the bytes behind the first one come back through bzip2_unread.
    EXPECT_EQ(bzip2_read(d, buf, sizeof buf), (int)sizeof buf - 5);
    const unsigned char *rest;
    int n = bzip2_unread(d, &rest);
    EXPECT_EQ(std::string((const char *)rest, n), "BZtail");
    bzip2_release(d);
}

TEST(Bzip2Decoder, BadHeader)
{
    // '0' and ':' are the characters just outside '1' to '9'; the other two pairs have a wrong
    // first letter. The NULs added below keep these headers from failing for being too short.
    for (const char *header : {"h0", "h:", "x9", "H9", ""}) {
        std::string s = header;
        s += std::string(20, '\0');
        if (!*header)
            s = "h";   // input ends inside the header
        bzip2_decoder *d;
        int status = bzip2_start(&d, -1, (const unsigned char *)s.data(), (int)s.size());
        EXPECT_EQ(status, *header ? BZIP2_NOT_BZIP2 : BZIP2_UNEXPECTED_EOF) << header;
        bzip2_release(d);
    }
    // A good header followed by something that is no block.
    std::string s = "h9" + std::string(10, 'A');
    EXPECT_EQ(decode(s, false).status, BZIP2_NOT_BZIP2);
}

TEST(Bzip2Decoder, EveryTruncationEndsUnexpectedly)
{
    std::string data = text(3000) + std::string(400, 'r');
    std::string stream = without_signature(system_bzip2(data, 1));
    // The uncut stream is left out. Even losing just the last byte must fail, since padding is
    // under eight bits and that byte still holds part of the combined CRC.
    for (size_t len = 0; len < stream.size(); len++) {
        decoded r = decode(stream.substr(0, len), len % 2 == 1);
        EXPECT_EQ(r.status, BZIP2_UNEXPECTED_EOF) << "cut at " << len;
    }
}

TEST(Bzip2Decoder, FlippedBitsNeverPassUnnoticed)
{
    std::string data = text(2000) + std::string(300, 'k') + pseudo_random(200, 9);
    std::string stream = without_signature(system_bzip2(data, 1));
    int caught = 0;
    // Starts behind the two header bytes, because a changed level digit can still be valid: '1'
    // with one bit flipped becomes '3', which only allows larger blocks. Bits count from the top
    // of each byte, so bit 17 is mask 0x40 of byte 2.
    for (size_t bit = 16; bit < stream.size() * 8; bit++) {
        std::string bad = stream;
        bad[bit / 8] ^= (char)(0x80 >> (bit % 8));
        decoded r = decode(bad, false);
        if (r.status == 0 && r.crc_ok) {
            // Some bits do not matter (padding, tables of unused symbols),
            // but what passes every check must be the original data.
            EXPECT_TRUE(r.data == data) << "bit " << bit;
        } else {
            caught++;
            EXPECT_TRUE(r.status == 0 || r.status == BZIP2_NOT_BZIP2 || r.status == BZIP2_UNEXPECTED_EOF ||
                        r.status == BZIP2_DATA_ERROR || r.status == BZIP2_RANDOMISED)
                << "bit " << bit << " status " << r.status;
        }
    }
    // Guards against a decoder that reports success too readily: more than nine tenths of all bits
    // must be noticed when flipped.
    EXPECT_GT(caught, (int)(stream.size() * 8) * 9 / 10);
}

TEST(Bzip2Decoder, CrcMismatches)
{
    std::string data = text(5000);
    std::string stream = without_signature(system_bzip2(data, 9));
    // The block CRC sits after "h9" and the 6-byte block signature.
    std::string bad_block = stream;
    bad_block[2 + 6 + 3] ^= 1;
    decoded r = decode(bad_block, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.crc_ok);
    // The combined CRC ends the stream, just before the padding bits.
    std::string bad_total = stream;
    // At most seven padding bits follow the 32-bit CRC, so the last byte but one lies wholly
    // inside it, whatever the alignment.
    bad_total[bad_total.size() - 2] ^= 0x10;
    r = decode(bad_total, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.crc_ok);
    EXPECT_TRUE(r.data == data);
}

// Hand-made blocks for the values a compressor never writes.
struct bit_writer {
    std::string bytes;
    int used = 0;
    // Appends the low n bits of value, highest first, and opens a zero byte whenever the last one
    // is full, so unused bits at the end stay 0. On an empty writer, put(2, 3) gives 010 and the
    // byte 0x40. n may be at most 32.
    void put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (used % 8 == 0)
                bytes += '\0';
            if (value >> i & 1)
                bytes.back() |= (char)(0x80 >> (used % 8));
            used++;
        }
    }
};

// The CRC-32 that bzip2 uses takes each byte from its highest bit down, unlike the reflected form
// in gzip, so a gzip CRC routine would not fit here.
uint32_t block_crc(const std::string &data)
{
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= (uint32_t)c << 24;
        for (int k = 0; k < 8; k++)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// The defaults describe a valid block; a test changes only what it wants broken.
struct block_knobs {
    bool no_symbols = false;
    int selector_ones = 0;       // the unary move-to-front index of the one selector
    int first_length = 1;        // starting code length of group 0
    int length_steps = 0;        // extra "increment" steps on the first symbol
    bool incomplete_code = false;
    int origin = 0;
    int selectors = 1;
};

// A stream holding the one-byte block "a": symbols RUNA and end of block.
std::string hand_made(const block_knobs &k)
{
    bit_writer w;
    w.put(0x6831, 16);
    w.put(0x314159, 24);
    w.put(0x265359, 24);
    uint32_t crc = block_crc("a");
    w.put(crc, 32);
    w.put(0, 1);
    w.put(k.origin, 24);
    if (k.no_symbols) {
        w.put(0, 16);
    } else {
        // The symbol map has two levels: the first word marks which groups of 16 byte values
        // occur, the next marks the values in that group. 'a' is 0x61, hence group 6 and value 1.
        w.put(0x8000 >> 6, 16);
        w.put(0x8000 >> 1, 16);
    }
    w.put(2, 3);
    w.put(k.selectors, 15);
    for (int s = 0; s < k.selectors; s++) {
        for (int i = 0; i < k.selector_ones; i++)
            w.put(1, 1);
        w.put(0, 1);
    }
    for (int g = 0; g < 2; g++) {
        // Three symbols (RUNA, RUNB, end of block): lengths 1, 2, 2.
        if (k.incomplete_code) {
            w.put(2, 5);
            w.put(0, 1), w.put(0, 1), w.put(0, 1);
        } else {
            // A table starts with a 5-bit length; then "10" raises it by one and "0" accepts it
            // for the current symbol. The knobs touch group 0 only: a start of 20 with one extra
            // step gives 21.
            w.put(g ? 1 : k.first_length, 5);
            for (int i = 0; i < (g ? 0 : k.length_steps); i++)
                w.put(2, 2);
            w.put(0, 1);
            w.put(2, 2), w.put(0, 1);
            w.put(0, 1);
        }
    }
    if (k.incomplete_code)
        w.put(3, 2);            // no code of the three is "11"
    else
        w.put(0, 1), w.put(3, 2);
    w.put(0x177245, 24);
    w.put(0x385090, 24);
    // The combined CRC is rotated and xored with each block's CRC from a start of 0, so for a
    // single block it equals that block's CRC.
    w.put(crc, 32);
    return w.bytes;
}

TEST(Bzip2Decoder, HandMadeBlocks)
{
    // The unchanged block must decode first; otherwise the failures below would prove nothing
    // about their knobs.
    decoded good = decode(hand_made({}), false);
    EXPECT_EQ(good.status, 0);
    EXPECT_TRUE(good.crc_ok);
    EXPECT_EQ(good.data, "a");

    struct {
        const char *what;
        block_knobs knobs;
    } bad[] = {
        {"no symbols in the map", {.no_symbols = true}},
        {"selector index equal to the group count", {.selector_ones = 2}},
        {"selector index past the group count", {.selector_ones = 3}},
        {"code length 0", {.first_length = 0}},
        {"code length above 20", {.first_length = 20, .length_steps = 1}},
        {"code that matches no symbol", {.incomplete_code = true}},
        {"origin past the block", {.origin = 1}},
        {"no selectors", {.selectors = 0}},
    };
    for (const auto &b : bad)
        EXPECT_EQ(decode(hand_made(b.knobs), false).status, BZIP2_DATA_ERROR) << b.what;
    block_knobs one_up;
    one_up.selector_ones = 1;   // group 1 has the same code: still valid
    EXPECT_EQ(decode(hand_made(one_up), false).data, "a");
}

} // namespace
