# awk string functions, regex matching and dynamic patterns.
from corvane_harness import Case


def begin(name, program, stdout, **kw):
    return Case(name, ["awk", "BEGIN {" + program + "}"], stdout=stdout, **kw)


CASES = [
    begin("substr from 0 and without length", 'print substr("hello", 0, 2), substr("hello", 2)', "he ello\n"),
    begin("substr clamps counts", 'print substr("hello", -1, 3) "|" substr("hello", 10) "|" substr("hello", 2, -1)',
          "hel||\n"),
    begin("index", 'print index("hello", "ll"), index("hello", "z"), index("abc", "")', "3 0 0\n"),
    begin("length of texts and numbers", 'print length("a\\tb"), length(12345), length(1/3)', "3 5 8\n"),
    begin("match sets RSTART and RLENGTH",
          'print match("xxabbbc", /ab+/), RSTART, RLENGTH; print match("x", /z/), RSTART, RLENGTH',
          "3 3 4\n0 0 -1\n"),
    begin("gsub of an empty-matching regex", 's = "abc"; n = gsub(/x*/, "-", s); print s, n', "-a-b-c- 4\n"),
    begin("sub with & and escaped &", 's = "abc"; t = s; sub(/b/, "[&]", s); sub(/b/, "[\\\\&]", t); print s, t',
          "a[b]c a[&]c\n"),
    begin("gsub counts and doubles", 's = "foo boo"; print gsub(/o/, "&&", s), s', "4 foooo boooo\n"),
    begin("gsub without a match leaves the text", 's = "abc"; print gsub(/z/, "y", s), s', "0 abc\n"),
    begin("gsub with a dynamic pattern", 's = "a.b.c"; t = s; gsub(".", "-", s); gsub("\\\\.", "-", t); print s, t',
          "----- a-b-c\n"),
    begin("gensub swaps groups globally", 'print gensub(/(a)(b)/, "\\\\2\\\\1", "g", "abab")', "baba\n"),
    begin("gensub replaces only the wanted match", 's = "aaa"; print gensub(/a/, "b", 2, s), s', "aba aaa\n"),
    begin("split at a colon", 'n = split("a:b:", p, ":"); print n, p[1], "[" p[3] "]"', "3 a []\n"),
    begin("split by regex and default", 'n = split("a1b22c", p, /[0-9]+/); m = split("  x  y ", q); print n, p[3], m, q[2]',
          "3 c 2 y\n"),
    begin("split into characters and of nothing", 'n = split("abc", p, ""); m = split("", q); print n, p[3], m, length(q)',
          "3 c 0 0\n"),
    begin("tolower and toupper", 'print tolower("MiXeD 1"), toupper("MiXeD 1")', "mixed 1 MIXED 1\n"),
    begin("dynamic regex from a variable", 'r = "^a.c$"; print ("abc" ~ r), ("abcd" ~ r), ("x" !~ r)', "1 0 1\n"),
    begin("regex literal and match operators", 'x = "abc"; print x ~ "b", x ~ /^b/, x !~ /z/', "1 0 1\n"),
    begin("IGNORECASE folds matching and comparison",
          'IGNORECASE = 1; print ("ABC" ~ /b/), index("ABC", "b"), ("a" == "A"); IGNORECASE = 0; print ("ABC" ~ /b/)',
          "1 2 1\n0\n"),
    begin("string escapes", 'print "q\\"q", "\\101\\x42", "a\\\\b", "\\q"', 'q"q AB a\\b q\n'),
    begin("implicit concatenation and binary minus", 'print "a" "b", 1 -1, 1 " " 2', "ab 0 1 2\n"),
    begin("dynamic regex falls back to a basic one", 'print "a(" ~ "a(", "(" ~ "\\("', "1 1\n"),
    begin("bad dynamic regex", 'print "a" ~ "[a"', "",
          stderr="awk: bad regex '[a': Unmatched [, [^, [:, [., or [=\n", status=1),
    begin("bad regex literal", 'print "a" ~ /[a/', "",
          stderr="awk: bad regex '[a': Unmatched [, [^, [:, [., or [=\n", status=1),
    Case("regex pattern rule", ["awk", "/b/"], stdin="abc\nxyz\nb\n", stdout="abc\nb\n"),
    Case("negated regex rule", ["awk", "!/b/"], stdin="abc\nxyz\n", stdout="xyz\n"),
    Case("sub on $0 re-splits", ["awk", '{sub(/ +/, ":"); print $1}'], stdin="a b c\n", stdout="a:b\n"),
    Case("gsub on a field rebuilds $0", ["awk", '{gsub(/o/, "0", $2); print}'], stdin="foo  boo  zoo\n",
         stdout="foo b00 zoo\n"),
]
