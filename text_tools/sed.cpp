// sed: the stream editor. The script is parsed into a command list first;
// each input line then walks that list once.
#include "text_tools/sed.h"
#include "multicall/core.h"
#include "common/options.h"
#include "common/reading.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How a record ended. END_NEWLINE and END_NUL are the terminating byte itself, so sed_emit can
// write them out as they are. The other two are markers that it handles apart: the input stopped
// without a terminator, or the NUL that ended the record was the last byte of that input.
enum : char { END_NEWLINE = '\n', END_NUL = 0, END_NO_NEWLINE = 1, END_LAST_NUL = 2 };

// data stays null until the first reserve. After an append there is a 0 byte at data[length],
// which length does not count, so the contents can also be passed to C string functions.
struct byte_buffer {
    char *data;
    size_t length, capacity;
};

// A compiled address or substitution regex. A pattern without any special
// character is also kept as a literal: memmem finds the same matches far
// faster than regexec on big inputs.
struct sed_regex {
    // Filled even when literal is set, so release_regex can call regfree without a test.
    regex_t compiled;
    char *literal;
    size_t literal_length;
    char *required;         // text every match contains, or null
    size_t required_length;
};

struct edit_command {
    edit_command *next;
    sed_regex *first_regex, *last_regex, *subst_regex;
    // 0 means no number, -1 means '$', and a positive value is a line number. address_matches
    // overwrites a positive number with -2 once it has matched, which keeps it from matching
    // again; the initial copy allows a reset before the next file edited in place.
    int first_line, first_line_initial;
    // 0 means no number, -1 means '$', and a positive value is the last line of the range. "+N" is
    // stored as -2 - N until the range first starts, then replaced by the real line number.
    int last_line, last_line_initial;
    FILE *write_stream;
    // For w this is the same pointer as argument, for the w flag of s it is a separate allocation.
    // sed_release_script compares the two to avoid a double free.
    char *write_name;
    char *argument;
    unsigned char *translation;     // y: 256-byte map
    edit_command *jump;             // resolved branch target or matching '}'
    // 0 replaces every match (the g flag), n replaces the nth match only.
    int occurrence;
    // range_open carries the state of a two-address range from one line to the next, so
    // address_matches has to see the lines in order.
    bool negated, range_open, print_on_subst;
    char write_last_char;
    char *write_last;               // last byte written to write_stream, shared by its users
    char letter;
};

// A single reader is allocated and reused for each input in turn. An fd of -1 means that the last
// input was closed and the next one has yet to be opened.
struct input_reader {
    int fd;
    const char *name;
    size_t position, filled;
    bool at_end;
    char buffer[65536];
};

struct sed_state {
    int quiet;
    int regex_flags;
    FILE *output;
    char *temp_path;
    // pattern holds the current record and ahead the one after it; subst is where s builds its
    // result. These buffers trade places by swapping, so a pointer into one must not be kept
    // across a swap.
    byte_buffer pattern, ahead, hold, subst;
    bool have_hold;
    sed_regex *previous_regex;
    edit_command *head, **tail;
    string_list *append_queue;
    // A script line that ended in a continuation backslash, without that backslash, waiting for
    // its next line.
    char *pending_line;
    char **inputs;
    // Both are indexes into inputs, and last_input is included in the range. When current_input is
    // greater, there is nothing left to read.
    int current_input, last_input;
    input_reader *reader;
    int exit_status;
    int line_number;
    bool replace_flag;
    // sed_emit compares this with newline and NUL to tell whether the previous output line still
    // has to be ended.
    char last_written;
};

// All parsing and running works on this one state, so only one script can be loaded at a time. It
// has to be zeroed, and tail pointed at head, before the first script line is taken.
sed_state G;

// The empty regex "//": the regex last used, looked up when it is tested.
// Matching every line instead would never end a "//!b" loop.
sed_regex reuse_previous;

sed_regex *resolve_regex(sed_regex *r)
{
    // The marker is compared by address and its contents are never used. Any other regex stands
    // for itself.
    if (r != &reuse_previous)
        return r;
    if (!G.previous_regex)
        die("no previous regexp");
    return G.previous_regex;
}

constexpr char command_letters[] = "saicrw:btTydDgGhHlnNpPqx={}";

// ---- growable buffers --------------------------------------------------------

void reserve(byte_buffer &b, size_t needed)
{
    // The extra byte is room for the terminating 0 that append writes after the data.
    if (needed + 1 <= b.capacity)
        return;
    // Doubling keeps the number of reallocations low while a long line is gathered piece by piece.
    // A need of 600 bytes in a new buffer goes 256, 512, 1024.
    size_t capacity = b.capacity ? b.capacity : 256;
    while (capacity < needed + 1)
        capacity *= 2;
    b.data = (char *)must_realloc(b.data, capacity);
    b.capacity = capacity;
}

// data must not point into b itself: reserve may move the block, and the pointer would be stale
// before the copy.
void append(byte_buffer &b, const char *data, size_t n)
{
    reserve(b, b.length + n);
    memcpy(b.data + b.length, data, n);
    b.length += n;
    b.data[b.length] = 0;
}

// Keeps the allocated block, so a buffer that is refilled for each line soon stops allocating.
void assign(byte_buffer &b, const char *data, size_t n)
{
    b.length = 0;
    append(b, data, n);
}

// Exchanges the pointers without copying any text, so the cost does not depend on the line length.
void swap_buffers(byte_buffer &a, byte_buffer &b)
{
    byte_buffer t = a;
    a = b;
    b = t;
}

// ---- regexes -----------------------------------------------------------------

bool is_literal(const char *pattern)
{
    // The list joins the special characters of basic and extended syntax, so no flags are needed
    // here. A basic pattern such as "a+b" is then refused although its '+' is ordinary, which
    // costs speed but not correctness. An empty pattern is no literal either.
    return *pattern && !strpbrk(pattern, "\\.[]*^$+?(){}|");
}

// Skips a bracket expression; p is at its '['. Returns the closing ']' or null.
const char *bracket_end(const char *p)
{
    p++;
    if (*p == '^')
        p++;
    // A ']' right after '[' or '[^' is a member of the set, not its end: "[]a]" closes at the
    // second ']'.
    if (*p == ']')
        p++;
    while (*p && *p != ']') {
        // The ']' of a unit such as "[:alpha:]" must not be taken for the end of the whole
        // bracket. Without a proper close the '[' counts as an ordinary member.
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            const char *close = strchr(p + 2, p[1]);
            if (close && close[1] == ']')
                p = close + 1;
        }
        p++;
    }
    return *p ? p : nullptr;
}

// In basic syntax the group sign is two characters long, so callers that step past it have to
// advance by one more than in extended syntax.
bool opens_group(const char *p, bool extended)
{
    return extended ? *p == '(' : p[0] == '\\' && p[1] == '(';
}

bool closes_group(const char *p, bool extended)
{
    return extended ? *p == ')' : p[0] == '\\' && p[1] == ')';
}

// The character after the group that opens at p, or null when unbalanced.
const char *after_group(const char *p, bool extended)
{
    // Counts nested groups. In the basic pattern "\(a\(b\)\)c" depth goes 1, 2, 1, 0 and the
    // result points at 'c'.
    int depth = 0;
    while (*p) {
        if (*p == '[') {
            p = bracket_end(p);
            if (!p)
                return nullptr;
            p++;
            continue;
        }
        if (opens_group(p, extended))
            depth++;
        else if (closes_group(p, extended) && --depth == 0)
            return p + (extended ? 1 : 2);
        // Backslash pairs are stepped over whole, so that an escaped parenthesis in an extended
        // pattern does not change the depth.
        p += *p == '\\' && p[1] ? 2 : 1;
    }
    return nullptr;
}

// The backslash forms count in both syntaxes. In an extended pattern "\+" is an ordinary plus, but
// taking it for a repetition only shortens the run that required_text finds, and a shorter run is
// still one that each match contains.
bool starts_repetition(const char *p, bool extended)
{
    return *p == '*' || (extended && (*p == '+' || *p == '?' || *p == '{')) ||
           (p[0] == '\\' && (p[1] == '{' || p[1] == '+' || p[1] == '?'));
}

// The longest run of plain characters that every match of the pattern must
// contain, found conservatively: nothing with alternatives, case folding or
// bytes outside ASCII; a repeated group is skipped whole, and a character
// followed by a repetition does not count. A line without the run cannot
// match, which spares regexec on most lines of a big input. Returns the
// run's length.
size_t required_text(const char *pattern, int flags, const char **start)
{
    if (flags & REG_ICASE)
        return 0;
    bool extended = flags & REG_EXTENDED;
    // A first pass rejects the whole pattern before any run is collected. It does not look at
    // brackets, so a '|' inside one also gives up in extended syntax; that loses the shortcut and
    // nothing else.
    for (const char *p = pattern; *p; p++) {
        if ((unsigned char)*p >= 0x80 || (extended && *p == '|') || (p[0] == '\\' && p[1] == '|'))
            return 0;
        if (p[0] == '\\' && p[1])
            p++;
    }
    const char *best = nullptr, *run = nullptr;
    size_t best_length = 0, run_length = 0;
    auto end_run = [&]() {
        // Only a strictly longer run replaces the best one, so the first of equal runs stays. For
        // "abc*de[x]fgh" the runs are "ab", "de" and "fgh": 2 characters, then 2, then 3, and
        // "fgh" wins.
        if (run_length > best_length) {
            best = run;
            best_length = run_length;
        }
        run_length = 0;
    };
    for (const char *p = pattern; *p; p++) {
        char c = *p;
        if (starts_repetition(p, extended)) {
            // The character before the repetition may occur zero times, so it leaves the run:
            // "abc*" requires only "ab".
            if (run_length)
                run_length--;
            end_run();
            if (c == '\\')
                p++;
            if (*p == '{') {
                // The bounds of an interval are no text of the line.
                const char *close = strchr(p, '}');
                if (!close)
                    return 0;
                p = close;
            }
            continue;
        }
        if (opens_group(p, extended)) {
            end_run();
            // The text after the closing sign decides whether the group is required, so its end
            // must be found before its contents are looked at.
            const char *after = after_group(p, extended);
            if (!after)
                return 0;
            if (starts_repetition(after, extended))
                p = after - 1;           // optional or repeated: nothing inside is required
            else if (!extended)
                p++;
            continue;
        }
        if (closes_group(p, extended)) {
            end_run();
            if (!extended)
                p++;
            continue;
        }
        // An escaped character may be an operator or a back-reference, so it ends the run and is
        // never counted as text, not even when it is a plain "\.".
        if (c == '\\') {
            end_run();
            if (p[1])
                p++;
            continue;
        }
        if (c == '[') {
            end_run();
            p = bracket_end(p);
            if (!p)
                return 0;
            continue;
        }
        if (c == '.' || c == '^' || c == '$') {
            end_run();
            continue;
        }
        if (!run_length)
            run = p;
        run_length++;
    }
    // A repetition right after the run may follow it; the loop already
    // dropped the repeated character, so the run is complete here.
    end_run();
    *start = best;
    return best_length;
}

// The caller owns the result, which release_regex gives back. A pattern gets either a literal or a
// required text, not both, since a literal search needs no filter in front of it.
sed_regex *compile_regex(const char *pattern, int flags)
{
    sed_regex *r = (sed_regex *)must_alloc_zeroed(sizeof *r);
    must_regcomp(&r->compiled, pattern, flags);
    if (!(flags & REG_ICASE) && is_literal(pattern)) {
        r->literal = must_strdup(pattern);
        r->literal_length = strlen(pattern);
    } else {
        const char *start;
        size_t n = required_text(pattern, flags, &start);
        if (n) {
            r->required = must_strndup(start, n);
            r->required_length = n;
        }
    }
    return r;
}

// Searches text[from..length); offsets in match are relative to text.
bool search(sed_regex *r, const char *text, size_t from, size_t length, regmatch_t *match, int slots)
{
    // The literal path has to give the same results as regexec, including the slots. from may
    // equal length, in which case the searched range is empty.
    if (r->literal) {
        const char *hit = (const char *)memmem(text + from, length - from, r->literal, r->literal_length);
        if (!hit)
            return false;
        if (slots) {
            match[0].rm_so = hit - text;
            match[0].rm_eo = match[0].rm_so + r->literal_length;
            // A literal has no groups. Marking the other slots with -1 makes expand_replacement
            // insert nothing for "\1" to "\9".
            for (int i = 1; i < slots; i++)
                match[i].rm_so = match[i].rm_eo = -1;
        }
        return true;
    }
    // The filter can only rule a line out. When the text is present regexec still decides, because
    // the rest of the pattern may not fit.
    if (r->required && !memmem(text + from, length - from, r->required, r->required_length))
        return false;
    regmatch_t local[1];
    regmatch_t *m = slots ? match : local;
    // REG_STARTEND makes regexec take the range from m[0] rather than stop at a 0 byte. Since m
    // may be the caller's array, the range has to be stored anew before each call.
    m[0].rm_so = from;
    m[0].rm_eo = length;
    // After the first match the search starts in the middle of the line, where '^' must not match;
    // REG_NOTBOL prevents that.
    int flags = REG_STARTEND | (from ? REG_NOTBOL : 0);
    // With no slots wanted regexec may stop at the first match it sees;
    // REG_STARTEND still takes the range from m[0].
    return regexec(&r->compiled, text, slots, m, flags) == 0;
}

// ---- script parsing ----------------------------------------------------------

bool is_space(char c)
{
    // The range from tab to carriage return takes in newline, vertical tab and form feed, whatever
    // the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char *skip_space(const char *p)
{
    while (is_space(*p))
        p++;
    return p;
}

// Copies source to destination (which may be the same buffer). With a
// replacement, backslash + match becomes the replacement and other pairs stay;
// without one (0), every backslash pair is reduced to its second character.
size_t sed_drop_backslashes(char *destination, const char *source, int length, int match, int replacement)
{
    // A negative length means a terminated string. The output never gets ahead of the input, which
    // is why both may be the same buffer. Only a negative replacement selects the mode that
    // reduces each pair to its second character.
    size_t n = length < 0 ? strlen(source) : (size_t)length;
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        // A lone backslash at the very end has no partner and is copied as it is.
        if (source[i] == '\\' && i + 1 < n) {
            if (replacement < 0) {
                destination[out++] = source[++i];
                continue;
            }
            if (source[i + 1] == match) {
                destination[out++] = (char)replacement;
                i++;
                continue;
            }
            // Both characters of the pair are copied together, so the second cannot start a pair
            // of its own. With match 'n', the text "\\n" keeps its two backslashes and the 'n';
            // stepping by one would turn its end into a newline.
            destination[out++] = source[i++];
            destination[out++] = source[i];
            continue;
        }
        destination[out++] = source[i];
    }
    destination[out] = 0;
    return out;
}

char *sed_decode_escapes(const char *text, size_t length)
{
    // Each pair is the replacement followed by the letter that stands for it. The loop makes one
    // pass per pair, and n shrinks with the text.
    static const char table[] = "\nn\tt\rr";
    // The copy belongs to the caller. Backslash pairs other than the three decoded ones stay,
    // since regcomp or expand_replacement still has to interpret them.
    char *copy = must_strndup(text, length);
    int n = (int)length;
    for (int i = 0; i < 6; i += 2)
        n = (int)sed_drop_backslashes(copy, copy, n, table[i + 1], table[i]);
    return copy;
}

// A negative delimiter switches the bracket rule off. Dies when not found.
size_t sed_find_end_delimiter(int delimiter, const char *text)
{
    // The sign of the delimiter carries the mode, so callers convert through unsigned char first;
    // otherwise a byte above 127 could arrive negative and switch the bracket rule off.
    bool brackets = delimiter > 0;
    char d = (char)(delimiter < 0 ? -delimiter : delimiter);
    bool escaped = false;
    for (size_t i = 0; text[i]; i++) {
        char c = text[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (c == d)
            return i;
        // In "a[/]b/" with '/' as delimiter, the slash at index 2 is a member of the bracket, so
        // the result is 5. With the bracket rule off it would be 2.
        if (brackets && c == '[') {
            size_t j = i + 1;
            if (text[j] == '^')
                j++;
            if (text[j] == ']')
                j++;
            while (text[j] && text[j] != ']') {
                // "[:digit:]", "[.x.]" and "[=x=]" are units: their "]" and
                // any delimiter inside them belong to the bracket.
                char kind = text[j] == '[' ? text[j + 1] : 0;
                if (kind == ':' || kind == '.' || kind == '=') {
                    const char *close = text + j + 2;
                    while (*close && !(close[0] == kind && close[1] == ']'))
                        close++;
                    if (*close) {
                        j = close + 2 - text;
                        continue;
                    }
                }
                j++;
            }
            // An unclosed bracket swallows the rest of the text, so no delimiter can follow and
            // the function dies below.
            if (!text[j])
                break;
            i = j;
        }
    }
    die("unmatched '%c'", d);
}

// y strings are no regexes, so y passes brackets = false: a '[' there is an
// ordinary character and must not hide the delimiter.
size_t sed_read_delimited_pair(const char *text, char **first, char **second, bool brackets = true)
{
    // The first character is the delimiter, whatever it is. The result counts all three
    // delimiters: for "/a/bc/g" it is 6, which leaves the caller at 'g'.
    char d = *text;
    if (!d)
        die("bad format in substitution expression");
    const char *p = text + 1;
    size_t a = sed_find_end_delimiter(brackets ? (int)(unsigned char)d : -(int)(unsigned char)d, p);
    *first = sed_decode_escapes(p, a);
    p += a + 1;
    // The second part is a replacement or a y string, never a regex, so brackets have no meaning
    // in it in either mode.
    size_t b = sed_find_end_delimiter(-(int)(unsigned char)d, p);
    *second = sed_decode_escapes(p, b);
    return (p + b + 1) - text;
}

size_t sed_read_file_name(const char *text, char **name)
{
    const char *p = text;
    // Leading blanks are dropped, but the loop stops at a newline so that a name is not taken from
    // the next line.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r' && *p != '\n'))
        p++;
    // The name runs to the end of the line, so ';' and '}' belong to it and no further command can
    // follow on the same line. The newline itself is left for the caller.
    const char *end = strchr(p, '\n');
    if (!end)
        end = p + strlen(p);
    if (end == p)
        die("empty filename");
    *name = must_strndup(p, end - p);
    return end - text;
}

// Returns how many characters the address took, 0 when there is none. The outputs are written only
// for the kind found, so the caller must have zeroed them.
size_t sed_read_address(const char *text, int *line, sed_regex **regex)
{
    const char *p = text;
    if (*p >= '0' && *p <= '9') {
        long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p++ - '0');
            // Clamping in each step keeps a very long number at INT_MAX.
            if (value > INT_MAX)
                value = INT_MAX;
        }
        *line = (int)value;
        return p - text;
    }
    if (*p == '$') {
        *line = -1;
        return 1;
    }
    char d;
    if (*p == '/') {
        d = '/';
        p++;
    } else if (*p == '\\' && p[1]) {
        // In the form "\cREGEXc" the character after the backslash serves as the delimiter.
        d = p[1];
        p += 2;
    } else {
        return 0;
    }
    size_t n = sed_find_end_delimiter((unsigned char)d, p);
    if (!n) {
        *regex = &reuse_previous;
        return p + 1 - text;
    }
    char *pattern = sed_decode_escapes(p, n);
    *regex = compile_regex(pattern, G.regex_flags);
    free(pattern);
    return p + n + 1 - text;
}

// Every w file is opened once, however many commands name it: a second
// open would truncate it again and two streams would overwrite each other.
// /dev/stdout and /dev/stderr are our own streams for the same reason.
// The commands sharing a stream also share its last byte, so a line that
// lacked its newline is still ended before the next one.
void open_write_stream(edit_command *c, char *name)
{
    // Takes over name. The command is not linked into the list yet, so the search below cannot
    // find the command itself.
    c->write_name = name;
    // Starting with a newline means that nothing has to be ended before the first line written.
    c->write_last_char = '\n';
    c->write_last = &c->write_last_char;
    for (edit_command *e = G.head; e; e = e->next)
        if (e->write_stream && e->write_name && !strcmp(e->write_name, name)) {
            c->write_stream = e->write_stream;
            // This points into the command that opened the stream first, so that command has to
            // live as long as those sharing it. sed_release_script frees them all together.
            c->write_last = e->write_last;
            return;
        }
    if (!strcmp(name, "/dev/stdout"))
        c->write_stream = stdout;
    else if (!strcmp(name, "/dev/stderr"))
        c->write_stream = stderr;
    else
        c->write_stream = must_fopen_for_write(name);
}

// Writing to the output stream itself continues its own last byte.
char *write_last_of(edit_command *c)
{
    // While a file is edited in place the output is the temporary file, so a "w /dev/stdout" then
    // goes by its own last byte instead.
    return c->write_stream == G.output ? &G.last_written : c->write_last;
}

// Parses the s flags and the regex; returns where parsing goes on.
const char *parse_substitution(edit_command *c, const char *p)
{
    char *pattern, *replacement;
    // Pattern and replacement are both allocated. The replacement stays with the command, the
    // pattern is freed once it is compiled.
    p += sed_read_delimited_pair(p, &pattern, &replacement);
    c->argument = replacement;
    c->occurrence = 1;
    int flags = G.regex_flags;
    bool anchored = pattern[0] == '^';
    for (;;) {
        char ch = *p;
        if (ch >= '0' && ch <= '9') {
            long value = 0;
            while (*p >= '0' && *p <= '9') {
                value = value * 10 + (*p++ - '0');
                if (value > INT_MAX)
                    value = INT_MAX;
            }
            if (!anchored)
                c->occurrence = (int)value;
            continue;
        }
        if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
            p++;
        } else if (ch == 'g') {
            if (!anchored)
                c->occurrence = 0;
            p++;
        } else if (ch == 'p') {
            c->print_on_subst = true;
            p++;
        } else if (ch == 'i' || ch == 'I') {
            flags |= REG_ICASE;
            p++;
        } else if (ch == 'w') {
            char *name;
            // The file name takes the rest of the line, so the w flag comes last on it.
            p += 1 + sed_read_file_name(p + 1, &name);
            open_write_stream(c, name);
        } else if (ch == '#') {
            p += strlen(p);
            break;
        } else if (ch == ';' || ch == '}' || !ch) {
            // p stays on the ';' or '}', because parse_commands skips the one and turns the other
            // into a command of its own.
            break;
        } else {
            die("bad option in substitution expression");
        }
    }
    if (*pattern)
        c->subst_regex = compile_regex(pattern, flags);
    free(pattern);
    return p;
}

const char *parse_text_argument(edit_command *c, const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    // After a continued "a\" line the joined text has a newline here, which is dropped while the
    // indentation behind it stays. In the one-line form "a\text" the backslash goes first, so that
    // "\t" is not decoded as a tab.
    if (*p == '\\' || *p == '\n')
        p++;
    // The text runs to the end of the joined script line, so a ';' in it is plain text.
    size_t n = strlen(p);
    char *text = sed_decode_escapes(p, n);
    sed_drop_backslashes(text, text, -1, 0, -1);
    c->argument = text;
    return p + n;
}

const char *parse_translation(edit_command *c, const char *p)
{
    char *from, *to;
    char d = *p;
    p += sed_read_delimited_pair(p, &from, &to, false);
    size_t nf = sed_drop_backslashes(from, from, -1, d, d);
    size_t nt = sed_drop_backslashes(to, to, -1, d, d);
    unsigned char *map = (unsigned char *)must_alloc(256);
    // Starting from the identity map lets bytes that are not listed pass unchanged.
    for (int i = 0; i < 256; i++)
        map[i] = (unsigned char)i;
    bool done[256] = {};
    for (size_t i = 0; i < nf && i < nt; i++) {
        unsigned char f = (unsigned char)from[i];
        // The first mapping of a byte wins: with from "aab" and to "xyz", 'a' becomes 'x' and 'b'
        // becomes 'z'.
        if (!done[f]) {
            map[f] = (unsigned char)to[i];
            done[f] = true;
        }
    }
    free(from);
    free(to);
    c->translation = map;
    return p;
}

// Parses commands from one complete (joined) script line.
void parse_commands(const char *p)
{
    for (;;) {
        while (*p && strchr("; \n\r\t\v", *p))
            p++;
        if (!*p)
            return;
        if (*p == '#') {
            if (p[1] == 'n')
                G.quiet++;
            while (*p && *p != '\n')
                p++;
            continue;
        }
        // Zeroed memory is what makes an absent address, argument or stream read as "none", and
        // what ends the list at the newest command.
        edit_command *c = (edit_command *)must_alloc_zeroed(sizeof *c);
        p += sed_read_address(p, &c->first_line, &c->first_regex);
        c->first_line_initial = c->first_line;
        bool two_addresses = false;
        if (*p == ',') {
            p++;
            two_addresses = true;
            if (*p == '+' && p[1] >= '0' && p[1] <= '9') {
                p++;
                long n = 0;
                while (*p >= '0' && *p <= '9') {
                    n = n * 10 + (*p++ - '0');
                    // The limit leaves room for the encoding below: the largest N gives -INT_MAX,
                    // which still fits an int.
                    if (n > INT_MAX - 2)
                        n = INT_MAX - 2;
                }
                // The offset by 2 keeps "+N" clear of 0 (none) and -1 ('$'): "+0" is stored as -2
                // and "+3" as -5.
                c->last_line = -2 - (int)n;
            } else {
                // The first address may be missing, but after a comma a result of 0 is an error.
                size_t used = sed_read_address(p, &c->last_line, &c->last_regex);
                if (!used)
                    die("no address after comma");
                p += used;
            }
            c->last_line_initial = c->last_line;
        }
        p = skip_space(p);
        if (*p == '!') {
            c->negated = true;
            p = skip_space(p + 1);
        }
        if (!*p)
            die("missing command");
        char letter = *p++;
        if (!strchr(command_letters, letter) || !letter)
            die("unsupported command %c", letter);
        c->letter = letter;
        if (two_addresses && strchr("air", letter))
            die("command '%c' uses only one address", letter);
        switch (letter) {
        case 's':
            p = parse_substitution(c, p);
            break;
        case 'a':
        case 'i':
        case 'c':
            p = parse_text_argument(c, p);
            break;
        case 'r':
            p += sed_read_file_name(p, &c->argument);
            break;
        case 'w':
            p += sed_read_file_name(p, &c->argument);
            // The stream is opened during parsing, so the file is created or emptied even if no
            // line ever reaches the command.
            open_write_stream(c, c->argument);
            break;
        case ':':
        case 'b':
        case 't':
        case 'T': {
            p = skip_space(p);
            const char *start = p;
            // A label ends at a blank or ';' but not at '}', so a closing brace needs a separator
            // before it. Without a label argument stays null, which branch_target takes as the end
            // of the script.
            while (*p && !strchr("; \n\r\t\v", *p))
                p++;
            if (p > start)
                c->argument = must_strndup(start, p - start);
            break;
        }
        case 'y':
            p = parse_translation(c, p);
            break;
        default:
            break;
        }
        *G.tail = c;
        // The command is linked only when it is fully parsed; open_write_stream relies on that.
        G.tail = &c->next;
    }
}

void sed_take_line(const char *line)
{
    const char *text = line;
    // The newline replaces the backslash that was cut from the earlier line, so "a\" followed by
    // "hi" is parsed as 'a', newline, "hi".
    if (G.pending_line) {
        char *joined = must_asprintf("%s\n%s", G.pending_line, line);
        free(G.pending_line);
        G.pending_line = joined;
        text = joined;
    }
    size_t n = strlen(text);
    // Only an odd number of trailing backslashes continues the line. Two of them are an escaped
    // backslash, and the line is complete.
    size_t slashes = 0;
    while (slashes < n && text[n - 1 - slashes] == '\\')
        slashes++;
    if (slashes & 1) {
        // text may be the caller's buffer, which can change or go away before the next line
        // arrives, so the waiting part needs a copy. A joined text is already ours.
        if (text != G.pending_line)
            G.pending_line = must_strdup(text);
        G.pending_line[n - 1] = 0;
        return;
    }
    parse_commands(text);
    // Freed only after parsing, since text may point into it. The commands keep copies of what
    // they need.
    free(G.pending_line);
    G.pending_line = nullptr;
}

// The text must be writable: each newline becomes a 0 while its line is taken and is put back
// afterwards. A continuation at the end stays pending, so the next script part can complete it.
void sed_take_script(char *text)
{
    for (;;) {
        char *nl = strchr(text, '\n');
        if (!nl) {
            sed_take_line(text);
            return;
        }
        *nl = 0;
        sed_take_line(text);
        *nl = '\n';
        text = nl + 1;
    }
}

void take_script_file(const char *name)
{
    FILE *f = must_fopen_or_stdin(name);
    while (char *line = read_line_stripped(f)) {
        sed_take_line(line);
        free(line);
    }
    if (f != stdin)
        fclose(f);
}

// ---- input -------------------------------------------------------------------

bool open_current_input(void)
{
    // On failure the error is reported and the exit status set, but the run goes on:
    // sed_fetch_line moves to the next input.
    const char *name = G.inputs[G.current_input];
    int fd = 0;
    if (strcmp(name, standard_input_name) != 0) {
        fd = open(name, O_RDONLY);
        if (fd < 0) {
            report_perror("%s", name);
            G.exit_status = 1;
            return false;
        }
    }
    // The reader with its large buffer is allocated once and kept for later inputs.
    if (!G.reader)
        G.reader = (input_reader *)must_alloc(sizeof *G.reader);
    G.reader->fd = fd;
    G.reader->name = name;
    G.reader->position = G.reader->filled = 0;
    G.reader->at_end = false;
    return true;
}

// Fills the buffer when it is empty; false at end of file (or a read error,
// which is reported and counts as the end).
bool refill(input_reader *r)
{
    if (r->position < r->filled)
        return true;
    // The end is remembered so that a terminal or pipe is not read again after it has reported end
    // of file.
    if (r->at_end)
        return false;
    ssize_t n = safe_read(r->fd, r->buffer, sizeof r->buffer);
    if (n < 0) {
        report_perror("read error on %s", r->name);
        G.exit_status = 1;
        n = 0;
    }
    r->position = 0;
    r->filled = n;
    if (n == 0)
        r->at_end = true;
    return n > 0;
}

void close_current_input(void)
{
    // Standard input is left open; only descriptors opened here are closed.
    if (G.reader->fd != 0)
        close(G.reader->fd);
    G.current_input++;
    // Tells sed_fetch_line that the next input has to be opened.
    G.reader->fd = -1;
}

void sed_emit(const char *text, size_t length, FILE *stream, char *last_written, char line_end);
void sed_emit_appends(char *last_written);

// Reads the next record into out; false when every input is used up.
bool sed_fetch_line(byte_buffer &out, char *line_end, char *last_written)
{
    // Text queued by a or r belongs after the line just finished, so it goes out before any more
    // input is read. This also puts it in the right place when n or N fetches in the middle of a
    // cycle.
    sed_emit_appends(last_written);
    out.length = 0;
    // Even with no record left, out must be a valid empty string and not a null pointer.
    reserve(out, 0);
    out.data[0] = 0;
    bool open = G.reader && G.reader->fd >= 0;
    // Set once part of a record has been taken from a full buffer and its end is still to come.
    bool partial = false;
    while (G.current_input <= G.last_input) {
        if (!open) {
            if (!open_current_input()) {
                G.current_input++;
                continue;
            }
            open = true;
        }
        input_reader *r = G.reader;
        // The input is used up. A partial record is returned now and not joined with the next
        // input, so a file without a final newline still gives a line of its own.
        if (!refill(r)) {
            close_current_input();
            open = false;
            if (partial) {
                *line_end = END_NO_NEWLINE;
                return true;
            }
            continue;
        }
        char *start = r->buffer + r->position;
        size_t avail = r->filled - r->position;
        char *nl = (char *)memchr(start, '\n', avail);
        size_t span = nl ? nl - start : avail;
        // Only the part before the newline is searched, so whichever terminator comes first ends
        // the record.
        char *nul = (char *)memchr(start, 0, span);
        if (nul) {
            // The copy has to come before the refill below, which may overwrite the buffer with
            // the next block.
            append(out, start, nul - start);
            r->position += nul - start + 1;
            *line_end = refill(r) ? END_NUL : END_LAST_NUL;
            return true;
        }
        append(out, start, span);
        if (nl) {
            r->position += span + 1;
            *line_end = END_NEWLINE;
            return true;
        }
        r->position = r->filled;
        partial = true;
    }
    *line_end = END_NO_NEWLINE;
    return partial;
}

// ---- output ------------------------------------------------------------------

[[noreturn]] void die_write_error(void)
{
    failure_exit_code = 4;
    die("write error");
}

void sed_emit(const char *text, size_t length, FILE *stream, char *last_written, char line_end)
{
    // A missing final newline is made up for only when more output follows. If one input ends in
    // "a" without a newline and the next holds "b", the output is "a", newline, "b"; had "a" been
    // the last line, it would stay unterminated like its input.
    if (*last_written != '\n' && *last_written != 0) {
        putc_unlocked('\n', stream);
        *last_written = '\n';
    }
    fwrite_unlocked(text, 1, length, stream);
    if (line_end == END_LAST_NUL) {
        // The NUL is written, but the 'x' makes the next output start with a newline, unlike an
        // ordinary NUL ending.
        putc_unlocked(0, stream);
        *last_written = 'x';
    } else if (line_end == END_NO_NEWLINE) {
        // An empty text writes nothing, so the last byte is still the earlier one.
        if (length)
            *last_written = 'x';
    } else {
        putc_unlocked(line_end, stream);
        *last_written = line_end;
    }
    // The stream keeps its error flag, so an error in any of the writes above is found here.
    if (ferror(stream)) {
        die_write_error();
    }
}

void sed_emit_appends(char *last_written)
{
    // Each text is popped before it is written and freed afterwards, which leaves the queue empty
    // for the next line.
    while (G.append_queue) {
        char *text = string_list_pop(&G.append_queue);
        sed_emit(text, strlen(text), G.output, last_written, '\n');
        free(text);
    }
}

// ---- execution ---------------------------------------------------------------

bool address_matches(edit_command *c, bool have_next)
{
    // This changes the command as well as testing it, so it must run once each time the command is
    // reached, in line order.
    int line = G.line_number;
    bool was_open = c->range_open;
    bool matched = false;
    if (was_open) {
        matched = true;
    } else if (!c->first_line && !c->first_regex) {
        matched = true;
    } else if (c->first_line > 0) {
        // A range may start late: if n or N stepped over the first line, the next line reached
        // that is not below it still opens the range. A single address needs the exact line.
        matched = line == c->first_line ||
                  ((c->last_line || c->last_regex) && line >= c->first_line);
    } else if (c->first_regex) {
        sed_regex *re = resolve_regex(c->first_regex);
        matched = search(re, G.pattern.data, 0, G.pattern.length, nullptr, 0);
        // Recorded whether or not the line matched, since "//" means the regex last used, not the
        // one last matched.
        G.previous_regex = re;
    } else if (c->first_line == -1) {
        matched = !have_next;
    }
    c->range_open = matched;
    if (matched) {
        if (c->last_line <= -2)
            c->last_line = line + (-2 - c->last_line);
        if (c->first_line > 0)
            c->first_line = -2;
        bool open = (c->last_line == 0 && c->last_regex) || (c->last_line == -1 && have_next) ||
                    c->last_line > line;
        // The closing regex is tried only on lines after the one that opened the range, so
        // "/a/,/a/" does not close on its first line.
        if (open && c->last_regex && was_open &&
            search(resolve_regex(c->last_regex), G.pattern.data, 0, G.pattern.length, nullptr, 0))
            open = false;
        c->range_open = open;
    }
    return matched;
}

// The '}' that closes the block opened by c; dies when there is none.
edit_command *block_end(edit_command *c)
{
    // The result is cached, because a block is skipped once for each line that does not match.
    if (c->jump)
        return c->jump;
    // The scan starts at c itself, so its own '{' raises depth to 1 and inner blocks balance out
    // before the matching '}' is reached.
    int depth = 0;
    for (edit_command *e = c; e; e = e->next) {
        if (e->letter == '{')
            depth++;
        else if (e->letter == '}' && --depth == 0)
            return c->jump = e;
    }
    die("unterminated {");
}

// The command after the label c jumps to; null (end of script) without label.
edit_command *branch_target(edit_command *c)
{
    if (!c->argument)
        return nullptr;
    if (c->jump)
        return c->jump;
    // Searching from the head allows jumps in both directions; the first label of that name wins.
    // A missing label is reported only when the jump is taken.
    for (edit_command *e = G.head; e; e = e->next)
        if (e->letter == ':' && e->argument && !strcmp(e->argument, c->argument))
            return c->jump = e;
    die("can't find label for jump to '%s'", c->argument);
}

void expand_replacement(const char *replacement, const char *line, const regmatch_t *m)
{
    byte_buffer &out = G.subst;
    for (const char *p = replacement; *p; p++) {
        if (*p == '\\' && p[1]) {
            p++;
            if (*p >= '0' && *p <= '9') {
                // m must have ten entries, as any digit may follow the backslash. A group that
                // took no part in the match has -1 and adds nothing.
                const regmatch_t &s = m[*p - '0'];
                if (s.rm_so >= 0)
                    append(out, line + s.rm_so, s.rm_eo - s.rm_so);
            } else {
                // Any other escaped character stands for itself, so "\&" gives a plain ampersand.
                append(out, p, 1);
            }
        } else if (*p == '&') {
            append(out, line + m[0].rm_so, m[0].rm_eo - m[0].rm_so);
        } else {
            // Plain characters are gathered into one run, which needs a single append in place of
            // one per character.
            const char *run = p;
            while (p[1] && p[1] != '\\' && p[1] != '&')
                p++;
            append(out, run, p - run + 1);
        }
    }
}

void sed_apply_substitution(edit_command *c, char line_end)
{
    sed_regex *re = c->subst_regex ? c->subst_regex : G.previous_regex;
    if (!re)
        die("no previous regexp");
    G.previous_regex = re;
    // line points into the pattern space, which must stay untouched until the swap at the end;
    // that is why the result is built in G.subst.
    const char *line = G.pattern.data;
    size_t length = G.pattern.length;
    regmatch_t m[10];
    if (!search(re, line, 0, length, m, 10))
        return;
    byte_buffer &out = G.subst;
    out.length = 0;
    reserve(out, length + 64);
    // Matches are counted as g finds them: an empty match right where a
    // non-empty one ended is no match, and the empty match at the end of
    // the line is the last one.
    int seen = 0;
    // Starts as true so that an empty match at the very start of the line counts.
    bool previous_empty = true, altered = false;
    size_t p = 0;
    for (;;) {
        size_t s = m[0].rm_so, e = m[0].rm_eo;
        if (s == e && s == p && !previous_empty) {
            previous_empty = true;
            if (e == length)
                break;
            append(out, line + p, 1);
            p++;
        } else {
            seen++;
            bool wanted = !c->occurrence || seen == c->occurrence;
            if (wanted) {
                append(out, line + p, s - p);
                expand_replacement(c->argument, line, m);
                altered = true;
            } else {
                // A match that is counted but not wanted is copied unchanged together with the
                // text before it.
                append(out, line + p, e - p);
            }
            previous_empty = s == e;
            p = e;
            if (s == e) {
                if (e == length)
                    break;
                // After an empty match one character is copied and stepped over; otherwise the
                // same match would be found forever.
                append(out, line + p++, 1);
            }
            // With a given occurrence nothing after it can change, so the rest is copied in one
            // piece below.
            if (wanted && c->occurrence)
                break;
        }
        if (!search(re, line, p, length, m, 10))
            break;
    }
    append(out, line + p, length - p);
    // Done even when nothing was altered: the result is then an exact copy, so the pattern space
    // keeps its text.
    swap_buffers(G.pattern, G.subst);
    if (!altered)
        return;
    if (c->print_on_subst)
        sed_emit(G.pattern.data, G.pattern.length, G.output, &G.last_written, '\n');
    if (c->write_stream)
        sed_emit(G.pattern.data, G.pattern.length, c->write_stream, write_last_of(c), line_end);
    // Tells a later t or T that a substitution was made in this cycle.
    G.replace_flag = true;
}

void queue_file_lines(const char *name)
{
    // A file that cannot be opened is skipped silently and does not affect the exit status.
    FILE *f = fopen(name, "r");
    if (!f)
        return;
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, f)) >= 0) {
        if (n && line[n - 1] == '\n')
            line[n - 1] = 0;
        // getline reuses its buffer, so each line needs a copy, which sed_emit_appends frees. The
        // newline was cut because sed_emit adds one.
        string_list_append(&G.append_queue, must_strdup(line));
    }
    free(line);
    fclose(f);
}

void translate(const unsigned char *map)
{
    // The bytes index the map as unsigned; a plain char above 127 could give a negative index.
    unsigned char *p = (unsigned char *)G.pattern.data;
    for (size_t i = 0; i < G.pattern.length; i++)
        p[i] = map[p[i]];
}

void print_line_number(void)
{
    fprintf(G.output, "%d\n", G.line_number);
}

// next ends the cycle and goes on to the following record, quit ends the run after the usual
// output, and restart walks the script again without reading a record.
enum class cycle_end { next, quit, restart };

// One walk of the script over the pattern space; the caller prints.
cycle_end walk(char *line_end, bool *have_next, char *ahead_end, bool *autoprint)
{
    *autoprint = !G.quiet;
    edit_command *c = G.head;
    while (c) {
        bool matched = address_matches(c, *have_next);
        // The command is skipped when the address result and the '!' cancel out. A skipped '{'
        // jumps behind its '}', so the addresses inside the block are not evaluated.
        if (matched == c->negated) {
            c = c->letter == '{' ? block_end(c)->next : c->next;
            continue;
        }
        // In an open range address_matches did not search for the first regex, so it is recorded
        // as the last one used here.
        if (c->first_regex && c->first_regex != &reuse_previous)
            G.previous_regex = c->first_regex;
        edit_command *next = c->next;
        switch (c->letter) {
        case '=':
            print_line_number();
            break;
        case 'a':
            string_list_append(&G.append_queue, must_strdup(c->argument));
            break;
        case 'b':
            next = branch_target(c);
            if (!c->argument)
                return cycle_end::next;
            break;
        case 'c':
            // For a range the text is printed once, on the line that closes it, while each line of
            // the range is deleted.
            if (!c->range_open)
                sed_emit(c->argument, strlen(c->argument), G.output, &G.last_written, '\n');
            *autoprint = false;
            return cycle_end::next;
        case 'd':
            *autoprint = false;
            return cycle_end::next;
        case 'D': {
            char *nl = (char *)memchr(G.pattern.data, '\n', G.pattern.length);
            *autoprint = false;
            if (!nl)
                return cycle_end::next;
            size_t cut = nl - G.pattern.data + 1;
            // The count includes the terminating 0. For "a", newline, "b" cut is 2, and two bytes
            // move: 'b' and the 0.
            memmove(G.pattern.data, nl + 1, G.pattern.length - cut + 1);
            G.pattern.length -= cut;
            return cycle_end::restart;
        }
        case 'g':
            // The hold buffer has no memory until something is stored in it, and it then counts as
            // empty.
            assign(G.pattern, G.hold.data ? G.hold.data : "", G.hold.length);
            break;
        case 'G':
            append(G.pattern, "\n", 1);
            append(G.pattern, G.hold.data ? G.hold.data : "", G.hold.length);
            *line_end = '\n';
            break;
        case 'h':
            assign(G.hold, G.pattern.data, G.pattern.length);
            break;
        case 'H':
            // The newline is added even if the hold space is empty, so H on a fresh hold space
            // gives an empty first line.
            append(G.hold, "\n", 1);
            append(G.hold, G.pattern.data, G.pattern.length);
            break;
        case 'i':
            sed_emit(c->argument, strlen(c->argument), G.output, &G.last_written, '\n');
            break;
        case 'n':
            if (!G.quiet)
                sed_emit(G.pattern.data, G.pattern.length, G.output, &G.last_written, *line_end);
            // The line was printed just above unless output is quiet, so autoprint is switched off
            // to avoid a second copy.
            if (!*have_next) {
                *autoprint = false;
                return cycle_end::quit;
            }
            // The record read ahead becomes the current one, and its ending must be taken over
            // before the fetch, which overwrites it. The old pattern buffer is reused for the next
            // record.
            swap_buffers(G.pattern, G.ahead);
            *line_end = *ahead_end;
            *have_next = sed_fetch_line(G.ahead, ahead_end, &G.last_written);
            G.line_number++;
            G.replace_flag = false;
            break;
        case 'N':
            // autoprint is left alone, so a line for which N finds no successor is still printed.
            if (!*have_next)
                return cycle_end::quit;
            append(G.pattern, "\n", 1);
            append(G.pattern, G.ahead.data, G.ahead.length);
            *line_end = *ahead_end;
            *have_next = sed_fetch_line(G.ahead, ahead_end, &G.last_written);
            G.line_number++;
            break;
        case 'p':
            sed_emit(G.pattern.data, G.pattern.length, G.output, &G.last_written, '\n');
            break;
        case 'P': {
            char *nl = (char *)memchr(G.pattern.data, '\n', G.pattern.length);
            // Without a newline in the pattern space the whole of it is the first line.
            size_t n = nl ? (size_t)(nl - G.pattern.data) : G.pattern.length;
            sed_emit(G.pattern.data, n, G.output, &G.last_written, '\n');
            break;
        }
        case 'q':
            *have_next = false;
            return cycle_end::quit;
        case 'r':
            queue_file_lines(c->argument);
            break;
        case 's':
            sed_apply_substitution(c, *line_end);
            break;
        case 't':
            if (G.replace_flag) {
                // Testing clears the flag, so a second t jumps only after another successful
                // substitution.
                G.replace_flag = false;
                next = branch_target(c);
                if (!c->argument)
                    return cycle_end::next;
            }
            break;
        case 'T':
            if (!G.replace_flag) {
                next = branch_target(c);
                if (!c->argument)
                    return cycle_end::next;
            }
            break;
        case 'w':
            sed_emit(G.pattern.data, G.pattern.length, c->write_stream, write_last_of(c), *line_end);
            break;
        case 'x':
            // Gives the hold buffer memory before the swap, since the pattern space must not have
            // a null data pointer.
            if (!G.hold.data)
                assign(G.hold, "", 0);
            swap_buffers(G.pattern, G.hold);
            *line_end = '\n';
            break;
        case 'y':
            translate(c->translation);
            break;
        default:   // ':', '{', '}', 'l'
            break;
        }
        c = next;
    }
    return cycle_end::next;
}

void sed_run_stream(void)
{
    // Each run starts afresh: no line is waiting to be ended and counting begins at 1.
    G.last_written = '\n';
    G.line_number = 0;
    char ahead_end;
    bool have_line = sed_fetch_line(G.pattern, &ahead_end, &G.last_written);
    while (have_line) {
        char line_end = ahead_end;
        // One record is always read ahead, since '$' can be decided only by knowing whether
        // another one follows.
        bool have_next = sed_fetch_line(G.ahead, &ahead_end, &G.last_written);
        G.line_number++;
        G.replace_flag = false;
        bool autoprint;
        cycle_end how;
        // D asks for another walk over what is left of the pattern space; the line number and the
        // record ahead stay as they are.
        while ((how = walk(&line_end, &have_next, &ahead_end, &autoprint)) == cycle_end::restart) {
        }
        if (autoprint)
            sed_emit(G.pattern.data, G.pattern.length, G.output, &G.last_written, line_end);
        // Queued text follows the printed line. This also flushes it when the cycle ends in a
        // quit.
        sed_emit_appends(&G.last_written);
        if (how == cycle_end::quit)
            break;
        // The record ahead becomes current, and the next pass fills the freed buffer.
        swap_buffers(G.pattern, G.ahead);
        have_line = have_next;
    }
    // A quit leaves the rest of the current input unread; the next run starts
    // with the following input.
    if (G.reader && G.reader->fd >= 0 && G.current_input <= G.last_input)
        close_current_input();
    G.current_input = G.last_input + 1;
}

// Runs at exit, so a half-written temporary file is removed when something dies in between. A null
// temp_path means there is none to remove.
void remove_temp_file(void)
{
    if (G.temp_path)
        unlink(G.temp_path);
}

void reset_line_addresses(void)
{
    // A run uses up numeric first addresses and turns "+N" into real line numbers. Without the
    // reset the next file would not see "3d" match at all.
    for (edit_command *c = G.head; c; c = c->next) {
        c->first_line = c->first_line_initial;
        c->last_line = c->last_line_initial;
    }
}

void edit_in_place(char *name, const char *suffix)
{
    struct stat st;
    if (stat(name, &st) < 0) {
        report_perror("%s", name);
        G.exit_status = 1;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        report_error("couldn't edit '%s': not a regular file", name);
        G.exit_status = 1;
        return;
    }
    // The temporary file lies beside the original, so the final rename stays in the same
    // directory.
    G.temp_path = must_asprintf("%sXXXXXX", name);
    int fd = mkstemp(G.temp_path);
    if (fd < 0) {
        free(G.temp_path);
        // Nothing was created, so the exit handler must find no name to delete.
        G.temp_path = nullptr;
        char *shown = must_asprintf("%sXXXXXX", name);
        die_perror("can't create temp file '%s'", shown);
    }
    G.output = must_fdopen_for_write(fd);
    G.inputs[G.current_input] = name;
    // The run is limited to this one file, so '$' means its own last line.
    G.last_input = G.current_input;
    sed_run_stream();
    // Nothing replaces the original until the new content is safely on disk.
    if (fflush(G.output) || ferror(G.output) || fsync(fd) < 0)
        die_write_error();
    // Owner before mode, and both after the last write: chown and writes
    // clear set-id bits, and the mode must survive both.
    if (fchown(fd, st.st_uid, st.st_gid) < 0 && fchown(fd, (uid_t)-1, st.st_gid) < 0) {
        // Not being able to give the file away is normal for non-root users.
    }
    if (fchmod(fd, st.st_mode & 07777) < 0 || fclose(G.output))
        die_write_error();
    G.output = stdout;
    // With a suffix the original is first moved aside under its new name; without one the rename
    // below replaces it directly.
    if (suffix) {
        char *backup = must_asprintf("%s%s", name, suffix);
        if (rename(name, backup) < 0)
            die_perror("can't move '%s' to '%s'", name, backup);
        free(backup);
    }
    if (rename(G.temp_path, name) < 0)
        die_perror("can't move '%s' to '%s'", G.temp_path, name);
    free(G.temp_path);
    // Cleared once the rename has succeeded, as the temporary name no longer exists and the exit
    // handler has nothing to do.
    G.temp_path = nullptr;
    reset_line_addresses();
}

void run_inputs(char **files, bool in_place, const char *suffix)
{
    G.output = stdout;
    // Static because G.inputs goes on pointing to it after this function returns.
    static char *stdin_only[] = {(char *)standard_input_name, nullptr};
    if (!*files) {
        if (in_place)
            die("%s requires an argument", "-i");
        G.inputs = stdin_only;
        G.current_input = G.last_input = 0;
        sed_run_stream();
        return;
    }
    G.inputs = files;
    int count = 0;
    while (files[count])
        count++;
    if (in_place) {
        for (G.current_input = 0; G.current_input < count; G.current_input++) {
            // sed_run_stream moves current_input past the file, while a file that is refused
            // leaves it alone. Restoring the index makes the loop advance by one in both cases.
            int index = G.current_input;
            edit_in_place(files[index], suffix);
            G.current_input = index;
        }
        return;
    }
    G.current_input = 0;
    for (int i = 0; i < count; i++) {
        if (strcmp(files[i], "-") != 0)
            continue;
        files[i] = (char *)standard_input_name;
        G.last_input = i;
        sed_run_stream();
        G.current_input = i + 1;
    }
    if (G.current_input < count) {
        // Without a "-" among the operands, all files form one stream: line numbers run on from
        // file to file and '$' is the last line of the whole.
        G.last_input = count - 1;
        sed_run_stream();
    }
}

}   // namespace

static void release_regex(sed_regex *r)
{
    // The marker for the empty regex is a static object, not allocated, and must not be freed.
    if (!r || r == &reuse_previous)
        return;
    regfree(&r->compiled);
    free(r->literal);
    free(r->required);
    free(r);
}

void sed_release_script(void)
{
    for (edit_command *c = G.head, *next; c; c = next) {
        // The link has to be read before the command that holds it is freed.
        next = c->next;
        release_regex(c->first_regex);
        release_regex(c->last_regex);
        release_regex(c->subst_regex);
        if (c->write_name != c->argument)
            free(c->write_name);
        free(c->argument);
        free(c->translation);
        free(c);
    }
    free(G.pending_line);
    // Leaves no pointer to freed commands behind. tail is null as well, so another script needs
    // the setup in sed_parse_script or sed_main first.
    memset(&G, 0, sizeof G);
}

// Parses without running anything. It overwrites the state without freeing, so an earlier script
// has to be released with sed_release_script beforehand.
void sed_parse_script(char *text)
{
    memset(&G, 0, sizeof G);
    G.tail = &G.head;
    sed_take_script(text);
    // The empty line completes a continuation left open at the end of the text, so that its
    // command is not lost.
    sed_take_line("");
}

int sed_main(int argc, char **argv)
{
    if (argv[1] && !strcmp(argv[1], "--version")) {
        puts("This is not GNU sed version 4.0");
        return 0;
    }
    memset(&G, 0, sizeof G);
    G.tail = &G.head;
    char *suffix = nullptr;
    string_list *expressions = nullptr, *script_files = nullptr;
    option_rules = "e::f::nn";
    long_options = "in-place\0\2i"
                   "regexp-extended\0\0r"
                   "quiet\0\0n"
                   "silent\0\0n"
                   "expression\0\1e"
                   "file\0\1f";
    // The bits follow the order of the letters: i is 1, r is 2, E is 4, n is 8, e is 16 and f is
    // 32. Adding or moving a letter changes the masks below.
    uint32_t opts = parse_options(argv, "i::rEne:f:", &suffix, &expressions, &script_files, &G.quiet);
    bool in_place = opts & 1;
    if (in_place)
        atexit(remove_temp_file);
    // r and E are two names for the same switch. It must be set before any script is parsed,
    // because regexes are compiled during parsing.
    if (opts & 6)
        G.regex_flags = REG_EXTENDED;
    char **operands = argv + optind;
    // All -e texts are parsed before the -f files, whatever their order on the command line.
    while (expressions)
        sed_take_script(string_list_pop(&expressions));
    while (script_files)
        take_script_file(string_list_pop(&script_files));
    // Without -e or -f the first operand is the script, and the remaining ones are the inputs.
    if (!(opts & (16 | 32))) {
        if (!*operands)
            show_usage();
        sed_take_script(*operands++);
    }
    sed_take_line("");
    run_inputs(operands, in_place, suffix);
    // Buffered data may fail to reach a w file only at this point, so the flush is checked before
    // success is reported. Commands sharing a stream flush it again, which does no harm.
    for (edit_command *c = G.head; c; c = c->next)
        if (c->write_stream && (fflush(c->write_stream) || ferror(c->write_stream)))
            die_write_error();
    if (fflush(stdout) || ferror(stdout))
        die_write_error();
    (void)argc;
    // 1 if an input could not be opened, read or edited, otherwise 0.
    return G.exit_status;
}
