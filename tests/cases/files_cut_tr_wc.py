# cut, tr and wc.
import os
import random
import subprocess

import corvane_harness as harness
from corvane_harness import Case, Re

USAGE = Re(r"Corvane v1\.25\.1 \(\) multi-call binary\.\n\nUsage: .*")
ONLY_FIELDS = " only when operating on fields"

CASES = [
    Case("cut bytes out of order list", ["cut", "-c", "2-3,1"], stdin="abcd\n", stdout="abc\n"),
    Case("cut open range", ["cut", "-c", "3-"], stdin="abcd\n", stdout="cd\n"),
    Case("cut range to", ["cut", "-b", "-2"], stdin="abcd\n", stdout="ab\n"),
    Case("cut overlapping ranges once", ["cut", "-b", "1-3,2-4,2"], stdin="abcdef\n", stdout="abcd\n"),
    Case("cut past the end", ["cut", "-c", "5-9"], stdin="abc\nabcdefg\n", stdout="\nefg\n"),
    Case("cut field", ["cut", "-f", "2", "-d", ":"], stdin="a:b:c\n", stdout="b\n"),
    Case("cut fields keep delimiter", ["cut", "-f", "1,3-", "-d", ":"], stdin="a:b:c:d\n", stdout="a:c:d\n"),
    Case("cut field once", ["cut", "-f", "1,1"], stdin="a\tb\n", stdout="a\n"),
    Case("cut field beyond the last", ["cut", "-f", "4", "-d", ":"], stdin="a:b\n", stdout="\n"),
    Case("cut line without delimiter", ["cut", "-f", "2", "-d", ":"], stdin="abc\n", stdout="abc\n"),
    Case("cut -s drops lines without delimiter", ["cut", "-s", "-f", "2", "-d", ":"],
         stdin="abc\nx:y\n", stdout="y\n"),
    Case("cut empty fields", ["cut", "-f", "2,3", "-d", ","], stdin=",,c\n", stdout=",c\n"),
    Case("cut newline delimiter selects lines", ["cut", "-f", "2", "-d", "\n"], stdin="a\nb\nc\n", stdout="b\n"),
    Case("cut last line without newline", ["cut", "-c", "1"], stdin="ab\ncd", stdout="a\nc\n"),
    Case("cut empty input", ["cut", "-c", "1"], stdin="", stdout=""),
    Case("cut position zero", ["cut", "-c", "0"], stdin="ab\n",
         stderr="cut: number 0 is not in 1..2147483647 range\n", status=1),
    Case("cut range from zero", ["cut", "-f", "0-2"], stdin="ab\n",
         stderr="cut: number 0 is not in 1..2147483647 range\n", status=1),
    Case("cut bad number", ["cut", "-c", "x"], stderr="cut: invalid number 'x'\n", status=1),
    Case("cut empty list", ["cut", "-c", ","], stderr="cut: missing list of positions\n", status=1),
    Case("cut needs a list", ["cut"], stderr="cut: expected a list of bytes, characters, or fields\n", status=1),
    Case("cut two kinds", ["cut", "-b", "1", "-f", "1"], stderr=USAGE, status=1),
    Case("cut one kind twice", ["cut", "-b", "1", "-b", "2"], stderr=USAGE, status=1),
    Case("cut long delimiter", ["cut", "-f", "1", "-d", "ab"],
         stderr="cut: the delimiter must be a single character\n", status=1),
    Case("cut -s without fields", ["cut", "-c", "1", "-s"],
         stderr="cut: suppressing non-delimited lines makes sense" + ONLY_FIELDS + "\n", status=1),
    Case("cut delimiter without fields", ["cut", "-c", "1", "-d", ":"],
         stderr="cut: a delimiter may be specified" + ONLY_FIELDS + "\n", status=1),
    Case("cut missing file among others", ["cut", "-c", "1", "nosuch", "f"], files={"f": "xy\n"},
         stdout="x\n", stderr="cut: nosuch: No such file or directory\n", status=1),
    Case("cut unreadable input among others", ["cut", "-c", "1", "d", "f"], files={"d/": None, "f": "xy\n"},
         stdout="x\n", stderr="cut: d: Is a directory\n", status=1),
    Case("cut very long line", None, sh="head -c 300000 /dev/zero | tr '\\0' a | cut -c 299999- ",
         stdout="aa\n"),
    Case("cut splits lines at NUL", ["cut", "-c", "2"], stdin=b"ab\0cd\n", stdout="b\nd\n"),
    Case("cut -n has no effect", ["cut", "-n", "-c", "2"], stdin="ab\n", stdout="b\n"),

    Case("tr ranges", ["tr", "a-z", "A-Z"], stdin="hello, World\n", stdout="HELLO, WORLD\n"),
    Case("tr delete", ["tr", "-d", "0-9"], stdin="a1b22c\n", stdout="abc\n"),
    Case("tr squeeze", ["tr", "-s", " "], stdin="a   b  c\n", stdout="a b c\n"),
    Case("tr complement", ["tr", "-c", "a", "x"], stdin="abca", stdout="axxa"),
    Case("tr upper C complement", ["tr", "-C", "a\\n", "x"], stdin="abca\n", stdout="axxa\n"),
    Case("tr short string2 repeats last", ["tr", "abc", "x"], stdin="abcd", stdout="xxxd"),
    Case("tr escapes", ["tr", "\\n\\t", "_\\\\"], stdin="a\tb\n", stdout="a\\b_"),
    Case("tr octal and range to escape", ["tr", "\\141-\\143", "\\x41"], stdin="abcd", stdout="AAAd"),
    Case("tr squeeze mapped", ["tr", "-s", "ab", "xx"], stdin="aabbab", stdout="x"),
    Case("tr squeeze only set2 bytes", ["tr", "-s", "a", "b"], stdin="abbbcc", stdout="bcc"),
    Case("tr delete and squeeze", ["tr", "-ds", "a", "b"], stdin="abbab", stdout="b"),
    Case("tr literal trailing dash", ["tr", "a-", "xy"], stdin="-a", stdout="yx"),
    Case("tr empty string2", ["tr", "a", ""], stderr="tr: STRING2 cannot be empty\n", status=1),
    Case("tr needs an operand", ["tr"], stderr=USAGE, status=1),
    Case("tr NUL bytes", ["tr", "\\000", "x"], stdin=b"a\0b", stdout="axb"),

    Case("wc one line", ["wc"], stdin="a b\n", stdout="        1         2         4\n"),
    Case("wc single count unpadded", ["wc", "-l"], stdin="a\nb\n", stdout="2\n"),
    Case("wc longest line with tab", ["wc", "-L"], stdin="\tab\n", stdout="10\n"),
    Case("wc longest line carriage return", ["wc", "-L"], stdin="abcdef\rab\n", stdout="6\n"),
    Case("wc characters are bytes", ["wc", "-m", "-c"], stdin=b"\xc3\xa9\n", stdout="        3         3\n"),
    Case("wc words and high bytes", ["wc", "-w"], stdin=b"a\xe9b \x01 c\n", stdout="2\n"),
    Case("wc no final newline", ["wc", "-l", "-w"], stdin="a b", stdout="        0         2\n"),
    Case("wc empty", ["wc"], stdin="", stdout="        0         0         0\n"),
    Case("wc file name", ["wc", "-c", "f"], files={"f": "abc"}, stdout="3 f\n"),
    Case("wc totals and missing file", ["wc", "a", "nosuch", "b"], files={"a": "x y\n", "b": "z\nw\n"},
         stdout="        1         2         4 a\n        2         2         4 b\n"
                "        3         4         8 total\n",
         stderr="wc: nosuch: No such file or directory\n", status=1),
    Case("wc unreadable input among others", ["wc", "-l", "d", "f"], files={"d/": None, "f": "x\n"},
         stdout="        0 d\n        1 f\n        1 total\n", stderr="wc: d: Is a directory\n", status=1),
    Case("wc NUL bytes", ["wc", "-c", "-w"], stdin=b"a\0b\0", stdout="        1         4\n"),
    Case("wc total longest is the maximum", ["wc", "-L", "a", "b"], files={"a": "xyz\n", "b": "pq\n"},
         stdout="        3 a\n        2 b\n        3 total\n"),
    Case("wc all counts in order", ["wc", "-L", "-c", "-l", "-w", "-m"], stdin="ab c\n",
         stdout="        1         2         5         5         4\n"),
]


def test_wc_matches_system_wc_on_ascii_text():
    rng = random.Random(99)
    ours = os.path.join(harness.LINKS, "wc")
    for _ in range(40):
        data = "".join(rng.choice("ab \n\t.") for _ in range(rng.randint(0, 3000))).encode()
        for options in ([], ["-l"], ["-w"], ["-c"], ["-L"]):
            want = subprocess.run(["/usr/bin/wc"] + options, input=data, capture_output=True,
                                  env={"LC_ALL": "C"}).stdout.split()
            got = subprocess.run([ours] + options, input=data, capture_output=True).stdout.split()
            assert got == want, f"wc {options}: {got} != {want} on {data!r}"


def test_wc_lines_across_block_counters():
    # Line counting sums per-byte counters every 255 steps of a word (4 or 8
    # bytes) or of four vectors (64 or 128 bytes): all newlines fill every
    # counter, and the sizes straddle the step and sum edges. Bytes one bit
    # away from a newline, or with its low seven bits, must not count.
    ours = os.path.join(harness.LINKS, "wc")
    rng = random.Random(7)
    for size in (15, 16, 17, 1019, 1020, 1021, 2039, 2040, 2041, 4079, 4080, 4081, 16319, 16320, 16321,
                 32639, 32640, 32641, 65535, 65536, 65537, 200000):
        for data in (b"\n" * size, bytes(rng.choice(b"a\n") for _ in range(size)),
                     bytes(rng.choice(b"\n\x0b\x08\x8a\xff\x00\x09") for _ in range(size))):
            got = subprocess.run([ours, "-l"], input=data, capture_output=True).stdout
            assert got == b"%d\n" % data.count(b"\n"), (size, got)
