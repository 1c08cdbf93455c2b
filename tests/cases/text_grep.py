# grep, egrep, fgrep: selection, output forms, context, files and statuses.
import os
import random
import re
import subprocess

import corvane_harness as harness
from corvane_harness import Case, Re

TEXT = "foo\nbar\nfoobar foo\nbaz\nFOO\n\naaa\naa\nab\nx1\nx2\nx3\nfoo end"
FILES = {"a": TEXT, "b": "one\nfoo two\n"}

# (argv after "grep", expected stdout, status); files a and b as above.
TABLE = [
    (["foo", "a"], "foo\nfoobar foo\nfoo end\n", 0),
    (["-n", "foo", "a", "b"], "a:1:foo\na:3:foobar foo\na:13:foo end\nb:2:foo two\n", 0),
    (["-c", "foo", "a", "b"], "a:3\nb:1\n", 0),
    (["-c", "nothing", "a"], "0\n", 1),
    (["-v", "o", "a"], "bar\nbaz\nFOO\n\naaa\naa\nab\nx1\nx2\nx3\n", 0),
    (["-i", "-c", "foo", "a"], "4\n", 0),
    (["-w", "foo", "a"], "foo\nfoobar foo\nfoo end\n", 0),
    (["-w", "fo", "a"], "", 1),
    (["-x", "aa", "a"], "aa\n", 0),
    (["-x", "", "a"], "\n", 0),
    (["-o", "o*", "a"], "oo\noo\noo\noo\n", 0),
    (["-ow", "foo", "a"], "foo\nfoo\nfoo\n", 0),     # foobar foo gives the last word only
    (["-o", "-i", "fOo", "a"], "foo\nfoo\nfoo\nFOO\nfoo\n", 0),
    (["-oF", "-i", "fOo", "a"], "foo\nfoo\nFOO\nfoo\n", 0),  # the line's own text, once per line
    (["-l", "foo", "a", "b"], "a\nb\n", 0),
    (["-L", "bar", "a", "b"], "b\n", 0),
    (["-L", "foo", "a"], "", 0),
    (["-L", "zzz", "a"], "a\n", 1),
    (["-h", "foo", "a", "b"], "foo\nfoobar foo\nfoo end\nfoo two\n", 0),
    (["-H", "two", "b"], "b:foo two\n", 0),
    (["-H", "-h", "two", "b"], "foo two\n", 0),
    (["-h", "-H", "two", "b"], "b:foo two\n", 0),
    (["-e", "baz", "-e", "bar", "a"], "bar\nfoobar foo\nbaz\n", 0),
    (["-F", "-w", "aa", "a"], "aa\n", 0),
    (["-F", "a.", "a"], "", 1),
    (["-F", "-x", "ab", "a"], "ab\n", 0),
    (["-v", "-x", "-e", "ab", "-e", "a", "a"], "foo\nbar\nfoobar foo\nbaz\nFOO\n\naaa\naa\nx1\nx2\nx3\nfoo end\n", 0),
    (["-c", "-m", "2", "foo", "a"], "2\n", 0),
    (["-m", "0", "foo", "a"], "", 1),
    (["-m", "1", "-A", "1", "x", "a"], "x1\n", 0),
    (["-E", "fo+ |^ba", "a"], "bar\nbaz\nfoo end\n", 0),
    (["fo\\+ ", "a"], "foo end\n", 0),
    (["-E", "a|", "b"], "one\nfoo two\n", 0),        # an empty alternative matches everywhere
    (["x[", "a"], "", 2),
    (["-A", "1", "x1", "a"], "x1\nx2\n", 0),
    (["-A", "1", "-e", "^foo$", "-e", "aa", "a"], "foo\nbar\n--\naaa\naa\nab\n", 0),
    (["-B", "1", "-n", "x3", "a"], "11-x2\n12:x3\n", 0),
    (["-C", "1", "-n", "baz", "a"], "3-foobar foo\n4:baz\n5-FOO\n", 0),
    (["-C", "1", "-A", "0", "baz", "a"], "foobar foo\nbaz\n", 0),
    (["-A", "0", "-C", "1", "baz", "a"], "foobar foo\nbaz\nFOO\n", 0),
    (["-n", "-A", "1", "-B", "1", "x", "a"], "9-ab\n10:x1\n11:x2\n12:x3\n13-foo end\n", 0),
    (["-c", "-A", "3", "x", "a"], "3\n", 0),
    (["-c", "", "a"], "13\n", 0),
    (["-ai", "foo", "b"], "foo two\n", 0),
    (["-I", "one", "b"], "one\n", 0),
]

# Text a line must hold before a regex is tried on it: none is taken from
# a repeat count, a group, a quantified character or either side of "|".
LINES = "ac\naab\nb\nxbc\nabab c\nx ab\nxc\n"
TABLE += [(args, out, 0 if out else 1) for args, out in [
    (["-E", "a{1,2}b", "c"], "aab\nabab c\nx ab\n"),
    (["a\\{2\\}b", "c"], "aab\n"),
    (["-E", "(ab)* c", "c"], "abab c\n"),
    (["-E", "xb?c", "c"], "xbc\nxc\n"),
    (["-E", "x ab|xbc", "c"], "xbc\nx ab\n"),
    (["x\\(b\\|\\) ab", "c"], "x ab\n"),
    (["-o", "-E", "b+ c", "c"], "b c\n"),
    (["-v", "-E", "ab+ c$", "c"], "ac\naab\nb\nxbc\nx ab\nxc\n"),
]]
FILES["c"] = LINES

# Text a line must end with before a regex is tried on it: only an unquoted
# run right before a final "$" at the top level, and never past a NUL, where
# the text patterns see ends; the skipped lines still count and give context.
TABLE += [(args, out, 0 if out else 1) for args, out in [
    (["-E", "[0-9]+5$", "d"], "x15\n55\nab55\n"),
    (["a\\$", "d"], "a$\n"),
    (["-E", "b5*$", "d"], "ab5\nab\nab55\n"),
    (["-E", "x|5$", "d"], "x15\nx5 \n55\n5\nab5\nab55\n"),
    (["5$\\|q", "d"], "x15\n55\n5\nab5\nab55\nq\n"),
    (["-o", "-E", "[a-z]5$", "d"], "b5\n"),
    (["-w", "5$", "d"], "5\n"),
    (["-n", "-B", "1", "-E", "lease [0-9]+$", "e"], "4-three\n5:lease 42\n"),
    (["-c", "-E", "lease [0-9]+$", "e"], "1\n"),
    (["-a", "5$", "z"], "a5\0b\n"),
]]
FILES["d"] = "x15\nx5 \n55\n5\nab5\na$\nab\nab55\nq\nlease 7\n"
FILES["e"] = "one\ntwo\nlease x\nthree\nlease 42\nfour\nlease 9 \n"
FILES["z"] = "a5\0b\nc\n"

CASES = [Case("grep " + " ".join(a), ["grep", *a], files=FILES, stdout=o, status=s,
              stderr=Re(r"grep: bad regex .*\n") if s == 2 else "")
         for a, o, s in TABLE] + [
    Case("egrep is extended", ["egrep", "o+ t", "b"], files=FILES, stdout="foo two\n"),
    Case("fgrep is fixed", ["fgrep", "o+", "b"], files=FILES, stdout="", status=1),
    Case("fgrep -w aa skips aaa", ["fgrep", "-w", "aa"], stdin="aaa\naa aaa\n", stdout="aa aaa\n"),
    Case("grep from standard input", ["grep", "-H", "b"], stdin="a\nb\n", stdout="(standard input):b\n"),
    Case("a lone - is standard input", ["grep", "b", "-", "b"], files=FILES, stdin="b\n",
         stdout="(standard input):b\n", status=0),
    Case("a pattern with a newline never spans two lines", ["grep", "-F", "-c", "a\nb"], stdin="a\nb\n",
         stdout="0\n", status=1),
    Case("last line without newline", ["grep", "end"], stdin="a\nend", stdout="end\n"),
    Case("empty input", ["grep", "-c", "x"], stdin="", stdout="0\n", status=1),
    Case("a NUL ends the text patterns see", ["grep", "-c", "foo"], stdin=b"a\0foo\nfoo\0b\n", stdout="1\n"),
    Case("binary lines are printed whole", ["grep", "b"], stdin=b"\x01\xff\0b\nb\0\x02\n",
         stdout="b\0\x02\n"),
    Case("missing file among several", ["grep", "foo", "nosuch", "b"], files=FILES,
         stdout="b:foo two\n", stderr="grep: nosuch: No such file or directory\n", status=2),
    Case("-s hides the message but not the status", ["grep", "-s", "foo", "nosuch", "b"], files=FILES,
         stdout="b:foo two\n", status=2),
    Case("-q ends at the first selected line", ["grep", "-q", "foo", "b", "nosuch"], files=FILES),
    Case("-q without a match", ["grep", "-q", "zzz", "b"], files=FILES, status=1),
    Case("empty -f file selects nothing", ["grep", "-f", "empty", "a"], files={"empty": "", **FILES},
         status=1),
    Case("empty -f file under -v selects all", ["grep", "-vc", "-f", "empty", "a"],
         files={"empty": "", **FILES}, stdout="13\n"),
    Case("-f lines and -e", ["grep", "-f", "p", "-e", "baz", "a"], files={"p": "x2\naa\n", **FILES},
         stdout="baz\naaa\naa\nx2\n"),
    Case("-f missing file", ["grep", "-f", "nosuch", "a"], files=FILES,
         stderr="grep: nosuch: No such file or directory\n", status=2),
    Case("no pattern", ["grep"], stderr=Re(r".*Usage: grep .*"), status=2),
    Case("bad regex message", ["grep", "-E", "a{1"], stdin="a\n",
         stderr=Re(r"grep: bad regex 'a\{1': .*\n"), status=2),
    Case("directory without -r", ["grep", "x", "d"], files={"d/": ""},
         stderr="grep: d: Is a directory\n", status=2),
    Case("context never crosses files", ["grep", "-B", "2", "x", "f1", "f2"],
         files={"f1": "1\n2\n3\n", "f2": "x\n"}, stdout="f2:x\n"),
    Case("-r walks the tree", None, sh="grep -r foo d | sort; grep -rc foo d/x",
         files={"d/x": "foo\n", "d/sub/y": "a\nfoo\n", "d/z": "no\n"},
         stdout="d/sub/y:foo\nd/x:foo\n1\n"),
    Case("-r does not follow a link to a directory", None, sh="grep -r foo d; echo $?",
         files={"d/x": "foo\n", "d/up": ("symlink", "."), "e/y": "foo\n", "d/e": ("symlink", "../e")},
         stdout="d/x:foo\n0\n"),
    Case("-rh drops names", ["grep", "-rh", "foo", "d"], files={"d/x": "foo\n"}, stdout="foo\n"),
    Case("-r on an unreadable entry", None, root=True, native_only=harness.SECOND_USER,
         sh="chmod 755 . d; chmod 0 d/y; setpriv --reuid=65534 --regid=65534 --clear-groups grep -r foo d; echo $?",
         files={"d/x": "foo\n", "d/y": "foo\n"},
         stdout="d/x:foo\n2\n", stderr="grep: d/y: Permission denied\n"),
]


def test_large_input_matches_a_reference():
    # Lines of random length cross the reader's buffer boundaries many times.
    rng = random.Random(7)
    words = ["foo", "Foo", "bar", "fo", "o", "baz", "x"]
    lines = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 12))) for _ in range(60000)]
    lines.append("y" * 300000 + "foo")           # one line longer than the buffer
    data = ("\n".join(lines) + "\n").encode()
    grep = os.path.join(harness.LINKS, "grep")
    checks = [
        (["-n", "foo"], lambda l: "foo" in l),
        (["-n", "-i", "foo"], lambda l: "foo" in l.lower()),
        (["-n", "-w", "fo"], lambda l: re.search(r"(^|\W)fo(\W|$)", l)),
        (["-n", "-v", "o"], lambda l: "o" not in l),
        (["-n", "-E", "ba[rz] x"], lambda l: re.search("ba[rz] x", l)),
    ]
    for args, pick in checks:
        want = "".join(f"{i + 1}:{l}\n" for i, l in enumerate(lines) if pick(l))
        got = subprocess.run([grep, *args], input=data, capture_output=True).stdout.decode()
        assert got == want, args
    # Leading context after a long run of skipped lines.
    got = subprocess.run([grep, "-n", "-B", "2", "foo$"], input=data, capture_output=True).stdout.decode()
    assert got.endswith(f"{len(lines) - 2}-{lines[-3]}\n{len(lines) - 1}-{lines[-2]}\n{len(lines)}:{lines[-1]}\n")

# Groups nested past the bound are refused before the C library's regcomp,
# which recurses once per level and ran off the stack on this one.
DEEP = "(" * 150000 + "a" + ")" * 150000
CASES += [
    Case("deeply nested groups are refused", ["grep", "-E", "-f", "p", "f"],
         files={"p": DEEP + "\n", "f": "a\n"},
         stderr=Re(r"grep: bad regex '\(+a\)+': nested too deeply\n"), status=2),
    Case("nesting up to the bound compiles", ["grep", "-E", "-f", "p", "f"],
         files={"p": "(" * 250 + "a" + ")" * 250 + "\n", "f": "a\nb\n"}, stdout="a\n"),
    # Each repetition of a repetition nests once more; regcomp took seconds on thousands of them.
    Case("stacked repetitions are refused", ["grep", "-E", "-f", "p", "f"],
         files={"p": "a" + "*+?" * 20000 + "\n", "f": "a\n"},
         stderr=Re(r"grep: bad regex 'a[*+?]+': nested too deeply\n"), status=2),
    Case("stacked repetitions up to the bound", ["grep", "-E", "a" + "*" * 250, "f"], files={"f": "aa\n"},
         stdout="aa\n"),
    Case("parentheses in a bracket expression are no nesting", ["grep", "-E", "-f", "p", "f"],
         files={"p": "[" + "(" * 300 + "]x\n", "f": "(x\ny\n"}, stdout="(x\n"),
]
