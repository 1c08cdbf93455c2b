// Compiling regular expressions from outside input, and the one depth bound
// every recursion that the input drives obeys.
#pragma once

#include <cstddef>
#include <regex.h>

// How deep a parser of ours may recurse on nesting the input chooses (expr's
// operands, test's parentheses and "!"): far more than anyone writes by hand,
// and well inside a 1 MiB stack. Unbounded, expr ran an 8 MiB stack off its
// end at about 16,000 levels (some 520 bytes a level on x86-64) and test at
// about 28,600 (some 290 bytes a level).
constexpr int input_nesting_limit = 1000;

// Groups nested deeper than this are refused before regcomp sees them. The C
// library's regcomp recurses once per group level: with an 8 MiB stack it
// ran off the end at about 12,480 levels natively (x86-64, some 670 bytes a
// level) and at about 16,880 under qemu-user for the mipsel build (about
// 500 bytes a level). 250 levels take under 170 KiB, so a pattern still
// compiles with the stack mostly used by a caller (awk deep in user function
// calls) or under a smaller stack limit, while no pattern written by hand
// comes near it.
constexpr int regex_nesting_limit = 250;

// Deepest group nesting of pattern as regcomp with these flags would read it
// (REG_EXTENDED: "(", else "\("); bracket expressions and escapes skipped.
// Repetitions applied to a repetition ("a***") nest as well: regcomp's time
// grows with the square of their number (4,000 stars took 20 s).
int regex_group_depth(const char *pattern, int flags);

// More "+" or interval operators than this in a row count as nesting too
// deep: regcomp copies the expression for each, so its memory doubles with
// each stacked "+" (14 took 11 MB, 20 took 700 MB, 37 took 7 GB); nobody
// writes more than two. Stacked "*" and "?" cost time, not copies, and stay
// under the nesting bound alone.
constexpr int regex_stacked_limit = 8;

// Anchors ("^" and "$" outside brackets and escapes) beyond this are refused:
// the C library's regcomp with subexpression tracking needs memory growing
// with the cube of their number (250 took 26 MB, 500 took 180 MB, 1,000 took
// 1.3 GB in sed and awk), and a router has tens of MB in all. 64 take well
// under 1 MB; a pattern written by hand has a few.
constexpr int regex_anchor_limit = 64;

// regcomp behind the depth and anchor bounds. 0 on success; otherwise the
// message (the C library's text, "nested too deeply" or "too many anchors")
// is in message and regex holds nothing to free.
int compile_regex(regex_t *regex, const char *pattern, int flags, char *message, size_t size);

// compile_regex or die "bad regex '%s': %s".
void must_compile_regex(regex_t *regex, const char *pattern, int flags);
