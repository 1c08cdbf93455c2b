// test (also [ and [[), echo and printf: applets that the shell also runs as
// built-ins, so they keep no state between calls and leave stdout flushed.
#include "multicall/core.h"
#include "common/regex.h"
#include "common/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- test ------------------------------------------------------------------

namespace {

// Evaluates test expressions by recursive descent, prints echo's arguments with optional escapes,
// and runs a printf format over its arguments. test_main() settles short forms itself and hands
// the rest to test_or(), test_and() and test_primary(), which share a test_run: its words pointer
// moves forward as words are consumed, and its first error stops the evaluation. echo builds the
// whole line in one buffer and writes it past stdio, while printf goes through stdio one
// conversion at a time. decode_echo_escapes() serves both echo and %b.
enum class test_class : uint8_t { unary, binary, negation, and_or, paren };

enum class test_op : uint8_t {
    readable, writable, executable, exists, regular, directory, character, block, fifo,
    setuid, setgid, sticky, non_empty_file, terminal, empty_string, non_empty_string,
    symlink, owned, group_owned, symlink_l, socket,
    equal, equal2, differ, less, greater, eq, ne, ge, gt, le, lt, newer, older, same_file,
    negate, and_, or_, open, close,
};

struct test_operator {
    char name[4];
    test_op op;
    test_class kind;
};

// Each word appears once, so it has one class: -a is always the conjunction, never a unary file
// test.
constexpr test_operator test_operators[] = {
    {"-r", test_op::readable, test_class::unary},
    {"-w", test_op::writable, test_class::unary},
    {"-x", test_op::executable, test_class::unary},
    {"-e", test_op::exists, test_class::unary},
    {"-f", test_op::regular, test_class::unary},
    {"-d", test_op::directory, test_class::unary},
    {"-c", test_op::character, test_class::unary},
    {"-b", test_op::block, test_class::unary},
    {"-p", test_op::fifo, test_class::unary},
    {"-u", test_op::setuid, test_class::unary},
    {"-g", test_op::setgid, test_class::unary},
    {"-k", test_op::sticky, test_class::unary},
    {"-s", test_op::non_empty_file, test_class::unary},
    {"-t", test_op::terminal, test_class::unary},
    {"-z", test_op::empty_string, test_class::unary},
    {"-n", test_op::non_empty_string, test_class::unary},
    {"-h", test_op::symlink, test_class::unary},
    {"-O", test_op::owned, test_class::unary},
    {"-G", test_op::group_owned, test_class::unary},
    {"-L", test_op::symlink_l, test_class::unary},
    {"-S", test_op::socket, test_class::unary},
    {"=", test_op::equal, test_class::binary},
    {"==", test_op::equal2, test_class::binary},
    {"!=", test_op::differ, test_class::binary},
    {"<", test_op::less, test_class::binary},
    {">", test_op::greater, test_class::binary},
    {"-eq", test_op::eq, test_class::binary},
    {"-ne", test_op::ne, test_class::binary},
    {"-ge", test_op::ge, test_class::binary},
    {"-gt", test_op::gt, test_class::binary},
    {"-le", test_op::le, test_class::binary},
    {"-lt", test_op::lt, test_class::binary},
    {"-nt", test_op::newer, test_class::binary},
    {"-ot", test_op::older, test_class::binary},
    {"-ef", test_op::same_file, test_class::binary},
    {"!", test_op::negate, test_class::negation},
    {"-a", test_op::and_, test_class::and_or},
    {"-o", test_op::or_, test_class::and_or},
    {"(", test_op::open, test_class::paren},
    {")", test_op::close, test_class::paren},
};
static_assert(sizeof test_operators / sizeof *test_operators == 40);

// One evaluation. Errors set error and stop every level of the recursion;
// nothing outlives the call.
struct test_run {
    char **words;
    const char *error;          // first message, or null
    const char *error_word;     // the word it concerns, or null
    gid_t *groups;              // supplementary groups, fetched on first need
    int group_count;            // -1 until fetched
    int depth;                  // "!" and "(" levels open now
};

} // namespace

// Returns the row for word, or null for an ordinary word. A null word is accepted too, so callers
// may look up the slot that ends the list.
static const test_operator *test_lookup(const char *word)
{
    if (!word)
        return nullptr;
    for (const test_operator &row : test_operators)
        if (!strcmp(row.name, word))
            return &row;
    return nullptr;
}

static bool test_is(const char *word, test_class kind)
{
    const test_operator *row = test_lookup(word);
    return row && row->kind == kind;
}

// The first message wins: later failures while the recursion unwinds leave it alone. word is kept
// as a pointer, not copied.
static void test_fail(test_run &run, const char *word, const char *message)
{
    if (!run.error) {
        run.error = message;
        run.error_word = word;
    }
}

static long long test_number(test_run &run, const char *word)
{
    errno = 0;
    char *end;
    long long value = strtoll(word, &end, 10);
    if (errno == ERANGE) {
        test_fail(run, word, "out of range");
        return 0;
    }
    // Spaces after the digits are allowed: "7 " is 7, while "7x" is a bad number.
    while (*end == ' ')
        end++;
    if (end == word || *end) {
        test_fail(run, word, "bad number");
        return 0;
    }
    return value;
}

// Checks the effective and real group first and fetches the supplementary list only if neither
// matches. Later calls in the same evaluation reuse it.
static bool test_in_groups(test_run &run, gid_t gid)
{
    if (gid == getegid() || gid == getgid())
        return true;
    if (run.group_count < 0) {
        int count = getgroups(0, nullptr);
        // Set before the fetch so that a failed or empty result also counts as fetched and is not
        // asked for again.
        run.group_count = 0;
        if (count > 0) {
            run.groups = (gid_t *)must_alloc(count * sizeof *run.groups);
            count = getgroups(count, run.groups);
            run.group_count = count > 0 ? count : 0;
        }
    }
    for (int i = 0; i < run.group_count; i++)
        if (run.groups[i] == gid)
            return true;
    return false;
}

// Decides from the mode bits ourselves: access() answers for the real user,
// but test must answer for the effective one.
static bool test_access(test_run &run, const struct stat &st, mode_t owner_bit)
{
    uid_t euid = geteuid();
    if (euid == 0) {
        if (owner_bit == S_IXUSR)
            return st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH);
        return true;
    }
    // Only the first class that fits decides: the owner of a file with mode 0040 can't read it,
    // even though its group could. owner_bit moves with the class: 0400 becomes 0040 for the group
    // and 0004 for others.
    if (st.st_uid == euid)
        return st.st_mode & owner_bit;
    if (test_in_groups(run, st.st_gid))
        return st.st_mode & (owner_bit >> 3);
    return st.st_mode & (owner_bit >> 6);
}

// Works in three steps: string and terminal tests that need no file, link tests that use lstat(),
// and the rest on one stat(), which follows links. A path that can't be examined gives false
// without setting error, so -e on a missing file ends in status 1, not 2.
static bool test_unary(test_run &run, test_op op, const char *operand)
{
    struct stat st;
    switch (op) {
    case test_op::empty_string:
        return !*operand;
    case test_op::non_empty_string:
        return *operand;
    case test_op::terminal: {
        long long fd = test_number(run, operand);
        // The range is checked before the cast, which could otherwise turn a large number into
        // some other descriptor.
        return !run.error && fd >= 0 && fd <= INT_MAX && isatty((int)fd);
    }
    case test_op::symlink:
    case test_op::symlink_l:
        return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
    default:
        break;
    }
    if (stat(operand, &st) != 0)
        return false;
    switch (op) {
    case test_op::readable:
        return test_access(run, st, S_IRUSR);
    case test_op::writable:
        return test_access(run, st, S_IWUSR);
    case test_op::executable:
        return test_access(run, st, S_IXUSR);
    case test_op::exists:
        return true;
    case test_op::regular:
        return S_ISREG(st.st_mode);
    case test_op::directory:
        return S_ISDIR(st.st_mode);
    case test_op::character:
        return S_ISCHR(st.st_mode);
    case test_op::block:
        return S_ISBLK(st.st_mode);
    case test_op::fifo:
        return S_ISFIFO(st.st_mode);
    case test_op::socket:
        return S_ISSOCK(st.st_mode);
    case test_op::setuid:
        return st.st_mode & S_ISUID;
    case test_op::setgid:
        return st.st_mode & S_ISGID;
    case test_op::sticky:
        return st.st_mode & S_ISVTX;
    case test_op::non_empty_file:
        return st.st_size > 0;
    case test_op::owned:
        return st.st_uid == geteuid();
    case test_op::group_owned:
        return st.st_gid == getegid();
    default:
        return false;
    }
}

static int test_compare_times(const struct timespec &a, const struct timespec &b)
{
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec)
        return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}

// Strings compare by byte, numbers by value: "10" < "9" holds as text, while 10 -lt 9 doesn't. An
// operand that is no number sets error; a file that can't be examined makes -nt, -ot and -ef
// false.
static bool test_binary(test_run &run, const char *left, test_op op, const char *right)
{
    switch (op) {
    case test_op::equal:
    case test_op::equal2:
        return !strcmp(left, right);
    case test_op::differ:
        return strcmp(left, right) != 0;
    case test_op::less:
        return strcmp(left, right) < 0;
    case test_op::greater:
        return strcmp(left, right) > 0;
    case test_op::newer:
    case test_op::older:
    case test_op::same_file: {
        struct stat a, b;
        if (stat(left, &a) != 0 || stat(right, &b) != 0)
            return false;
        if (op == test_op::same_file)
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        int order = test_compare_times(a.st_mtim, b.st_mtim);
        return op == test_op::newer ? order > 0 : order < 0;
    }
    default:
        break;
    }
    // Only the six numeric operators get here, which is why the second switch can leave -lt to its
    // default.
    long long a = test_number(run, left);
    long long b = test_number(run, right);
    if (run.error)
        return false;
    switch (op) {
    case test_op::eq:
        return a == b;
    case test_op::ne:
        return a != b;
    case test_op::ge:
        return a >= b;
    case test_op::gt:
        return a > b;
    case test_op::le:
        return a <= b;
    default:
        return a < b;
    }
}

static bool test_or(test_run &run);

// Reads the smallest complete expression at run.words and leaves the pointer after it. It tries
// "!" and "(" first, then a binary operator in second place, then a unary one, and last a plain
// word, which is true if not empty.
static bool test_primary(test_run &run)
{
    char *word = *run.words;
    if (!word) {
        test_fail(run, nullptr, "argument expected");
        return false;
    }
    const test_operator *row = test_lookup(word);
    // The limit bounds the recursion, and with it the stack: each open "!" or "(" adds at least
    // one call.
    bool nests = row && (row->kind == test_class::negation || row->op == test_op::open);
    if (nests && run.depth >= input_nesting_limit) {
        test_fail(run, word, "nested too deeply");
        return false;
    }
    if (row && row->kind == test_class::negation) {
        run.words++;
        if (!*run.words)
            return true;    // a trailing "!" is just a non-empty word
        run.depth++;
        bool value = !test_primary(run);
        run.depth--;
        return value;
    }
    if (row && row->op == test_op::open) {
        run.words++;
        run.depth++;
        bool value = test_or(run);
        run.depth--;
        if (run.error)
            return false;
        if (!*run.words || strcmp(*run.words, ")")) {
            test_fail(run, nullptr, "closing paren expected");
            return false;
        }
        run.words++;
        return value;
    }
    // words[1] is readable because word isn't null, and words[2] is read only when words[1]
    // matched. Looking here before the unary case makes "-f = x" a comparison of two strings
    // rather than a file test.
    const test_operator *next = test_lookup(run.words[1]);
    if (next && next->kind == test_class::binary && run.words[2]) {
        run.words += 3;
        return test_binary(run, word, next->op, run.words[-1]);
    }
    run.words++;
    // A unary operator with nothing after it falls through as a plain word, so "-f" at the end is
    // true.
    if (row && row->kind == test_class::unary && *run.words)
        return test_unary(run, row->op, *run.words++);
    return *word;
}

// Chains of "-a" and "-o" are loops: their length is no nesting.
static bool test_and(test_run &run)
{
    bool value = test_primary(run);
    while (!run.error && *run.words && !strcmp(*run.words, "-a")) {
        run.words++;
        // The right side is always evaluated, even when value is settled, because parsing it is
        // what moves run.words past it. An error there therefore counts too.
        bool right = test_primary(run);
        value = value && right;
    }
    return run.error ? false : value;
}

static bool test_or(test_run &run)
{
    // Each operand of -o is a whole -a chain, so -a binds tighter: x -o y -a "" is true or (true
    // and false), thus true.
    bool value = test_and(run);
    while (!run.error && *run.words && !strcmp(*run.words, "-o")) {
        run.words++;
        bool right = test_and(run);
        value = value || right;
    }
    return run.error ? false : value;
}

// The common way out once run exists: it reports a stored error, makes the status 2 whatever was
// passed, and frees the group list.
static int test_finish(test_run &run, int status)
{
    if (run.error) {
        if (run.error_word)
            report_error("%s: %s", run.error_word, run.error);
        else
            report_error("%s", run.error);
        status = 2;
    }
    free(run.groups);
    return status;
}

// Settles the forms that depend on the word count before any parsing: no words is false, one word
// is true if not empty, three with a binary operator in the middle are a comparison. A leading "!"
// is stripped and the count tried again. This keeps operands that look like operators as text: "("
// = "(" compares two strings, though test_primary() would open a parenthesis.
int test_main(int argc, char **argv)
{
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (name[0] == '[') {
        const char *closing = name[1] ? "]]" : "]";
        if (argc < 2 || strcmp(argv[argc - 1], closing)) {
            report_error("missing %s", closing);
            return 2;
        }
        // The closing bracket is cut off so that the word list ends before it, both for the count
        // and for the parser, which stops at null.
        argv[--argc] = nullptr;
    }

    test_run run = {argv + 1, nullptr, nullptr, nullptr, -1, 0};
    char **words = argv + 1;
    int count = argc - 1;
    bool negate = false;
    for (;;) {
        if (count == 0)
            return test_finish(run, negate ? 0 : 1);
        if (count == 1)
            return test_finish(run, (*words[0] != 0) != negate ? 0 : 1);
        if (count == 3 && test_is(words[1], test_class::binary)) {
            bool value = test_binary(run, words[0], test_lookup(words[1])->op, words[2]);
            return test_finish(run, value != negate ? 0 : 1);
        }
        if (strcmp(words[0], "!"))
            break;
        negate = !negate;
        words++;
        count--;
    }

    // run.words still points at the first word, so any "!" stripped above is read again here;
    // applying negate as well would invert twice.
    bool value = test_or(run);
    if (!run.error && *run.words) {
        report_error("%s: unknown operand", *run.words);
        return test_finish(run, 2);
    }
    return test_finish(run, value ? 0 : 1);
}

// ---- echo and %b -----------------------------------------------------------

// Decodes the escapes of text into out (which needs strlen(text) bytes) and
// returns the end; sets *stop when a \c asked for the output to end there.
static char *decode_echo_escapes(char *out, const char *text, bool *stop)
{
    // Each round writes at most one byte and consumes at least one, which is why strlen(text)
    // bytes suffice.
    while (*text) {
        if (*text != '\\') {
            *out++ = *text++;
            continue;
        }
        text++;
        if (*text == 'c') {
            *stop = true;
            return out;
        }
        if (*text == '0' && text[1] >= '0' && text[1] <= '7') {
            // \0NNN: the digits after the 0 are the octal value.
            text++;
            // "\0101" yields 1 * 64 + 0 * 8 + 1 = 65, the letter A. Further digits after those
            // three stay text.
            unsigned value = 0;
            for (int i = 0; i < 3 && *text >= '0' && *text <= '7'; i++)
                value = value * 8 + (*text++ - '0');
            *out++ = (char)value;
            continue;
        }
        if (!*text) {
            *out++ = '\\';
            break;
        }
        *out++ = (char)decode_escape(&text);
    }
    return out;
}

int echo_main(int argc, char **argv)
{
    bool newline = true, escapes = false;
    char **arg = argv + 1;
    // A word is an option only if it consists of n, e and E throughout. It is checked in full
    // before any letter takes effect, so "-nx" prints as text and keeps the newline. A lone "-" is
    // text too.
    for (; *arg && (*arg)[0] == '-' && (*arg)[1]; arg++) {
        const char *p = *arg + 1;
        while (*p == 'n' || *p == 'e' || *p == 'E')
            p++;
        if (*p)
            break;
        for (p = *arg + 1; *p; p++) {
            if (*p == 'n')
                newline = false;
            else if (*p == 'e')
                escapes = true;
        }
    }

    // One byte per argument for its separator and 2 spare, which leave room for the newline: for a
    // and b the size is 6, while "a b" and its newline take 4. Decoding never lengthens an
    // argument.
    size_t size = 2;
    for (char **a = arg; *a; a++)
        size += strlen(*a) + 1;
    // The usual short line is built on the stack: a $(echo) child that
    // allocated would copy the allocator's pages.
    char small[256];
    char *buffer = size <= sizeof small ? small : (char *)must_alloc(size);
    char *out = buffer;
    bool stop = false;
    for (char **a = arg; *a && !stop; a++) {
        if (a != arg)
            *out++ = ' ';
        if (escapes) {
            out = decode_echo_escapes(out, *a, &stop);
        } else {
            size_t length = strlen(*a);
            memcpy(out, *a, length);
            out += length;
        }
    }
    if (newline && !stop)
        *out++ = '\n';

    // Whatever a built-in before us left in stdio must come out first. Asked
    // first, as a $(echo) child would otherwise copy the C library's pages
    // that a flush of nothing still writes.
    if (__fpending(stdout))
        fflush(stdout);
    // The result decides, not errno: a write retried after EINTR leaves
    // errno set although everything was written.
    ssize_t length = out - buffer;
    ssize_t written = full_write(1, buffer, length);
    if (buffer != small)
        free(buffer);
    if (written != length) {
        report_perror("write error");
        return 1;
    }
    return 0;
}

// ---- printf ------------------------------------------------------------------

namespace {

struct printf_run {
    char **args;            // next unused argument
    int status;
    bool stopped;           // \c or an invalid conversion ended the output
};

} // namespace

// Null means the arguments have run out, which callers can tell from an empty argument; args then
// stays on its terminating null.
static const char *printf_next_arg(printf_run &run)
{
    return *run.args ? *run.args++ : nullptr;
}

static void printf_invalid_number(printf_run &run, const char *text)
{
    report_error("invalid number '%s'", text);
    run.status = 1;
}

// Handles the form where a quote stands before a character: 'A gives 65. The cast keeps bytes
// above 127 positive, and a lone quote gives 0 from its NUL.
static bool printf_quoted_char(const char *text, long long *value)
{
    if (text[0] != '\'' && text[0] != '"')
        return false;
    *value = (unsigned char)text[1];
    return true;
}

// Converts text and prints it through format, which must end in ll and the letter because value is
// a long long. A bad number is reported and printed as 0.
static void printf_integer(printf_run &run, const char *format, char letter, const char *text)
{
    long long value = 0;
    if (!printf_quoted_char(text, &value)) {
        // Leading blanks and a plus sign are part of a number as users write it.
        const char *digits = text;
        while (*digits == ' ' || *digits == '\t')
            digits++;
        // The plus goes only when a digit follows, so "+-5" isn't turned into -5.
        if (*digits == '+' && digits[1] >= '0' && digits[1] <= '9')
            digits++;
        if (letter == 'd' || letter == 'i') {
            value = text_to_ll(digits, nullptr, 0);
        } else {
            // Unsigned first, for values beyond the signed range; then signed, so that -1 under %u
            // prints 18446744073709551615.
            value = (long long)text_to_ull(digits, nullptr, 0);
            if (errno)
                value = text_to_ll(digits, nullptr, 0);
        }
        if (errno) {
            printf_invalid_number(run, text);
            value = 0;
        }
    }
    printf(format, value);
}

static void printf_float(printf_run &run, const char *format, const char *text)
{
    long long code;
    double value;
    if (printf_quoted_char(text, &code)) {
        value = (double)code;
    } else {
        char *end;
        errno = 0;
        value = strtod(text, &end);
        // The whole text has to be a number: "1.5x" is reported and prints 0.
        if (end == text || *end) {
            printf_invalid_number(run, text);
            value = 0;
        }
    }
    printf(format, value);
}

// Reads "*" or digits at *p into the format being built; returns the end.
static char *printf_copy_count(printf_run &run, const char **p, char *out)
{
    if (**p == '*') {
        (*p)++;
        const char *text = printf_next_arg(run);
        int value = 0;
        if (text) {
            value = text_to_int(text, nullptr, 10);
            if (errno) {
                printf_invalid_number(run, text);
                value = 0;
            }
        }
        // At most 11 characters, as in "-2147483648", the same bound as for digits written in the
        // format.
        return out + sprintf(out, "%d", value);
    }
    // Overlong counts are skipped unread; the caller rejects them.
    for (int n = 0; **p >= '0' && **p <= '9'; n++, (*p)++)
        if (n < 11)
            *out++ = **p;
    return out;
}

// One conversion starting at the '%'; returns the position after it.
static const char *printf_conversion(printf_run &run, const char *percent)
{
    const char *p = percent + 1;
    if (*p == '%') {
        putchar('%');
        return p + 1;
    }
    if (*p == 'b') {
        // A missing argument prints nothing; \c in the argument stops the whole printf, not just
        // this conversion.
        const char *text = printf_next_arg(run);
        if (text) {
            char *buffer = (char *)must_alloc(strlen(text) + 1);
            bool stop = false;
            char *end = decode_echo_escapes(buffer, text, &stop);
            fwrite(buffer, 1, end - buffer, stdout);
            free(buffer);
            if (stop)
                run.stopped = true;
        }
        return p + 1;
    }

    // "%", a flag, two numbers of up to 11 characters, "ll", the letter, NUL.
    char format[48];
    // The longest case takes 1 + 1 + 11 + 1 + 11 + 2 + 1 + 1 = 29 bytes, counting the dot before
    // the second number.
    char *out = format;
    *out++ = '%';
    // strchr() also finds the closing NUL of its string, so *p is tested first.
    if (*p && strchr("-+ #", *p))
        *out++ = *p++;
    const char *width_start = p;
    out = printf_copy_count(run, &p, out);
    if (p - width_start > 11)
        goto invalid;
    if (*p == '.') {
        *out++ = *p++;
        const char *precision_start = p;
        out = printf_copy_count(run, &p, out);
        if (p - precision_start > 11)
            goto invalid;
    }
    while (*p == 'l' || *p == 'L' || *p == 'h' || *p == 'z')
        p++;
    if (!*p || !strchr("diouxXfeEgGcs", *p))
        goto invalid;
    {
        // The braces end the scope of these two before the label, as a goto may not jump over
        // their initialisation.
        char letter = *p++;
        const char *text = printf_next_arg(run);
        if (!text)
            text = "";
        if (strchr("diouxX", letter)) {
            *out++ = 'l';
            *out++ = 'l';
            *out++ = letter;
            *out = '\0';
            printf_integer(run, format, letter, text);
        } else if (strchr("feEgG", letter)) {
            *out++ = letter;
            *out = '\0';
            printf_float(run, format, text);
        } else if (letter == 'c' && *text) {
            *out++ = 'c';
            *out = '\0';
            printf(format, *text);
        } else {
            // %c of a missing or empty argument prints nothing but its padding.
            *out++ = 's';
            *out = '\0';
            printf(format, text);
        }
        return p;
    }

invalid:
    // percent shows the rest of the format from the bad conversion on. Setting stopped ends both
    // this pass and the loop in printf_main().
    report_error("%s: invalid format", percent);
    run.status = 1;
    run.stopped = true;
    return p;
}

static void printf_pass(printf_run &run, const char *format)
{
    for (const char *p = format; *p && !run.stopped;) {
        if (*p == '%') {
            p = printf_conversion(run, p);
        } else if (*p == '\\') {
            p++;
            if (*p == 'c') {
                run.stopped = true;
                break;
            }
            if (!*p) {
                putchar('\\');
                break;
            }
            putchar(decode_escape(&p));
        } else {
            putchar(*p++);
        }
    }
}

int printf_main(int argc, char **argv)
{
    if (fcntl(1, F_GETFD) < 0)
        return 1;
    char **arg = argv + 1;
    if (*arg && !strcmp(*arg, "--"))
        arg++;
    if (!*arg) {
        // Run as its own applet it shows the usage; inside a shell it has to return, with status
        // 2.
        if (current_applet[0] == 'p')
            show_usage();
        report_error("usage: printf FORMAT [ARGUMENT...]");
        return 2;
    }
    const char *format = *arg++;
    printf_run run = {arg, 0, false};
    // The format is reused while arguments remain: "%s\n" with a and b runs twice. A pass that
    // took no argument would repeat forever, so it ends the loop.
    for (;;) {
        char **before = run.args;
        printf_pass(run, format);
        if (run.stopped || !*run.args || run.args == before)
            break;
    }
    // The output calls above aren't checked one by one, so a failed write shows up here.
    // clearerr() keeps the next built-in in the same process from reporting it again.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        clearerr(stdout);
        report_perror("write error");
        return 1;
    }
    return run.status;
}
