# sort and uniq: tables of cases, and randomised comparison with the system's
# sort and uniq (LC_ALL=C) where the meanings agree.
import os
import random
import subprocess
import tempfile

import corvane_harness as harness
from corvane_harness import Case, Re

USAGE = Re(r"Corvane v1\.25\.1 \(\) multi-call binary\.\n\nUsage: .*")

CASES = [
    Case("sort plain", ["sort"], stdin="b\na\nc\n", stdout="a\nb\nc\n"),
    Case("sort reverse", ["sort", "-r"], stdin="b\na\nc\n", stdout="c\nb\na\n"),
    Case("sort last line without newline", ["sort"], stdin="b\na", stdout="a\nb\n"),
    Case("sort empty input", ["sort"], stdin="", stdout=""),
    Case("sort empty lines first", ["sort"], stdin="b\n\na\n", stdout="\na\nb\n"),
    Case("sort bytes above 127 after ascii", ["sort"], stdin=b"\xe9\nz\nA\n", stdout="A\nz\n\xe9\n"),
    # Lines alike for 8, 16 and more bytes, prefixes of each other, and equal
    # lines far longer than any one comparison step.
    Case("sort lines alike past their first bytes", ["sort"],
         stdin="abcdefghijklmnoq\nabcdefghijklmnop\nabcdefgh\nabcdefghi\nabcdefghijklmnop1\n"
               + "y" * 5000 + "z\n" + ("y" * 5001 + "\n") * 2 + "abcdefgg\n",
         stdout="abcdefgg\nabcdefgh\nabcdefghi\nabcdefghijklmnop\nabcdefghijklmnop1\nabcdefghijklmnoq\n"
                + ("y" * 5001 + "\n") * 2 + "y" * 5000 + "z\n"),
    Case("sort numeric with ties by text", ["sort", "-n"], stdin="10\n9\nx\n9b\n", stdout="x\n9\n9b\n10\n"),
    Case("sort numeric unique keeps one per number", ["sort", "-n", "-u"], stdin="10\n9b\nx\n9\n",
         stdout="x\n9\n10\n"),
    Case("sort numeric negative and blanks", ["sort", "-n"], stdin="  3\n-2\n-10\n0\n+1\n",
         stdout="-10\n-2\n0\n+1\n  3\n"),
    # Values far beyond 64 bits order by value, not by wrapped arithmetic.
    Case("sort numeric huge values", ["sort", "-n"],
         stdin="99999999999999999999999\n3\n-99999999999999999999999\n100000000000000000000000\n"
               "-100000000000000000000000\n2147483648\n-2147483649\n",
         stdout="-100000000000000000000000\n-99999999999999999999999\n-2147483649\n3\n"
                "2147483648\n99999999999999999999999\n100000000000000000000000\n"),
    Case("sort numeric leading zeros equal", ["sort", "-n", "-u"], stdin="007\n7\n", stdout="007\n"),
    Case("sort stable keeps input order of equal numbers", ["sort", "-n", "-s"],
         stdin="2 b\n1 z\n2 a\n1 y\n", stdout="1 z\n1 y\n2 b\n2 a\n"),
    Case("sort stable reverse", ["sort", "-n", "-s", "-r"],
         stdin="2 b\n1 z\n2 a\n1 y\n", stdout="2 b\n2 a\n1 z\n1 y\n"),
    Case("sort unique", ["sort", "-u"], stdin="b\na\nb\na\n", stdout="a\nb\n"),
    Case("sort unique reverse", ["sort", "-ru"], stdin="b\na\nb\nc\n", stdout="c\nb\na\n"),
    Case("sort NUL output", ["sort", "-z"], stdin="b\na\n", stdout="a\0b\0"),
    Case("sort splits lines at NUL", ["sort"], stdin="c\0a\nb\n", stdout="a\nb\nc\n"),
    Case("sort key options have no effect", ["sort", "-k", "2", "-t", ":", "-b", "-f"],
         stdin="b:1\na:2\n", stdout="a:2\nb:1\n"),
    Case("sort -o has no effect", ["sort", "-o", "out"], stdin="b\na\n", stdout="a\nb\n",
         expect_files={"out": None}),
    Case("sort -t twice", ["sort", "-t", "a", "-t", "b"], stderr=USAGE, status=2),
    Case("sort -g fails once lines are compared", ["sort", "-g"], stdin="1\n2\n",
         stderr="sort: unknown sort type\n", status=2),
    Case("sort -M with one line prints it", ["sort", "-M"], stdin="x\n", stdout="x\n"),
    Case("sort files and stdin in order", ["sort", "a", "-", "b"], stdin="m\n",
         files={"a": "z\n", "b": "a"}, stdout="a\nm\nz\n"),
    Case("sort missing file", ["sort", "a", "nosuch"], files={"a": "x\n"},
         stderr="sort: nosuch: No such file or directory\n", status=2),
    Case("sort long lines", ["sort"], stdin="b" * 100000 + "\n" + "b" * 99999 + "a\n",
         stdout="b" * 99999 + "a\n" + "b" * 100000 + "\n"),
    Case("sort common 8-byte prefixes", ["sort"],
         stdin="abcdefgh\nabcdefg\nabcdefghb\nabcdefgha\nabcdefgh\n",
         stdout="abcdefg\nabcdefgh\nabcdefgh\nabcdefgha\nabcdefghb\n"),

    Case("uniq plain", ["uniq"], stdin="a\na\nb\n", stdout="a\nb\n"),
    Case("uniq count", ["uniq", "-c"], stdin="a\na\nb\n", stdout="      2 a\n      1 b\n"),
    Case("uniq repeated only", ["uniq", "-d"], stdin="a\na\nb\n", stdout="a\n"),
    Case("uniq unique only", ["uniq", "-u"], stdin="a\na\nb\n", stdout="b\n"),
    Case("uniq -d and -u print nothing", ["uniq", "-d", "-u"], stdin="a\na\nb\n", stdout=""),
    Case("uniq skip fields", ["uniq", "-f", "1"], stdin="x 1\ny 1\nz 2\n", stdout="x 1\nz 2\n"),
    Case("uniq skip chars after fields", ["uniq", "-f", "1", "-s", "2"], stdin="a x1\nb y1\nc z2\n",
         stdout="a x1\nc z2\n"),
    Case("uniq width", ["uniq", "-w", "2"], stdin="abx\naby\nac\n", stdout="abx\nac\n"),
    Case("uniq width zero joins all", ["uniq", "-c", "-w", "0"], stdin="a\nb\n", stdout="      2 a\n"),
    Case("uniq last line without newline", ["uniq"], stdin="a\na", stdout="a\n"),
    Case("uniq NUL splits lines", ["uniq"], stdin="a\0a\nb", stdout="a\nb\n"),
    Case("uniq very long lines", None, sh="(head -c 200000 /dev/zero | tr '\\0' a; echo; head -c 200000 /dev/zero | tr '\\0' a; echo) | uniq -c | cut -c 1-10",
         stdout="      2 aa\n"),
    Case("uniq unreadable input", ["uniq", "d"], files={"d/": None}, stderr="uniq: d: I/O error\n", status=1),
    Case("sort unreadable input", ["sort", "d"], files={"d/": None}, stderr="sort: read error: Is a directory\n",
         status=2),
    Case("uniq empty input", ["uniq", "-c"], stdin="", stdout=""),
    Case("uniq input and output files", ["uniq", "in", "out"], files={"in": "q\nq\n"},
         expect_files={"out": "q\n"}),
    Case("uniq dash operands", ["uniq", "-", "-"], stdin="q\nq\n", stdout="q\n"),
    Case("uniq third operand", ["uniq", "a", "b", "c"], stderr=USAGE, status=1),
    Case("uniq bad number", ["uniq", "-f", "x"], stderr="uniq: invalid number 'x'\n", status=1),
    Case("uniq missing input", ["uniq", "nosuch"],
         stderr="uniq: can't open 'nosuch': No such file or directory\n", status=1),
]


# Lines alike for up to 24 and about 1000 bytes, ended by bytes on both sides
# of 0x80, twice each and more than a handful, so that runs of them split
# byte by byte and reload their keys; the order wanted is that of the bytes,
# unsigned, with a prefix before its extensions.
ALIKE = [b"abcdefghijklmnopqrstuvwx"[:n] + end for n in range(25) for end in (b"", b"\x01", b"a", b"\x7f", b"\x80", b"\xff")]
ALIKE += [b"y" * n + end for n in (999, 1000, 1001, 1007, 1008, 1009) for end in (b"", b"x", b"\xfe")]
ALIKE *= 2
random.Random(26).shuffle(ALIKE)


def ended(lines, end=b"\n"):
    return b"".join(line + end for line in lines)


NUMBERED = [b"37"[i % 2:i % 2 + 1] + line for i, line in enumerate(ALIKE)]


def by_number(line):
    return line[0], line


# Options, whether they drop duplicates and reverse, and the input.
CASES += [
    Case(f"sort many alike lines {' '.join(options)}", ["sort"] + options, stdin=stdin,
         stdout=ended(sorted(set(ALIKE) if unique else ALIKE, reverse=reverse), b"\0" if "-z" in options else b"\n"))
    for options, unique, reverse, stdin in (
        ([], False, False, ended(ALIKE)), (["-r"], False, True, ended(ALIKE)), (["-u"], True, False, ended(ALIKE)),
        (["-ru"], True, True, ended(ALIKE)), (["-s"], False, False, ended(ALIKE)[:-1]),
        (["-z"], False, False, b"\0".join(ALIKE)))
] + [
    # Many lines of each of two numbers, which go in text order among themselves.
    Case(f"sort many alike lines of two numbers {' '.join(options)}", ["sort"] + options,
         stdin=ended(NUMBERED), stdout=ended(want))
    for options, want in (
        (["-n"], sorted(NUMBERED, key=by_number)), (["-nr"], sorted(NUMBERED, key=by_number, reverse=True)),
        (["-nu"], [min(l for l in NUMBERED if l[0] == n) for n in b"37"]),
        (["-nru"], [max(l for l in NUMBERED if l[0] == n) for n in b"73"]))
] + [
    # Equal short lines side by side: the bytes past each line's end match too.
    Case("sort repeated short lines", ["sort"], stdin="abcd\n" * 3 + "abc\n" * 2, stdout="abc\n" * 2 + "abcd\n" * 3),
]

def random_lines(rng, numeric):
    lines = []
    for _ in range(rng.randint(0, 400)):
        if numeric:
            text = rng.choice(["", " ", "  "]) + rng.choice(["", "-"]) + str(rng.randint(0, 10**rng.randint(1, 15)))
            text += rng.choice(["", " a", "b", " zz", "x1"])
        else:
            text = "".join(rng.choice("abAB \t~\x7f\xe9xyz") for _ in range(rng.randint(0, 12)))
        lines.append(text)
    data = "\n".join(lines)
    if lines and rng.random() < 0.8:
        data += "\n"
    return data.encode("latin-1")


def run(argv, data):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(argv, input=data, capture_output=True, env=env, check=True).stdout


def test_sort_matches_system_sort():
    rng = random.Random(1603)
    ours = os.path.join(harness.LINKS, "sort")
    for round_ in range(60):
        for options in ([], ["-r"], ["-u"], ["-r", "-u"], ["-n"], ["-n", "-r"]):
            data = random_lines(rng, "-n" in options)
            want = run(["/usr/bin/sort"] + options, data)
            got = run([ours] + options, data)
            assert got == want, f"sort {options} differs on round {round_}:\n{data!r}\n{got!r}\n{want!r}"


def test_uniq_matches_system_uniq():
    rng = random.Random(1604)
    ours = os.path.join(harness.LINKS, "uniq")
    for round_ in range(60):
        lines = [rng.choice(["a", "a", "b", "a b", "c  d", "x a", "y a", ""]) for _ in range(rng.randint(0, 60))]
        data = ("\n".join(lines) + ("\n" if lines else "")).encode()
        for options in ([], ["-c"], ["-d"], ["-u"], ["-f", "1"], ["-s", "1"], ["-w", "1"], ["-c", "-f", "1", "-s", "1"]):
            want = run(["/usr/bin/uniq"] + options, data)
            got = run([ours] + options, data)
            assert got == want, f"uniq {options} differs on round {round_}:\n{data!r}\n{got!r}\n{want!r}"


def test_sort_large_input_from_pipe():
    # A few megabytes through a pipe exercise buffer growth and the 8-byte keys.
    rng = random.Random(7)
    words = ["".join(rng.choice("abcdefghij") for _ in range(rng.randint(1, 14))) for _ in range(2000)]
    data = ("\n".join(rng.choice(words) + " " + str(rng.randint(0, 99999)) for _ in range(200000)) + "\n").encode()
    for options in ([], ["-n"], ["-u"]):
        want = run(["/usr/bin/sort"] + options, data)
        got = run([os.path.join(harness.LINKS, "sort")] + options, data)
        assert got == want, f"sort {options} differs on the large input"
