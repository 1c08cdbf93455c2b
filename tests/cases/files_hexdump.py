# hexdump: preset layouts, the format language, duplicates, skip and length.
import os
import random
import subprocess

import corvane_harness as h
from corvane_harness import Case

TEXT = "hello world, this is a test of hexdump!!\n"
Z48 = b"\0" * 48

CASES = [
    Case("default layout", ["hexdump", "f"], files={"f": "abc"},
         stdout="0000000 6261 0063                              \n0000003\n"),
    Case("-C layout with a short line", ["hexdump", "-C", "f"], files={"f": "abcdefghijklmnopq"},
         stdout="00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
                "00000010  71                                                |q|\n00000011\n"),
    Case("-c names escapes and octal", ["hexdump", "-c", "f"], files={"f": b"a\n\t\0\x01\xff"},
         stdout="0000000   a  \\n  \\t  \\0 001 377" + " " * 40 + "\n0000006\n"),
    Case("-b", ["hexdump", "-b", "f"], files={"f": b"\x08A"},
         stdout="0000000 010 101" + " " * 56 + "\n0000002\n"),
    Case("-d and -o and -x", ["hexdump", "-d", "-o", "-x", "f"], files={"f": b"\x01\x02"},
         stdout="0000000   00513" + " " * 56 + "\n0000000  001001" + " " * 56 + "\n"
                "0000000    0201" + " " * 56 + "\n0000002\n"),
    Case("repeated blocks fold into a star", ["hexdump", "-C", "f"], files={"f": Z48 + b"x"},
         stdout="00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n*\n"
                "00000030  78                                                |x|\n00000031\n"),
    Case("-v shows every block", ["hexdump", "-v", "-e", '16/1 "%02x" "\\n"', "f"], files={"f": b"\0" * 32},
         stdout="00" * 16 + "\n" + "00" * 16 + "\n"),
    Case("a short all-zero input is shown", ["hexdump", "-C", "f"], files={"f": b"\0" * 5},
         stdout="00000000  00 00 00 00 00                                    |.....|\n00000005\n"),
    Case("empty input prints nothing", ["hexdump", "-C", "f"], files={"f": ""}, stdout=""),
    Case("-n 0 prints nothing", ["hexdump", "-n", "0", "f"], files={"f": "abc"}, stdout=""),
    Case("-n limits", ["hexdump", "-n", "2", "-C", "f"], files={"f": "abcdef"},
         stdout="00000000  61 62                                             |ab|\n00000002\n"),
    Case("-s past a whole file continues with the next", ["hexdump", "-s", "4", "-C", "a", "b"],
         files={"a": "abc", "b": "defg"},
         stdout="00000004  65 66 67                                          |efg|\n00000007\n"),
    Case("-s in hexadecimal", ["hexdump", "-s", "0x2", "-e", '"%_ad:" 1/1 " %c" "\\n"', "f"], files={"f": "abcd"},
         stdout="2: c\n3: d\n"),
    Case("-s on a pipe fails", None, sh="printf abc | hexdump -s 1", stderr="hexdump: stdin: Illegal seek\n",
         status=1),
    Case("named characters", ["hexdump", "-e", '4/1 "%_u "', "f"], files={"f": b"\0\x11\x7f\xc8"},
         stdout="nul dc1 del c8"),
    Case("string with a byte count prints exactly those bytes", ["hexdump", "-e", '2/3 "[%s]" "\\n"', "f"],
         files={"f": "abcdefgh"}, stdout="[abc][def]\n[gh][]\n"),
    Case("a short last block equal to the one before ends in a star", ["hexdump", "f"], files={"f": b"\0" * 55},
         stdout="0000000 0000 0000 0000 0000 0000 0000 0000 0000\n*\n0000037\n"),
    Case("format file skips comments and blanks", ["hexdump", "-f", "fmt", "f"],
         files={"fmt": "# comment\n\n   4/1 \"%02X\" \"\\n\"\n", "f": "\x01\x02\x03\x04"}, stdout="01020304\n"),
    Case("missing file is reported, others shown", ["hexdump", "-e", '"%c"', "nosuch", "f"], files={"f": "x"},
         stdout="x", stderr="hexdump: nosuch: No such file or directory\n", status=1),
    Case("bad byte count", ["hexdump", "-e", '1/3 "%d"', "f"], files={"f": "x"},
         stderr="hexdump: bad byte count for conversion character d\n", status=1),
    Case("bad conversion", ["hexdump", "-e", '"%y"', "f"], files={"f": "x"},
         stderr="hexdump: bad conversion character %y\n", status=1),
    Case("string without size", ["hexdump", "-e", '"%s"', "f"], files={"f": "x"},
         stderr="hexdump: %s requires a precision or a byte count\n", status=1),
    Case("two conversions with a byte count", ["hexdump", "-e", '1/1 "%x %x"', "f"], files={"f": "x"},
         stderr="hexdump: byte count with multiple conversion characters\n", status=1),
    Case("unterminated text", ["hexdump", "-e", '"%x', "f"], files={"f": "x"},
         stderr="hexdump: bad format {\"%x}\n", status=1),
    Case("unknown option", ["hexdump", "-q"], stderr=__import__("corvane_harness").ANY, status=1),
]


def test_preset_layouts_match_util_linux():
    import tempfile
    if not os.path.exists("/usr/bin/hexdump"):
        return "skip"
    rng = random.Random(5)
    with tempfile.TemporaryDirectory() as d:
        samples = {
            "text": TEXT.encode(),
            "odd": b"abc",
            "zeros": Z48 + b"\0" * 7 + b"\1",
            "mixed": bytes(rng.getrandbits(8) for _ in range(1000)) + Z48 + Z48 + b"tail",
        }
        for name, data in samples.items():
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            for option in ([], ["-C"], ["-b"], ["-c"], ["-d"], ["-o"], ["-x"], ["-v", "-C"], ["-s", "3", "-n", "60", "-C"]):
                ours = subprocess.run([os.path.join(h.LINKS, "hexdump")] + option + [path], capture_output=True)
                theirs = subprocess.run(["/usr/bin/hexdump"] + option + [path], capture_output=True)
                assert ours.stdout == theirs.stdout, (name, option, ours.stdout[:300], theirs.stdout[:300])

# Formats that crashed or spun: conversions next to %_A (whose unit prints
# only its addresses and texts at the end), runs of "{", and numbers that are
# refused by the strict reader instead of wrapping around.
BRACES = "{" * 200000
CASES += [
    Case("conversions beside %_A", ["hexdump", "-e", '"%x%08.8_Ax\\n"', "-e", "", "f"], files={"f": "abc\n"},
         stdout="00000004\n"),
    Case("run of braces beside %_A", ["hexdump", "-f", "fmt", "f"],
         files={"fmt": '"%_Ax' + BRACES + '%x\\n"\n"%02x"\n', "f": "ab"},
         stdout="62612" + BRACES),
    Case("run of braces as text", ["hexdump", "-f", "fmt", "f"],
         files={"fmt": '1/1 "%02x' + BRACES + '"\n', "f": "a"}, stdout="61" + BRACES),
    Case("iteration count out of range", ["hexdump", "-e", '888888888888888888888888888888/1 "%02x "', "f"],
         files={"f": "a"}, stderr="hexdump: invalid number '888888888888888888888888888888'\n", status=1),
    Case("iteration count past the bound", ["hexdump", "-e", '4294967297/1 "%02x "', "f"],
         files={"f": "a"}, stderr="hexdump: invalid number '4294967297'\n", status=1),
    Case("iteration count just past the bound", ["hexdump", "-e", '1048577/1 "%02x "', "f"],
         files={"f": "a"}, stderr="hexdump: number 1048577 is not in 0..1048576 range\n", status=1),
    Case("width past the bound", ["hexdump", "-e", '"%99999999x"', "f"], files={"f": "a"},
         stderr="hexdump: number 99999999 is not in 0..1048576 range\n", status=1),
    Case("precision past the bound", ["hexdump", "-e", '"%.' + "9" * 40 + 's"', "f"], files={"f": "a"},
         stderr="hexdump: invalid number '" + "9" * 40 + "'\n", status=1),
    Case("block past the bound", ["hexdump", "-e", '1048576/1048576 "%x"', "f"], files={"f": "a"},
         stderr='hexdump: bad format {1048576/1048576 "%x"}\n', status=1),
    Case("address after the end of the input", ["hexdump", "-e", '"%08.8_ax |" 16/1 "%_p" "%08.8_ax|\\n"', "f"],
         files={"f": "abc"}, stdout="00000000 |abc" + " " * 8 + "|\n"),
    Case("length letter ending the text", ["hexdump", "-e", '"%07.7l"', "f"], files={"f": "a"},
         stderr="hexdump: bad conversion character %l\n", status=1),
    Case("flag after the width", ["hexdump", "-e", '"%5-x"', "f"], files={"f": "a"},
         stderr="hexdump: bad conversion character %5-x\n", status=1),
    Case("second precision with a byte count", ["hexdump", "-e", '1/4 "%1.2.3x"', "f"], files={"f": "a"},
         stderr="hexdump: bad conversion character %1.2.3x\n", status=1),
    Case("flags, width and precision together", ["hexdump", "-e", '1/1 "%-#6.3x|" 1/1 "%+ 5d|" "\\n"', "f"],
         files={"f": "ab"}, stdout="0x061 |  +98|\n"),
]
