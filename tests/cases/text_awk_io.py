# awk getline forms, output redirections, pipes, system and close.
from corvane_harness import Case


def begin(name, program, stdout, **kw):
    return Case(name, ["awk", "BEGIN {" + program + "}"], stdout=stdout, **kw)


CASES = [
    begin("getline var < file until the end", 'while ((getline line < "f") > 0) s += line; print s, NR',
          "6 0\n", files={"f": "1\n2\n3\n"}),
    begin("close lets a file be read again", 'getline a < "f"; getline b < "f"; close("f"); getline c < "f"; print a, b, c',
          "1 2 1\n", files={"f": "1\n2\n"}),
    begin("getline < file sets $0 and NF", 'getline < "f"; print $2, NF', "y 3\n", files={"f": "x y z\n"}),
    begin("getline from a missing file", 'print (getline x < "nosuch"), (ERRNO != 0)', "-1 1\n"),
    begin("command into getline", '"echo 1 2 3" | getline; print $2, NF; "echo a; echo b" | getline x; "echo a; echo b" | getline y; print x y',
          "2 3\nab\n"),
    begin("command getline in a condition", 'while (("printf \\"a\\\\nb\\\\n\\"" | getline line) > 0) n++; print n', "2\n"),
    begin("print to a file, append, read back",
          'print "one" > "out"; print "two" > "out"; close("out"); print "three" >> "out"; close("out"); while ((getline l < "out") > 0) print "got", l',
          "got one\ngot two\ngot three\n"),
    begin("redirection target is a concatenation", 'print "x" > "o" "ut"; close("out"); getline l < "out"; print l, (1 > 2)',
          "x 0\n"),
    begin("print to a command", 'print "b\\na" | "sort"; close("sort"); print "after"', "a\nb\nafter\n"),
    begin("pipe output appears in order with ours", 'print "first"; print "x" | "cat"; close("cat"); print "last"',
          "first\nx\nlast\n"),
    begin("close of a command gives its status", 'c = "cat >/dev/null; exit 3"; print "" | c; print close(c), close("never opened")',
          "3 0\n"),
    begin("system runs after our output", 'printf "before "; system("echo from system"); print "after"',
          "before from system\nafter\n"),
    begin("system status", 'print system("exit 3"), system("")', "3 0\n"),
    begin("standard streams by name", 'print "err" > "/dev/stderr"; print "out" > "/dev/stdout"; close("/dev/stdout"); print "still"',
          "out\nstill\n", stderr="err\n"),
    begin("fflush", 'printf "a"; fflush(); printf "b"; fflush(""); print fflush("nothing")', "ab0\n"),
    Case("getline in BEGIN reads the first record", ["awk", 'BEGIN {getline; print "begin", $0} {print "main", $0}'],
         stdin="1\n2\n", stdout="begin 1\nmain 2\n"),
    Case("getline var counts records", ["awk", 'NR == 1 {getline v; print "v=" v} {print NR, $0}'],
         stdin="1\n2\n3\n", stdout="v=2\n2 1\n3 3\n"),
    Case("plain getline at the end", ["awk", '{r = getline; print r, $0}'], stdin="a\n", stdout="0 a\n"),
    Case("getline loop over standard input", ["awk", 'BEGIN {while ((getline l) > 0) n++; print n}'],
         stdin="a\nb\nc\n", stdout="3\n"),
    Case("output to a file that cannot be opened", ["awk", 'BEGIN {print "x" > "no/such/dir"}'],
         stderr="awk: can't open 'no/such/dir': No such file or directory\n", status=1),
    Case("exit in BEGIN runs END", ["awk", 'BEGIN {exit 3} END {print "end"}'], stdout="end\n", status=3),
    Case("exit in END ends at once", ["awk", 'END {print "a"; exit 4; print "b"}'], stdin="", stdout="a\n", status=4),
    Case("exit in a rule skips the input", ["awk", 'NR == 2 {exit} {print} END {print "end", NR}'],
         stdin="1\n2\n3\n", stdout="1\nend 2\n"),
    Case("pipes are closed at exit", ["awk", '{print | "sort"} END {print "end"}'], stdin="b\na\n",
         stdout="end\na\nb\n"),
]
