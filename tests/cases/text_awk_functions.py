# awk user functions: arguments, local arrays, recursion and its limit.
import corvane_harness
from corvane_harness import Case

# Sanitizer frames are several times larger, so the stack guard stops sooner.
DEPTH = 1000 if corvane_harness.sanitized() else 5000


def prog(name, program, stdout, **kw):
    return Case(name, ["awk", program], stdout=stdout, **kw)


CASES = [
    prog("recursion", 'function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) } BEGIN { print fib(20) }', "6765\n"),
    prog("arrays are passed by reference",
         'function f(arr) { arr["a"]++; arr["b"] = 5 } BEGIN { x["a"] = 1; f(x); print x["a"], x["b"] }', "2 5\n"),
    prog("an untyped variable becomes the caller's array",
         'function fill(a, n,  i) { for (i = 1; i <= n; i++) a[i] = i * i } BEGIN { fill(sq, 3); print sq[1], sq[3], length(sq) }',
         "1 9 3\n"),
    prog("scalars are copies", 'function g(a) { a = 5 } BEGIN { b = 1; g(b); print b }', "1\n"),
    prog("extra parameters are fresh locals",
         'function h(n,  loc) { loc[n] = n; return length(loc) } BEGIN { print h(1), h(2) }', "1 1\n"),
    prog("local array passed on", 'function in2(a) { a["k"] = 1 } function out(  t) { in2(t); return length(t) } BEGIN { print out() }',
         "1\n"),
    prog("missing return value is empty", 'function f() { } BEGIN { x = f(); print "[" x "]", length(x) }', "[] 0\n"),
    prog("blank before the parenthesis", 'function f (a, b) { return a + b } BEGIN { print f (1, 2) }', "3\n"),
    prog("next inside a function", None, "1\n3\n"),
    prog("deep recursion works", 'function d(n) { return n ? 1 + d(n - 1) : 0 } BEGIN { print d(%d) }' % DEPTH,
         "%d\n" % DEPTH),
    prog("unbounded recursion is an error, not a crash", 'function r(n) { return r(n + 1) } BEGIN { r(1) }', "",
         stderr="awk: cmd. line:1: Recursion too deep\n", status=1),
    prog("undefined function", 'BEGIN { f(1) }', "", stderr="awk: cmd. line:1: Call to undefined function\n", status=1),
    prog("later definition replaces the earlier", 'function f() { return 1 } function f() { return 2 } BEGIN { print f() }', "2\n"),
    prog("loops and control flow",
         'BEGIN { i = 0; while (i < 3) { i++; if (i == 2) continue; printf "%d", i }; do { j++ } while (j < 5); for (;;) { k++; if (k > 3) break }; print "", j, k }',
         "13 5 4\n"),
]
CASES[8] = Case("next inside a function", ["awk", 'function skip() { next } $0 == 2 { skip() } { print }'],
                stdin="1\n2\n3\n", stdout="1\n3\n")
