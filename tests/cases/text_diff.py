# cmp and diff: byte and line comparison, unified hunks that apply, statuses.
import os
import random
import shutil
import subprocess
import tempfile

import corvane_harness as harness
from corvane_harness import Case, Re

NUMBERS = "".join(f"{i}\n" for i in range(1, 21))

CMP = [
    # (argv, files, stdout, stderr, status)
    (["cmp", "a", "b"], {"a": "line1\nabcdef\n", "b": "line1\nabcXef\n"},
     "a b differ: char 10, line 2\n", "", 1),
    (["cmp", "-l", "a", "b"], {"a": "abcd", "b": "aXcY"}, "2 142 130\n4 144 131\n", "", 1),
    (["cmp", "-l", "a", "b"], {"a": "ab", "b": "aXcd"}, "2 142 130\n", "cmp: EOF on a\n", 1),
    (["cmp", "a", "b"], {"a": "abc", "b": "abcdef"}, "", "cmp: EOF on a\n", 1),
    (["cmp", "b", "a"], {"a": "abc", "b": "abcdef"}, "", "cmp: EOF on a\n", 1),
    (["cmp", "-s", "a", "b"], {"a": "abc", "b": "abd"}, "", "", 1),
    (["cmp", "-s", "a", "b"], {"a": "abc", "b": "ab"}, "", "", 1),
    (["cmp", "a", "b"], {"a": "same\n", "b": "same\n"}, "", "", 0),
    (["cmp", "a", "b"], {"a": "", "b": ""}, "", "", 0),
    (["cmp", "a", "b"], {"a": b"\x00\xff", "b": b"\x00\xfe"}, "a b differ: char 2, line 1\n", "", 1),
    (["cmp", "-", "-"], {}, "", "", 0),
    (["cmp", "a", "nosuch"], {"a": "x"}, "", "cmp: nosuch: No such file or directory\n", 2),
    (["cmp", "-s", "a", "nosuch"], {"a": "x"}, "", "", 2),
    (["cmp", "-l", "-s", "a", "a"], {"a": "x"}, "", Re(r".*Usage: cmp .*"), 1),
    (["cmp"], {}, "", Re(r".*Usage: cmp .*"), 1),
]

CASES = [Case(f"{' '.join(a)} {sorted(f.items())!r}"[:120], a, files=f, stdout=o, stderr=e, status=s, stdin="x")
         for a, f, o, e, s in CMP] + [
    Case("cmp reads standard input as the second file", ["cmp", "a"], files={"a": "abc"}, stdin="abd",
         stdout="a - differ: char 3, line 1\n", status=1),
]

REPEATED = ["}", "", "{", "return 0;", "return 0;", "}", "{", "{", "{", "return 0;", "break;", "", "{", "}",
            "break;", "break;", "", "", "}", "{", "", "}", "{", "", "", "}", "}", "", "", "", "{", "break;", "",
            "return 0;", "break;", "}", "}", "}", "return 0;", ""]
REPEATED_EDITED = REPEATED[:5] + REPEATED[6:10] + REPEATED[11:26] + ["return 1;"] + REPEATED[26:33] + ["}"] + REPEATED[34:]

# (options, file a, file b, expected output after the two header lines, status)
DIFF = [
    ([], NUMBERS, NUMBERS, None, 0),
    ([], "a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", 1),
    ([], "", "p\nq\n", "@@ -0,0 +1,2 @@\n+p\n+q\n", 1),
    ([], "p\nq\n", "", "@@ -1,2 +0,0 @@\n-p\n-q\n", 1),
    ([], "x\ny", "x\nz", "@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n\\ No newline at end of file\n", 1),
    ([], "x\ny", "x\ny\n", "@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+y\n", 1),
    ([], "only", "", "@@ -1 +0,0 @@\n-only\n\\ No newline at end of file\n", 1),
    # six unchanged lines between two changes: one hunk; seven: two hunks
    ([], NUMBERS, NUMBERS.replace("\n3\n", "\nthree\n").replace("\n10\n", "\nten\n"),
     "@@ -1,13 +1,13 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n", 1),
    ([], NUMBERS, NUMBERS.replace("\n3\n", "\nthree\n").replace("\n11\n", "\neleven\n"),
     "@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n@@ -8,7 +8,7 @@\n 8\n 9\n 10\n-11\n+eleven\n 12\n 13\n 14\n", 1),
    (["-U", "0"], NUMBERS, NUMBERS.replace("\n5\n", "\n5\nnew\n"), "@@ -5,0 +6 @@\n+new\n", 1),
    (["-U", "1"], "a\nb\nc\nd\n", "a\nc\nd\n", "@@ -1,3 +1,2 @@\n a\n-b\n c\n", 1),
    (["-B"], "a\nb\n", "a\n\n\nb\n", None, 0),
    (["-B"], "a\nb\n", "a\n\nx\nb\n", "@@ -1,2 +1,4 @@\n a\n+\n+x\n b\n", 1),
    (["-b"], "a  b   \nc\n", "a b\nc\n", None, 0),
    (["-b"], "a b\n", "ab\n", "@@ -1 +1 @@\n-a b\n+ab\n", 1),
    (["-b"], "a \nz", "a\nz\n", None, 0),
    (["-w"], "a b\nc\n", "ab\nc", None, 0),
    (["-i"], "Hello\n", "hELLO\n", None, 0),
    (["-t"], "\ta\n", "\tb\n", "@@ -1 +1 @@\n-        a\n+        b\n", 1),
    (["-T"], "a\n", "b\n", "@@ -1 +1 @@\n-\ta\n+\tb\n", 1),
    (["-d", "-N", "-r", "-u", "-p", "-E", "-S", "x"], "a\n", "b\n", "@@ -1 +1 @@\n-a\n+b\n", 1),
    # Lines are hashed four bytes a step up to the newline: newlines at every
    # place in a step, after bytes with the high bit or a bit away from one.
    ([], b"\x8a\nx\x0b\nabc\nabcd\nab\xffde\x8a\x8a\n\n1234567\n", b"\x8a\nx\x0b\nabc\nabcD\nab\xffde\x8a\x8a\n\n1234567\n",
     b"@@ -1,7 +1,7 @@\n \x8a\n x\x0b\n abc\n-abcd\n+abcD\n ab\xffde\x8a\x8a\n \n 1234567\n", 1),
    # A class of 5,000 members, the matched ones skipped a word and a level of
    # the open-member bits at a time.
    ([], "\n" * 5000 + "x\n" + "\n" * 5000, "x\n" + "\n" * 10000,
     "@@ -1,3 +1,4 @@\n+x\n \n \n \n@@ -4998,7 +4999,6 @@\n \n \n \n-x\n \n \n \n", 1),
    # Among repeated lines the matching is the candidates' own: these hunks,
    # not another diff of the same length, are what it gives.
    ([], "\n".join(REPEATED) + "\n", "\n".join(REPEATED_EDITED) + "\n",
     "@@ -3,12 +3,10 @@\n {\n return 0;\n return 0;\n-}\n {\n {\n {\n return 0;\n-break;\n \n {\n }\n"
     "@@ -24,6 +22,7 @@\n \n \n }\n+return 1;\n }\n \n \n"
     "@@ -31,7 +30,7 @@\n {\n break;\n \n-return 0;\n+}\n break;\n }\n }\n", 1),
]


def diff_case(i, opts, a, b, want, status):
    header = "--- a\n+++ b\n" if want else ""
    if isinstance(want, bytes):
        header = header.encode()
    return Case(f"diff {i} {' '.join(opts)}", ["diff", *opts, "a", "b"], files={"a": a, "b": b},
                stdout=header + (want or ""), status=status)


CASES += [diff_case(i, *row) for i, row in enumerate(DIFF)] + [
    Case("diff -s on equal files", ["diff", "-s", "a", "b"], files={"a": "x\n", "b": "x\n"},
         stdout="Files a and b are identical\n"),
    Case("diff -q", ["diff", "-q", "a", "b"], files={"a": "x\n", "b": "y\n"},
         stdout="Files a and b differ\n", status=1),
    Case("diff -q on equal files", ["diff", "-q", "a", "b"], files={"a": "x\n", "b": "x\n"}),
    Case("binary files", ["diff", "a", "b"], files={"a": b"a\0b\n", "b": "a\n"},
         stdout="Files a and b differ\n", status=1),
    Case("binary files with -a", ["diff", "-a", "a", "b"], files={"a": b"x\0\n", "b": "y\n"},
         stdout="--- a\n+++ b\n@@ -1 +1 @@\n-x\0\n+y\n", status=1),
    Case("equal binary files", ["diff", "a", "b"], files={"a": b"\0", "b": b"\0"}),
    Case("labels", ["diff", "-L", "old", "-L", "mid", "-L", "new", "a", "b"], files={"a": "x\n", "b": "y\n"},
         stdout="--- old\n+++ new\n@@ -1 +1 @@\n-x\n+y\n", status=1),
    Case("standard input as the first file", ["diff", "-", "b"], files={"b": "y\n"}, stdin="x\n",
         stdout="--- -\n+++ b\n@@ -1 +1 @@\n-x\n+y\n", status=1),
    Case("standard input from a pipe is read whole", None, sh="printf '1\\n2\\n3\\n' | diff a -",
         files={"a": "1\n3\n"}, stdout="--- a\n+++ -\n@@ -1,2 +1,3 @@\n 1\n+2\n 3\n", status=1),
    Case("file against a directory", ["diff", "a", "d"], files={"a": "x\n", "d/a": "y\n"},
         stdout="--- a\n+++ d/a\n@@ -1 +1 @@\n-x\n+y\n", status=1),
    Case("directory against a path", ["diff", "d", "sub/a"], files={"sub/a": "x\n", "d/a": "x\n"}),
    Case("two directories", ["diff", "d", "e"], files={"d/": "", "e/": ""},
         stderr="diff: no support for directory comparison\n", status=1),
    Case("stdin and a directory", ["diff", "-", "d"], files={"d/": ""},
         stderr="diff: can't compare stdin to a directory\n", status=1),
    Case("missing operand", ["diff", "a", "nosuch"], files={"a": ""},
         stderr="diff: can't stat 'nosuch': No such file or directory\n", status=2),
    Case("unreadable operand", None, root=True, native_only=harness.SECOND_USER,
         sh="chmod 755 .; chmod 0 b; setpriv --reuid=65534 --regid=65534 --clear-groups diff a b",
         files={"a": "x\n", "b": "y\n"}, stderr="diff: can't open 'b': Permission denied\n", status=2),
    Case("one operand", ["diff", "a"], files={"a": ""}, stderr=Re(r".*Usage: diff .*"), status=1),
]


def run_diff(a_text, b_text, *opts):
    d = tempfile.mkdtemp(prefix="corvane-diff-")
    try:
        for name, text in (("a", a_text), ("b", b_text)):
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        ours = subprocess.run([os.path.join(harness.LINKS, "diff"), *opts, "a", "b"], cwd=d, capture_output=True)
        applied = None
        if shutil.which("patch") and ours.returncode == 1:
            subprocess.run(["patch", "-s", "-o", "out", "a"], input=ours.stdout, cwd=d, check=True,
                           capture_output=True)
            with open(os.path.join(d, "out")) as f:
                applied = f.read()
        gnu = subprocess.run(["diff", *(opts or ["-u"]), "a", "b"], cwd=d, capture_output=True)
        return ours, applied, gnu
    finally:
        shutil.rmtree(d)


def random_edit(rng, lines):
    out = list(lines)
    for _ in range(rng.randint(1, 6)):
        op = rng.randrange(4)
        i = rng.randrange(len(out) + 1)
        if op == 0 and i < len(out):
            del out[i:i + rng.randint(1, 3)]
        elif op == 1:
            out[i:i] = [f"new {rng.randrange(100)}" for _ in range(rng.randint(1, 3))]
        elif op == 2 and i < len(out):
            out[i] = out[i] + " changed"
        else:
            out[i:i] = [rng.choice(lines) if lines else "dup"]   # repeated lines make the matching ambiguous
    return out


def test_random_pairs_apply_with_patch():
    if not shutil.which("patch"):
        return "skip"
    rng = random.Random(2024)
    for round_ in range(300):
        base = [rng.choice(["a", "b", "c", "", "x y", "{", "}"]) + str(rng.randrange(4))
                for _ in range(rng.randint(0, 40))]
        edited = random_edit(rng, base)
        a = "\n".join(base) + ("\n" if base and rng.random() < 0.8 else "")
        b = "\n".join(edited) + ("\n" if edited and rng.random() < 0.8 else "")
        ours, applied, gnu = run_diff(a, b)
        assert ours.returncode == (0 if a == b else 1), (round_, ours)
        if a != b:
            assert applied == b, (round_, a, b, ours.stdout)
        assert ours.returncode == gnu.returncode, round_


def test_standard_changes_equal_gnu_output():
    # Edits with one obvious alignment: our hunks equal GNU diff -u line for line.
    rng = random.Random(11)
    for round_ in range(60):
        base = [f"line {i} {rng.randrange(10 ** 6)}" for i in range(rng.randint(1, 120))]
        edited = list(base)
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(edited))
            kind = rng.randrange(3)
            if kind == 0:
                edited[i] = f"changed {rng.randrange(10 ** 6)}"
            elif kind == 1:
                del edited[i]
            else:
                edited.insert(i, f"inserted {rng.randrange(10 ** 6)}")
            if not edited:
                edited = ["x"]
        for opts in ([], ["-U", "1"], ["-U", "5"]):
            ours, _, gnu = run_diff("\n".join(base) + "\n", "\n".join(edited) + "\n", *opts)
            strip = lambda out: out.split(b"\n", 2)[2] if out else out
            assert strip(ours.stdout) == strip(gnu.stdout), (round_, opts, ours.stdout, gnu.stdout)


def test_hash_collisions_are_caught():
    # "\x01\x00" and "\x00\x7f" hash alike (1*127 + 0 == 0*127 + 127), so only
    # the verification against the text keeps them apart; -a gets past the NUL test.
    ours, applied, _ = run_diff("x\n\x01\x00\ny\n", "x\n\x00\x7f\ny\n", "-a")
    assert ours.returncode == 1, ours
    assert b"-\x01\x00\n+\x00\x7f\n" in ours.stdout, ours.stdout


# 200,000 blank lines with a few edits: every blank line of one file equals
# every one of the other, and visiting those pairs one by one took minutes.
BLANKS = [""] * 200000
EDITED = BLANKS[:1000] + ["x"] + BLANKS[1001:150000] + ["y"] + BLANKS[150000:199000] + BLANKS[199001:]
CASES += [
    Case("long runs of equal lines", ["diff", "-a", "a", "b"],
         files={"a": "\n".join(BLANKS) + "\n", "b": "\n".join(EDITED) + "\n"},
         stdout="--- a\n+++ b\n@@ -998,6 +998,7 @@\n" + " \n" * 3 + "+x\n" + " \n" * 3
                + "@@ -149997,8 +149998,7 @@\n" + " \n" * 3 + "-\n-\n+y\n" + " \n" * 3, status=1),
]
