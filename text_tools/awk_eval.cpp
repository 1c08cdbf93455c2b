// awk evaluator: runs the code chains, with the built-in functions,
// formatted output, redirections, getline and user function calls.
#include "text_tools/awk_internal.h"
#include "multicall/core.h"
#include "common/regex.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a compiled awk program by walking its code nodes: statements lead on through link and
// right.node, while an expression yields a pointer to a value. awk_evaluate is the hub; it
// evaluates the operands that the flags in node->op ask for, then hands larger jobs such as
// printing, getline, substitution and function calls to helpers, which call back into it for their
// own arguments. The pointer it returns may be live storage, such as a variable or field, so
// operands are copied when a later one might change them. The global awk state carries the open
// files, special variables, parameters and the next_record flag that stops evaluation early.
// awk_finish runs the END chain, closes the pipes and exits.
int awk_read_record(input_source *src, awk_value *target);
input_source *awk_next_input(void);
unsigned awk_split_into_array(const char *text, const awk_separator *sep, awk_hash *array);

// ---- growing output buffer --------------------------------------------------

struct text_buffer {
    // Heap memory, null until the first reserve. Whoever takes this pointer out of the buffer, as
    // the callers of format_list and substitute do, also takes over freeing it.
    char *data;
    // length leaves out the closing NUL, while capacity is the whole allocation, so length + 1
    // must never exceed capacity.
    size_t length, capacity;
};

// Adds half of the needed size plus 80 bytes, so that many small appends cause few reallocations.
// An empty buffer asked for 64 bytes needs 65 with the NUL and gets 65 + 32 + 80 = 177.
static void grow_buffer(text_buffer *b, size_t more)
{
    size_t needed = b->length + more + 1;
    b->capacity = needed + needed / 2 + 80;
    b->data = (char *)must_realloc(b->data, b->capacity);
}

// Afterwards the caller may write that many bytes plus a NUL straight into data. The block can
// move, so pointers into data have to be taken after this call, not before.
static inline __attribute__((always_inline)) void reserve(text_buffer *b, size_t more)
{
    if (b->length + more + 1 > b->capacity)
        grow_buffer(b, more);
}

// The text must not lie inside the same buffer, because reserve may move the block before the copy
// is made.
static inline __attribute__((always_inline)) void append(text_buffer *b, const char *text, size_t n)
{
    reserve(b, n);
    memcpy(b->data + b->length, text, n);
    b->length += n;
    b->data[b->length] = 0;
}

// ---- small helpers --------------------------------------------------------------

// Helpers marked noinline keep awk_evaluate's frame small, since it recurses
// once per nesting level and per user function call.

static long long clamp_ll(double d)
{
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes
    // 0 and everything beyond the range is pinned to its limit before the cast.
    if (std::isnan(d))
        return 0;
    // The bound is 2 to the 63rd, one above INT64_MAX, which a double cannot hold exactly. The
    // test therefore has to include equality.
    if (d >= 9.2233720368547758e18)
        return INT64_MAX;
    if (d <= -9.2233720368547758e18)
        return INT64_MIN;
    return (long long)d;
}

// The same pinning for int, used for exit statuses and for the match number handed to substitute.
static int clamp_int(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return 2147483647;
    // The minimum is written as a subtraction because 2147483648 does not fit an int, so its
    // negation would have a wider type.
    if (d <= -2147483648.0)
        return -2147483647 - 1;
    return (int)d;
}

// Follows alias links to the value that really holds the data. A parameter passed on to a second
// function makes an alias of an alias, hence the loop; while V_ALIAS is set, extra is the link.
static awk_value *resolve_alias(awk_value *v)
{
    while (v->flags & V_ALIAS)
        v = (awk_value *)v->extra;
    return v;
}

static bool is_comma(const code_node *n)
{
    return n && awk_opcode(n->op) == OP_COMMA;
}

// Items of a comma list: the first call gives the first item.
static code_node *next_item(code_node **list)
{
    // Comma nodes lean to the right, so a,b,c is a node of a and the list b,c. Each call peels off
    // the left side; a node that is no comma is the last item and sets the list to null, which
    // ends the callers' loops. A null list gives a null item.
    code_node *n = *list;
    if (is_comma(n)) {
        *list = n->right.node;
        return n->left.node;
    }
    *list = nullptr;
    return n;
}

// A node whose evaluation changes nothing that another operand may point to.
static bool is_pure(const code_node *n)
{
    // Follows subscripts and field indexes down to their innermost expression. $i goes from the
    // field to the variable i and is pure; $(i++) goes from the field to an increment and is not.
    for (;;) {
        if (!n)
            return true;
        unsigned code = awk_opcode(n->op);
        if (code == OP_REGEX)
            return true;
        if (code == OP_VARIABLE || code == OP_PARAM || code == OP_FIELD) {
            if (code != OP_FIELD && !(n->op & AWK_EVAL_RIGHT))
                return true;
            n = n->right.node;
            continue;
        }
        // The cautious answer for all other nodes, even a harmless sum: the callers then copy a
        // value or fetch the operands in another order, but never keep a pointer that has gone
        // stale.
        return false;
    }
}

// A null argument makes fflush write out every output stream. Called before a child process
// starts, so that what was printed earlier comes before the child's own output.
static void flush_all(void)
{
    fflush(nullptr);
}

// ---- regexes --------------------------------------------------------------------------

static char *cached_pattern;
// Part of the cache key: when ignore_case changes, the same text has to be compiled again.
static int cached_flags;
// Set when the cached pattern can be searched for with strstr, which needs a text without special
// characters and no case folding.
static bool cached_plain;
// Holds a compiled regex only while cached_pattern is not null, so regfree has to depend on that
// pointer.
static regex_t cached_regex;

// strcspn gives the position of the first special character, or of the closing NUL if there is
// none. "abc" stops at 3, on the NUL, and is plain; "a.b" stops at 1, on the dot, and is not. An
// empty pattern does not count as plain.
bool awk_is_plain_pattern(const char *text)
{
    return *text && !text[strcspn(text, "\\^$.[]|()*+?{}")];
}

// A compiled regex, or for a pattern without special characters the text
// itself, which strstr finds much faster than regexec.
struct matcher {
    // Used only when literal is null. Both pointers are borrowed from the node or from the cache,
    // so the user of a matcher frees neither.
    const regex_t *regex;
    const char *literal;
};

// A regex node brings its own compiled form; any other expression is evaluated to text and
// compiled into the one-entry cache. The result may point into that cache, and a later call with
// another text frees what it points to, so finish with a matcher before evaluating anything else.
__attribute__((noinline)) static matcher matcher_of(code_node *n)
{
    if (n && awk_opcode(n->op) == OP_REGEX) {
        // strstr compares case, so the node's literal text serves only while ignore_case is off.
        if (n->right.text && !awk->ignore_case)
            return {nullptr, n->right.text};
        return {awk_regex_variant(n->left.regex), nullptr};
    }
    // The pattern text may live in this temporary. It is freed further down, once the cache holds
    // a copy of its own.
    awk_value *scratch = awk_temp_alloc(1);
    const char *text = awk_to_string(awk_evaluate(n, scratch));
    int flags = awk->ignore_case ? REG_ICASE : 0;
    // Patterns from variables repeat from record to record: keep the last one.
    if (!cached_pattern || cached_flags != flags || strcmp(cached_pattern, text) != 0) {
        if (cached_pattern) {
            regfree(&cached_regex);
            free(cached_pattern);
            cached_pattern = nullptr;
        }
        // A text that is no valid extended regex is tried as a basic one,
        // unless it failed the depth bound: that holds for both readings.
        char message[256];
        int error = compile_regex(&cached_regex, text, REG_EXTENDED | flags, message, sizeof message);
        if (error && regex_group_depth(text, REG_EXTENDED) <= regex_nesting_limit)
            error = compile_regex(&cached_regex, text, flags, message, sizeof message);
        if (error)
            die("bad regex '%s': %s", text, message);
        cached_pattern = must_strdup(text);
        cached_flags = flags;
        cached_plain = !flags && awk_is_plain_pattern(text);
    }
    awk_temp_free(scratch);
    if (cached_plain)
        return {nullptr, cached_pattern};
    return {&cached_regex, nullptr};
}

// Gives the same answers for a literal as regexec would. The flags do not matter there, as a
// literal holds no anchors. With a count of 0 the caller wants just yes or no and may pass null
// for matches.
static bool find_match(const matcher &m, const char *text, size_t count, regmatch_t *matches, int flags)
{
    if (!m.literal)
        return regexec(m.regex, text, count, matches, flags) == 0;
    const char *hit = strstr(text, m.literal);
    if (!hit)
        return false;
    if (count) {
        // Slot 0 is the hit and the others are -1, meaning unused groups, since a literal has
        // none. "lo" in "hello" gives 3 and 5.
        matches[0].rm_so = hit - text;
        matches[0].rm_eo = matches[0].rm_so + strlen(m.literal);
        for (size_t i = 1; i < count; i++)
            matches[i].rm_so = matches[i].rm_eo = -1;
    }
    return true;
}

// ---- formatting ----------------------------------------------------------------------

// Text with its "%%" pairs undone; a dangling "%" stays as it is.
static void append_plain(text_buffer *out, const char *text, size_t length)
{
    // Undoing pairs can only shorten the text, so a single reserve covers the whole loop and the
    // bytes can be stored directly.
    reserve(out, length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '%' && i + 1 < length && text[i + 1] == '%')
            i++;
        out->data[out->length++] = text[i];
    }
    out->data[out->length] = 0;
}

// The integer and text conversions without the C formatter, which costs more
// to set up than they take: spec runs from the '%' to the letter at end.
// False, with nothing written, for anything but plain flags, width and
// precision of d, i, o, u, x, X, s and f.
static bool format_simple(text_buffer *out, const char *spec, const char *end, awk_value *arg)
{
    bool left = false, plus = false, space = false, alternate = false, zero = false, has_precision = false;
    const char *p = spec + 1;
    for (;; p++) {
        if (*p == '-')
            left = true;
        else if (*p == '+')
            plus = true;
        else if (*p == ' ')
            space = true;
        else if (*p == '#')
            alternate = true;
        else if (*p == '0')
            zero = true;
        else
            break;
    }
    unsigned width = 0, precision = 0;
    // Stopping at 10000 keeps the number from overflowing however many digits follow: 9999 can
    // grow to 99999 at most. Such a width, and likewise such a precision, is then refused below.
    for (; *p >= '0' && *p <= '9' && width < 10000; p++)
        width = width * 10 + (*p - '0');
    if (*p == '.') {
        has_precision = true;
        for (p++; *p >= '0' && *p <= '9' && precision < 10000; p++)
            precision = precision * 10 + (*p - '0');
    }
    char letter = *end;
    // The scan must have arrived exactly at the letter; a character that is no flag, width or
    // precision leaves p short of it, and the piece goes to the C formatter.
    if (p != end || width >= 10000 || precision >= 10000)
        return false;
    char digits[40];
    const char *body = digits + sizeof digits;
    size_t body_length = 0, zeros = 0;
    // Two characters are enough, because a sign occurs with d, i and f only and "0x" with x and X
    // only, so the two never meet.
    char prefix[2];
    size_t prefix_length = 0;
    if (letter == 's') {
        if (plus || space || alternate || zero)
            return false;
        body = awk_to_string(arg);
        // Precision limits the bytes taken from a text: "%.3s" of "hello" uses 3.
        body_length = has_precision ? strnlen(body, precision) : strlen(body);
    } else if (letter == 'f') {
        double number = awk_to_number(arg);
        // A negative count means the quick routine declined the number, and nothing has been
        // written to out yet. Without a precision, six decimals are used, as in C.
        int n = alternate ? -1 : awk_format_fixed(digits, number, has_precision ? precision : 6);
        if (n < 0)
            return false;
        body = digits;
        body_length = n;
        // Testing the sign bit rather than comparing with 0 gives minus zero its minus as well.
        if (std::signbit(number))
            prefix[prefix_length++] = '-';
        else if (plus || space)
            prefix[prefix_length++] = plus ? '+' : ' ';
        // The zeros go between sign and digits. With "%08.2f" and -3.14159 the body "3.14" takes 4
        // and the sign 1, which leaves 3 zeros: "-0003.14".
        if (zero && !left && width > prefix_length + body_length)
            zeros = width - prefix_length - body_length;
    } else {
        bool is_signed = letter == 'd' || letter == 'i';
        unsigned base = letter == 'o' ? 8 : letter == 'x' || letter == 'X' ? 16 : 10;
        // Lets through d, i, o, u, x and X; other letters, such as e, g and c, are left to the C
        // formatter.
        if (!is_signed && letter != 'u' && base == 10)
            return false;
        if ((alternate && base != 16) || (!is_signed && (plus || space)))
            return false;
        long long value = clamp_ll(awk_to_number(arg));
        unsigned long long magnitude = value;
        if (is_signed && value < 0) {
            // Negating in unsigned arithmetic also works for INT64_MIN, whose positive counterpart
            // does not fit a signed long long.
            magnitude = 0 - magnitude;
            prefix[prefix_length++] = '-';
        } else if (plus || space) {
            prefix[prefix_length++] = plus ? '+' : ' ';
        }
        // As in C, zero gets no "0x" in front.
        if (alternate && magnitude) {
            prefix[prefix_length++] = '0';
            prefix[prefix_length++] = letter;
        }
        const char *hex = letter == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char *o = digits + sizeof digits;
        // The digits are produced from the last to the first, filling the array from its end. Zero
        // normally gives one "0", but with a precision of 0 it gives no digits at all, as C
        // requires.
        if (magnitude || !has_precision || precision)
            do {
                *--o = hex[magnitude % base];
                magnitude /= base;
            } while (magnitude);
        body = o;
        body_length = digits + sizeof digits - o;
        // Precision is a minimum number of digits and switches off the zero flag: "%08.3d" of 5
        // gives "005" after five blanks, not eight digits.
        if (has_precision && precision > body_length)
            zeros = precision - body_length;
        else if (zero && !has_precision && !left && width > prefix_length + body_length)
            zeros = width - prefix_length - body_length;
    }
    // The order is blanks, prefix, zeros and body, or the blanks last when left-aligned. Zeros
    // that fill the width make total equal to it, so no blanks are added on top.
    size_t total = prefix_length + zeros + body_length, pad = width > total ? width - total : 0;
    reserve(out, total + pad);
    char *o = out->data + out->length;
    if (!left) {
        memset(o, ' ', pad);
        o += pad;
    }
    memcpy(o, prefix, prefix_length);
    o += prefix_length;
    memset(o, '0', zeros);
    o += zeros;
    memcpy(o, body, body_length);
    o += body_length;
    if (left) {
        memset(o, ' ', pad);
        o += pad;
    }
    *o = 0;
    out->length = o - out->data;
    return true;
}

// Formats one piece with one argument into out, growing it to fit.
static void format_piece(text_buffer *out, const char *piece, size_t piece_length, awk_value *arg)
{
    // The piece is some text followed by at most one conversion, whose letter comes last. It is
    // tried as plain text, then by format_simple, and what both refuse goes whole to the C
    // formatter.
    char letter = piece_length ? piece[piece_length - 1] : 0;
    size_t conversion = piece_length;
    for (size_t i = 0; i < piece_length; i++) {
        if (piece[i] == '%') {
            if (i + 1 < piece_length && piece[i + 1] == '%') {
                i++;
                continue;
            }
            conversion = i;
            break;
        }
    }
    // Setting bit 32 turns ASCII capitals into small letters, so one range test covers both.
    bool is_letter = (letter | 32) >= 'a' && (letter | 32) <= 'z';
    // Covers pieces with no conversion and those cut off before a letter: in "100%" the last
    // character is the percent sign itself, so the text is printed as it stands.
    if (conversion == piece_length || !is_letter) {
        append_plain(out, piece, piece_length);
        return;
    }
    size_t before = out->length;
    append_plain(out, piece, conversion);
    if (format_simple(out, piece + conversion, piece + piece_length - 1, arg))
        return;
    // Take back the text in front of the conversion, because the C formatter gets the whole piece
    // and would write that text a second time.
    out->length = before;
    out->data[before] = 0;
    char small[256];
    // A private copy is needed, as the piece has no NUL of its own and the "%c" case below changes
    // the last letter.
    char *format = piece_length < sizeof small ? small : (char *)must_alloc(piece_length + 1);
    memcpy(format, piece, piece_length);
    format[piece_length] = 0;
    // The first round writes into the room there is and learns the full length. If that does not
    // fit, reserve makes room and the second round writes it again; at and room are recomputed
    // because the block may have moved.
    for (int attempt = 0; attempt < 2; attempt++) {
        size_t room = out->capacity > out->length ? out->capacity - out->length : 0;
        char *at = out->data ? out->data + out->length : nullptr;
        int n;
        if (letter == 'c' && !awk_is_numeric(arg) && !*awk_to_string(arg)) {
            // No character at all, but the field width still pads.
            format[piece_length - 1] = 's';
            n = snprintf(at, room, format, "");
        } else if (letter == 'c') {
            int c;
            // A number gives the character with that code, cut to one byte, so 321 prints "A" just
            // as 65 does. A text gives its first byte.
            if (awk_is_numeric(arg))
                c = (unsigned char)clamp_ll(awk_to_number(arg));
            else
                c = (unsigned char)*awk_to_string(arg);
            n = snprintf(at, room, format, c);
        } else if (letter == 's') {
            n = snprintf(at, room, format, awk_to_string(arg));
        } else {
            n = awk_format_number(at, room, format, awk_to_number(arg), false);
            if (n == -1)
                awk_run_error("Invalid format specifier");
        }
        if (n < 0)
            break;
        if ((size_t)n < room) {
            out->length += n;
            break;
        }
        reserve(out, n);
    }
    if (format != small)
        free(format);
}

// Builds the text of a printf or sprintf argument list; the caller owns it.
// *length counts the NUL bytes that "%c" of 0 puts into it.
static char *format_list(code_node *list, size_t *length)
{
    text_buffer out{};
    // Makes data a valid empty text from the start, so an empty format still returns something the
    // caller can free.
    reserve(&out, 64);
    out.data[0] = 0;
    awk_value *arg = awk_temp_alloc(1);
    code_node *first = next_item(&list);
    // Copied because the arguments are evaluated into the same temporary, and because one of them
    // may assign to the variable that holds the format.
    char *format = must_strdup(awk_to_string(awk_evaluate(first, arg)));
    const char *p = format;
    while (*p) {
        // Each round cuts off one piece: text up to and including the next conversion letter, or
        // up to the end. "%d of %s." gives "%d", " of %s" and ".".
        const char *start = p;
        while (*p) {
            if (*p == '%') {
                if (p[1] == '%') {
                    p += 2;
                    continue;
                }
                break;
            }
            p++;
        }
        if (*p == '%') {
            p++;
            while (*p && !((*p | 32) >= 'a' && (*p | 32) <= 'z')) {
                if (*p == '*')
                    awk_run_error("%*x formats are not supported");
                // Positional arguments would read past the one value passed.
                if (*p == '$')
                    awk_run_error("Invalid format specifier");
                p++;
            }
            if (*p)
                p++;
        }
        // Once the list is used up this gives null, and the piece is formatted with a cleared
        // value, so a format may ask for more arguments than there are.
        code_node *item = next_item(&list);
        awk_value *v = item ? awk_evaluate(item, arg) : arg;
        if (!item)
            awk_clear_value(arg);
        // The length of this piece. It hides the parameter of the same name, which is written only
        // after the loop.
        size_t length = p - start;
        format_piece(&out, start, length, v);
    }
    // Arguments beyond the format are still evaluated, for their side effects.
    while (list)
        awk_evaluate(next_item(&list), arg);
    free(format);
    awk_temp_free(arg);
    if (length)
        *length = out.length;
    return out.data;
}

// ---- open files and pipes --------------------------------------------------------------

static input_source *open_entry(const char *name)
{
    // Entries are keyed by the file name or command text itself, so equal texts share one stream
    // until close_entry removes it.
    return awk_file_entry(awk_hash_get(&awk->files, name));
}

// The first use of a name opens it, and later uses return the same stream whatever their mode.
// That is why repeated prints with ">" in a loop truncate the file once and then add to it.
static FILE *output_stream(code_node *node, awk_value *target)
{
    const char *name = awk_to_string(target);
    input_source *entry = open_entry(name);
    if (entry->stream)
        return entry->stream;
    char mode = awk_subcode(node->op);
    if (mode == '|') {
        flush_all();
        entry->stream = popen(name, "w");
        if (!entry->stream)
            die_perror("popen");
        entry->from_pipe = 1;
        awk->pipes_open = true;
    } else {
        entry->stream = must_fopen(name, mode == 'a' ? "a" : "w");
    }
    entry->is_output = 1;
    return entry->stream;
}

static void finish_output(FILE *out)
{
    // Files and pipes see every print at once; standard output only needs
    // that while another process may write beside us.
    if (out != stdout || awk->pipes_open)
        fflush(out);
}

// A number is formatted with OFMT from its numeric field instead of going through awk_to_string;
// everything else is written as its text.
__attribute__((noinline)) static void write_value(FILE *out, awk_value *v)
{
    if ((v->flags & V_NUMBER)) {
        char buffer[256];
        const char *ofmt = awk_to_string(awk->special[SV_OFMT]);
        int n = awk_format_number(buffer, sizeof buffer, ofmt, v->number, true);
        if (n == -1)
            awk_run_error("Invalid format specifier");
        if (n < 0)
            return;
        // The return value is the full length even if the buffer was too small, so a longer number
        // is formatted again into a block of n + 1 bytes.
        if ((size_t)n < sizeof buffer) {
            fwrite_unlocked(buffer, 1, n, out);
            return;
        }
        char *big = (char *)must_alloc(n + 1);
        awk_format_number(big, n + 1, ofmt, v->number, true);
        fwrite_unlocked(big, 1, n, out);
        free(big);
        return;
    }
    fputs_unlocked(awk_to_string(v), out);
}

// target is the already evaluated file name or command, and matters only when the node has a
// redirection. scratch serves one item after another.
__attribute__((noinline)) static void run_print(code_node *node, awk_value *target, awk_value *scratch)
{
    FILE *out = node->right.node ? output_stream(node, target) : stdout;
    code_node *list = node->left.node;
    if (awk_opcode(node->op) == OP_PRINTF) {
        // Writing by length instead of up to the first NUL keeps the zero bytes that "%c" can
        // produce.
        size_t length = 0;
        char *text = list ? format_list(list, &length) : must_strdup("");
        fwrite_unlocked(text, 1, length, out);
        free(text);
    } else if (!list) {
        fputs_unlocked(awk_to_string(awk->special[SV_RECORD]), out);
        fputs_unlocked(awk_to_string(awk->special[SV_ORS]), out);
    } else {
        bool first = true;
        while (list) {
            code_node *item = next_item(&list);
            // Each value is written before the next item is evaluated, which is why one temporary
            // is enough and why an item's side effects cannot alter what was already printed.
            awk_value *v = awk_evaluate(item, scratch);
            if (!first)
                fputs_unlocked(awk_to_string(awk->special[SV_OFS]), out);
            first = false;
            write_value(out, v);
        }
        fputs_unlocked(awk_to_string(awk->special[SV_ORS]), out);
    }
    finish_output(out);
}

// Returns 0 for a name that is not open. Otherwise the status comes from fclose, or from the
// command when the stream is a pipe.
__attribute__((noinline)) static int close_entry(const char *name)
{
    awk_item *item = awk_hash_find(&awk->files, name);
    if (!item)
        return 0;
    input_source *entry = awk_file_entry(item);
    int status = 0;
    if (entry->stream == stdin || entry->stream == stdout || entry->stream == stderr) {
        // The standard streams stay usable: closing them only flushes.
        fflush(entry->stream);
        return 0;
    }
    if (entry->stream) {
        if (entry->from_pipe) {
            status = pclose(entry->stream);
            // pclose returns a wait status: a command that ends with exit 3 gives 768, which is
            // turned back into 3. A -1 means pclose itself failed and is passed on.
            if (status != -1 && WIFEXITED(status))
                status = WEXITSTATUS(status);
        } else {
            status = fclose(entry->stream);
        }
        if (status)
            awk_set_number(awk->special[SV_ERRNO], errno);
    }
    // The read buffer belongs to the entry and has to go before the entry does. With the entry
    // removed, the next use of this name opens it afresh, so a file is read from its start again.
    free(entry->buffer);
    awk_hash_remove(&awk->files, name);
    return status;
}

// ---- getline -----------------------------------------------------------------------------

__attribute__((noinline)) static double run_getline(code_node *node, awk_value *l, awk_value *r)
{
    // Without a variable the record itself is replaced. The result is what awk_read_record
    // returns, or -1 if the source cannot be opened.
    awk_value *target = node->right.node ? r : awk->special[SV_RECORD];
    input_source *src;
    bool main_input = false;
    if (awk_opcode(node->op) == OP_PIPE_GETLINE) {
        const char *command = awk_to_string(l);
        src = open_entry(command);
        // The command is started on the first getline only; later ones with the same text read on
        // in its output.
        if (!src->stream) {
            flush_all();
            src->stream = popen(command, "r");
            if (!src->stream) {
                awk_set_number(awk->special[SV_ERRNO], errno);
                return -1;
            }
            src->from_pipe = 1;
            awk->pipes_open = true;
        }
    } else if (node->left.node) {
        const char *name = awk_to_string(l);
        src = open_entry(name);
        if (!src->stream) {
            src->stream = fopen(name, "r");
            if (!src->stream) {
                awk_set_number(awk->special[SV_ERRNO], errno);
                return -1;
            }
        }
    } else {
        src = &awk->main_input;
        if (!src->stream) {
            // Input was opened before and no stream is left, so this is the end of input rather
            // than an error.
            if (awk->input_opened)
                return 0;
            src = awk_next_input();
            if (!src) {
                awk_set_number(awk->special[SV_ERRNO], errno);
                return -1;
            }
        }
        main_input = true;
    }
    int got = awk_read_record(src, target);
    // NR and FNR advance only for a record that was really read from the main input.
    if (got == 1 && main_input) {
        awk_set_number(awk->special[SV_NR], awk_to_number(awk->special[SV_NR]) + 1);
        awk_set_number(awk->special[SV_FNR], awk_to_number(awk->special[SV_FNR]) + 1);
    }
    return got;
}

// ---- substitution --------------------------------------------------------------------------

static int substitute(code_node *re_node, const char *replacement, int wanted, awk_value *source,
                      awk_value *destination, text_buffer *result, bool digit_references)
{
    // A regex taken from an expression may change the replacement's variable.
    bool copy_replacement = !re_node || awk_opcode(re_node->op) != OP_REGEX;
    matcher re = matcher_of(re_node);
    // The source text stays alive until the destination is assigned at the end.
    const char *text = awk_to_string(source);
    char *repl = copy_replacement ? must_strdup(replacement) : (char *)replacement;
    text_buffer out{};
    reserve(&out, strlen(text) + 16);
    out.data[0] = 0;
    const char *p = text;
    int count = 0, flags = 0;
    bool after_match = false;
    regmatch_t m[10];
    while (find_match(re, p, 10, m, flags)) {
        // From the second search on, p no longer points to the start of the text, so "^" must not
        // match there.
        flags = REG_NOTBOL;
        size_t so = m[0].rm_so, eo = m[0].rm_eo;
        // An empty match where the previous match ended is no new match:
        // "a*" on "baaac" matches before b, the a's, and at the end only.
        if (after_match && eo == 0) {
            after_match = false;
            if (!*p)
                break;
            // Replacing "a*" by "X" in "baaac": the empty match before b gives "Xb", the a's give
            // another "X", the empty match before c is passed over here and only copies "c", and
            // the one at the end adds the last "X". The result is "XbXcX" with a count of 3.
            append(&out, p, 1);
            p++;
            continue;
        }
        after_match = eo > so;
        // The match itself is copied too and cut off again below if it is to be replaced. Matches
        // before the wanted one thus stay as they were.
        append(&out, p, eo);
        count++;
        // A wanted of 0 replaces every match. Otherwise the loop stops at match number wanted, so
        // exactly that one is replaced.
        if (wanted == 0 || count >= wanted) {
            out.length -= eo - so;
            for (const char *q = repl; *q;) {
                if (*q != '\\' && *q != '&') {
                    const char *plain = q;
                    while (*q && *q != '\\' && *q != '&')
                        q++;
                    append(&out, plain, q - plain);
                    continue;
                }
                // Count the run of backslashes, as its length decides how the character after it
                // is read. Two of them stand for one backslash; an odd one left over makes "&" a
                // plain character but turns a digit into a group reference.
                size_t n = 0;
                while (q[n] == '\\')
                    n++;
                char c = q[n];
                bool digit = digit_references && c >= '0' && c <= '9';
                // Backslashes in front of any other character have no special meaning and are
                // copied unchanged.
                if (c != '&' && !digit) {
                    append(&out, q, n);
                    q += n;
                    if (!n) {
                        append(&out, q, 1);
                        q++;
                    }
                    continue;
                }
                for (size_t i = 0; i < n / 2; i++)
                    append(&out, "\\", 1);
                if (c == '&') {
                    // With "\&" n is 1 and a plain "&" is written. With "\\&" n is 2: one
                    // backslash was written above and the matched text follows.
                    if (n % 2 == 0)
                        append(&out, p + so, eo - so);
                    else
                        append(&out, "&", 1);
                } else if (n % 2 == 1) {
                    regmatch_t &sub = m[c - '0'];
                    // A group that took no part in the match has offset -1 and adds nothing.
                    if (sub.rm_so >= 0)
                        append(&out, p + sub.rm_so, sub.rm_eo - sub.rm_so);
                } else {
                    append(&out, &c, 1);
                }
                q += n + 1;
            }
        }
        if (count == wanted) {
            p += eo;
            break;
        }
        // An empty match does not move p, so one character is copied to get on; without this the
        // same match would be found forever. At the end of the text there is nothing left to copy.
        if (eo == so) {
            if (!p[eo]) {
                p += eo;
                break;
            }
            append(&out, p + eo, 1);
            p += eo + 1;
        } else {
            p += eo;
        }
    }
    append(&out, p, strlen(p));
    if (copy_replacement)
        free(repl);
    // The caller that asks for the text takes over the buffer, and neither source nor destination
    // is changed.
    if (result) {
        *result = out;
        return count;
    }
    // Nothing matched: leave the target (and a field's record) untouched.
    if (count && (wanted == 0 || count >= wanted))
        awk_set_text(destination, out.data);
    else
        free(out.data);
    // For a numbered match the answer is 1 if that match was reached and 0 if not; for all matches
    // it is how many there were.
    return wanted == 0 ? count : (count >= wanted ? 1 : 0);
}

// ---- built-in functions ------------------------------------------------------------------------

__attribute__((noinline)) static void call_builtin(code_node *node, awk_value *result)
{
    // The top byte describes the arguments: bits 0 to 2 say which of the first three to evaluate,
    // bits 3 to 5 which of them to turn into text, and the top two bits give the least number of
    // arguments. With 0x89 at least two are needed, and the first is evaluated and turned into
    // text.
    uint32_t description = node->op >> 24;
    unsigned sub = awk_subcode(node->op);
    awk_value *slot = awk_temp_alloc(4);
    // An entry stays null when its argument is missing or not evaluated. Cases that need the
    // expression itself, such as a regex, take it from nodes instead.
    awk_value *args[4] = {};
    code_node *nodes[4] = {};
    const char *texts[4] = {};
    code_node *list = node->left.node;
    unsigned count = 0;
    while (list) {
        code_node *item = next_item(&list);
        if (count < 4)
            nodes[count] = item;
        count++;
    }
    if (count < (description >> 6))
        awk_run_error("Too few arguments for builtin");
    for (unsigned k = 0; k < 4 && k < count; k++) {
        bool evaluate = k < 3 ? (description >> k) & 1 : (description & 0x48) != 0;
        if (!evaluate)
            continue;
        awk_value *v = awk_evaluate(nodes[k], &slot[k]);
        // A later argument with side effects may free what v points to.
        bool later_impure = false;
        for (unsigned j = k + 1; j < 4 && j < count; j++)
            if (!is_pure(nodes[j]))
                later_impure = true;
        // split's array and sub's target are used in place.
        bool in_place = (sub == 3 && k == 1) || ((sub == 10 || sub == 11) && k == 2);
        if (v != &slot[k] && later_impure && !in_place) {
            awk_copy_value(&slot[k], v);
            v = &slot[k];
        }
        args[k] = v;
    }
    // A separate pass, because evaluating a later argument could free or replace a text obtained
    // too early.
    for (unsigned k = 0; k < 4 && k < count; k++) {
        bool text = k < 3 ? (description >> (3 + k)) & 1 : (description & 0x40) != 0;
        if (text && args[k])
            texts[k] = awk_to_string(args[k]);
    }
    switch (sub) {
    case 0:
        awk_set_number(result, awk_atan2(awk_to_number(args[0]), awk_to_number(args[1])));
        break;
    case 1: {
        // Positions count from 1, and 0 means not found: "lo" in "hello" is found at i = 3 and
        // gives 4. An empty search text also gives 0.
        const char *s = texts[0], *t = texts[1];
        size_t n = strlen(t), length = strlen(s);
        double position = 0;
        if (n && n <= length) {
            for (size_t i = 0; i + n <= length; i++) {
                if (awk->ignore_case ? strncasecmp(s + i, t, n) == 0 : strncmp(s + i, t, n) == 0) {
                    position = i + 1;
                    break;
                }
            }
        }
        awk_set_number(result, position);
        break;
    }
    case 2: {
        matcher re = matcher_of(nodes[1]);
        regmatch_t m;
        // These are the values for no match. With "l+" and "hello" the match runs from 2 to 4, so
        // RSTART becomes 3 and RLENGTH 2.
        double start = 0, length = -1;
        if (find_match(re, texts[0], 1, &m, 0)) {
            start = m.rm_so + 1;
            length = m.rm_eo - m.rm_so;
        }
        awk_set_number(awk_variable("RSTART"), start);
        awk_set_number(awk_variable("RLENGTH"), length);
        awk_set_number(result, start);
        break;
    }
    case 3: {
        // With fewer than three arguments the text is split by the current field separator.
        awk_separator *sep = &awk->field_sep;
        if (count >= 3) {
            code_node *n = nodes[2];
            if (n && awk_opcode(n->op) == OP_REGEX) {
                // Wraps the regex that the node already has, so nothing is compiled. The separator
                // only borrows it, and is filled in again on each use.
                static awk_separator literal;
                literal.op = OP_REGEX << 8;
                literal.regex = n->left.regex;
                sep = &literal;
            } else {
                awk_value *v = awk_evaluate(n, &slot[2]);
                awk_make_separator(&awk->scratch_sep, awk_to_string(v));
                sep = &awk->scratch_sep;
            }
        }
        // Copied first, because the text may be an element of the very array that is about to be
        // filled, as in split(a[1], a).
        char *text = must_strdup(texts[0]);
        awk_hash *array = awk_as_array(args[1]);
        unsigned n = awk_split_into_array(text, sep, array);
        free(text);
        awk_set_number(result, n);
        break;
    }
    case 4: {
        const char *s = texts[0];
        double length = strlen(s);
        // Changes the 1-based start into an offset. For substr("hello", 2, 3) m is 1, four
        // characters remain, and the wanted 3 is smaller, so the result is "ell".
        double m = awk_trunc(awk_to_number(args[1]) - 1);
        if (std::isnan(m))
            m = 0;
        double start = m < 0 ? 0 : (m > length ? length : m);
        double n = length - start;
        if (count >= 3) {
            double wanted = awk_trunc(awk_to_number(args[2]));
            if (std::isnan(wanted) || wanted < 0)
                wanted = 0;
            if (wanted < n)
                n = wanted;
        }
        // Start and length were both limited to the text above, so they are in range for the
        // casts.
        awk_set_text(result, must_strndup(s + (size_t)start, (size_t)n));
        break;
    }
    case 5: {
        time_t t = count >= 2 ? (time_t)clamp_ll(awk_to_number(args[1])) : time(nullptr);
        const char *format = count >= 1 ? texts[0] : "%a %b %d %H:%M:%S %Z %Y";
        struct tm *tm = localtime(&t);
        // strftime returns 0 when the text does not fit, and a time that localtime cannot convert
        // is treated alike. The contents of scratch are then not defined, so the NUL written next
        // turns it into an empty text.
        size_t n = tm ? strftime(awk->scratch, 240, format, tm) : 0;
        awk->scratch[n] = 0;
        awk_set_text(result, must_strdup(awk->scratch));
        break;
    }
    case 6: {
        unsigned year, month, day, hour, minute, second;
        // The seventh number is optional; -1 leaves it to mktime to find out whether daylight
        // saving applies. Fewer than six numbers give the result -1.
        int dst = -1;
        double value = -1;
        if (count >= 1 && sscanf(texts[0], "%u %u %u %u %u %u %d", &year, &month, &day, &hour, &minute,
                                 &second, &dst) >= 6 && month != 0 && year >= 1900) {
            struct tm tm{};
            // struct tm counts years from 1900 and months from 0: "2027 2 1 4 30 0" becomes year
            // 127 and month 1.
            tm.tm_year = year - 1900;
            tm.tm_mon = month - 1;
            tm.tm_mday = day;
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second;
            tm.tm_isdst = dst;
            value = mktime(&tm);
        }
        awk_set_number(result, value);
        break;
    }
    case 7:
    case 8: {
        // Changes a copy, so the argument keeps its text. Only the ASCII letters are affected,
        // whose two cases lie 32 apart.
        char *s = must_strdup(texts[0]);
        for (char *p = s; *p; p++) {
            if (sub == 7 && *p >= 'A' && *p <= 'Z')
                *p += 32;
            else if (sub == 8 && *p >= 'a' && *p <= 'z')
                *p -= 32;
        }
        awk_set_text(result, s);
        break;
    }
    case 9: {
        // The third argument is the number of the match to replace. A text such as "g" converts to
        // 0, which substitute takes as all matches; negative numbers are treated the same way.
        double how_number = awk_to_number(args[2]);
        int how = clamp_int(how_number);
        if (how < 0)
            how = 0;
        awk_value *target = count >= 4 ? args[3] : awk->special[SV_RECORD];
        text_buffer out{};
        substitute(nodes[0], texts[1], how, target, nullptr, &out, true);
        awk_set_text(result, out.data);
        break;
    }
    case 10:
    case 11: {
        awk_value *target = count >= 3 ? args[2] : awk->special[SV_RECORD];
        // The target is source and destination at once, and substitute assigns it only if
        // something was replaced. Case 10 replaces all matches, case 11 the first.
        int n = substitute(nodes[0], texts[1], sub == 10 ? 0 : 1, target, target, nullptr, false);
        awk_set_number(result, n);
        break;
    }
    default: {
        // Casting a negative double to an unsigned type is undefined, so the magnitude is
        // converted and then negated in two's complement: -1 gives 1, and ~1 + 1 is 0xffffffff.
        auto as_unsigned = [](awk_value *v) -> uint32_t {
            double d = awk_to_number(v);
            if (d >= 0)
                return d >= 4294967296.0 ? 0xffffffffu : (uint32_t)d;
            double magnitude = -d;
            uint32_t u = magnitude >= 4294967296.0 ? 0xffffffffu : (uint32_t)magnitude;
            return ~u + 1;
        };
        uint32_t a = as_unsigned(args[0]), b = count >= 2 && args[1] ? as_unsigned(args[1]) : 0;
        uint32_t r = 0;
        switch (sub) {
        case 12: r = a & b; break;
        case 13: r = ~a; break;
        // Shifting a 32-bit value by 32 or more is undefined, so the count is taken modulo 32: a
        // shift by 33 moves one place.
        case 14: r = a << (b & 31); break;
        case 15: r = a | b; break;
        case 16: r = a >> (b & 31); break;
        case 17: r = a ^ b; break;
        }
        awk_set_number(result, r);
        break;
    }
    }
    awk_temp_free(slot);
}

// l holds an argument only if the node has a left side, so each case that can do without one
// checks has_argument first.
__attribute__((noinline)) static void call_simple(code_node *node, awk_value *l, awk_value *result)
{
    unsigned sub = awk_subcode(node->op);
    bool has_argument = node->left.node != nullptr;
    double x = has_argument ? awk_to_number(l) : 0;
    double r = 0;
    switch (sub) {
    case 0: r = std::isnan(x) || std::isinf(x) ? x : awk_trunc(x); break;
    case 1: r = rand() / 2147483647.0; break;
    case 2: r = awk_cos(x); break;
    case 3: r = awk_exp(x); break;
    case 4: r = awk_log(x); break;
    case 5: r = awk_sin(x); break;
    case 6: r = awk_sqrt(x); break;
    case 7: {
        // The result is the previous seed, so it has to be read before the new one is stored.
        r = awk->seed;
        unsigned seed = has_argument ? (unsigned)clamp_ll(x) : (unsigned)time(nullptr);
        awk->seed = seed;
        srand(seed);
        break;
    }
    case 8: r = time(nullptr); break;
    case 9:
        if (!has_argument) {
            r = strlen(awk_to_string(awk->special[SV_RECORD]));
        } else {
            // A parameter may stand for an array of the caller, so the alias is followed before
            // deciding between the number of elements and the length of the text.
            awk_value *target = resolve_alias(l);
            if (target->flags & V_ARRAY)
                r = ((awk_hash *)target->extra)->count;
            else
                r = strlen(awk_to_string(l));
        }
        break;
    case 10: {
        flush_all();
        const char *command = has_argument ? awk_to_string(l) : "";
        if (*command) {
            int status = system(command);
            // A killed command must not look like a success.
            if (status != -1 && WIFSIGNALED(status))
                r = (WCOREDUMP(status) ? 512 : 256) + WTERMSIG(status);
            else
                r = status >> 8;
        }
        break;
    }
    // Without an argument only standard output is flushed. An empty name, or one with no open
    // stream, flushes everything.
    case 11:
        if (!has_argument) {
            fflush(stdout);
        } else {
            const char *name = awk_to_string(l);
            awk_item *item = *name ? awk_hash_find(&awk->files, name) : nullptr;
            if (item && awk_file_entry(item)->stream)
                fflush(awk_file_entry(item)->stream);
            else
                flush_all();
        }
        break;
    case 12:
        r = close_entry(has_argument ? awk_to_string(l) : "");
        break;
    }
    awk_set_number(result, r);
}

// ---- user functions -------------------------------------------------------------------------

static awk_value *call_function(code_node *node, awk_value *result)
{
    awk_function *f = node->right.function;
    // A call can be compiled before its function is defined, so a missing body is found out only
    // here, when the call runs.
    if (!f->body.first)
        awk_run_error("Call to undefined function");
    int count = f->parameter_count;
    // One value for each parameter plus one to evaluate arguments in. Parameters that get no
    // argument keep their fresh value and serve as the function's local variables.
    awk_value *slots = awk_temp_alloc(count + 1);
    awk_value *scratch = slots + count;
    code_node *list = node->left.node;
    for (int i = 0; list && i < count; i++) {
        code_node *item = next_item(&list);
        awk_value *v = awk_evaluate(item, scratch);
        awk_copy_value(&slots[i], v);
        unsigned code = item ? awk_opcode(item->op) : 0;
        if (v != scratch && (code == OP_VARIABLE || code == OP_PARAM) && !(item->op & AWK_EVAL_RIGHT)) {
            // Arrays, and variables the function uses as arrays, are shared.
            slots[i].flags |= V_ALIAS;
            slots[i].extra = v;
        }
        awk_clear_value(scratch);
    }
    // The switch comes after all arguments have been evaluated, because their expressions still
    // refer to the caller's parameters.
    awk_value *saved_arguments = awk->arguments;
    const char *saved_source = awk->run_source;
    awk->arguments = slots;
    // A function that ends without a return statement then yields an unset value.
    awk_clear_value(result);
    awk_evaluate(f->body.first, result);
    // The caller goes on with its own parameters and source name, which nested and recursive calls
    // replaced for the time they ran.
    awk->arguments = saved_arguments;
    awk->run_source = saved_source;
    // Alias flags must not let the slot free what belongs to the caller.
    for (int i = 0; i < count; i++)
        if (slots[i].flags & V_ALIAS) {
            slots[i].flags &= ~V_ALIAS;
            slots[i].extra = nullptr;
        }
    awk_temp_free(slots);
    return result;
}

// ---- for-in ------------------------------------------------------------------------------------

struct key_snapshot {
    // position is the next key to hand out; the walk is over when it reaches end.
    char *position, *end;
    // The snapshot of an outer loop that uses the same variable, restored when the inner one is
    // done.
    key_snapshot *previous;
    // The keys follow one another here, each with its NUL: "a" and "bc" take 2 + 3 = 5 bytes. The
    // block is allocated large enough for all of them.
    char keys[1];
};

// Copies all keys before the loop body first runs, so the body may add or delete elements without
// disturbing the walk. A key deleted meanwhile is still handed out, and a new one is not.
__attribute__((noinline)) static void start_walk(awk_value *variable, awk_value *array_value)
{
    if (variable->flags & V_ARRAY)
        awk_run_error("Possible syntax error");
    awk_hash *table = awk_as_array(array_value);
    // A parameter may still carry an alias in extra, which is needed for the snapshot now.
    // Dropping the flag along with it keeps the snapshot from being read as an alias.
    if (variable->flags & V_ALIAS) {
        variable->flags &= ~V_ALIAS;
        variable->extra = nullptr;
    }
    // key_bytes has to cover every key including its NUL, since the copy loop does no bounds
    // check.
    key_snapshot *snap = (key_snapshot *)must_alloc(sizeof(key_snapshot) + table->key_bytes);
    char *o = snap->keys;
    if (table->buckets)
        for (unsigned b = 0; b < table->bucket_count; b++)
            for (awk_item *item = table->buckets[b]; item; item = item->next) {
                size_t n = strlen(item->key) + 1;
                memcpy(o, item->key, n);
                o += n;
            }
    snap->position = snap->keys;
    snap->end = o;
    // extra points to a snapshot only while V_WALKING is set, so the flag decides whether there is
    // an outer walk to remember.
    snap->previous = (variable->flags & V_WALKING) ? (key_snapshot *)variable->extra : nullptr;
    variable->extra = snap;
    variable->flags |= V_WALKING;
}

// Gives the variable the next key and returns true. When none are left it drops the snapshot, goes
// back to that of the outer loop if there is one, and returns false.
static bool step_walk(awk_value *variable)
{
    if (!(variable->flags & V_WALKING) || !variable->extra)
        return false;
    key_snapshot *snap = (key_snapshot *)variable->extra;
    if (snap->position < snap->end) {
        char *key = snap->position;
        snap->position += strlen(key) + 1;
        // The variable gets its own copy, because the snapshot is freed when the walk ends while
        // the last key remains in the variable.
        awk_set_text(variable, must_strdup(key));
        return true;
    }
    variable->extra = snap->previous;
    if (!variable->extra)
        variable->flags &= ~V_WALKING;
    free(snap);
    return false;
}

// ---- the evaluator ---------------------------------------------------------------------------

static awk_value *element_of(awk_value *base, awk_value *key)
{
    // Looking up an element this way creates it if it is missing, so merely reading one adds it to
    // the array. The "in" operator uses awk_hash_find to avoid that.
    return &awk_hash_get(awk_as_array(base), awk_to_string(key))->value;
}

// sub is the operator's character; whatever is not listed is taken as a power.
static double arithmetic(unsigned sub, double a, double b)
{
    switch (sub) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/':
        if (b == 0)
            awk_run_error("Division by zero");
        return a / b;
    case '%':
        if (b == 0)
            awk_run_error("Division by zero");
        return awk_fmod(a, b);
    default: return awk_pow(a, b);
    }
}

// The evaluator's own forms of the conversions: numbers that need none take
// no call.
static inline __attribute__((always_inline)) double number_of(awk_value *v)
{
    // With either flag set the number field is already valid, for V_CACHE even though the value is
    // a text.
    return (v->flags & (V_NUMBER | V_CACHE)) ? v->number : awk_to_number(v);
}

static inline __attribute__((always_inline)) void store_number(awk_value *v, double number)
{
    // A value with text to release, or a special variable, needs the full setter; the quick path
    // below would do no more than overwrite flags and number.
    if (v->text || (v->flags & V_SPECIAL)) {
        awk_set_number(v, number);
        return;
    }
    // The kept flags describe what extra points to. Losing them would cut an alias, an array or a
    // running for-in loop off from its data.
    v->flags = (v->flags & (V_ARRAY | V_WALKING | V_ALIAS)) | V_ASSIGNED | V_NUMBER;
    v->number = number;
}

static inline __attribute__((always_inline)) bool truth_of(awk_value *v)
{
    return (v->flags & V_NUMBER) ? v->number != 0 : awk_is_true(v);
}

// Compares as numbers only if both sides count as numeric, otherwise as text. A string constant
// "10" against the number 9 is a text comparison, where "1" sorts before "9", so "10" is the
// smaller.
static int compare_values(awk_value *l, awk_value *r)
{
    if (l->flags & r->flags & V_NUMBER) {
        double d = l->number - r->number;
        return d < 0 ? -1 : d > 0;
    }
    if (awk_is_numeric(l) && awk_is_numeric(r)) {
        double d = awk_to_number(l) - awk_to_number(r);
        return d < 0 ? -1 : d > 0;
    }
    const char *a = awk_to_string(l), *b = awk_to_string(r);
    return awk->ignore_case ? strcasecmp(a, b) : strcmp(a, b);
}

// An operand: plain variables, the most common, without a call.
static inline __attribute__((always_inline)) awk_value *operand(code_node *n, awk_value *slot)
{
    // One masked comparison tests two things, that the node is a variable and that it has no
    // subscript. The pointer returned is the live variable, so a caller that evaluates more has to
    // copy it if it may change.
    if (n && (n->op & (0xff00 | AWK_EVAL_RIGHT)) == (uint32_t)OP_VARIABLE << 8) {
        awk_value *v = n->left.value;
        // NF is known only after the record has been split, and the splitting is put off until
        // someone asks.
        if (v == awk->special[SV_NF])
            awk_split_record();
        return v;
    }
    return awk_evaluate(n, slot);
}

// c is negative, zero or positive as the left side is smaller, equal or greater. For 3 against 5
// it is negative, which makes sub 0, 2 and 4 true and the others false.
static bool compare_truth(unsigned sub, int c)
{
    switch (sub) {
    case 0: return c <= 0;
    case 1: return c > 0;
    case 2: return c < 0;
    case 3: return c >= 0;
    case 4: return c != 0;
    default: return c == 0;
    }
}

// Plain variables, constants, parameters, and fields whose index is one of
// those: null for anything else. Evaluating them changes nothing.
static inline __attribute__((always_inline)) awk_value *leaf_value(code_node *node)
{
    uint32_t leaf = node->op & (0xff00 | AWK_EVAL_RIGHT);
    if (leaf == (uint32_t)OP_VARIABLE << 8) {
        awk_value *v = node->left.value;
        if (v == awk->special[SV_NF])
            awk_split_record();
        return v;
    }
    if (leaf == (uint32_t)OP_PARAM << 8)
        return &awk->arguments[node->left.index];
    // $1, $NF and the like.
    if (leaf == ((uint32_t)OP_FIELD << 8 | AWK_EVAL_RIGHT) && node->right.node
        && (node->right.node->op & (0xff00 | AWK_EVAL_RIGHT)) == (uint32_t)OP_VARIABLE << 8) {
        awk_value *index = node->right.node->left.value;
        if (index == awk->special[SV_NF])
            awk_split_record();
        double d = number_of(index);
        // Index 0, negative and very large ones are left to the OP_FIELD case of awk_evaluate,
        // which reports the errors. A fraction is cut off, so 2.7 means field 2.
        if (d >= 1 && d < 10000000) {
            awk->run_line = node->line_no;
            awk_split_record();
            return awk_field((unsigned)d);
        }
    }
    // Nothing has been changed that matters to the caller, which can evaluate the node again in
    // the general way.
    return nullptr;
}

// A leaf, or an element of a global array subscripted by a leaf.
static inline __attribute__((always_inline)) awk_value *quick_value(code_node *node)
{
    if (awk_value *v = leaf_value(node))
        return v;
    if ((node->op & (0xff00 | AWK_EVAL_RIGHT)) == ((uint32_t)OP_VARIABLE << 8 | AWK_EVAL_RIGHT) && node->right.node)
        if (awk_value *key = leaf_value(node->right.node)) {
            awk->run_line = node->line_no;
            return element_of(node->left.value, key);
        }
    return nullptr;
}

// A number the evaluator may change in place: no text, nothing special.
static inline bool plain_number(const awk_value *v)
{
    // A variable that was never assigned qualifies too and counts as 0, so the first "i++" already
    // takes the quick path.
    return !v->text && !(v->flags & (V_SPECIAL | V_ARRAY | V_WALKING | V_ALIAS))
           && ((v->flags & V_NUMBER) || !(v->flags & V_ASSIGNED));
}

// The compiler cannot see that answer never points into this frame's
// temporaries when the function returns (they are copied out first).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wreturn-local-addr"
#endif
// The returned pointer is either result or live storage such as a variable, field or element, so a
// caller that needs the value for longer copies it. Statements are followed in a loop until the
// chain ends; an expression node leaves the loop after one round. Operands and nested expressions
// recurse.
awk_value *awk_evaluate(code_node *node, awk_value *result)
{
    if (!node) {
        awk_clear_value(result);
        return result;
    }
    // Leaves, and the loop counters and counts of the usual programs
    // ("i++", "c[$i]++", "i <= NF"), need no frame of temporaries.
    if (awk_value *v = quick_value(node))
        return v;
    unsigned code = awk_opcode(node->op), sub = awk_subcode(node->op);
    // Small letters are the forms after the operand, capitals those before it. With i at 4, "i++"
    // stores 5 in i and 4 in result, while "++i" returns the variable itself.
    if (code == OP_UNARY && (sub == 'p' || sub == 'm' || sub == 'P' || sub == 'M') && node->right.node) {
        awk_value *v = quick_value(node->right.node);
        if (v && plain_number(v)) {
            double old = (v->flags & V_NUMBER) ? v->number : 0;
            store_number(v, old + (sub == 'p' || sub == 'P' ? 1 : -1));
            if (sub == 'P' || sub == 'M')
                return v;
            store_number(result, old);
            return result;
        }
    }
    if (code == OP_SIMPLE && node->left.node) {
        // length($2) and the like, with the conversions the operator asks for.
        if (awk_value *l = quick_value(node->left.node)) {
            awk->run_line = node->line_no;
            if (node->op & AWK_LEFT_TEXT)
                awk_to_string(l);
            if (node->op & AWK_LEFT_NUMBER)
                number_of(l);
            call_simple(node, l, result);
            return result;
        }
    }
    if ((code == OP_COMPARE || code == OP_ASSIGN || code == OP_OP_ASSIGN) && node->left.node && node->right.node) {
        // Both operands leaves, evaluated left first as below.
        awk_value *l = quick_value(node->left.node);
        // If the right side is no leaf, the general path below evaluates the left one a second
        // time. That does no harm: an element created by the first look-up is simply found by the
        // next.
        awk_value *r = l ? quick_value(node->right.node) : nullptr;
        if (r) {
            awk->run_line = node->line_no;
            if (code == OP_ASSIGN) {
                awk_copy_value(l, r);
                return l;
            }
            if (code == OP_OP_ASSIGN) {
                double a = number_of(l);
                store_number(l, arithmetic(sub, a, number_of(r)));
                return l;
            }
            store_number(result, compare_truth(sub, compare_values(l, r)));
            return result;
        }
    }
    // The address of a local variable shows how deep the stack is, as it grows downwards. Below
    // the floor, awk_check_stack is called before this frame recurses further.
    char probe;
    if (&probe < awk->stack_floor)
        awk_check_stack();
    // L and R live in this frame: cheaper than the temporaries stack, and
    // released below before the frame goes.
    // Only what is read before being written is cleared: a block clear of
    // both records costs more than the rest of a simple node's work.
    awk_value temps[2];
    for (awk_value &t : temps) {
        t.flags = 0;
        t.number = 0;
        t.text = nullptr;
    }
    awk_value *answer = result;
    while (node) {
        uint32_t op = node->op;
        unsigned code = awk_opcode(op);
        awk->run_line = node->line_no;
        awk_value *l = temps, *r = temps + 1;
        // Handled ahead of the operands, because the target must be taken as an array and not
        // evaluated as a value. With a subscript one element goes, without one the whole array is
        // emptied.
        if (code == OP_DELETE) {
            code_node *target = node->left.node;
            unsigned kind = target ? awk_opcode(target->op) : 0;
            if (kind != OP_VARIABLE && kind != OP_PARAM)
                awk_run_error("Not an array");
            awk_value *base = kind == OP_VARIABLE ? target->left.value : &awk->arguments[target->left.index];
            awk_hash *table = awk_as_array(base);
            if (target->op & AWK_EVAL_RIGHT) {
                awk_value *key = awk_evaluate(target->right.node, r);
                awk_hash_remove(table, awk_to_string(key));
            } else {
                awk_hash_clear(table);
            }
            node = node->link;
            continue;
        }
        if ((op & AWK_EVAL_LEFT) && (op & AWK_EVAL_RIGHT)) {
            // The target is fetched last here, since evaluating the right side could change or
            // free what l points to. With i at 1, "x[i] = i++" therefore stores 1 in x[2].
            if ((code == OP_ASSIGN || code == OP_OP_ASSIGN) && !is_pure(node->right.node)) {
                r = operand(node->right.node, r);
                if (r != temps + 1 && !is_pure(node->left.node)) {
                    awk_copy_value(temps + 1, r);
                    r = temps + 1;
                }
                l = operand(node->left.node, l);
            } else {
                l = operand(node->left.node, l);
                if (l != temps && !is_pure(node->right.node) && code != OP_GETLINE
                    && code != OP_PIPE_GETLINE && code != OP_FORIN_START) {
                    // With i at 4, "i + i++" copies the left 4 before the right side changes i,
                    // and gives 8; reading i afterwards would give 9. The excepted operations keep
                    // their live operand, which the start of a for-in needs to mark the loop
                    // variable itself.
                    bool never_assigned = !(l->flags & V_ASSIGNED);
                    awk_copy_value(temps, l);
                    // The copy stands for the operand: an unset variable stays
                    // unset, so it still compares as the number 0.
                    if (never_assigned)
                        temps->flags &= ~V_ASSIGNED;
                    l = temps;
                }
                r = operand(node->right.node, r);
            }
        } else if (op & AWK_EVAL_LEFT) {
            l = operand(node->left.node, l);
        } else if (op & AWK_EVAL_RIGHT) {
            r = operand(node->right.node, r);
        }
        // A "next" inside a function called by an operand has set this flag. The rest of this node
        // is skipped, and each caller in turn does the same until the record is given up.
        if (awk->next_record)
            break;
        // Conversions wait until both operands have been evaluated, so that evaluating one cannot
        // free the text taken from the other.
        const char *ltext = (op & AWK_LEFT_TEXT) ? awk_to_string(l) : nullptr;
        const char *rtext = (op & AWK_RIGHT_TEXT) ? awk_to_string(r) : nullptr;
        double lnumber = (op & AWK_LEFT_NUMBER) ? number_of(l) : 0;
        unsigned sub = awk_subcode(op);
        switch (code) {
        case OP_NONE:
        case OP_END:
            awk_clear_value(result);
            node = nullptr;
            continue;
        case OP_JUMP:
            node = node->link;
            continue;
        case OP_SOURCE:
            awk->run_source = node->left.text;
            node = node->link;
            continue;
        case OP_PRINT:
        case OP_PRINTF:
            // The right operand is the redirection target; the left temporary is free here and
            // serves print as its scratch value.
            run_print(node, r, l);
            node = node->link;
            continue;
        case OP_FORIN_START:
            start_walk(l, r);
            node = node->link;
            continue;
        case OP_BRANCH:
            node = truth_of(l) ? node->link : node->right.node;
            continue;
        case OP_EXIT:
            // Does not come back, since awk_finish ends in exit, so control never runs on into the
            // next case.
            awk_finish(node->left.node ? clamp_int(number_of(l)) : 0);
        case OP_NEXT:
        case OP_NEXTFILE:
            // Only the flag is set and this chain ended; the evaluations further out see the flag
            // and stop as well.
            awk->next_record = true;
            if (code == OP_NEXTFILE)
                awk->next_file = true;
            awk_clear_value(result);
            node = nullptr;
            continue;
        case OP_PATTERN: {
            code_node *pattern = node->left.node;
            bool take;
            if (is_comma(pattern)) {
                take = false;
                // Whether a range is open is kept in the node's own op, so it lasts from one
                // record to the next. The end pattern is tested on the starting record too, so a
                // record that matches both makes a range of one.
                if ((node->op & AWK_RANGE_ACTIVE) || truth_of(awk_evaluate(pattern->left.node, l))) {
                    node->op |= AWK_RANGE_ACTIVE;
                    if (!awk->next_record && truth_of(awk_evaluate(pattern->right.node, r)))
                        node->op &= ~AWK_RANGE_ACTIVE;
                    take = true;
                }
            } else {
                take = truth_of(awk_evaluate(pattern, l));
            }
            node = take ? node->link : node->right.node;
            continue;
        }
        case OP_FORIN_STEP:
            node = step_walk(l) ? node->link : node->right.node;
            continue;
        case OP_RETURN:
            // The value has to be copied out, as l may point to a parameter whose slot is freed
            // when the function returns.
            awk_copy_value(result, l);
            node = nullptr;
            continue;
        default:
            break;
        }
        // Relies on the order of the opcodes: those that yield a value start at OP_ARITH. A new
        // operator numbered below it would be passed over as a statement without effect.
        if (code < OP_ARITH) {
            // An expression statement.
            node = node->link;
            continue;
        }
        switch (code) {
        case OP_ARITH:
            store_number(result, arithmetic(sub, lnumber, number_of(r)));
            break;
        case OP_BUILTIN:
            call_builtin(node, result);
            break;
        case OP_COMMA: {
            // Several subscripts become one key, joined by SUBSEP: x[1,2] uses "1", SUBSEP and
            // "2". The last copy takes c + 1 bytes to bring the NUL along.
            const char *sep = awk_to_string(awk->special[SV_SUBSEP]);
            size_t a = strlen(ltext), b = strlen(sep), c = strlen(rtext);
            char *text = (char *)must_alloc(a + b + c + 1);
            memcpy(text, ltext, a);
            memcpy(text + a, sep, b);
            memcpy(text + a + b, rtext, c + 1);
            awk_set_text(result, text);
            break;
        }
        case OP_COMPARE:
            store_number(result, compare_truth(sub, compare_values(l, r)));
            break;
        case OP_CONCAT: {
            size_t a = strlen(ltext), b = strlen(rtext);
            char *text = (char *)must_alloc(a + b + 1);
            memcpy(text, ltext, a);
            memcpy(text + a, rtext, b + 1);
            awk_set_text(result, text);
            break;
        }
        case OP_SIMPLE:
            call_simple(node, l, result);
            break;
        case OP_FIELD: {
            double d = number_of(r);
            if (d < 0)
                awk_run_error("Access to negative field");
            if (d >= 10000000)
                awk_run_error("Field index too large");
            unsigned n = (unsigned)d;
            // The record itself, field 0, can be had without splitting it into fields.
            if (n)
                awk_split_record();
            answer = awk_field(n);
            break;
        }
        case OP_PARAM: {
            awk_value *slot = &awk->arguments[node->left.index];
            answer = (op & AWK_EVAL_RIGHT) ? element_of(slot, r) : slot;
            break;
        }
        case OP_CALL:
            answer = call_function(node, result);
            break;
        case OP_GETLINE:
        case OP_PIPE_GETLINE:
            store_number(result, run_getline(node, l, r));
            break;
        case OP_IN: {
            // A look-up that does not create the element, so testing for a key leaves the array as
            // it was.
            awk_item *item = awk_hash_find(awk_as_array(r), ltext);
            store_number(result, item != nullptr);
            break;
        }
        case OP_AND:
            // The right side is evaluated only when the left one is true, so its side effects do
            // not happen otherwise. OP_OR does the reverse.
            store_number(result, truth_of(l) && truth_of(awk_evaluate(node->right.node, r)));
            break;
        case OP_OR:
            store_number(result, truth_of(l) || truth_of(awk_evaluate(node->right.node, r)));
            break;
        case OP_MATCH: {
            matcher re = matcher_of(node->right.node);
            bool matched = find_match(re, ltext, 0, nullptr, 0);
            // The operator "!~" has sub '!' and turns the outcome round.
            store_number(result, matched != (sub == '!'));
            break;
        }
        case OP_ASSIGN:
            awk_copy_value(l, r);
            answer = l;
            break;
        case OP_REGEX: {
            // A regex standing alone is matched against the current record.
            const char *record = awk_to_string(awk->special[SV_RECORD]);
            store_number(result, find_match(matcher_of(node), record, 0, nullptr, 0));
            break;
        }
        case OP_OP_ASSIGN:
            store_number(l, arithmetic(sub, lnumber, number_of(r)));
            answer = l;
            break;
        case OP_SPRINTF:
            awk_set_text(result, node->left.node ? format_list(node->left.node, nullptr) : must_strdup(""));
            break;
        case OP_QUESTION: {
            code_node *colon = node->right.node;
            if (!colon || awk_opcode(colon->op) != OP_COLON)
                awk_run_error("Possible syntax error");
            // Only the chosen branch is evaluated, and it writes straight into this call's result.
            answer = awk_evaluate(truth_of(l) ? colon->left.node : colon->right.node, result);
            break;
        }
        case OP_UNARY: {
            switch (sub) {
            case 'P':
            case 'M':
                // The operand may be a temporary instead of a variable; answer then points into
                // this frame, and the value is copied to result after the loop.
                store_number(r, number_of(r) + (sub == 'P' ? 1 : -1));
                answer = r;
                break;
            case 'p':
            case 'm': {
                double old = number_of(r);
                store_number(r, old + (sub == 'p' ? 1 : -1));
                store_number(result, old);
                break;
            }
            case '!':
                store_number(result, !truth_of(r));
                break;
            case '-':
                store_number(result, -number_of(r));
                break;
            default:
                store_number(result, number_of(r));
                break;
            }
            break;
        }
        case OP_VARIABLE: {
            awk_value *v = node->left.value;
            if (op & AWK_EVAL_RIGHT)
                answer = element_of(v, r);
            else {
                if (v == awk->special[SV_NF])
                    awk_split_record();
                answer = v;
            }
            break;
        }
        default:
            awk_run_error("Possible syntax error");
        }
        break;
    }
    if (answer == temps || answer == temps + 1) {
        // An operator applied to a value that is no variable: hand out a copy.
        awk_copy_value(result, answer);
        answer = result;
    }
    // The temporaries are not on the temporaries stack, so what they own is released by hand.
    // Borrowed text belongs to someone else and is left alone.
    for (awk_value &t : temps) {
        if (t.flags & (V_ARRAY | V_WALKING))
            awk_free_array_contents(&t);
        if (t.text && !(t.flags & V_BORROWED))
            free(t.text);
    }
    return answer;
}
#pragma GCC diagnostic pop

// An empty chain, or one whose first node has an op of 0, does nothing, and result is then left as
// it was.
void awk_run_chain(code_chain *chain, awk_value *result)
{
    if (chain->first && chain->first->op)
        awk_evaluate(chain->first, result);
}

void awk_finish(int status)
{
    // An "exit" inside the END chain arrives here a second time; the flag makes it go straight to
    // closing down instead of running END again.
    if (!awk->exiting) {
        awk->exiting = true;
        // "exit" may come while a record is being given up. With the flag still set, the END chain
        // would stop at its first operand.
        awk->next_record = false;
        awk_value *result = awk_temp_alloc(1);
        awk_run_chain(&awk->end_chain, result);
    }
    awk_hash *files = &awk->files;
    for (unsigned b = 0; b < files->bucket_count; b++)
        for (awk_item *item = files->buckets[b]; item; item = item->next) {
            input_source *entry = awk_file_entry(item);
            if (entry->stream && entry->from_pipe) {
                // Our own output goes out before pclose, which waits for the command to finish and
                // lets it write its last lines.
                fflush(stdout);
                pclose(entry->stream);
                entry->stream = nullptr;
            }
        }
    // Buffered output can still fail here, on a full disk for instance, and this is the last
    // chance to report it and to end with status 1.
    if (fflush(stdout) != 0) {
        failure_exit_code = 1;
        die_perror_text("standard output");
    }
    exit(status);
}
