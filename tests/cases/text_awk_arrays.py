# awk associative arrays, SUBSEP, delete, in and for-in.
from corvane_harness import Case


def begin(name, program, stdout, **kw):
    return Case(name, ["awk", "BEGIN {" + program + "}"], stdout=stdout, **kw)


CASES = [
    begin("length, delete and in", 'x["a"]; x["b"]; print length(x); delete x["a"]; print length(x), ("a" in x), ("b" in x)',
          "2\n1 0 1\n"),
    begin("in never creates the key", 'if ("z" in x) print "bad"; print length(x)', "0\n"),
    begin("delete of a whole array", 'a[1]; a[2]; delete a; print length(a)', "0\n"),
    begin("multi-dimensional keys join with SUBSEP",
          'x["a", "b"] = 1; for (k in x) { split(k, p, SUBSEP); print p[1], p[2] }; print (("a", "b") in x)',
          "a b\n1\n"),
    begin("SUBSEP can change", 'SUBSEP = ":"; a[1, 2] = 3; for (k in a) print k', "1:2\n"),
    begin("numeric keys use CONVFMT unless integral", 'a[0.1] = 1; a[2.0] = 1; for (k in a) s = s "<" k ">"; print length(a), (0.1 in a), ("2" in a)',
          "2 1 1\n"),
    begin("for-in sees a snapshot of the keys", 'a[1]; a[2]; for (k in a) { delete a; n++ }; print n, length(a)', "2 0\n"),
    begin("for-in visits every key", 'for (i = 1; i <= 100; i++) a[i] = i; for (k in a) s += a[k]; print s', "5050\n"),
    begin("nested for-in over one variable",
          'a[1]; a[2]; b["x"]; b["y"]; for (k in a) for (j in b) n++; print n', "4\n"),
    begin("break out of for-in", 'for (i = 0; i < 5; i++) a[i]; for (k in a) { n++; break }; print n', "1\n"),
    # The for-in order of an array grown past every table size and thinned by
    # deletions, folded into one number: any change in the order shows.
    begin("for-in order of a large array",
          'for (i = 0; i < 200000; i++) { a[i * 7 % 199999 "k"] = i; if (i % 3 == 0) delete a[(i * 5) % 199999 "k"] } '
          'for (k in a) { n++; h = (h * 31 + a[k]) % 1000000007 } print n, h', "166666 483652630\n"),
    begin("deleted and re-added keys of a big array",
          'for (i = 0; i < 20000; i++) a[i] = i; for (i = 0; i < 20000; i += 2) { t = a[i]; delete a[i] } '
          'for (i = 0; i < 20000; i++) if (i in a) n++; for (i = 0; i < 20000; i += 4) a[i] = -i; '
          'for (k in a) s += a[k]; print n, length(a), s, a[4], a[6] == "", (6 in a)',
          "10000 15000 50010000 -4 1 1\n"),
    Case("word count", ["awk", '{for (i = 1; i <= NF; i++) c[$i]++} END {print c["a"], c["b"], length(c)}'],
         stdin="a b a\nb a c\n", stdout="3 2 3\n"),
    Case("ARGV and ARGC", ["awk", 'BEGIN {print ARGC, ARGV[0], ARGV[1], ARGV[2]}', "x", "y=1"],
         stdout="3 awk x y=1\n"),
    Case("ARGV edited in BEGIN", ["awk", 'BEGIN {ARGV[1] = "f2"} {print}', "f1"],
         files={"f1": "one\n", "f2": "two\n"}, stdout="two\n"),
    Case("ENVIRON", ["awk", 'BEGIN {print ENVIRON["CORVANE_X"]}'], env={"CORVANE_X": "val"}, stdout="val\n"),
]
