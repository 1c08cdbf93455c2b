// sort (whole lines, as text or by their leading integer) and uniq.
#include "multicall/core.h"
#include "common/options.h"
#include "file_tools/line_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <endian.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- sort -------------------------------------------------------------------

enum {
    // The values follow the order of the letters in the string sort_main gives to parse_options: n
    // is the first letter and gets 1, r is the ninth and gets 256. Moving a letter there without
    // renumbering here would make one option act as another.
    SORT_N = 1, SORT_G = 2, SORT_M = 4, SORT_U = 8, SORT_C = 16, SORT_S = 32, SORT_Z = 64,
    SORT_B = 128, SORT_R = 256,
};

// All input lives in one buffer, each line ended by a NUL in place of its
// newline, with 8 bytes of slack past the end so that keys can be read a
// word at a time; lines are 32-bit offsets into it.
static char *sort_data;

// Text order: the 8 bytes of the line at the depth being sorted on, read as
// a big-endian number and zero-padded past the line's end, sit beside its
// offset, so most steps never touch the line itself. Lines hold no NUL, so a
// zero byte in the key means the line has ended.
struct sort_text_line {
    uint64_t key;
    uint32_t offset, length;
};

static uint64_t sort_text_key(const sort_text_line &l, size_t depth)
{
    if (depth >= l.length)
        return 0;
    uint64_t key;
    memcpy(&key, sort_data + l.offset + depth, 8);
    key = be64toh(key);
    size_t left = l.length - depth;
    return left < 8 ? key & ~(~(uint64_t)0 >> (8 * left)) : key;
}

// For -u after the sort.
static int sort_text_compare(const sort_text_line &a, const sort_text_line &b)
{
    return a.length != b.length || memcmp(sort_data + a.offset, sort_data + b.offset, a.length) != 0;
}

// Order of two lines whose keys hold their bytes from `depth` on and which
// agree before it.
static bool sort_text_before(const sort_text_line &a, const sort_text_line &b, size_t depth)
{
    if (a.key != b.key)
        return a.key < b.key;
    for (uint64_t key = a.key; key & 0xff;) {   // until both end
        depth += 8;
        key = sort_text_key(a, depth);
        uint64_t other = sort_text_key(b, depth);
        if (key != other)
            return key < other;
    }
    return false;
}

enum { SORT_SMALL_RUN = 24 };

// Most significant byte first: a run of lines that agree before byte `depth`
// is split on that byte of the cached keys, and each part of two or more
// lines goes on to the next byte; keys are reloaded every 8 bytes. Lines
// that ended share a part only with lines equal to them, which needs no
// more sorting. Small runs are sorted by insertion on the keys. `spare` has
// room for `count` lines. Pending runs wait on a list, not on the call
// stack, so long equal lines cannot exhaust it.
static void sort_text_lines(sort_text_line *lines, size_t count, sort_text_line *spare)
{
    struct run {
        size_t start, count, depth;
    };
    size_t room = 64, pending = 1;
    run *runs = (run *)must_alloc(room * sizeof *runs);
    runs[0] = {0, count, 0};
    while (pending) {
        run r = runs[--pending];
        sort_text_line *l = lines + r.start;
        if (r.depth && r.depth % 8 == 0)
            for (size_t k = 0; k < r.count; k++) {
                if (k + 16 < r.count)
                    __builtin_prefetch(sort_data + l[k + 16].offset + r.depth);
                l[k].key = sort_text_key(l[k], r.depth);
            }
        size_t aligned = r.depth & ~(size_t)7;
        if (r.count <= SORT_SMALL_RUN) {
            for (size_t i = 1; i < r.count; i++) {
                sort_text_line moving = l[i];
                size_t j = i;
                for (; j && sort_text_before(moving, l[j - 1], aligned); j--)
                    l[j] = l[j - 1];
                l[j] = moving;
            }
            continue;
        }
        // The bytes that all the keys agree on are passed over at once.
        uint64_t differ = 0;
        for (size_t k = 1; k < r.count; k++)
            differ |= l[k].key ^ l[0].key;
        if (!differ) {
            if (l[0].key & 0xff)
                runs[pending++] = {r.start, r.count, aligned + 8};
            continue;
        }
        r.depth = aligned + __builtin_clzll(differ) / 8;
        unsigned shift = 56 - 8 * (r.depth % 8);
        size_t where[256] = {};
        for (size_t k = 0; k < r.count; k++)
            where[(l[k].key >> shift) & 0xff]++;
        if (pending + 256 > room)
            runs = (run *)must_realloc(runs, (room = 2 * room + 256) * sizeof *runs);
        size_t at = 0;
        for (unsigned b = 0; b < 256; b++) {
            size_t n = where[b];
            if (b && n > 1)
                runs[pending++] = {r.start + at, n, r.depth + 1};
            where[b] = at;
            at += n;
        }
        for (size_t k = 0; k < r.count; k++)
            spare[where[(l[k].key >> shift) & 0xff]++] = l[k];
        memcpy(l, spare, r.count * sizeof *l);
    }
    free(runs);
}

// Leading-integer order. Values of up to 18 digits are held exactly; longer
// ones are marked and compared digit by digit, so no value overflows.
enum : int64_t { SORT_BIG_NEGATIVE = INT64_MIN, SORT_BIG_POSITIVE = INT64_MAX };

struct sort_number_line {
    int64_t value;
    uint32_t offset, length;
};

static bool sort_reverse;

// The digits of the leading integer without leading zeros; *negative set.
static const char *sort_digits(const char *p, size_t *count, bool *negative)
{
    // Skips the space and the control characters from tab to carriage return, so indented numbers
    // compare by value.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    *negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    // Without leading zeros the digit count alone tells which of two long numbers is larger. For "
    // -007x" the result points at the 7, with a count of 1 and negative set; a line without a
    // number gives a count of 0.
    while (*p == '0')
        p++;
    const char *start = p;
    while (*p >= '0' && *p <= '9')
        p++;
    *count = p - start;
    return start;
}

// Turns the leading integer into the cached key. A line with no digits gets 0, the same key as "0"
// or "-0".
static int64_t sort_number_key(const char *line)
{
    size_t count;
    bool negative;
    const char *digits = sort_digits(line, &count, &negative);
    // Eighteen nines is below INT64_MAX, so an exact value can't collide with either of the two
    // markers, and the loop below can't overflow.
    if (count > 18)
        return negative ? SORT_BIG_NEGATIVE : SORT_BIG_POSITIVE;
    int64_t value = 0;
    for (size_t i = 0; i < count; i++)
        value = value * 10 + (digits[i] - '0');
    return negative ? -value : value;
}

// Compares by numeric value alone and ignores the rest of the line, so "01 a" and "1 b" are equal
// here. sort_output uses this form for -u, while the sort itself uses sort_number_full_compare.
static int sort_number_compare(const sort_number_line &a, const sort_number_line &b)
{
    if (a.value != b.value)
        return a.value < b.value ? -1 : 1;
    // Equal markers mean both numbers have more than 18 digits and the same sign. That is why one
    // negative variable can serve both calls to sort_digits.
    if (a.value == SORT_BIG_NEGATIVE || a.value == SORT_BIG_POSITIVE) {
        size_t na, nb;
        bool negative;
        const char *da = sort_digits(sort_data + a.offset, &na, &negative);
        const char *db = sort_digits(sort_data + b.offset, &nb, &negative);
        // More digits means a larger magnitude, and with equal counts memcmp orders the digits as
        // numbers. For negative values the larger magnitude is the smaller number, so the sign is
        // turned round below.
        int c = na != nb ? (na < nb ? -1 : 1) : memcmp(da, db, na);
        c = c < 0 ? -1 : c > 0;
        if (c)
            return negative ? -c : c;
    }
    return 0;
}

// For -s, which keeps equal numbers in input order, even reversed.
static bool sort_number_less(const sort_number_line &a, const sort_number_line &b)
{
    int c = sort_number_compare(a, b);
    return sort_reverse ? c > 0 : c < 0;
}

// The end of the run of lines with the number of lines[start].
static size_t sort_number_run(const sort_number_line *lines, size_t start, size_t count)
{
    size_t end = start + 1;
    while (end < count && sort_number_compare(lines[start], lines[end]) == 0)
        end++;
    return end;
}

// Without -s, lines of one number go in text order: each run of them is
// sorted as text, in room sized for the longest run.
static void sort_number_ties(sort_number_line *lines, size_t count)
{
    size_t longest = 0;
    for (size_t i = 0, j; i < count; i = j) {
        j = sort_number_run(lines, i, count);
        longest = j - i > longest ? j - i : longest;
    }
    if (longest < 2)
        return;
    sort_text_line *text = (sort_text_line *)must_alloc(2 * longest * sizeof *text);
    for (size_t i = 0, j; i < count; i = j) {
        j = sort_number_run(lines, i, count);
        if (j - i < 2)
            continue;
        for (size_t k = i; k < j; k++) {
            sort_text_line &t = text[k - i];
            t = {0, lines[k].offset, lines[k].length};
            t.key = sort_text_key(t, 0);
        }
        sort_text_lines(text, j - i, text + longest);
        for (size_t k = i; k < j; k++) {
            lines[k].offset = text[k - i].offset;
            lines[k].length = text[k - i].length;
        }
    }
    free(text);
}

// sort_size is the room that sort_read may fill and sort_used the part already filled, so
// sort_used does not exceed sort_size.
static size_t sort_size, sort_used;

// Appends a whole input to sort_data.
static void sort_read(int fd)
{
    struct stat st;
    size_t want = 65536;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        want = st.st_size + 1;
    for (;;) {
        if (sort_size - sort_used < want) {
            size_t grown = sort_size * 2 > sort_used + want ? sort_size * 2 : sort_used + want;
            sort_data = (char *)must_realloc(sort_data, grown + 8);
            sort_size = grown;
        }
        ssize_t n = safe_read(fd, sort_data + sort_used, sort_size - sort_used);
        if (n < 0)
            die_perror("read error");
        if (n == 0)
            break;
        sort_used += n;
        want = 65536;
    }
    // An input without a final newline still ends its last line.
    if (sort_used && sort_data[sort_used - 1] != '\n' && sort_data[sort_used - 1] != '\0') {
        if (sort_used == sort_size) {
            sort_size += 65536;
            sort_data = (char *)must_realloc(sort_data, sort_size + 8);
        }
        sort_data[sort_used++] = '\n';
    }
    if (sort_used > UINT32_MAX)
        die("out of memory");
}

static char sort_out[262144];
static size_t sort_out_used;

static void sort_flush()
{
    if (sort_out_used && full_write(1, sort_out, sort_out_used) != (ssize_t)sort_out_used)
        die_perror_text("standard output");
    sort_out_used = 0;
}

// Lines are copied 8 bytes at a time, which may run past their end into
// the slack of both buffers.
static void sort_emit(uint32_t offset, size_t length, char end)
{
    const char *line = sort_data + offset;
    if (sizeof sort_out - sort_out_used < length + 8) {
        sort_flush();
        if (length + 8 > sizeof sort_out) {
            if (full_write(1, line, length) != (ssize_t)length)
                die_perror_text("standard output");
            length = 0;
        }
    }
    char *to = sort_out + sort_out_used;
    for (size_t i = 0; i < length; i += 8)
        memcpy(to + i, line + i, 8);
    sort_out_used += length;
    sort_out[sort_out_used++] = end;
}

static void sort_text_first(sort_text_line &l)
{
    l.key = sort_text_key(l, 0);
}

static void sort_number_first(sort_number_line &l)
{
    l.value = sort_number_key(sort_data + l.offset);
}

// Every line ends with a newline or a NUL byte; both end lines, and the
// newlines become NULs so that lines are C strings in place. The input
// always ends with one of them, so the scans stop inside it. The array of
// lines grows as they are found; the pages it never reaches cost nothing.
template <typename line, void (*first_key)(line &)>
static line *sort_split(size_t *count, uint32_t opts)
{
    size_t room = sort_used / 32 + 1, n = 0;
    line *lines = (line *)must_alloc(room * sizeof *lines);
    for (size_t offset = 0; offset < sort_used; n++) {
        char *end = strchrnul(sort_data + offset, '\n');
        *end = '\0';
        if (n == room)
            lines = (line *)must_realloc(lines, (room *= 2) * sizeof *lines);
        lines[n].offset = offset;
        lines[n].length = end - sort_data - offset;
        first_key(lines[n]);
        offset = end - sort_data + 1;
    }
    if (n > 1 && (opts & (SORT_G | SORT_M)))
        die("unknown sort type");
    *count = n;
    return lines;
}

// Emits lines in order (or backwards for -r), dropping duplicates with -u.
template <typename line, int (*same)(const line &, const line &)>
static void sort_output(line *lines, size_t count, bool reverse_walk, bool unique, char end)
{
    const line *kept = nullptr;
    for (size_t k = 0; k < count; k++) {
        const line &l = lines[reverse_walk ? count - 1 - k : k];
        if (unique && kept && same(*kept, l) == 0)
            continue;
        kept = &l;
        if (k + 16 < count) {
            const char *ahead = sort_data + lines[reverse_walk ? count - 17 - k : k + 16].offset;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 63);
        }
        sort_emit(l.offset, l.length, end);
    }
}

int sort_main(int argc, char **argv)
{
    failure_exit_code = 2;
    const char *ignored = nullptr;
    string_list *keys = nullptr;
    option_rules = "o--o:t--t:k::";
    uint32_t opts = parse_options(argv, "ngMucszbrdfimS:T:o:k:t:", &ignored, &ignored, &ignored,
                                  &keys, &ignored);
    char *dash[] = {(char *)"-", nullptr};
    char **files = argv[optind] ? argv + optind : dash;
    for (; *files; files++) {
        FILE *in = must_fopen_or_stdin(*files);
        sort_read(fileno(in));
        close_stream_status(in);
    }
    sort_reverse = opts & SORT_R;
    bool tie_break = !(opts & SORT_S);
    bool unique = opts & SORT_U;
    char end = opts & SORT_Z ? '\0' : '\n';
    if (opts & SORT_N) {
        size_t n;
        sort_number_line *lines = sort_split<sort_number_line, sort_number_first>(&n, opts);
        // Equal numbers keep their input order only when -s asks for it.
        // Otherwise lines that end up side by side with nothing to tell
        // them apart are identical, and -r walks the result backwards.
        if (tie_break) {
            std::sort(lines, lines + n, [](const sort_number_line &a, const sort_number_line &b) {
                return sort_number_compare(a, b) < 0;
            });
            sort_number_ties(lines, n);
        } else {
            std::stable_sort(lines, lines + n, sort_number_less);
        }
        sort_output<sort_number_line, sort_number_compare>(lines, n, sort_reverse && tie_break, unique, end);
    } else {
        size_t n;
        sort_text_line *lines = sort_split<sort_text_line, sort_text_first>(&n, opts);
        // Lines that compare equal are identical, so order among them does
        // not show and -r can simply walk the result backwards.
        sort_text_line *spare = (sort_text_line *)must_alloc((n + 1) * sizeof *spare);
        sort_text_lines(lines, n, spare);
        sort_output<sort_text_line, sort_text_compare>(lines, n, sort_reverse, unique, end);
    }
    sort_flush();
    flush_stdout_and_exit(0);
}

// ---- uniq -------------------------------------------------------------------

enum { UNIQ_C = 1, UNIQ_D = 2, UNIQ_U = 4 };

static bool uniq_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The comparison key: after `fields` fields and then `chars` characters.
static const char *uniq_key(const char *line, size_t length, int fields, int chars)
{
    // A field is a run of blanks together with the non-blanks after it, so the blanks before the
    // next field stay in the key: skipping one field of "  a b" leaves " b". A line that is too
    // short gives an empty key at its end.
    const char *p = line, *e = line + length;
    for (int f = 0; f < fields; f++) {
        while (p < e && uniq_blank(*p))
            p++;
        while (p < e && !uniq_blank(*p))
            p++;
    }
    for (int c = 0; c < chars && p < e; c++)
        p++;
    return p;
}

static FILE *uniq_out;

static void uniq_print(const char *line, size_t length, unsigned long count, uint32_t opts)
{
    // Each group arrives here once with its final count. Giving both -u and -d leaves nothing to
    // print, since one drops the repeated groups and the other the single ones.
    if ((opts & UNIQ_U) && count > 1)
        return;
    if ((opts & UNIQ_D) && count == 1)
        return;
    if (opts & UNIQ_C)
        fprintf(uniq_out, "%7lu ", count);
    // The length is passed explicitly, so a NUL byte inside a line is printed like any other.
    fwrite_unlocked(line, 1, length, uniq_out);
    putc_unlocked('\n', uniq_out);
}

int uniq_main(int argc, char **argv)
{
    int skip_fields = 0, skip_chars = 0, width = INT_MAX;
    option_rules = "f+:s+:w+";
    uint32_t opts = parse_options(argv, "cduf:s:w:", &skip_fields, &skip_chars, &width);
    char **operand = argv + optind;
    const char *input_name = standard_input_name;
    if (operand[0]) {
        if (operand[1] && operand[2])
            show_usage();
        if (strcmp(operand[0], "-") != 0) {
            input_name = operand[0];
            // open returns the lowest free descriptor, so closing 0 first makes the input file
            // descriptor 0, where files_line_source_open below expects it.
            close(0);
            must_open(operand[0], O_RDONLY);
        }
        if (operand[1] && strcmp(operand[1], "-") != 0)
            must_move_fd(must_open_mode(operand[1], O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
    }
    uniq_out = stdout;
    // Static because stdio keeps using the buffer until the process exits; setvbuf has to be
    // called before the first output.
    static char out_buffer[65536];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    files_line_source source;
    files_line_source_open(&source, 0);
    char *group = nullptr;
    size_t group_length = 0, group_capacity = 0, key_offset = 0, key_length = 0;
    unsigned long count = 0;
    size_t length;
    while (const char *line = files_next_line(&source, &length)) {
        const char *key = uniq_key(line, length, skip_fields, skip_chars);
        size_t klen = line + length - key;
        if (klen > (size_t)width)
            klen = width;
        // The lengths are compared first, so memcmp does not read past the stored key. Both keys
        // were already cut to width.
        if (count && klen == key_length && memcmp(key, group + key_offset, klen) == 0) {
            count++;
            continue;
        }
        if (count)
            uniq_print(group, group_length, count, opts);
        // The extra byte makes the first allocation happen even when the first line is empty,
        // since the capacity starts at 0.
        if (length + 1 > group_capacity) {
            group_capacity = length + 1 > 2 * group_capacity ? length + 1 : 2 * group_capacity;
            group = (char *)must_realloc(group, group_capacity);
        }
        // The first line of the group is copied because it is printed after later lines have been
        // fetched. The key is remembered as an offset, which applies to the copy just as to the
        // line.
        memcpy(group, line, length);
        group_length = length;
        key_offset = key - line;
        key_length = klen;
        count = 1;
    }
    // The loop prints a group when the next one starts, so the last one is still pending here;
    // with empty input count is 0.
    if (count)
        uniq_print(group, group_length, count, opts);
    if (source.failed)
        die("%s: I/O error", input_name);
    flush_stdout_and_exit(0);
}
