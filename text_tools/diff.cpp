// diff: unified differences of two text files, found with the Hunt-McIlroy
// longest common subsequence over line hashes, every match verified.
#include "multicall/core.h"
#include "common/options.h"
#include "common/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compares two operands held wholly in memory and prints their differences as unified hunks.
// Identical and binary pairs are settled by a quick byte comparison; other pairs are split into
// hashed lines, matched by a longest common subsequence, and checked against the text. The
// resulting array J maps first-file lines to second-file lines, and the printer walks it once,
// changing it on the way, to collect nearby changes into hunks. Options, exit status and header
// state are shared through D, which must be filled in before any line is read, because the options
// decide what counts as equal.
enum : uint32_t {
    OPT_a = 0x1, OPT_b = 0x2, OPT_d = 0x4, OPT_i = 0x8, OPT_L = 0x10, OPT_N = 0x20, OPT_q = 0x40,
    OPT_r = 0x80, OPT_s = 0x100, OPT_S = 0x200, OPT_t = 0x400, OPT_T = 0x800, OPT_U = 0x1000,
    OPT_w = 0x2000, OPT_u = 0x4000, OPT_p = 0x8000, OPT_B = 0x10000, OPT_E = 0x20000,
};

// The low nine bits carry the character and the bits above them are flags. End of file, -1, is
// masked to 0x1FF, which no byte can equal.
enum : unsigned {
    TOKEN_CHAR = 0x1FF, TOKEN_EMPTY = 0x200, TOKEN_EOF = 0x400, TOKEN_EOL = 0x800, TOKEN_WHITE = 0x1000,
};

// A whole operand in memory with the position the reader is at. Lines are
// read several times (hashing, verification, printing): from memory each
// pass costs no system call and no seek.
struct diff_stream {
    const unsigned char *data;
    long long size;
    long long position;
};

struct change {
    int a, b, c, d;       // first file a..b, second file c..d; empty when end = start - 1
};

// A matched pair of lines, numbered from 1 within the trimmed middle part; pred is the index of
// the pair before it, with 0 ending the chain.
struct candidate {
    int x, y, pred;
};

struct diff_state {
    uint32_t opts;
    int status;
    int context;
    const char *labels[2];
    struct stat st[2];
    bool any_hunk_printed;
};

diff_state D;

void seek_to(diff_stream &s, long long position)
{
    s.position = position;
}

bool plain_tokens(void)
{
    return !(D.opts & (OPT_i | OPT_b | OPT_w));
}

// Returns the next significant character of a line. word carries the state between calls: start
// each line with 0 and pass back the last result. Once TOKEN_EOL is set, the next call reads
// nothing and returns TOKEN_EMPTY, which is how callers see the end of the line.
unsigned diff_read_token(diff_stream &s, unsigned word)
{
    word |= TOKEN_EMPTY;
    while (!(word & TOKEN_EOL)) {
        int c = s.position < s.size ? s.data[s.position] : EOF;
        bool white;
        if (c == EOF) {
            word |= TOKEN_EOF | TOKEN_EOL;
            white = true;
        } else {
            s.position++;
            white = c == ' ' || (c >= 9 && c <= 13);
            if (c == '\n')
                word |= TOKEN_EOL;
        }
        if ((D.opts & OPT_i) && c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        if ((D.opts & OPT_w) && white)
            continue;
        unsigned ch = (unsigned)c & TOKEN_CHAR;
        if (D.opts & OPT_b) {
            if (word & TOKEN_WHITE) {
                if (white)
                    continue;
                word &= ~TOKEN_WHITE;
            } else if (white) {
                // A run of white space becomes one token, and the rest of the run is skipped by
                // the next call. The newline counts as white, so "a\n" and "a  \n" give the same
                // tokens under -b.
                ch = TOKEN_WHITE | ' ';
            }
        }
        word &= ~(TOKEN_EMPTY | TOKEN_CHAR);
        return word | ch;
    }
    return word;
}

// The newlines in n bytes, eight at a time: a byte of x ^ newlines is zero
// exactly where a newline was, and the carry-free test below leaves 0x80 in
// just those bytes.
size_t count_newlines(const unsigned char *p, size_t n)
{
    const uint64_t ones = 0x0101010101010101ull, low = ones * 0x7F, high = ones * 0x80;
    size_t count = 0;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t x;
        memcpy(&x, p, sizeof x);
        x ^= ones * '\n';
        uint64_t found = ~(((x & low) + low) | x) & high;
        count += (found >> 7) * ones >> 56;
    }
    for (; n; n--)
        count += *p++ == '\n';
    return count;
}

// Hashes the line at p (hash * 127 + byte for every byte up to and with its
// newline); returns where it ends, or nullptr when no newline ends it. Four
// bytes a step while none of them is the newline: the powers of 127 let the
// four products be formed side by side, and the arithmetic modulo 2^32 gives
// the same value.
const unsigned char *hash_line(const unsigned char *p, const unsigned char *end, unsigned *hash_out)
{
    const unsigned P1 = 127, P2 = P1 * P1, P3 = P2 * P1, P4 = P3 * P1;
    const uint32_t ones = 0x01010101u, low = ones * 0x7F, high = ones * 0x80;
    unsigned hash = 0;
    for (; end - p >= 4; p += 4) {
        uint32_t x;
        memcpy(&x, p, sizeof x);
        x ^= ones * '\n';
        if (~(((x & low) + low) | x) & high)
            break;
        hash = hash * P4 + p[0] * P3 + p[1] * P2 + p[2] * P1 + p[3];
    }
    for (; p < end; p++) {
        hash = hash * P1 + *p;
        if (*p == '\n') {
            *hash_out = hash;
            return p + 1;
        }
    }
    *hash_out = hash;
    return nullptr;
}

// Reads every line of the stream; returns the count and the line-end
// positions (entries 0..count, entry 0 = 0) and hashes (1..count). Every
// line ends at a newline or at the end, so the newlines tell the size of
// both tables before they are filled.
int read_lines(diff_stream &s, long long **ends_out, unsigned **hashes_out)
{
    size_t newlines = count_newlines(s.data, s.size);
    long long *ends = (long long *)must_alloc(sizeof(long long) * (newlines + 2));
    unsigned *hashes = (unsigned *)must_alloc(sizeof(unsigned) * (newlines + 3));
    ends[0] = 0;
    hashes[0] = 0;
    seek_to(s, 0);
    int count = 0;
    for (;;) {
        unsigned hash = 0, word = 0;
        if (plain_tokens()) {
            // Without -i, -b or -w every byte is its own token.
            const unsigned char *end = s.data + s.size;
            const unsigned char *stop = hash_line(s.data + s.position, end, &hash);
            if (!stop) {
                hash = hash * 127 + TOKEN_CHAR;
                word = TOKEN_EOF;
                stop = end;
            }
            s.position = stop - s.data;
        } else {
            for (;;) {
                word = diff_read_token(s, word);
                if (word & TOKEN_EMPTY)
                    break;
                hash = hash * 127 + (word & TOKEN_CHAR);
            }
        }
        count++;
        ends[count] = s.position;
        hashes[count] = hash & 0x7FFFFFFF;
        if (word & TOKEN_EOF)
            break;
    }
    // End of file counts as one more byte, so a line without a newline is
    // one longer than its bytes: the printer notices the missing newline.
    ends[count]++;
    if (ends[count] - ends[count - 1] == 1)
        count--;
    *ends_out = ends;
    *hashes_out = hashes;
    return count;
}

struct sort_entry {
    unsigned hash;
    int serial;
};

// Orders by (hash, serial): the entries come in serial order and each pass
// of this least-significant-digit radix sort keeps the order of equal
// digits. Returns whichever of the two arrays holds the result; n > 0.
sort_entry *sort_entries(sort_entry *entries, sort_entry *spare, int n)
{
    enum { DIGIT_BITS = 11, DIGITS = 3, BUCKETS = 1 << DIGIT_BITS };
    unsigned count[BUCKETS];
    for (int d = 0; d < DIGITS; d++) {
        int shift = d * DIGIT_BITS;
        memset(count, 0, sizeof count);
        for (int i = 0; i < n; i++)
            count[(entries[i].hash >> shift) & (BUCKETS - 1)]++;
        // A digit that all share (all of a file's lines blank, say) moves nothing.
        if (count[(entries[0].hash >> shift) & (BUCKETS - 1)] == (unsigned)n)
            continue;
        unsigned sum = 0;
        for (unsigned &c : count) {
            unsigned here = c;
            c = sum;
            sum += here;
        }
        for (int i = 0; i < n; i++)
            spare[count[(entries[i].hash >> shift) & (BUCKETS - 1)]++] = entries[i];
        sort_entry *t = entries;
        entries = spare;
        spare = t;
    }
    return entries;
}

// Newton's method, stopping once two steps differ by at most one, since whole division could make
// it swing between neighbours. 100 goes through 50, 26, 14 and 10; the result can lie just above
// the root, as 3 gives 2.
int integer_sqrt(int value)
{
    if (value <= 1)
        return value;
    int r = 1;
    for (;;) {
        int next = (value / r + r) / 2;
        if (next - r <= 1 && r - next <= 1)
            return next;
        r = next;
    }
}

// True when line i of the first stream equals line j of the second, token by token.
bool lines_equal(diff_stream *s, long long *ends[2], int i, int j)
{
    if (plain_tokens()) {
        long long a = ends[0][i - 1], b = ends[1][j - 1];
        long long length = ends[0][i] - a;
        if (length != ends[1][j] - b)
            return false;
        // The last line may lack its newline: its length counts end of file.
        long long real0 = (ends[0][i] > s[0].size ? s[0].size : ends[0][i]) - a;
        // Lengths alone could mislead: a last line "b" without a newline counts as 2, the same as
        // "b\n", but only 1 of those bytes exists.
        long long real1 = (ends[1][j] > s[1].size ? s[1].size : ends[1][j]) - b;
        return real0 == real1 && !memcmp(s[0].data + a, s[1].data + b, real0);
    }
    seek_to(s[0], ends[0][i - 1]);
    seek_to(s[1], ends[1][j - 1]);
    unsigned w0 = 0, w1 = 0;
    for (;;) {
        w0 = diff_read_token(s[0], w0);
        w1 = diff_read_token(s[1], w1);
        bool e0 = w0 & TOKEN_EMPTY, e1 = w1 & TOKEN_EMPTY;
        if (e0 || e1)
            return e0 && e1;
        if ((w0 & (TOKEN_CHAR | TOKEN_WHITE)) != (w1 & (TOKEN_CHAR | TOKEN_WHITE)))
            return false;
    }
}

// Which members of the second file's classes end no chain now: a bit per
// member position, and above it levels of bits, each telling which words of
// the level below have a bit set, so the next open position is found in a
// few word steps however far away it is.
enum { OPEN_LEVELS = 6 };   // 64^6 positions, more than any line count

struct open_members {
    uint64_t *level[OPEN_LEVELS];
    unsigned words[OPEN_LEVELS];
    int levels;
};

// All positions 0..count-1 open.
void open_members_init(open_members &t, unsigned count)
{
    unsigned total = 0, bits = count;
    t.levels = 0;
    do {
        t.words[t.levels] = (bits + 63) / 64;
        total += t.words[t.levels];
        bits = t.words[t.levels++];
    } while (bits > 1);
    uint64_t *store = (uint64_t *)must_alloc(sizeof(uint64_t) * total);
    bits = count;
    for (int l = 0; l < t.levels; l++) {
        t.level[l] = store;
        store += t.words[l];
        memset(t.level[l], 0xFF, sizeof(uint64_t) * (bits / 64));
        if (bits % 64)
            t.level[l][bits / 64] = ~0ull >> (64 - bits % 64);
        bits = t.words[l];
    }
}

void open_members_set(open_members &t, unsigned position, bool open)
{
    for (int l = 0; l < t.levels; l++) {
        uint64_t &word = t.level[l][position / 64], bit = 1ull << (position % 64);
        bool was_empty = !word;
        if (open)
            word |= bit;
        else
            word &= ~bit;
        // A level above changes only when this word turns empty or not.
        if (open ? !was_empty : word != 0)
            return;
        position /= 64;
    }
}

// The first open position at or after position, or -1.
int open_members_next(const open_members &t, unsigned position)
{
    int l = 0;
    for (;;) {
        unsigned w = position / 64;
        if (w >= t.words[l])
            return -1;
        uint64_t bits = t.level[l][w] & (~0ull << (position % 64));
        if (bits) {
            position = w * 64 + __builtin_ctzll(bits);
            break;
        }
        if (++l == t.levels)
            return -1;
        position = w + 1;
    }
    while (l-- > 0)
        position = position * 64 + __builtin_ctzll(t.level[l][position]);
    return (int)position;
}

// Returns J: for each first-file line 1..m its matching second-file line or
// 0. The hash tables are used up.
int *diff_compute(diff_stream *s, int m, int n, long long *ends[2], unsigned *hashes[2])
{
    int *J = (int *)must_alloc_zeroed(sizeof(int) * (m + 2));
    int shorter = m < n ? m : n;
    int prefix = 0;
    while (prefix < shorter && hashes[0][prefix + 1] == hashes[1][prefix + 1])
        prefix++;
    int suffix = 0;
    while (suffix < shorter - prefix && hashes[0][m - suffix] == hashes[1][n - suffix])
        suffix++;
    int s0 = m - prefix - suffix, s1 = n - prefix - suffix;

    for (int i = 1; i <= prefix; i++)
        J[i] = i;
    for (int i = m - suffix + 1; i <= m; i++)
        J[i] = i + (n - m);

    if (s0 > 0 && s1 > 0) {
        // Every table here has one entry per line, so none is made anew
        // that can live in one no longer needed: the classes take the place
        // of the first file's hashes, the members that of the second's, and
        // the two lookups that of the sorted pairs.
        int most = s0 > s1 ? s0 : s1;
        sort_entry *entries = (sort_entry *)must_alloc(sizeof(sort_entry) * (s0 + s1 + most));
        sort_entry *spare = entries + s0 + s1;
        for (int i = 0; i < s0; i++)
            entries[i] = {hashes[0][prefix + 1 + i], i + 1};
        for (int i = 0; i < s1; i++)
            entries[s0 + i] = {hashes[1][prefix + 1 + i], i + 1};
        sort_entry *sorted0 = sort_entries(entries, spare, s0);
        if (sorted0 != entries)
            memcpy(entries, sorted0, sizeof(sort_entry) * s0);
        sorted0 = entries;
        const sort_entry *sorted1 = sort_entries(entries + s0, spare, s1);

        // class_of[serial] for the first file: the place of the first
        // second-file line with the same hash in sorted order, or 0.
        int *class_of = (int *)hashes[0];
        int j = 0;
        for (int i = 0; i < s0; i++) {
            while (j < s1 && sorted1[j].hash < sorted0[i].hash)
                j++;
            class_of[sorted0[i].serial] = j < s1 && sorted1[j].hash == sorted0[i].hash ? j + 1 : 0;
        }
        // The members of the second file's classes: each run of equal hashes
        // starts with a negated serial, -1 at the end.
        int *member = (int *)hashes[1];
        member[0] = 0;
        for (int k = 0; k < s1; k++)
            member[k + 1] = (k == 0 || sorted1[k].hash != sorted1[k - 1].hash) ? -sorted1[k].serial
                                                                                : sorted1[k].serial;
        member[s1 + 1] = -1;
        // position_of[serial]: where a second-file line sits in member;
        // last_of[c]: the last position of c's class.
        int *position_of = (int *)entries;
        int *last_of = position_of + s1 + 1;
        for (int c = 1; c <= s1; c++)
            position_of[abs(member[c])] = c;
        last_of[s1] = s1;
        for (int c = s1 - 1; c >= 1; c--)
            last_of[c] = member[c + 1] > 0 ? last_of[c + 1] : c;
        open_members open;
        open_members_init(open, s1 + 2);
        open_members_set(open, 0, false);
        open_members_set(open, s1 + 1, false);

        int limit = D.opts & OPT_d ? 0x7FFFFFFF : integer_sqrt(s0);
        if (!(D.opts & OPT_d) && limit < 256)
            limit = 256;

        size_t cand_capacity = 100;
        candidate *cand = (candidate *)must_alloc(sizeof(candidate) * cand_capacity);
        cand[0] = {0, 0, 0};
        int cand_count = 1;
        int *chain = (int *)must_alloc_zeroed(sizeof(int) * (s0 + 2));
        int k = 0;
        // For each line x of the first file, the members y of its class in
        // increasing order: a y already ending the chain of some length
        // changes nothing (it only moves pred, which the next step that
        // counts sets again), and neither does a y at or below pred's right
        // after a change. Jumping over both kinds at once instead of visiting
        // them keeps the work per line to the changes it makes; visited one
        // by one they cost a step for every pair of equal lines, seconds for
        // some hundred KiB of blank lines. The candidates are the same.
        for (int x = 1; x <= s0; x++) {
            int c = class_of[x];
            if (!c)
                continue;
            int last = last_of[c];
            int pred = chain[0];
            int tries = 0, previous_slot = 0;
            for (;;) {
                if (abs(member[c]) <= cand[pred].y) {
                    int low = c, high = last + 1;
                    while (low < high) {
                        int mid = (low + high) / 2;
                        if (abs(member[mid]) <= cand[pred].y)
                            low = mid + 1;
                        else
                            high = mid;
                    }
                    c = low;
                    if (c > last)
                        break;
                }
                c = open_members_next(open, c);
                if (c < 0 || c > last)
                    break;
                int y = abs(member[c]);
                // Most often y extends the longest chain: no search for that.
                int lo = cand[chain[k]].y < y ? k + 1 : 1, hi = k + 1;
                while (lo < hi) {
                    int mid = (lo + hi) / 2;
                    if (cand[chain[mid]].y >= y)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                int l = lo;
                if (l != previous_slot + 1)
                    pred = chain[l - 1];
                if ((size_t)cand_count == cand_capacity) {
                    cand_capacity = cand_capacity * 11 / 10 + 1;
                    cand = (candidate *)must_realloc(cand, sizeof(candidate) * cand_capacity);
                }
                cand[cand_count] = {x, y, pred};
                int old = chain[l];
                chain[l] = cand_count++;
                open_members_set(open, c, false);
                if (l <= k) {
                    open_members_set(open, position_of[cand[old].y], true);
                    pred = old;
                    previous_slot = l;
                    tries++;
                } else {
                    k++;
                    break;
                }
                if (++c > last || tries >= limit)
                    break;
            }
        }
        for (int q = chain[k]; q; q = cand[q].pred)
            J[cand[q].x + prefix] = cand[q].y + prefix;
        free(cand);
        free(chain);
        free(entries);
        free(open.level[0]);
    }
    J[0] = 0;
    J[m + 1] = n + 1;

    // Hashes can collide: every pair is checked against the text.
    for (int i = 1; i <= m; i++)
        if (J[i] && !lines_equal(s, ends, i, J[i]))
            J[i] = 0;
    return J;
}

// ---- output -------------------------------------------------------------------------

void diff_print_lines(diff_stream &s, long long *ends, int first, int last, char prefix)
{
    for (int line = first; line <= last; line++) {
        long long start = ends[line - 1];
        long long end = ends[line] > s.size ? s.size : ends[line];
        putc_unlocked(prefix, stdout);
        if (D.opts & OPT_T)
            putc_unlocked('\t', stdout);
        if (!(D.opts & OPT_t)) {
            fwrite_unlocked(s.data + start, 1, end - start, stdout);
        } else {
            // Tab stops count from the start of the text, not from the prefix: a tab after one
            // character gives 7 spaces and ends at column 8.
            int column = 0;
            for (long long p = start; p < end; p++) {
                int c = s.data[p];
                if (c == '\t') {
                    do
                        putc_unlocked(' ', stdout);
                    while (++column % 8);
                    continue;
                }
                putc_unlocked(c, stdout);
                column++;
            }
        }
        if (end < ends[line]) {
            // End of file inside the line: it had no newline.
            fputs("\n\\ No newline at end of file\n", stdout);
            return;
        }
    }
}

struct hunk {
    change *changes;
    int count, capacity;
    bool all_empty;
};

bool change_lines_empty(long long *ends, int first, int last)
{
    // A newline alone has length 1. An empty range passes, so a pure insertion is judged by its
    // added lines only.
    for (int i = first; i <= last; i++)
        if (ends[i] - ends[i - 1] > 1)
            return false;
    return true;
}

// Prints a hunk (unless -q, or -B and only empty lines); true when it counts.
bool close_hunk(hunk &h, diff_stream *s, long long *ends[2], int m, int n, const char *names[2])
{
    if (!h.count)
        return false;
    if ((D.opts & OPT_B) && h.all_empty)
        return false;
    if (D.opts & OPT_q)
        return true;
    if (!D.any_hunk_printed) {
        printf("--- %s\n+++ %s\n", D.labels[0] ? D.labels[0] : names[0], D.labels[1] ? D.labels[1] : names[1]);
        D.any_hunk_printed = true;
    }
    const change &first = h.changes[0], &last = h.changes[h.count - 1];
    int start[2] = {first.a - D.context, first.c - D.context};
    int end[2] = {last.b + D.context, last.d + D.context};
    int total[2] = {m, n};
    fputs("@@", stdout);
    for (int f = 0; f < 2; f++) {
        if (start[f] < 1)
            start[f] = 1;
        if (end[f] > total[f])
            end[f] = total[f];
        printf(" %c%d", f ? '+' : '-', start[f] < end[f] ? start[f] : end[f]);
        if (start[f] != end[f])
            printf(",%d", end[f] < start[f] ? 0 : end[f] - start[f] + 1);
    }
    fputs(" @@\n", stdout);
    int line = start[0];
    for (int i = 0; i < h.count; i++) {
        const change &c = h.changes[i];
        // Context is taken from the first file, which matters when -i, -b or -w matched lines
        // whose bytes differ.
        diff_print_lines(s[0], ends[0], line, c.a - 1, ' ');
        diff_print_lines(s[0], ends[0], c.a, c.b, '-');
        diff_print_lines(s[1], ends[1], c.c, c.d, '+');
        line = c.b + 1;
    }
    diff_print_lines(s[0], ends[0], line, end[0], ' ');
    return true;
}

// Returns true when at least one hunk was accepted.
bool print_hunks(diff_stream *s, int *J, int m, int n, long long *ends[2], const char *names[2])
{
    hunk h = {};
    h.all_empty = true;
    bool accepted = false;
    int span = 2 * D.context + 1;
    int i = 1;
    // At least one pass, so that an empty first file still yields its insertion.
    do {
        h.count = 0;
        h.all_empty = true;
        for (;;) {
            // Skips lines whose partner directly follows the partner of the line before, meaning
            // nothing was removed or added between them.
            while (i <= m && J[i] == J[i - 1] + 1)
                i++;
            change c;
            c.a = i;
            c.b = i - 1;
            while (c.b + 1 <= m && J[c.b + 1] == 0)
                c.b++;
            // The added lines are those between the partners of the lines on either side of the
            // change, whether or not any were deleted.
            c.c = J[i - 1] + 1;
            c.d = J[c.b + 1] - 1;
            if (c.a <= c.b || c.c <= c.d) {
                if (h.count) {
                    const change &p = h.changes[h.count - 1];
                    if (c.a - p.b > span && c.c - p.d > span) {
                        accepted |= close_hunk(h, s, ends, m, n, names);
                        h.count = 0;
                        h.all_empty = true;
                    }
                }
                if (!change_lines_empty(ends[0], c.a, c.b) || !change_lines_empty(ends[1], c.c, c.d))
                    h.all_empty = false;
                if (h.count == h.capacity) {
                    h.capacity += 64;
                    h.changes = (change *)must_realloc(h.changes, sizeof(change) * h.capacity);
                }
                h.changes[h.count++] = c;
            }
            i = c.b + 1;
            if (i > m) {
                accepted |= close_hunk(h, s, ends, m, n, names);
                break;
            }
            // Makes the next line look consecutive, since its partner is c.d + 1. Without this a
            // pure insertion, which does not advance i, would be found again forever. It
            // overwrites J, so the array serves for one pass only.
            J[i - 1] = c.d;
        }
    } while (i <= m);
    free(h.changes);
    return accepted;
}

// ---- files ----------------------------------------------------------------------------

// Reads the operand into memory; false (reported, status 2) when it
// cannot be opened. A pipe is read the same way: it is read only once.
bool load_operand(const char *name, diff_stream &s)
{
    int fd = open_or_warn_stdin(name);
    if (fd < 0) {
        D.status = 2;
        return false;
    }
    struct stat st;
    // The spare byte leaves room for the read that reports the end of a regular file, so the
    // buffer need not grow.
    size_t capacity = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (size_t)st.st_size + 1 : 65536;
    unsigned char *data = (unsigned char *)must_alloc(capacity);
    size_t size = 0;
    for (;;) {
        // The buffer must have room before each read: a read of 0 bytes returns 0 and would pass
        // for the end of the file.
        if (size == capacity) {
            capacity = capacity * 2;
            data = (unsigned char *)must_realloc(data, capacity);
        }
        ssize_t n = safe_read(fd, data + size, capacity - size);
        if (n < 0)
            die_perror("read error on '%s'", name);
        if (n == 0)
            break;
        size += n;
    }
    if (fd != 0)
        close(fd);
    s.data = data;
    s.size = size;
    s.position = 0;
    return true;
}

enum class quick_result { same, different, binary };

// Only the bytes both files have are looked at, as a block-by-block
// comparison would; a NUL there makes a differing pair binary.
quick_result quick_compare(const diff_stream &a, const diff_stream &b)
{
    long long both = a.size < b.size ? a.size : b.size;
    if (a.size == b.size && !memcmp(a.data, b.data, both))
        return quick_result::same;
    if (memchr(a.data, 0, both) || memchr(b.data, 0, both))
        return quick_result::binary;
    return quick_result::different;
}

}   // namespace

int diff_main(int argc, char **argv)
{
    memset(&D, 0, sizeof D);
    D.context = 3;
    string_list *labels = nullptr;
    option_rules = "=2:L::U+";
    // The bits follow the order of the letters, so this string and the OPT_ values have to change
    // together.
    D.opts = parse_options(argv, "abdiL:NqrsS:tTU:wupBE", &labels, nullptr, &D.context);
    if (labels) {
        D.labels[0] = string_list_pop(&labels);
        while (labels)
            D.labels[1] = string_list_pop(&labels);
    }
    const char *names[2] = {argv[optind], argv[optind + 1]};
    char *substituted = nullptr;
    failure_exit_code = 2;
    bool is_stdin[2];
    for (int f = 0; f < 2; f++) {
        is_stdin[f] = !strcmp(names[f], "-");
        if (is_stdin[f]) {
            if (fstat(0, &D.st[f]) < 0)
                die_perror("can't stat '%s'", names[f]);
        } else {
            must_stat(names[f], &D.st[f]);
        }
    }
    failure_exit_code = 1;
    bool dir0 = S_ISDIR(D.st[0].st_mode), dir1 = S_ISDIR(D.st[1].st_mode);
    if ((is_stdin[0] || is_stdin[1]) && (dir0 || dir1))
        die("can't compare stdin to a directory");
    if (dir0 && dir1)
        die("no support for directory comparison");
    // Given a directory and a file, the entry of the same name is compared: "dir" and "a/b.txt"
    // become "dir/b.txt" and "a/b.txt".
    if (dir0 || dir1) {
        int d = dir0 ? 0 : 1;
        const char *other = names[1 - d];
        const char *base = strrchr(other, '/');
        base = base ? base + 1 : other;
        substituted = concat_path(names[d], base);
        names[d] = substituted;
        failure_exit_code = 2;
        must_stat(names[d], &D.st[d]);
        failure_exit_code = 1;
    }

    enum { SAME, DIFFERENT, BINARY } result = SAME;
    // Standard input given twice is not read at all and counts as identical.
    if (!(is_stdin[0] && is_stdin[1])) {
        diff_stream s[2];
        if (!load_operand(names[0], s[0]) || !load_operand(names[1], s[1]))
            return 2;
        quick_result quick = quick_compare(s[0], s[1]);
        if (quick == quick_result::binary && !(D.opts & OPT_a)) {
            D.status |= 1;
            result = BINARY;
        } else if (quick != quick_result::same) {
            long long *ends[2];
            unsigned *hashes[2];
            int m = read_lines(s[0], &ends[0], &hashes[0]);
            int n = read_lines(s[1], &ends[1], &hashes[1]);
            int *J = diff_compute(s, m, n, ends, hashes);
            // False when the ignored differences were the only ones, as with -B or -w; the files
            // then count as identical for -s and the status stays 0.
            if (print_hunks(s, J, m, n, ends, names)) {
                result = DIFFERENT;
                D.status |= 1;
            }
        }
    }
    if ((result == DIFFERENT && (D.opts & OPT_q)) || result == BINARY)
        printf("Files %s and %s differ\n", names[0], names[1]);
    else if (result == SAME && (D.opts & OPT_s))
        printf("Files %s and %s are identical\n", names[0], names[1]);
    // names may point into this string, so it is freed only after the messages.
    free(substituted);
    (void)argc;
    return D.status;
}
