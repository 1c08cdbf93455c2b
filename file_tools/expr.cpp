// expr: evaluate an expression given as separate words and print its value.
#include "multicall/core.h"
#include "common/regex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Evaluates an expression by recursive descent, computing values while it parses. expr_main points
// the shared cursor at the first word, and each parse function handles one precedence level,
// calling the next tighter one for its operands: or, and, comparison, sum, product, match,
// primary. A function advances the cursor past what it has used and stops at the first word it
// does not know. Values travel as text or number and are converted in place when an operator needs
// the other kind.
struct expr_value {
    bool is_text;
    // Holds the value only while is_text is false.
    long long number;
    char *text;
};

// Points at the next unread word; the null that ends argv marks the end of the expression.
char **cursor;

expr_value of_text(const char *text)
{
    return {true, 0, must_strdup(text)};
}

expr_value of_number(long long n)
{
    return {false, n, nullptr};
}

// A text becomes a number only when all of it is a decimal number.
bool to_number(expr_value &v)
{
    if (!v.is_text)
        return true;
    // strtoll would accept an empty text as 0, with end at the terminator, so it is refused first.
    if (!*v.text)
        return false;
    char *end;
    errno = 0;
    long long n = strtoll(v.text, &end, 10);
    // "12a" leaves end on the "a", and a value beyond 64 bits sets errno. Both stay text,
    // unchanged.
    if (*end || errno)
        return false;
    v.is_text = false;
    v.number = n;
    return true;
}

void to_text(expr_value &v)
{
    if (!v.is_text) {
        v.text = must_asprintf("%lld", v.number);
        v.is_text = true;
    }
}

bool is_null(const expr_value &v)
{
    // Decides both the logical operators and the exit status: empty text, the text "0" and the
    // number 0 all count as null.
    if (v.is_text)
        return !*v.text || strcmp(v.text, "0") == 0;
    return v.number == 0;
}

bool next_is(const char *word)
{
    return *cursor && strcmp(*cursor, word) == 0;
}

[[noreturn]] void syntax_error(void)
{
    die("syntax error");
}

expr_value parse_or(void);

expr_value parse_primary(void);

// How deep operands nest at the moment: "(" and the prefix words recurse.
int depth;

expr_value match_regex(expr_value text, expr_value pattern)
{
    to_text(text);
    to_text(pattern);
    if (pattern.text[0] == '^')
        report_error("warning: '%s': using '^' as the first character\n"
                     "of a basic regular expression is not portable; it is ignored", pattern.text);
    // A match counts only from the first byte: anchor the pattern so that
    // regexec does not try every later start as well (for long texts and
    // patterns that took minutes). A leading '^' anchors it already.
    char *anchored = pattern.text[0] == '^' ? pattern.text : must_asprintf("^%s", pattern.text);
    regex_t re;
    char message[256];
    int error = compile_regex(&re, anchored, 0, message, sizeof message);
    if (anchored != pattern.text)
        free(anchored);
    if (error)
        die("bad regex '%s': %s", pattern.text, message);
    regmatch_t m[2];
    bool matched = regexec(&re, text.text, 2, m, 0) == 0 && m[0].rm_so == 0;
    expr_value result;
    if (matched) {
        if (re.re_nsub > 0 && m[1].rm_so >= 0)
            result = of_text(must_strndup(text.text + m[1].rm_so, m[1].rm_eo - m[1].rm_so));
        else
            result = of_number(m[0].rm_eo - m[0].rm_so);
    } else {
        result = re.re_nsub > 0 ? of_text("") : of_number(0);
    }
    regfree(&re);
    return result;
}

expr_value parse_operand(void)
{
    if (!*cursor)
        syntax_error();
    const char *word = *cursor++;
    if (strcmp(word, "quote") == 0) {
        if (!*cursor)
            syntax_error();
        return of_text(*cursor++);
    }
    if (strcmp(word, "length") == 0) {
        expr_value v = parse_primary();
        to_text(v);
        return of_number((long long)strlen(v.text));
    }
    if (strcmp(word, "match") == 0) {
        expr_value a = parse_primary();
        expr_value b = parse_primary();
        return match_regex(a, b);
    }
    if (strcmp(word, "index") == 0) {
        expr_value a = parse_primary(), b = parse_primary();
        to_text(a);
        to_text(b);
        size_t at = strcspn(a.text, b.text);
        return of_number(a.text[at] ? (long long)at + 1 : 0);
    }
    if (strcmp(word, "substr") == 0) {
        expr_value s = parse_primary(), p = parse_primary(), n = parse_primary();
        to_text(s);
        long long length = strlen(s.text);
        if (to_number(p) && to_number(n) && p.number >= 1 && p.number <= length && n.number > 0) {
            long long take = length - (p.number - 1);
            if (n.number < take)
                take = n.number;
            return of_text(must_strndup(s.text + p.number - 1, take));
        }
        return of_text("");
    }
    if (strcmp(word, "(") == 0) {
        expr_value v = parse_or();
        if (!next_is(")"))
            syntax_error();
        cursor++;
        return v;
    }
    if (strcmp(word, ")") == 0)
        syntax_error();
    return of_text(word);
}

expr_value parse_primary(void)
{
    if (++depth > input_nesting_limit)
        die("nested too deeply");
    expr_value v = parse_operand();
    depth--;
    return v;
}

expr_value parse_match(void)
{
    expr_value v = parse_primary();
    // Looping makes ":" group from the left, with each result becoming the text for the next
    // pattern.
    while (next_is(":")) {
        cursor++;
        expr_value pattern = parse_primary();
        v = match_regex(v, pattern);
    }
    return v;
}

void need_numbers(expr_value &a, expr_value &b)
{
    if (!to_number(a) || !to_number(b))
        die("non-numeric argument");
}

expr_value parse_product(void)
{
    expr_value v = parse_match();
    for (;;) {
        char op;
        if (next_is("*"))
            op = '*';
        else if (next_is("/"))
            op = '/';
        else if (next_is("%"))
            op = '%';
        else
            return v;
        cursor++;
        expr_value r = parse_match();
        need_numbers(v, r);
        // Unsigned copies make overflow wrap around, where signed overflow would be undefined.
        uint64_t a = v.number, b = r.number;
        if (op == '*') {
            v = of_number((long long)(a * b));
            continue;
        }
        if (r.number == 0)
            die("division by zero");
        // INT64_MIN / -1 would trap: it wraps to INT64_MIN, and % gives 0.
        if (r.number == -1)
            v = of_number(op == '/' ? (long long)(0 - a) : 0);
        else
            v = of_number(op == '/' ? v.number / r.number : v.number % r.number);
    }
}

expr_value parse_sum(void)
{
    expr_value v = parse_product();
    for (;;) {
        bool plus = next_is("+");
        if (!plus && !next_is("-"))
            return v;
        cursor++;
        expr_value r = parse_product();
        need_numbers(v, r);
        uint64_t a = v.number, b = r.number;
        // The wrapped result is turned back to signed, so 9223372036854775807 + 1 gives
        // -9223372036854775808.
        v = of_number((long long)(plus ? a + b : a - b));
    }
}

// The index of a word here is its case number in parse_comparison, so the order must not change on
// one side only.
const char comparison_words[] = "<\0<=\0=\0==\0!=\0>=\0>\0";

int comparison_at_cursor(void)
{
    if (!*cursor)
        return -1;
    int index = 0;
    for (const char *w = comparison_words; *w; w += strlen(w) + 1, index++)
        if (strcmp(*cursor, w) == 0)
            return index;
    return -1;
}

expr_value parse_comparison(void)
{
    expr_value v = parse_sum();
    for (;;) {
        int op = comparison_at_cursor();
        if (op < 0)
            return v;
        cursor++;
        expr_value r = parse_sum();
        int c;
        // Both sides are converted before the choice, as the comparison is numeric only if both
        // are numbers. So 10 < 9 is false, while 10 < 9a compares as text and is true.
        bool left_number = to_number(v), right_number = to_number(r);
        if (left_number && right_number) {
            c = v.number < r.number ? -1 : v.number > r.number;
        } else {
            to_text(v);
            to_text(r);
            c = strcmp(v.text, r.text);
        }
        bool truth = false;
        switch (op) {
        case 0: truth = c < 0; break;
        case 1: truth = c <= 0; break;
        case 2:
        case 3: truth = c == 0; break;
        case 4: truth = c != 0; break;
        case 5: truth = c >= 0; break;
        case 6: truth = c > 0; break;
        }
        // The 0 or 1 becomes the left side of a further comparison: 3 > 2 > 1 compares 1 > 1 and
        // gives 0.
        v = of_number(truth);
    }
}

expr_value parse_and(void)
{
    expr_value v = parse_comparison();
    while (next_is("&")) {
        cursor++;
        expr_value r = parse_comparison();
        // With neither side null the left value itself is kept, so 5 & 7 gives 5.
        if (is_null(v) || is_null(r))
            v = of_number(0);
    }
    return v;
}

expr_value parse_or(void)
{
    expr_value v = parse_and();
    while (next_is("|")) {
        cursor++;
        // The right side is always evaluated, even when the left one decides the result, so a
        // division by zero there still ends the program.
        expr_value r = parse_and();
        if (is_null(v))
            v = r;
    }
    return v;
}

} // namespace

int expr_main(int argc, char **argv)
{
    failure_exit_code = 2;
    cursor = argv + 1;
    depth = 0;
    if (!*cursor)
        die("too few arguments");
    expr_value v = parse_or();
    if (*cursor)
        syntax_error();
    if (v.is_text)
        puts(v.text);
    else
        printf("%lld\n", v.number);
    flush_stdout_and_exit(is_null(v) ? 1 : 0);
}
