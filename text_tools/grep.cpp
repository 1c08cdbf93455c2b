// grep, egrep and fgrep: select lines matching any of a list of patterns.
#include "multicall/core.h"
#include "common/regex.h"
#include "common/options.h"
#include "common/reading.h"
#include "common/tree_walk.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    OPT_l = 1 << 0, OPT_n = 1 << 1, OPT_q = 1 << 2, OPT_v = 1 << 3, OPT_s = 1 << 4,
    OPT_c = 1 << 5, OPT_F = 1 << 6, OPT_i = 1 << 7, OPT_H = 1 << 8, OPT_h = 1 << 9,
    OPT_e = 1 << 10, OPT_f = 1 << 11, OPT_L = 1 << 12, OPT_o = 1 << 13, OPT_r = 1 << 14,
    OPT_m = 1 << 15, OPT_w = 1 << 16, OPT_x = 1 << 17, OPT_A = 1 << 18, OPT_B = 1 << 19,
    OPT_C = 1 << 20, OPT_E = 1 << 21,
};

struct grep_pattern {
    grep_pattern *next;
    char *text;
    size_t length;
    regex_t regex;
    bool compiled;
    bool literal;       // a regex without special characters: memmem finds the same match
    const char *required;   // bytes of text that every match contains, or null
    size_t required_length;
    const char *suffix;     // bytes every matched line's text ends with (a pattern ending "text$"), or null
    size_t suffix_length;
};

struct ring_slot {
    char *data;
    size_t length, capacity;
    long line_number;
    bool used;
};

struct grep_state {
    uint32_t opts;
    grep_pattern *patterns;
    int compile_flags;
    int max_count, after, before;
    ring_slot *ring;
    bool invert, print_names, open_error, printed;
    long last_printed;
    const char *name;
    bool count_lines;
    char *buffer;
    size_t buffer_size;
};

grep_state G;

bool is_word(unsigned char c)
{
    return isalnum(c) || c == '_';
}

// Where the two cases of the anchor letter occur next; valid for one end of
// text, so a caller searching one chunk again and again does not rescan it.
struct fold_cache {
    const char *end, *next_lower, *next_upper;
};

// A case-insensitive memmem. It looks for one letter of the needle in both
// cases with memchr, keeping the next position of each so that neither
// case is searched twice over the same text.
const char *find_folded(const char *text, size_t length, const char *needle, size_t n, fold_cache *cache)
{
    if (!n)
        return text;
    if (n > length)
        return nullptr;
    size_t k = 0;
    while (k < n && !isalpha((unsigned char)needle[k]))
        k++;
    if (k == n)
        return (const char *)memmem(text, length, needle, n);
    int lower = tolower((unsigned char)needle[k]), upper = toupper((unsigned char)needle[k]);
    const char *end = text + length - (n - 1 - k);
    const char *pos = text + k;
    fold_cache local = {};
    if (!cache)
        cache = &local;
    if (cache->end != end)
        *cache = {end, nullptr, nullptr};
    while (pos < end) {
        if (!cache->next_lower || cache->next_lower < pos) {
            cache->next_lower = (const char *)memchr(pos, lower, end - pos);
            if (!cache->next_lower)
                cache->next_lower = end;
        }
        if (!cache->next_upper || cache->next_upper < pos) {
            cache->next_upper = (const char *)memchr(pos, upper, end - pos);
            if (!cache->next_upper)
                cache->next_upper = end;
        }
        const char *c = cache->next_lower < cache->next_upper ? cache->next_lower : cache->next_upper;
        if (c >= end)
            return nullptr;
        if (!strncasecmp(c - k, needle, n))
            return c - k;
        pos = c + 1;
    }
    return nullptr;
}

const char *find_literal(const char *text, size_t length, const grep_pattern *p, fold_cache *cache = nullptr)
{
    if (G.opts & OPT_i)
        return find_folded(text, length, p->text, p->length, cache);
    return (const char *)memmem(text, length, p->text, p->length);
}

// Matches a fixed string; the occurrence goes to *start and *end.
bool match_fixed(const grep_pattern *p, const char *line, size_t length, size_t *start, size_t *end)
{
    if (G.opts & OPT_x) {
        if (length != p->length)
            return false;
        if (G.opts & OPT_i ? strncasecmp(line, p->text, length) : memcmp(line, p->text, length))
            return false;
        *start = 0;
        *end = length;
        return true;
    }
    size_t from = 0;
    for (;;) {
        if (from > length)
            return false;
        const char *hit = find_literal(line + from, length - from, p);
        if (!hit)
            return false;
        size_t s = hit - line, e = s + p->length;
        if (!(G.opts & OPT_w) ||
            ((s == 0 || !is_word(line[s - 1])) && (e == length || !is_word(line[e])))) {
            *start = s;
            *end = e;
            return true;
        }
        from = s + 1;
    }
}

static bool is_quantifier(const char *c, bool extended)
{
    if (*c == '*' || (extended && (*c == '+' || *c == '?' || *c == '{')))
        return true;
    return c[0] == '\\' && (c[1] == '{' || c[1] == '+' || c[1] == '?');
}

// The longest run of ordinary characters outside any group, bracket or
// alternation, with no quantifier on its last: every match holds it, so a
// line without it needs no regexec. Anything unusual ends a run.
static void find_required(grep_pattern *p, bool extended)
{
    const char *t = p->text;
    if (strchr(t, '\n'))
        return;
    int depth = 0;
    const char *run = nullptr, *best = nullptr;
    size_t best_length = 0;
    auto end_run = [&](const char *end) {
        if (run && (size_t)(end - run) > best_length) {
            best = run;
            best_length = end - run;
        }
        run = nullptr;
    };
    for (const char *c = t; *c;) {
        if (*c == '[') {
            end_run(c);
            const char *e = c + 1;
            if (*e == '^')
                e++;
            if (*e == ']')
                e++;
            while (*e && *e != ']') {
                if (*e == '[' && (e[1] == ':' || e[1] == '.' || e[1] == '=')) {
                    const char *close = strstr(e + 2, e[1] == ':' ? ":]" : e[1] == '.' ? ".]" : "=]");
                    if (!close)
                        return;
                    e = close + 2;
                } else {
                    e++;
                }
            }
            if (!*e)
                return;
            c = e + 1;
            continue;
        }
        if (*c == '\\') {
            end_run(c);
            if (!c[1] || (!extended && c[1] == '|' && depth == 0))
                return;   // an alternation of the whole pattern
            if (!extended && c[1] == '{') {
                const char *close = strstr(c + 2, "\\}");
                if (!close)
                    return;
                c = close + 2;
                continue;
            }
            if (!extended && c[1] == '(')
                depth++;
            else if (!extended && c[1] == ')')
                depth--;
            c += 2;
            continue;
        }
        if (extended && *c == '(') {
            end_run(c);
            depth++;
            c++;
            continue;
        }
        if (extended && *c == ')') {
            end_run(c);
            depth--;
            c++;
            continue;
        }
        if (extended && *c == '|' && depth == 0)
            return;
        if (extended && *c == '{') {
            end_run(c);
            const char *close = strchr(c, '}');
            if (!close)
                return;
            c = close + 1;
            continue;
        }
        if (*c == '$' && !c[1] && !depth && run) {
            // The run just before the final anchor ends every matched text.
            p->suffix = run;
            p->suffix_length = c - run;
        }
        bool special = strchr(".*^$+?{}()|", *c) != nullptr;
        if (depth || special || is_quantifier(c + 1, extended)) {
            end_run(c);
        } else if (!run) {
            run = c;
        }
        c++;
    }
    end_run(t + strlen(t));
    p->required = best;
    p->required_length = best_length;
}

void compile(grep_pattern *p)
{
    if (p->compiled)
        return;
    must_compile_regex(&p->regex, p->text, G.compile_flags);
    p->compiled = true;
}

// One regex search of line[from..length); offsets are relative to the line.
bool search_regex(grep_pattern *p, const char *line, size_t from, size_t length, size_t *start, size_t *end)
{
    if (p->literal) {
        const char *hit = find_literal(line + from, length - from, p);
        if (!hit)
            return false;
        *start = hit - line;
        *end = *start + p->length;
        return true;
    }
    if (!p->compiled && !(G.opts & OPT_i))
        find_required(p, G.compile_flags & REG_EXTENDED);
    compile(p);
    if (p->required && !memmem(line + from, length - from, p->required, p->required_length))
        return false;
    if (p->suffix && (length - from < p->suffix_length ||
                      memcmp(line + length - p->suffix_length, p->suffix, p->suffix_length)))
        return false;
    regmatch_t m[1];
    m[0].rm_so = from;
    m[0].rm_eo = length;
    if (regexec(&p->regex, line, 1, m, REG_STARTEND | (from ? REG_NOTBOL : 0)))
        return false;
    *start = m[0].rm_so;
    *end = m[0].rm_eo;
    return true;
}

// A regex match at or after from that passes -x and -w.
bool match_regex_from(grep_pattern *p, const char *line, size_t from, size_t length, size_t *start,
                      size_t *end)
{
    size_t s, e;
    if (!search_regex(p, line, from, length, &s, &e))
        return false;
    if (G.opts & OPT_x) {
        if (s != 0 || e != length)
            return false;
    } else if (G.opts & OPT_w) {
        for (;;) {
            unsigned char before = s ? line[s - 1] : ' ';
            bool after_word = e < length && is_word(line[e]);
            if (!is_word(before) && !after_word)
                break;
            if (s == e && s == 0)
                return false;
            // An empty match would be found again at the same place.
            size_t from = e > s ? e : e + 1;
            if (from > length || !search_regex(p, line, from, length, &s, &e))
                return false;
        }
    }
    *start = s;
    *end = e;
    return true;
}

bool match_regex(grep_pattern *p, const char *line, size_t length, size_t *start, size_t *end)
{
    return match_regex_from(p, line, 0, length, start, end);
}

bool match_pattern(grep_pattern *p, const char *line, size_t length, size_t *start, size_t *end)
{
    if (G.opts & OPT_F)
        return match_fixed(p, line, length, start, end);
    return match_regex(p, line, length, start, end);
}

// The pattern that selects the line (first in list order), or null.
grep_pattern *first_match(const char *line, size_t length, size_t *start, size_t *end)
{
    for (grep_pattern *p = G.patterns; p; p = p->next)
        if (match_pattern(p, line, length, start, end))
            return p;
    return nullptr;
}

// ---- output --------------------------------------------------------------------

void put_text(const char *text, size_t n)
{
    fwrite_unlocked(text, 1, n, stdout);
}

void grep_emit_line(const char *text, size_t length, long line_number, char separator)
{
    if (line_number <= 0)
        return;
    if ((G.after > 0 || G.before > 0) && G.printed && line_number != G.last_printed + 1)
        put_text("--\n", 3);
    G.printed = true;
    G.last_printed = line_number;
    if (G.print_names)
        printf("%s%c", G.name, separator);
    if (G.opts & OPT_n)
        printf("%li%c", line_number, separator);
    put_text(text, length);
    putc_unlocked('\n', stdout);
}

void store_context(const char *line, size_t length, long line_number, int *position)
{
    ring_slot &slot = G.ring[*position];
    if (slot.capacity < length + 1) {
        slot.capacity = length + 64;
        slot.data = (char *)must_realloc(slot.data, slot.capacity);
    }
    memcpy(slot.data, line, length);
    slot.length = length;
    slot.line_number = line_number;
    slot.used = true;
    *position = (*position + 1) % G.before;
}

void print_leading_context(int position)
{
    for (int i = 0; i < G.before; i++) {
        ring_slot &slot = G.ring[(position + i) % G.before];
        if (!slot.used)
            continue;
        grep_emit_line(slot.data, slot.length, slot.line_number, '-');
        slot.used = false;
    }
}

void print_only_matches(grep_pattern *p, const char *line, size_t length, size_t start, size_t end,
                        long line_number)
{
    if (G.opts & OPT_F) {
        grep_emit_line(line + start, end - start, line_number, ':');
        return;
    }
    for (;;) {
        size_t from = end;
        if (start == end)
            from++;
        else
            grep_emit_line(line + start, end - start, line_number, ':');
        if (from > length || (from == length && start != end))
            return;
        if (!match_regex_from(p, line, from, length, &start, &end))
            return;
    }
}

// ---- searching -------------------------------------------------------------------

struct search_state {
    long line_number;
    int selected;
    int ring_position;
    int trailing;
    bool stop;
    bool chunk_has_nul;     // no NUL in the chunk: lines need no NUL check
    const char *hint;       // where the skip search found the single pattern
    fold_cache cache;
};

// Handles one line; returns 1 when -l, -L or -q end the file at once.
int process_line(search_state &st, const char *line, size_t length)
{
    st.line_number++;
    // A NUL ends the text that patterns see.
    const char *nul = st.chunk_has_nul ? (const char *)memchr(line, 0, length) : nullptr;
    size_t text_length = nul ? (size_t)(nul - line) : length;
    size_t start = 0, end = 0;
    grep_pattern *p;
    if (st.hint && !nul && st.hint >= line && st.hint < line + length && !(G.opts & (OPT_w | OPT_x))) {
        p = G.patterns;
        start = st.hint - line;
        end = start + p->length;
    } else {
        p = first_match(line, text_length, &start, &end);
    }
    st.hint = nullptr;
    bool selected = G.invert ? !p : p != nullptr;
    if (!selected) {
        if (st.trailing > 0) {
            grep_emit_line(line, length, st.line_number, '-');
            st.trailing--;
        } else if (G.before > 0) {
            store_context(line, length, st.line_number, &st.ring_position);
        }
        return 0;
    }
    if (G.opts & (OPT_l | OPT_q | OPT_L)) {
        if (G.opts & OPT_q)
            exit(0);
        if (G.opts & OPT_l)
            printf("%s\n", G.name);
        return 1;
    }
    // A line past the maximum ends the file and is not counted.
    if ((G.opts & OPT_m) && st.selected >= G.max_count) {
        st.stop = true;
        return 0;
    }
    st.selected++;
    if (!(G.opts & OPT_c)) {
        if (G.before > 0)
            print_leading_context(st.ring_position);
        st.trailing = G.after;
        if (G.opts & OPT_o) {
            if (!G.invert)
                print_only_matches(p, line, text_length, start, end, st.line_number);
        } else {
            grep_emit_line(line, length, st.line_number, ':');
        }
    }
    if ((G.opts & OPT_m) && st.trailing <= 0 && st.selected == G.max_count)
        st.stop = true;
    return 0;
}

// Counts newlines a word at a time: -n over a big file spends its time here.
long count_newlines(const char *p, const char *end)
{
    long n = 0;
    while (p < end && ((uintptr_t)p & 7))
        n += *p++ == '\n';
    const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t x = w ^ (ones * '\n');
        uint64_t t = ((x & ~high) + ~high) | x;
        n += __builtin_popcountll(~t & high);
    }
    while (p < end)
        n += *p++ == '\n';
    return n;
}

// With one literal pattern and nothing to do for unselected lines, whole
// runs of lines are skipped with one substring search.
bool is_plain_text(const grep_pattern *p)
{
    return p->literal || (G.opts & OPT_F);
}

bool can_skip(void)
{
    grep_pattern *p = G.patterns;
    if (!p || p->next || G.invert)
        return false;
    // A newline in the pattern could match across two lines of the buffer.
    if (is_plain_text(p))
        return p->length && !memchr(p->text, '\n', p->length);
    // A regex: lines without the text each of its matches holds are skipped.
    if (G.opts & OPT_i)
        return false;
    if (!p->compiled) {
        find_required(p, G.compile_flags & REG_EXTENDED);
        compile(p);
    }
    return p->required && p->required_length && !memchr(p->required, '\n', p->required_length);
}

// Start of the first line in [p, end) that may match; every line before it
// goes to the leading-context ring and the line count.
const char *skip_unselected(search_state &st, const char *p, const char *end)
{
    const grep_pattern *pattern = G.patterns;
    const char *hit;
    if (is_plain_text(pattern)) {
        hit = find_literal(p, end - p, pattern, &st.cache);
        st.hint = hit;
    } else {
        // Only a place to start: the regex still decides the line.
        hit = (const char *)memmem(p, end - p, pattern->required, pattern->required_length);
        st.hint = nullptr;
    }
    const char *line = end;
    if (hit) {
        line = hit;
        while (line > p && line[-1] != '\n')
            line--;
    }
    if (line == p)
        return p;
    if (G.before > 0) {
        // Only the last lines of the run can become leading context.
        const char *q = line;
        int n = 0;
        while (q > p && n < G.before) {
            q--;
            while (q > p && q[-1] != '\n')
                q--;
            n++;
        }
        if (G.count_lines)
            st.line_number += count_newlines(p, q);
        while (q < line) {
            const char *nl = (const char *)memchr(q, '\n', line - q);
            st.line_number++;
            store_context(q, nl - q, st.line_number, &st.ring_position);
            q = nl + 1;
        }
    } else if (G.count_lines) {
        st.line_number += count_newlines(p, line);
    }
    return line;
}

// Runs the lines of [p, end), each ending in a newline; false when the file ends early.
bool process_lines(search_state &st, const char *p, const char *end, int *result)
{
    bool skipping = can_skip();
    while (p < end) {
        if ((G.opts & OPT_m) && st.trailing <= 0 && st.selected >= G.max_count) {
            st.stop = true;
            return false;
        }
        if (skipping && st.trailing <= 0) {
            p = skip_unselected(st, p, end);
            if (p == end)
                break;
        }
        const char *nl = (const char *)memchr(p, '\n', end - p);
        if (process_line(st, p, nl - p)) {
            *result = 1;
            return false;
        }
        if (st.stop)
            return false;
        p = nl + 1;
    }
    return true;
}

int grep_search_stream(int fd)
{
    search_state st = {};
    if (G.before > 0)
        for (int i = 0; i < G.before; i++)
            G.ring[i].used = false;
    if (!G.buffer) {
        G.buffer_size = 256 * 1024;
        G.buffer = (char *)must_alloc(G.buffer_size + 1);
    }
    size_t kept = 0;
    int result = -1;
    bool at_end = false;
    while (!at_end) {
        if (kept == G.buffer_size) {
            G.buffer_size *= 2;
            G.buffer = (char *)must_realloc(G.buffer, G.buffer_size + 1);
        }
        ssize_t n = safe_read(fd, G.buffer + kept, G.buffer_size - kept);
        if (n < 0) {
            if (!(G.opts & OPT_s))
                report_perror("%s", G.name);
            G.open_error = true;
            n = 0;
        }
        if (n == 0) {
            at_end = true;
            if (!kept)
                break;
            G.buffer[kept++] = '\n';   // the last line had no newline
        } else {
            kept += n;
        }
        // regexec gets each line's bounds, yet memory checkers wrapping it
        // read up to a NUL: keep one after the chunk.
        G.buffer[kept] = 0;
        const char *last = (const char *)memrchr(G.buffer, '\n', kept);
        if (!last)
            continue;
        const char *stop = last + 1;
        st.chunk_has_nul = memchr(G.buffer, 0, stop - G.buffer) != nullptr;
        st.cache = {};   // the next chunk may end at the same address
        if (!process_lines(st, G.buffer, stop, &result))
            break;
        kept -= stop - G.buffer;
        memmove(G.buffer, stop, kept);
    }
    if (result >= 0)
        return result;
    if (G.opts & OPT_c) {
        if (G.print_names)
            printf("%s:", G.name);
        printf("%d\n", st.selected);
    }
    if ((G.opts & OPT_L) && !st.selected)
        printf("%s\n", G.name);
    return st.selected;
}

long total;

int grep_visit_file(const char *path, struct stat *, void *, int)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        if (!(G.opts & OPT_s))
            report_perror("%s", path);
        G.open_error = true;
        return 0;
    }
    // A link to a directory met inside the walk is not followed into: there
    // is nothing to search in the directory itself.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return 1;
    }
    G.name = path;
    total += grep_search_stream(fd);
    close(fd);
    return 1;
}

void add_pattern(char *text, bool at_front)
{
    grep_pattern *p = (grep_pattern *)must_alloc_zeroed(sizeof *p);
    p->text = text;
    p->length = strlen(text);
    if (!(G.opts & OPT_F) && *text && !strpbrk(text, "\\.[]*^$+?(){}|")) {
        // Case folding of other bytes depends on the locale: leave it to regexec.
        p->literal = true;
        for (const char *c = text; *c; c++)
            if ((unsigned char)*c >= 0x80)
                p->literal = !(G.opts & OPT_i);
    }
    if (at_front) {
        p->next = G.patterns;
        G.patterns = p;
        return;
    }
    grep_pattern **tail = &G.patterns;
    while (*tail)
        tail = &(*tail)->next;
    *tail = p;
}

void read_pattern_file(const char *name)
{
    FILE *f = must_fopen_or_stdin(name);
    while (char *line = read_line_stripped(f))
        add_pattern(line, true);
    if (f != stdin)
        fclose(f);
}

}   // namespace

int grep_main(int argc, char **argv)
{
    failure_exit_code = 2;
    memset(&G, 0, sizeof G);
    total = 0;
    string_list *expressions = nullptr, *pattern_files = nullptr;
    int context = 0;
    option_rules = "H-h:C-AB:e::f::m+:A+:B+:C+";
    G.opts = parse_options(argv, "lnqvscFiHhe:f:Lorm:wxA:B:C:EaI", &expressions, &pattern_files,
                           &G.max_count, &G.after, &G.before, &context);
    if (G.opts & OPT_C) {
        if (!(G.opts & OPT_A))
            G.after = context;
        if (!(G.opts & OPT_B))
            G.before = context;
    }
    if (G.opts & (OPT_l | OPT_q | OPT_c | OPT_L)) {
        G.after = G.before = 0;
        G.opts &= ~OPT_n;
    } else if (G.before > 0) {
        if (G.before > 268435455)
            G.before = 268435455;
        G.ring = (ring_slot *)must_alloc_zeroed(sizeof(ring_slot) * G.before);
    }
    G.invert = G.opts & OPT_v;
    const char *applet = current_applet;
    if (applet[0] == 'f')
        G.opts |= OPT_F;
    while (expressions)
        add_pattern(string_list_pop(&expressions), false);
    if (G.opts & OPT_f) {
        while (pattern_files)
            read_pattern_file(string_list_pop(&pattern_files));
        if (!G.patterns) {
            add_pattern((char *)"", false);
            G.invert = !G.invert;
        }
    }
    G.compile_flags = G.opts & (OPT_o | OPT_w | OPT_x) ? 0 : REG_NOSUB;
    if (applet[0] == 'e' || (G.opts & OPT_E))
        G.compile_flags |= REG_EXTENDED;
    if (G.opts & OPT_i)
        G.compile_flags |= REG_ICASE;
    char **operands = argv + optind;
    if (!G.patterns) {
        if (!*operands)
            show_usage();
        add_pattern(*operands++, false);
    }
    G.count_lines = (G.opts & OPT_n) || G.after > 0 || G.before > 0;
    int count = argc - (operands - argv);
    G.print_names = count >= 2;
    if (G.opts & OPT_H)
        G.print_names = true;
    if (G.opts & OPT_h)
        G.print_names = false;

    static char *standard_input_only[] = {(char *)"-", nullptr};
    for (char **file = *operands ? operands : standard_input_only; *file; file++) {
        if (!strcmp(*file, "-")) {
            G.name = "(standard input)";
            total += grep_search_stream(0);
            continue;
        }
        struct stat st;
        if ((G.opts & OPT_r) && stat(*file, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!(G.opts & OPT_h))
                G.print_names = true;
            walk_tree(*file, WALK_RECURSE | WALK_FOLLOW_TOP | WALK_DEPTH_FIRST | WALK_TYPE_ONLY, grep_visit_file,
                      nullptr, nullptr, 0);
            continue;
        }
        int fd = open(*file, O_RDONLY);
        if (fd < 0) {
            if (!(G.opts & OPT_s))
                report_perror("%s", *file);
            G.open_error = true;
            continue;
        }
        G.name = *file;
        total += grep_search_stream(fd);
        close(fd);
    }
    if (fflush(stdout) || ferror(stdout))
        die("write error");
    if (G.open_error)
        return 2;
    return total > 0 ? 0 : 1;
}
