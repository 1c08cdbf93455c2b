// cut, tr and wc: byte-oriented filters (a character is a byte).
#include "multicall/core.h"
#include "common/numbers.h"
#include "common/options.h"
#include "file_tools/line_source.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#if defined(__SSE2__)
#include <cpuid.h>
#endif

// ---- cut --------------------------------------------------------------------

enum { CUT_B = 1, CUT_C = 2, CUT_F = 4, CUT_D = 8, CUT_S = 16 };

// One item of the list: "2-4" becomes 1 to 3, "-3" becomes 0 to 2, and "5-" becomes 4 to INT_MAX,
// which stands for the end of the line.
struct cut_range {
    int start, end;   // positions counted from 0, both included
};

static bool cut_range_less(const cut_range &a, const cut_range &b)
{
    // The order of equal starts does not matter, because merging keeps the larger end.
    return a.start < b.start;
}

// Positions count from 1: 0 names nothing and is refused with the range
// message instead of silently selecting the first position.
static int cut_position(const char *text, size_t length)
{
    // The number sits inside the list and is followed by a comma, a dash or the end, so it is
    // copied out to get its own terminator.
    char *copy = must_strndup(text, length);
    int value = must_parse_int_range(copy, 10, 1, INT_MAX, nullptr);
    free(copy);
    return value - 1;
}

// Reads the list into sorted ranges with overlaps merged, which prints every
// position once and in increasing order.
static cut_range *cut_parse_list(char *list, int *count)
{
    int capacity = 8, n = 0;
    cut_range *ranges = (cut_range *)must_alloc(capacity * sizeof *ranges);
    for (char *item = list; item;) {
        char *comma = strchr(item, ',');
        size_t length = comma ? (size_t)(comma - item) : strlen(item);
        // Empty items, as in "1,,3", are skipped. A list with nothing else in it ends in the error
        // below.
        if (length) {
            const char *dash = (const char *)memchr(item, '-', length);
            cut_range r;
            if (!dash) {
                r.start = r.end = cut_position(item, length);
            } else {
                size_t first = dash - item, second = length - first - 1;
                r.start = first ? cut_position(item, first) : 0;
                r.end = second ? cut_position(dash + 1, second) : INT_MAX;
            }
            if (n == capacity) {
                capacity *= 2;
                ranges = (cut_range *)must_realloc(ranges, capacity * sizeof *ranges);
            }
            ranges[n++] = r;
        }
        item = comma ? comma + 1 : nullptr;
    }
    if (!n)
        die("missing list of positions");
    // Sorting must come before merging: it is what lets each range be compared with just the last
    // one kept. "2-5,7,1-3" sorts to 0-2, 1-4, 6-6 and merges to 0-4, 6-6.
    std::sort(ranges, ranges + n, cut_range_less);
    int merged = 0;
    for (int i = 0; i < n; i++) {
        if (ranges[i].start > ranges[i].end)
            continue;   // a decreasing range selects nothing
        // Ranges that merely touch, such as 0-1 and 2-3, stay separate; they share no position, so
        // nothing is printed twice.
        if (merged && ranges[i].start <= ranges[merged - 1].end) {
            if (ranges[i].end > ranges[merged - 1].end)
                ranges[merged - 1].end = ranges[i].end;
        } else {
            ranges[merged++] = ranges[i];
        }
    }
    *count = merged;
    return ranges;
}

static bool cut_selected(const cut_range *ranges, int count, long position)
{
    // The ranges are sorted by start, so the search can stop at the first one that begins after
    // position.
    for (int i = 0; i < count && ranges[i].start <= position; i++) {
        if (position <= ranges[i].end)
            return true;
    }
    return false;
}

static void cut_bytes(const char *line, size_t length, const cut_range *ranges, int count)
{
    for (int i = 0; i < count && (size_t)ranges[i].start < length; i++) {
        // The conversion to size_t comes before adding one, since INT_MAX + 1 would overflow an
        // int. For "2-4" on "abc" the end is cut from 4 to 3 and "bc" is written.
        size_t end = (size_t)ranges[i].end + 1 < length ? (size_t)ranges[i].end + 1 : length;
        fwrite_unlocked(line + ranges[i].start, 1, end - ranges[i].start, stdout);
    }
    putc_unlocked('\n', stdout);
}

static void cut_fields(const char *line, size_t length, const cut_range *ranges, int count,
                       char delimiter, bool only_delimited)
{
    const char *end = line + length;
    const char *hit = (const char *)memchr(line, delimiter, length);
    // A line without the delimiter is printed whole, whatever the ranges say, or dropped when
    // only_delimited is set.
    if (!hit) {
        if (!only_delimited) {
            fwrite_unlocked(line, 1, length, stdout);
            putc_unlocked('\n', stdout);
        }
        return;
    }
    const char *field = line;
    // Records that a field has been printed, which the text alone cannot show because a selected
    // field may be empty.
    bool written = false;
    int r = 0;
    // Fields and sorted ranges advance together, so each is passed once. For "a:b:c" and fields 1
    // and 3, index 0 prints "a", index 1 falls between the ranges, and index 2 prints ":c".
    for (long index = 0; r < count; index++) {
        const char *field_end = hit ? hit : end;
        while (r < count && ranges[r].end < index)
            r++;
        if (r < count && ranges[r].start <= index) {
            if (written)
                putc_unlocked(delimiter, stdout);
            fwrite_unlocked(field, 1, field_end - field, stdout);
            written = true;
        }
        // With no further delimiter this was the last field. A line ending in the delimiter still
        // gets here with an empty one.
        if (!hit)
            break;
        field = hit + 1;
        hit = (const char *)memchr(field, delimiter, end - field);
    }
    putc_unlocked('\n', stdout);
}

int cut_main(int argc, char **argv)
{
    char *bytes = nullptr, *chars = nullptr, *fields = nullptr;
    const char *delimiter_text = "\t";
    option_rules = "b--bcf:c--bcf:f--bcf";
    uint32_t opts = parse_options(argv, "b:c:f:d:sn", &bytes, &chars, &fields, &delimiter_text);
    if (!(opts & (CUT_B | CUT_C | CUT_F)))
        die("expected a list of bytes, characters, or fields");
    if (strlen(delimiter_text) > 1)
        die("the delimiter must be a single character");
    char delimiter = delimiter_text[0];
    if (!(opts & CUT_F)) {
        if (opts & CUT_S)
            die("suppressing non-delimited lines makes sense%s", " only when operating on fields");
        if (delimiter != '\t')
            die("a delimiter may be specified%s", " only when operating on fields");
    }
    int count;
    cut_range *ranges = cut_parse_list(bytes ? bytes : chars ? chars : fields, &count);
    // The buffer is static because stdout goes on using it until the program exits, and it is
    // installed before the first output, as setvbuf requires.
    static char out_buffer[65536];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    char *dash[] = {(char *)"-", nullptr};
    char **files = argv[optind] ? argv + optind : dash;
    int status = 0;
    for (; *files; files++) {
        FILE *in = fopen_or_warn_stdin(*files);
        if (!in) {
            status = 1;
            continue;
        }
        files_line_source source;
        files_line_source_open(&source, fileno(in));
        size_t length;
        long number = 0;
        while (const char *line = files_next_line(&source, &length)) {
            if (!(opts & CUT_F))
                cut_bytes(line, length, ranges, count);
            else if (delimiter == '\n') {
                // With newline as the delimiter the lines themselves are the fields. number
                // advances on every line, selected or not, and starts again at 0 for each file.
                if (cut_selected(ranges, count, number++)) {
                    fwrite_unlocked(line, 1, length, stdout);
                    putc_unlocked('\n', stdout);
                }
            } else {
                cut_fields(line, length, ranges, count, delimiter, opts & CUT_S);
            }
        }
        // A null line ends the loop at the end of input and after a read failure alike; this flag
        // tells the two apart.
        if (source.failed) {
            report_perror("%s", *files);
            status = 1;
        }
        files_line_source_close(&source);
        if (close_stream_status(in))
            status = 1;
    }
    flush_stdout_and_exit(status);
}

// ---- tr ---------------------------------------------------------------------

enum { TR_BIG_C = 1, TR_C = 2, TR_D = 4, TR_S = 8 };

// Expands escapes and X-Y ranges into a list of bytes; returns its length.
static int tr_expand(const char *text, unsigned char *out)
{
    int n = 0;
    const char *p = text;
    auto next = [&p]() -> int {
        // A backslash at the very end has nothing to escape and stands for itself.
        if (*p == '\\' && p[1]) {
            p++;
            return decode_escape(&p);
        }
        return (unsigned char)*p++;
    };
    while (*p) {
        int c = next();
        // A dash makes a range only if something follows it: "a-c" gives a, b, c, while "a-" gives
        // a and the dash.
        if (*p == '-' && p[1]) {
            p++;
            int last = next();
            // b is an int, so a range ending at byte 255 terminates where an unsigned char would
            // wrap to 0. A decreasing range such as "c-a" adds nothing. 4096 is the size of the
            // arrays the caller passes.
            for (int b = c; b <= last && n < 4096; b++)
                out[n++] = b;
            continue;
        }
        if (n < 4096)
            out[n++] = c;
    }
    return n;
}

// Plain translation in place, four bytes a step: this loop is all that
// "tr a-z A-Z" does.
static void tr_map_block(unsigned char *p, size_t n, const unsigned char *map)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        unsigned char a = map[p[i]], b = map[p[i + 1]], c = map[p[i + 2]], d = map[p[i + 3]];
        p[i] = a;
        p[i + 1] = b;
        p[i + 2] = c;
        p[i + 3] = d;
    }
    for (; i < n; i++)
        p[i] = map[p[i]];
}

int tr_main(int argc, char **argv)
{
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "+Ccds");
    static unsigned char set1[4096], set2[4096];
    int n1 = tr_expand(argv[optind], set1);
    const char *string2 = argv[optind + 1];
    bool in1[256] = {}, in2[256] = {};
    for (int i = 0; i < n1; i++)
        in1[set1[i]] = true;
    if (opts & (TR_C | TR_BIG_C)) {
        // The complement is listed in increasing byte order, and that order decides which byte of
        // the second set each one is paired with.
        n1 = 0;
        for (int b = 0; b < 256; b++) {
            if (!in1[b])
                set1[n1++] = b;
        }
        // Membership is inverted after the list is rebuilt, because the rebuilding reads the old
        // values.
        for (int b = 0; b < 256; b++)
            in1[b] = !in1[b];
    }
    unsigned char map[256];
    // Bytes outside the first set map to themselves.
    for (int b = 0; b < 256; b++)
        map[b] = b;
    if (string2) {
        if (!*string2)
            die("STRING2 cannot be empty");
        int n2 = tr_expand(string2, set2);
        for (int i = 0; i < n2; i++)
            in2[set2[i]] = true;
        if (n2) {
            // A shorter second set is extended with its last byte: "abc" to "xy" maps a to x, and
            // both b and c to y. If a byte occurs twice in the first set, the later pairing wins.
            for (int i = 0; i < n1; i++)
                map[set1[i]] = set2[i < n2 ? i : n2 - 1];
        }
    }
    bool remove = opts & TR_D, squeeze = opts & TR_S;
    static unsigned char in[65536], out[65536];
    // -1 equals no byte, so the first one is never squeezed. The variable lives outside the read
    // loop so that a run crossing two blocks is still squeezed.
    int last = -1;
    for (;;) {
        ssize_t n = safe_read(0, in, sizeof in);
        if (n == 0)
            break;
        if (n < 0)
            die_perror("read error");
        size_t o = 0;
        if (!remove && !squeeze) {
            tr_map_block(in, n, map);
            must_write(1, in, n);
            continue;
        } else {
            for (ssize_t i = 0; i < n; i++) {
                unsigned char c = in[i];
                // Deletion looks at the input byte and leaves last alone, so equal bytes on both
                // sides of a deleted one count as neighbours for squeezing.
                if (remove && in1[c])
                    continue;
                unsigned char m = map[c];
                // Repeats are judged after translation. With -s, a to b, the input "aab" gives a
                // single "b": the second a is dropped through in1, and the real b through in2.
                if (squeeze && m == last && (in1[c] || in2[m]))
                    continue;
                out[o++] = m;
                last = m;
            }
        }
        // Each input byte yields at most one output byte, so a buffer as large as the input one is
        // enough.
        must_write(1, out, o);
    }
    return 0;
}

// ---- wc ---------------------------------------------------------------------

enum { WC_LINES, WC_WORDS, WC_CHARS, WC_BYTES, WC_LONGEST, WC_COUNTS };

// Byte classes: what each byte does to the counts.
enum : uint8_t { WC_OTHER, WC_WORD, WC_SPACE, WC_TAB, WC_NEWLINE, WC_VTAB, WC_RESET };

static uint8_t wc_class(unsigned c)
{
    if (c > ' ' && c < 127)
        return WC_WORD;
    switch (c) {
    case ' ': return WC_SPACE;
    case '\t': return WC_TAB;
    case '\n': return WC_NEWLINE;
    case '\v': return WC_VTAB;
    case '\f':
    case '\r': return WC_RESET;
    }
    // Other control bytes and those from 127 up take no column and neither begin nor end a word.
    return WC_OTHER;
}

// The state of one input across blocks. column and in_word carry over, so a line or word split
// between two reads is counted once.
struct wc_state {
    unsigned long long counts[WC_COUNTS];
    unsigned long long column;
    bool in_word;
};

// The full per-byte walk, with columns for -L.
static void wc_count_columns(wc_state *s, const uint8_t *classes, const unsigned char *p, size_t n)
{
    // longest is a running maximum and starts from the stored value, while lines and words start
    // at zero and are added to the totals at the end.
    unsigned long long column = s->column, longest = s->counts[WC_LONGEST];
    unsigned long long lines = 0, words = 0;
    bool in_word = s->in_word;
    for (size_t i = 0; i < n; i++) {
        switch (classes[p[i]]) {
        case WC_OTHER:
            break;
        case WC_WORD:
            column++;
            words += !in_word;
            in_word = true;
            break;
        case WC_SPACE:
            column++;
            in_word = false;
            break;
        case WC_TAB:
            // Advances to the next multiple of eight: column 3 becomes 8, and column 8 becomes 16.
            column = (column | 7) + 1;
            in_word = false;
            break;
        case WC_NEWLINE:
            lines++;
            [[fallthrough]];
        case WC_RESET:
            if (column > longest)
                longest = column;
            column = 0;
            in_word = false;
            break;
        case WC_VTAB:
            // A vertical tab ends a word but keeps the column, unlike the newline, form feed and
            // carriage return above.
            if (column > longest)
                longest = column;
            in_word = false;
            break;
        }
    }
    s->column = column;
    s->counts[WC_LONGEST] = longest;
    s->counts[WC_LINES] += lines;
    s->counts[WC_WORDS] += words;
    s->in_word = in_word;
}

// Words and lines only: the same walk without columns, kept tight because
// the plain wc spends its time here.
static void wc_count_words(wc_state *s, const uint8_t *classes, const unsigned char *p, size_t n)
{
    unsigned long long lines = 0, words = 0;
    unsigned in_word = s->in_word;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = classes[p[i]];
        unsigned word = c == WC_WORD;
        // Both values are 0 or 1, so this adds one exactly where a word begins.
        words += word & ~in_word;
        // A WC_OTHER byte keeps the current state: letters on either side of a control byte make
        // one word, and such a byte alone makes none.
        in_word = word | (in_word & (c == WC_OTHER));
        lines += c == WC_NEWLINE;
    }
    s->counts[WC_LINES] += lines;
    s->counts[WC_WORDS] += words;
    s->in_word = in_word;
}

// Newlines are counted in byte lanes, a lane per byte of a word or vector,
// and the lanes summed before one can pass 255: no branch and no call per
// line, which short lines would make the cost.
static unsigned long long wc_sum_lanes(const void *lanes, size_t size)
{
    const unsigned char *b = (const unsigned char *)lanes;
    unsigned long long total = 0;
    for (size_t i = 0; i < size; i++)
        total += b[i];
    return total;
}

// A machine word at a time, on any machine: a byte of x ^ newlines is zero
// exactly where a newline was, and the carry-free test leaves 0x80 in just
// those bytes.
static unsigned long long wc_newlines_in_words(const unsigned char *&p, size_t &n)
{
    typedef unsigned long word;
    // ones has 0x01 in each byte, whatever the width of the word; multiplying it by a byte value
    // repeats that value in each lane.
    const word ones = (word)-1 / 0xFF, low = ones * 0x7F, high = ones * 0x80;
    unsigned long long total = 0;
    while (n >= sizeof(word)) {
        // A block adds at most one to each lane, so 255 blocks are the most a lane can hold before
        // it must be summed.
        size_t blocks = n / sizeof(word) > 255 ? 255 : n / sizeof(word);
        word lanes = 0;
        for (size_t i = 0; i < blocks; i++, p += sizeof(word)) {
            word x;
            // memcpy allows p to have any alignment.
            memcpy(&x, p, sizeof x);
            x ^= ones * '\n';
            // A newline byte is 0 after the xor: 0 + 0x7F leaves the top bit clear, the inversion
            // sets it, and the shift makes it 1. A byte of 1 gives 0x80 and so counts 0. The top
            // bit is masked off before adding, so no sum exceeds 0xFE and nothing carries into the
            // next lane.
            lanes += (~(((x & low) + low) | x) & high) >> 7;
        }
        n -= blocks * sizeof(word);
        total += wc_sum_lanes(&lanes, sizeof lanes);
    }
    return total;
}

#if defined(__SSE2__)
// Four vectors a step with a counter each, so that no compare waits for
// the one before.
typedef unsigned char wc_bytes16 __attribute__((vector_size(16)));
typedef unsigned char wc_bytes32 __attribute__((vector_size(32)));

// Inlining into each caller is what compiles the loop for that caller's instruction set, so the
// 32-byte version can use AVX2. It consumes whole steps of four vectors and leaves the remainder
// to the caller through from and size.
template <typename V>
[[gnu::always_inline]] inline unsigned long long wc_newlines_in_vectors(const unsigned char *&from, size_t &size)
{
    const size_t step = 4 * sizeof(V);
    const unsigned char *p = from;
    size_t n = size;
    V newline;
    memset(&newline, '\n', sizeof newline);
    unsigned long long total = 0;
    while (n >= step) {
        size_t blocks = n / step > 255 ? 255 : n / step;
        V a = {}, b = {}, c = {}, d = {};
        for (size_t i = 0; i < blocks; i++, p += step) {
            V w, x, y, z;
            memcpy(&w, p, sizeof w);
            memcpy(&x, p + sizeof(V), sizeof x);
            memcpy(&y, p + 2 * sizeof(V), sizeof y);
            memcpy(&z, p + 3 * sizeof(V), sizeof z);
            // A matching lane compares to all ones, which is -1, so subtracting the result adds
            // one to that lane's counter.
            a -= (V)(w == newline);
            b -= (V)(x == newline);
            c -= (V)(y == newline);
            d -= (V)(z == newline);
        }
        n -= blocks * step;
        V lanes[4] = {a, b, c, d};
        total += wc_sum_lanes(lanes, sizeof lanes);
    }
    from = p;
    size = n;
    return total;
}

static unsigned long long wc_newlines_sse2(const unsigned char *&p, size_t &n)
{
    return wc_newlines_in_vectors<wc_bytes16>(p, n);
}

// AVX2 in the processor, and the system saving the 32-byte registers. Asked
// here rather than through the compiler's processor model, whose start-up
// code would add kilobytes for this one question.
static bool wc_have_avx2(void)
{
    unsigned a, b, c, d;
    // OSXSAVE has to be confirmed before xgetbv is executed, since the instruction faults where
    // the system has not enabled it.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX))
        return false;
    unsigned saved, high;
    __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
    // Bits 1 and 2 of the register say that the system saves the SSE and AVX state; both are
    // needed, hence the comparison with 6.
    return (saved & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

// The compiler leaves out the vzeroupper when optimising for size; without
// it the plain vector code after the return would run slowed down.
__attribute__((target("avx2"))) static unsigned long long wc_newlines_avx2(const unsigned char *&p, size_t &n)
{
    unsigned long long lines = wc_newlines_in_vectors<wc_bytes32>(p, n);
    __builtin_ia32_vzeroupper();
    return lines;
}
#endif

static void wc_count_lines(wc_state *s, bool wide_vectors, const unsigned char *p, size_t n)
{
    unsigned long long lines = 0;
#if defined(__SSE2__)
    // Each stage advances p and reduces n, leaving the next one a shorter tail. With SSE2 and
    // 8-byte words, 100 bytes split into 64 by vectors, 32 by words and 4 one at a time.
    lines += wide_vectors ? wc_newlines_avx2(p, n) : wc_newlines_sse2(p, n);
#endif
    lines += wc_newlines_in_words(p, n);
    for (; n; n--)
        lines += *p++ == '\n';
    s->counts[WC_LINES] += lines;
}

static void wc_print(const unsigned long long *counts, unsigned selected, bool wide, const char *name)
{
    // The first count printed has no space before it, the later ones do. A lone count is unpadded
    // unless wide is set.
    const char *format = wide ? "%9llu" : "%llu";
    for (int i = 0; i < WC_COUNTS; i++) {
        if (selected & (1u << i)) {
            printf(format, counts[i]);
            format = " %9llu";
        }
    }
    if (name)
        printf(" %s\n", name);
    else
        putchar('\n');
}

int wc_main(int argc, char **argv)
{
    uint32_t opts = parse_options(argv, "lwmcL");
    // Option bits are l w m c L; the counts print as lines, words,
    // characters, bytes, longest, which is the same order.
    unsigned selected = opts ? opts : (1u << WC_LINES) | (1u << WC_WORDS) | (1u << WC_BYTES);
    uint8_t classes[256];
    for (unsigned c = 0; c < 256; c++)
        classes[c] = wc_class(c);
    char *dash[] = {(char *)standard_input_name, nullptr};
    char **files = argv[optind] ? argv + optind : dash;
    int inputs = argc - optind;
    // The bit trick is nonzero when more than one count is selected: binary 1011 & 1010 is 1010,
    // while 1 & 0 is 0. So "wc -l" on one file prints the bare number.
    bool wide = inputs > 1 || (selected & (selected - 1));
    unsigned long long totals[WC_COUNTS] = {};
    // The kernel's copy into a buffer that starts a cache line is the
    // faster one, and wc -l is mostly that copy.
    alignas(64) static unsigned char buffer[65536];
#if defined(__SSE2__)
    // Asked once here, since the answer holds for all blocks and files.
    bool wide_vectors = wc_have_avx2();
#else
    bool wide_vectors = false;
#endif
    int status = 0;
    for (; *files; files++) {
        FILE *in = fopen_or_warn_stdin(*files);
        if (!in) {
            status = 1;
            continue;
        }
        wc_state s = {};
        int fd = fileno(in);
        for (;;) {
            ssize_t n = safe_read(fd, buffer, sizeof buffer);
            // A read error ends this file, but the counts gathered so far are still printed and
            // added to the totals.
            if (n < 0) {
                report_perror("%s", *files);
                status = 1;
                break;
            }
            if (n == 0)
                break;
            s.counts[WC_BYTES] += n;
            // One walk per block, the most demanding first: the column walk also yields words and
            // lines, and the word walk also yields lines. When just bytes or characters are wanted
            // the buffer is not examined at all.
            if (selected & (1u << WC_LONGEST))
                wc_count_columns(&s, classes, buffer, n);
            else if (selected & (1u << WC_WORDS))
                wc_count_words(&s, classes, buffer, n);
            else if (selected & (1u << WC_LINES))
                wc_count_lines(&s, wide_vectors, buffer, n);
        }
        // A last line without a newline never reached the comparison in the walk, so its width is
        // compared here.
        if (s.column > s.counts[WC_LONGEST])
            s.counts[WC_LONGEST] = s.column;
        s.counts[WC_CHARS] = s.counts[WC_BYTES];
        close_stream_status(in);
        wc_print(s.counts, selected, wide, inputs ? *files : nullptr);
        // Counts before WC_LONGEST add up over the files, whereas the longest line of the total is
        // the maximum of theirs.
        for (int i = 0; i < WC_LONGEST; i++)
            totals[i] += s.counts[i];
        if (s.counts[WC_LONGEST] > totals[WC_LONGEST])
            totals[WC_LONGEST] = s.counts[WC_LONGEST];
    }
    // This goes by the number of operands, so the total appears even if some of them could not be
    // opened.
    if (inputs > 1)
        wc_print(totals, selected, wide, "total");
    flush_stdout_and_exit(status);
}
