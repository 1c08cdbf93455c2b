// md5sum and sha256sum: compute or check MD5 and SHA-256 digests of files.
#include "common/numbers.h"
#include "common/options.h"
#include "common/reading.h"
#include "multicall/core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Computes MD5 or SHA-256 over files and either prints the digests or compares them with those in
// a list. md5_sha256_sum_main picks the algorithm from the applet name into use_sha, then calls
// digest_of for each file. That runs one hash_state through hash_start, hash_add per read and
// hash_end, in this order. hash_add cuts the input into 64-byte blocks, keeps the remainder in the
// state, and passes whole blocks through hash_blocks to the block function of the chosen
// algorithm.
struct hash_state {
    uint32_t h[8];
    uint64_t length;
    unsigned char block[64];
    unsigned used;
    bool sha;
};

// n must be 1 to 31 in both rotations: with 0 the opposite shift would be by 32, which is
// undefined for a 32-bit value. The callers here pass constants within that range.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One addend per MD5 step, used in order from 0 to 63.
constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One addend per SHA-256 round; sha_blocks steps through the table 16 entries at a time.
constexpr uint32_t sha_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Fully unrolled so every rotation is by a constant.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// The same bit selection as MD5_F with z as the selector: where a bit of z is set the result takes
// x, elsewhere y.
#define MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Only a changes. The calls below rotate the argument names instead of moving values, so step 0
// writes a, step 1 writes d, then c, then b, and after four steps the names are back in place.
#define MD5_ROUND(f, a, b, c, d, w, s, k) (a) = (b) + rotl((a) + (w) + (k) + f((b), (c), (d)), (s))
#define MD5_F4(a, b, c, d, w, s, k) MD5_ROUND(MD5_F, a, b, c, d, w, s, k)
#define MD5_G4(a, b, c, d, w, s, k) MD5_ROUND(MD5_G, a, b, c, d, w, s, k)
#define MD5_H4(a, b, c, d, w, s, k) MD5_ROUND(MD5_H, a, b, c, d, w, s, k)
#define MD5_I4(a, b, c, d, w, s, k) MD5_ROUND(MD5_I, a, b, c, d, w, s, k)

// A 4-byte load from any alignment. Some targets turn a memcpy of 4 bytes
// at -Os into a library call, so GCC-compatible compilers get a packed load.
inline uint32_t load32(const unsigned char *p)
{
#if defined(__GNUC__)
    // may_alias lets the bytes be read as a 32-bit word without breaking the strict aliasing
    // rules; aligned(1) drops the alignment assumption.
    typedef uint32_t loose_uint32 __attribute__((aligned(1), may_alias));
    return *(const loose_uint32 *)p;
#else
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
#endif
}

inline uint32_t load_le32(const unsigned char *p)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return load32(p);
#else
    // The cast matters for the top byte: 0x80 or more shifted by 24 as an int would run into the
    // sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
#endif
}

inline uint32_t load_be32(const unsigned char *p)
{
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Bytes 61 62 63 80 load as 0x80636261 on a little-endian machine and swap to 0x61626380.
    return __builtin_bswap32(load32(p));
#elif __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return load32(p);
#else
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
#endif
}

// The chaining values stay in locals across a run of blocks.
void md5_blocks(uint32_t *h, const unsigned char *p, size_t count)
{
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    for (; count; count--, p += 64) {
        uint32_t m[16];
        for (int i = 0; i < 16; i++)
            m[i] = load_le32(p + 4 * i);
        // h0 to h3 keep the values from before this block, because they are added back in after
        // the 64 steps.
        uint32_t a = h0, b = h1, c = h2, d = h3;
        MD5_F4(a, b, c, d, m[0], 7, md5_k[0]);
        MD5_F4(d, a, b, c, m[1], 12, md5_k[1]);
        MD5_F4(c, d, a, b, m[2], 17, md5_k[2]);
        MD5_F4(b, c, d, a, m[3], 22, md5_k[3]);
        MD5_F4(a, b, c, d, m[4], 7, md5_k[4]);
        MD5_F4(d, a, b, c, m[5], 12, md5_k[5]);
        MD5_F4(c, d, a, b, m[6], 17, md5_k[6]);
        MD5_F4(b, c, d, a, m[7], 22, md5_k[7]);
        MD5_F4(a, b, c, d, m[8], 7, md5_k[8]);
        MD5_F4(d, a, b, c, m[9], 12, md5_k[9]);
        MD5_F4(c, d, a, b, m[10], 17, md5_k[10]);
        MD5_F4(b, c, d, a, m[11], 22, md5_k[11]);
        MD5_F4(a, b, c, d, m[12], 7, md5_k[12]);
        MD5_F4(d, a, b, c, m[13], 12, md5_k[13]);
        MD5_F4(c, d, a, b, m[14], 17, md5_k[14]);
        MD5_F4(b, c, d, a, m[15], 22, md5_k[15]);
        // The second group takes the message words in the order (5i + 1) mod 16: 1, 6, 11, 0 and
        // so on. The shifts repeat as 5, 9, 14, 20.
        MD5_G4(a, b, c, d, m[1], 5, md5_k[16]);
        MD5_G4(d, a, b, c, m[6], 9, md5_k[17]);
        MD5_G4(c, d, a, b, m[11], 14, md5_k[18]);
        MD5_G4(b, c, d, a, m[0], 20, md5_k[19]);
        MD5_G4(a, b, c, d, m[5], 5, md5_k[20]);
        MD5_G4(d, a, b, c, m[10], 9, md5_k[21]);
        MD5_G4(c, d, a, b, m[15], 14, md5_k[22]);
        MD5_G4(b, c, d, a, m[4], 20, md5_k[23]);
        MD5_G4(a, b, c, d, m[9], 5, md5_k[24]);
        MD5_G4(d, a, b, c, m[14], 9, md5_k[25]);
        MD5_G4(c, d, a, b, m[3], 14, md5_k[26]);
        MD5_G4(b, c, d, a, m[8], 20, md5_k[27]);
        MD5_G4(a, b, c, d, m[13], 5, md5_k[28]);
        MD5_G4(d, a, b, c, m[2], 9, md5_k[29]);
        MD5_G4(c, d, a, b, m[7], 14, md5_k[30]);
        MD5_G4(b, c, d, a, m[12], 20, md5_k[31]);
        // The third group takes word (3i + 5) mod 16: 5, 8, 11, 14 and so on.
        MD5_H4(a, b, c, d, m[5], 4, md5_k[32]);
        MD5_H4(d, a, b, c, m[8], 11, md5_k[33]);
        MD5_H4(c, d, a, b, m[11], 16, md5_k[34]);
        MD5_H4(b, c, d, a, m[14], 23, md5_k[35]);
        MD5_H4(a, b, c, d, m[1], 4, md5_k[36]);
        MD5_H4(d, a, b, c, m[4], 11, md5_k[37]);
        MD5_H4(c, d, a, b, m[7], 16, md5_k[38]);
        MD5_H4(b, c, d, a, m[10], 23, md5_k[39]);
        MD5_H4(a, b, c, d, m[13], 4, md5_k[40]);
        MD5_H4(d, a, b, c, m[0], 11, md5_k[41]);
        MD5_H4(c, d, a, b, m[3], 16, md5_k[42]);
        MD5_H4(b, c, d, a, m[6], 23, md5_k[43]);
        MD5_H4(a, b, c, d, m[9], 4, md5_k[44]);
        MD5_H4(d, a, b, c, m[12], 11, md5_k[45]);
        MD5_H4(c, d, a, b, m[15], 16, md5_k[46]);
        MD5_H4(b, c, d, a, m[2], 23, md5_k[47]);
        // The fourth group takes word 7i mod 16: 0, 7, 14, 5 and so on.
        MD5_I4(a, b, c, d, m[0], 6, md5_k[48]);
        MD5_I4(d, a, b, c, m[7], 10, md5_k[49]);
        MD5_I4(c, d, a, b, m[14], 15, md5_k[50]);
        MD5_I4(b, c, d, a, m[5], 21, md5_k[51]);
        MD5_I4(a, b, c, d, m[12], 6, md5_k[52]);
        MD5_I4(d, a, b, c, m[3], 10, md5_k[53]);
        MD5_I4(c, d, a, b, m[10], 15, md5_k[54]);
        MD5_I4(b, c, d, a, m[1], 21, md5_k[55]);
        MD5_I4(a, b, c, d, m[8], 6, md5_k[56]);
        MD5_I4(d, a, b, c, m[15], 10, md5_k[57]);
        MD5_I4(c, d, a, b, m[6], 15, md5_k[58]);
        MD5_I4(b, c, d, a, m[13], 21, md5_k[59]);
        MD5_I4(a, b, c, d, m[4], 6, md5_k[60]);
        MD5_I4(d, a, b, c, m[11], 10, md5_k[61]);
        MD5_I4(c, d, a, b, m[2], 15, md5_k[62]);
        MD5_I4(b, c, d, a, m[9], 21, md5_k[63]);
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
    }
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    h[3] = h3;
}

// Nested rotations: the same sums, with fewer register copies on
// two-operand machines.
#define SHA_BIG0(x) rotr(rotr(rotr((x), 9) ^ (x), 11) ^ (x), 2)
// The inner rotations add up: x goes through 14 + 5 + 6 = 25, then 5 + 6 = 11, then 6, which are
// the three rotations of the SHA-256 definition. SHA_BIG0 gives 22, 13 and 2 the same way.
#define SHA_BIG1(x) rotr(rotr(rotr((x), 14) ^ (x), 5) ^ (x), 6)
#define SHA_SMALL0(x) (rotr((x), 7) ^ rotr((x), 18) ^ ((x) >> 3))
#define SHA_SMALL1(x) (rotr((x), 17) ^ rotr((x), 19) ^ ((x) >> 10))
// Takes the bit of y where x is set, else the bit of z.
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// One round, the eight working values named in their rotated order; i is
// a constant so the 16-word schedule window can live in registers. The
// majority is ((a ^ b) & (b ^ c)) ^ b, and this round's a ^ b is the next
// round's b ^ c, carried in bc.
#define SHA_ROUND(a, b, c, d, e, f, g, h, i)                                                             \
    do {                                                                                                 \
        uint32_t t1 = (h) + SHA_BIG1(e) + SHA_CH((e), (f), (g)) + k[i] + w[i];                           \
        uint32_t ab = (a) ^ (b);                                                                         \
        (d) += t1;                                                                                       \
        (h) = t1 + SHA_BIG0(a) + ((ab & bc) ^ (b));                                                      \
        bc = ab;                                                                                         \
    } while (0)
// After eight rounds each name holds its own value again, so the macro can be repeated with the
// same arguments. It expects a to hh, bc, k and w in the scope where it is used.
#define SHA_EIGHT(i)                                                                                     \
    SHA_ROUND(a, b, c, d, e, f, g, hh, (i));                                                             \
    SHA_ROUND(hh, a, b, c, d, e, f, g, (i) + 1);                                                         \
    SHA_ROUND(g, hh, a, b, c, d, e, f, (i) + 2);                                                         \
    SHA_ROUND(f, g, hh, a, b, c, d, e, (i) + 3);                                                         \
    SHA_ROUND(e, f, g, hh, a, b, c, d, (i) + 4);                                                         \
    SHA_ROUND(d, e, f, g, hh, a, b, c, (i) + 5);                                                         \
    SHA_ROUND(c, d, e, f, g, hh, a, b, (i) + 6);                                                         \
    SHA_ROUND(b, c, d, e, f, g, hh, a, (i) + 7)
// Turns w[i] from word t-16 into word t of the schedule (t = i mod 16).
#define SHA_NEXT(i) (w[i] += SHA_SMALL1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SHA_SMALL0(w[((i) + 1) & 15]))
// The order must rise, since later words use earlier new ones. For t = 18, i is 2: w[0] already
// holds word 16, while w[11], w[3] and w[2] still hold words 11, 3 and 2.
#define SHA_NEXT4(i) SHA_NEXT(i), SHA_NEXT((i) + 1), SHA_NEXT((i) + 2), SHA_NEXT((i) + 3)

// The 64 rounds run as four passes of 16 over a schedule window that is rewritten in place between
// passes.
void sha_blocks(uint32_t *state, const unsigned char *p, size_t count)
{
    for (; count; count--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], hh = state[7];
        // Seeds the majority shortcut for the first round; afterwards each round leaves the value
        // for the next one.
        uint32_t bc = b ^ c;
        for (const uint32_t *k = sha_k;; k += 16) {
            SHA_EIGHT(0);
            SHA_EIGHT(8);
            // Leaves after rounds 48 to 63, before computing schedule words that no round would
            // use.
            if (k == sha_k + 48)
                break;
            SHA_NEXT4(0);
            SHA_NEXT4(4);
            SHA_NEXT4(8);
            SHA_NEXT4(12);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += hh;
    }
}

// Must come before any hash_add on the state. MD5 fills only the first four words of h; the memset
// leaves the other four, the byte count and the fill level at zero.
void hash_start(hash_state *s, bool sha)
{
    static const uint32_t md5_init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    static const uint32_t sha_init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memset(s, 0, sizeof *s);
    s->sha = sha;
    memcpy(s->h, sha ? sha_init : md5_init, sha ? 32 : 16);
}

// A count of 0 leaves the chaining values as they are, which hash_add relies on for short input.
void hash_blocks(hash_state *s, const unsigned char *p, size_t count)
{
    if (s->sha)
        sha_blocks(s->h, p, count);
    else
        md5_blocks(s->h, p, count);
}

// Accepts pieces of any size, and leaves fewer than 64 bytes in the block on return. With 60 bytes
// held and 200 added, 4 complete the held block, 192 are hashed straight from the input as three
// blocks, and 4 are kept.
void hash_add(hash_state *s, const unsigned char *p, size_t n)
{
    s->length += n;
    if (s->used) {
        size_t take = 64 - s->used < n ? 64 - s->used : n;
        memcpy(s->block + s->used, p, take);
        s->used += take;
        p += take;
        n -= take;
        // The input is used up here. Going on would set used to 0 and lose the bytes just stored.
        if (s->used < 64)
            return;
        hash_blocks(s, s->block, 1);
        s->used = 0;
    }
    hash_blocks(s, p, n / 64);
    p += n & ~(size_t)63;
    n &= 63;
    memcpy(s->block, p, n);
    s->used = n;
}

// Writes the digest (16 or 32 bytes).
void hash_end(hash_state *s, unsigned char *digest)
{
    // Taken before padding, because hash_add counts the padding bytes in length as well.
    uint64_t bits = s->length * 8;
    unsigned char pad[72] = {0x80};
    // Pads to 56 bytes past a block boundary, leaving 8 for the bit count. With 3 bytes held the
    // padding is 53; with 60 held there is no room left in this block, so it is 60 and runs into
    // the next one. The result lies between 1 and 64, so the 0x80 marker always fits.
    size_t pad_length = (s->used < 56 ? 56 : 120) - s->used;
    unsigned char length_bytes[8];
    // SHA-256 stores the bit count high byte first, MD5 low byte first. For a 3-byte message, 24
    // bits, the byte 0x18 comes last for SHA-256 and first for MD5.
    for (int i = 0; i < 8; i++)
        length_bytes[i] = s->sha ? bits >> (56 - 8 * i) : bits >> (8 * i);
    uint64_t saved = s->length;
    hash_add(s, pad, pad_length);
    hash_add(s, length_bytes, 8);
    // Only the count is put back. The chaining values now include the padding, so the state needs
    // hash_start before it can take another message.
    s->length = saved;
    // The digest words follow the same byte order as the bit count: high byte first for SHA-256,
    // low byte first for MD5.
    int words = s->sha ? 8 : 4;
    for (int i = 0; i < words; i++)
        for (int j = 0; j < 4; j++)
            digest[i * 4 + j] = s->sha ? s->h[i] >> (24 - 8 * j) : s->h[i] >> (8 * j);
}

// Set once by md5_sha256_sum_main before the first digest_of call, which reads it for both the
// algorithm and the digest size.
bool use_sha;

// The lower-case hex digest of a file (allocated), or null after reporting.
char *digest_of(const char *name)
{
    // Descriptor 0 is standard input and is left open on both ways out; other descriptors are
    // closed here.
    int fd = open_or_warn_stdin(name);
    if (fd < 0)
        return nullptr;
    hash_state state;
    hash_start(&state, use_sha);
    // Static to keep 64 KiB off the stack, so digest_of must not run twice at the same time. The
    // size is a multiple of 64: full reads are hashed directly from the buffer with nothing left
    // to copy.
    static unsigned char buffer[65536];
    for (;;) {
        ssize_t n = safe_read(fd, buffer, sizeof buffer);
        if (n < 0) {
            report_perror("can't read '%s'", name);
            if (fd)
                close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        hash_add(&state, buffer, n);
    }
    if (fd)
        close(fd);
    unsigned char digest[32];
    hash_end(&state, digest);
    // Room for 64 hex digits and the NUL; MD5 uses 33 bytes of it. bin_to_hex returns the end of
    // what it wrote, which is where the terminator goes. The caller frees the string.
    char *hex = (char *)must_alloc(65);
    *bin_to_hex(hex, digest, use_sha ? 32 : 16) = 0;
    return hex;
}

} // namespace

int md5_sha256_sum_main(int argc, char **argv)
{
    // The fourth character tells the applets apart: "md5sum" has 's' there and "sha256sum" has
    // '2'.
    char which = current_applet[3];
    if (which == 's')
        use_sha = false;
    else if (which == '2')
        use_sha = true;
    else
        die_exit();
    // The bits follow the order of the letters: s is 1, c is 2, w is 4. b and t are accepted but
    // change nothing below.
    uint32_t options = parse_options(argv, "scwbt");
    bool silent = options & 1, check = options & 2, warn = options & 4;
    if (!check && (silent || warn))
        die("-%c is meaningful only with -c", silent ? 's' : 'w');
    char *dash[] = {(char *)"-", nullptr};
    char **files = argv[optind] ? argv + optind : dash;
    int status = 0;
    for (; *files; files++) {
        if (!check) {
            char *hex = digest_of(*files);
            if (!hex) {
                // An unreadable file fails the whole run, but the remaining ones are still hashed.
                status = 1;
                continue;
            }
            printf("%s  %s\n", hex, *files);
            free(hex);
            continue;
        }
        FILE *list = must_fopen_or_stdin(*files);
        int failures = 0, lines = 0;
        // The free sits in the loop step so that the continue for a badly formed line releases it
        // too.
        for (char *line; (line = read_line_stripped(list)); free(line)) {
            lines++;
            // A list line is the digest, a two-character separator and the name: two spaces, or a
            // space and "*" as written for binary mode. Cutting the line at the separator leaves
            // the digest as a string of its own, and the name starts two bytes on.
            char *split = strstr(line, "  ");
            if (!split)
                split = strstr(line, " *");
            if (!split) {
                if (warn)
                    report_error("invalid format");
                // A line without a separator counts as a failure even when -w is off and nothing
                // is said about it.
                failures++;
                continue;
            }
            *split = 0;
            const char *name = split + 2;
            char *hex = digest_of(name);
            // A file that could not be read counts the same as one whose digest differs.
            if (!hex || strcmp(hex, line) != 0) {
                if (!silent)
                    printf("%s: FAILED\n", name);
                failures++;
            } else if (!silent) {
                printf("%s: OK\n", name);
            }
            // hex may be null here, which free accepts.
            free(hex);
        }
        if (failures) {
            status = 1;
            if (!silent) {
                // Pushes out the buffered result lines first, so that they appear ahead of the
                // warning.
                fflush(stdout);
                report_error("WARNING: %d of %d computed checksums did NOT match", failures, lines);
            }
        }
        close_stream_status(list);
    }
    // Stays 1 once any file or list has failed; under -s this is how a mismatch shows.
    return status;
}
