# test / [ / [[, echo and printf as applets: tables of arguments and results.
import os

import corvane_harness as h
from corvane_harness import Case, Re


def T(name, args, status, stderr="", files=None, applet="test", **kw):
    return Case("test " + name, [applet] + args, status=status, stderr=stderr, files=files, **kw)


def set_times(scratch):
    os.utime(os.path.join(scratch, "old"), (1000000000, 1000000000))
    os.utime(os.path.join(scratch, "new"), (1000000100, 1000000100))
    os.link(os.path.join(scratch, "new"), os.path.join(scratch, "hard"))


FILES = {
    "empty": "",
    "full": "x\n",
    "dir/": None,
    "link": ("symlink", "full"),
    "dangling": ("symlink", "nowhere"),
    "fifo": ("fifo",),
    "exec": ("mode", 0o700, "#!/bin/sh\n"),
    "plain": ("mode", 0o644, "x"),
    "locked": ("mode", 0o000, "x"),
    "setuid": ("mode", 0o4644, "x"),
    "sticky/": None,
}


def sticky(scratch):
    os.chmod(os.path.join(scratch, "sticky"), 0o1777)


CASES = [
    # Argument-count special cases.
    T("no arguments", [], 1),
    T("one empty argument", [""], 1),
    T("lone operator is a string", ["-f"], 0),
    T("lone ! is a string", ["!"], 0),
    T("! negates the one-word rule", ["!", "x"], 1),
    T("! ! double negation", ["!", "!", "x"], 0),
    T("! with a binary comparison", ["!", "a", "=", "a"], 1),
    T("three words with binary middle", ["-n", "=", "-n"], 0),
    T("! applies to parsed expression once", ["!", "", "-a", ""], 1),
    # Expressions and precedence.
    T("-o with empty right", ["-n", "a", "-o", ""], 0),
    T("-a binds tighter than -o", ["x", "-o", "", "-a", ""], 0),
    T("-a both true", ["a", "-a", "b"], 0),
    T("-a one false", ["a", "-a", ""], 1),
    T("parens group", ["(", "-n", "a", ")"], 0),
    T("parens change precedence", ["(", "x", "-o", "", ")", "-a", ""], 1),
    T("missing closing paren", ["(", "-n", "a"], 2, "test: closing paren expected\n"),
    T("argument expected", ["a", "-a"], 2, "test: argument expected\n"),
    T("unknown operand", ["a", "b", "c"], 2, "test: b: unknown operand\n"),
    T("unary operator as last word is a string", ["x", "-a", "-z"], 0),
    # Strings.
    T("= equal", ["abc", "=", "abc"], 0),
    T("== equal", ["abc", "==", "abd"], 1),
    T("!= differ", ["a", "!=", "b"], 0),
    T("< sorts before", ["a", "<", "b"], 0),
    T("> sorts after", ["a", ">", "b"], 1),
    T("-z empty", ["-z", ""], 0),
    T("-z non-empty", ["-z", "x"], 1),
    T("-n empty", ["-n", ""], 1),
    # Numbers.
    T("-eq", ["7", "-eq", "7"], 0),
    T("-ne", ["7", "-ne", "7"], 1),
    T("-lt negative", ["-3", "-lt", "2"], 0),
    T("-ge", ["2", "-ge", "3"], 1),
    T("-gt beyond 32 bits", ["4294967296", "-gt", "4294967295"], 0),
    T("-le 64-bit minimum", ["-9223372036854775808", "-le", "0"], 0),
    T("blanks around numbers", [" 5 ", "-eq", "5"], 0),
    T("bad number right", ["1", "-eq", "x"], 2, "test: x: bad number\n"),
    T("bad number trailing letter", ["5x", "-eq", "5"], 2, "test: 5x: bad number\n"),
    T("empty number", ["", "-eq", "0"], 2, "test: : bad number\n"),
    T("number out of range", ["99999999999999999999", "-gt", "1"], 2,
      "test: 99999999999999999999: out of range\n"),
    T("bad number inside expression", ["a", "-a", "1", "-lt", "z"], 2, "test: z: bad number\n"),
    T("-t on a pipe", ["-t", "0"], 1),
    T("-t bad number", ["-t", "zero"], 2, "test: zero: bad number\n"),
    # Files.
    T("-e exists", ["-e", "empty"], 0, files=FILES),
    T("-e missing", ["-e", "missing"], 1, files=FILES),
    T("-f regular", ["-f", "full"], 0, files=FILES),
    T("-f directory", ["-f", "dir"], 1, files=FILES),
    T("-f follows link", ["-f", "link"], 0, files=FILES),
    T("-d directory", ["-d", "dir"], 0, files=FILES),
    T("-s non-empty", ["-s", "full"], 0, files=FILES),
    T("-s empty", ["-s", "empty"], 1, files=FILES),
    T("-h symlink", ["-h", "link"], 0, files=FILES),
    T("-L dangling symlink", ["-L", "dangling"], 0, files=FILES),
    T("-h regular", ["-h", "full"], 1, files=FILES),
    T("-e dangling", ["-e", "dangling"], 1, files=FILES),
    T("-p fifo", ["-p", "fifo"], 0, files=FILES),
    T("-c char device", ["-c", "/dev/null"], 0),
    T("-b not block", ["-b", "/dev/null"], 1),
    T("-S not socket", ["-S", "full"], 1, files=FILES),
    T("-u setuid", ["-u", "setuid"], 0, files=FILES),
    T("-u plain", ["-u", "plain"], 1, files=FILES),
    T("-k sticky", ["-k", "sticky"], 0, files=FILES, setup=sticky),
    T("-g no setgid", ["-g", "plain"], 1, files=FILES),
    T("-O owned", ["-O", "plain"], 0, files=FILES),
    T("-G group", ["-G", "plain"], 0, files=FILES),
    T("-x executable", ["-x", "exec"], 0, files=FILES),
    T("-x missing", ["-x", "missing"], 1, files=FILES),
    T("-r missing", ["-r", "missing"], 1, files=FILES),
    T("-nt newer", ["new", "-nt", "old"], 0, files={"old": "", "new": ""}, setup=set_times),
    T("-nt older", ["old", "-nt", "new"], 1, files={"old": "", "new": ""}, setup=set_times),
    T("-ot older", ["old", "-ot", "new"], 0, files={"old": "", "new": ""}, setup=set_times),
    T("-nt missing operand", ["new", "-nt", "missing"], 1, files={"old": "", "new": ""},
      setup=set_times),
    T("-ef hard link", ["new", "-ef", "hard"], 0, files={"old": "", "new": ""}, setup=set_times),
    T("-ef different", ["new", "-ef", "old"], 1, files={"old": "", "new": ""}, setup=set_times),
    # Root passes -r and -w always, -x only with some execute bit.
    T("root reads mode 000", ["-r", "locked"], 0, files=FILES, root=True),
    T("root writes mode 000", ["-w", "locked"], 0, files=FILES, root=True),
    T("root cannot execute 644", ["-x", "plain"], 1, files=FILES, root=True),
]

# [ and [[ need their usage files, which the build cannot take yet (a "[" in a
# file name breaks CMake lists); until then the links are absent.
BRACKET_CASES = [
    T("[ with ]", ["a", "=", "a", "]"], 0, applet="["),
    T("[ missing ]", ["a", "=", "a"], 2, "[: missing ]\n", applet="["),
    T("[ no arguments", [], 2, "[: missing ]\n", applet="["),
    T("[ only ]", ["]"], 1, applet="["),
    T("[[ wants ]]", ["a", "]"], 2, "[[: missing ]]\n", applet="[["),
    T("[[ with ]]", ["-n", "a", "]]"], 0, applet="[["),
]


def test_bracket_applets():
    if not os.path.exists(os.path.join(h.LINKS, "[")):
        return "skip"
    problems = [f"{c.name}: {r}" for c in BRACKET_CASES for r in [h.run_case(c)] if r]
    assert not problems, "\n".join(problems)


# The access rule for an ordinary user: the owner class when the user owns
# the file, else the group class when a group matches, else the other class.
NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"
for name, mode, owner, want in [
    ("other may read", 0o604, None, "r0 w1 x1"),
    ("other class is used, not group", 0o060, None, "r1 w1 x1"),
    ("owner class only", 0o407, "nobody", "r0 w1 x1"),
    ("group class for own group", 0o050, "root:nogroup", "r0 w1 x0"),
]:
    chown = f"chown {owner} f; " if owner else ""
    CASES.append(Case(
        "test access " + name, None,
        sh=f"chmod 755 .; printf x > f; chmod {mode:o} f; {chown}"
           f"for op in r w x; do {NOBODY} {h.LINKS}/test -$op f; printf \"$op$? \"; done",
        stdout=want + " ", root=True, native_only=h.SECOND_USER))

E = h.LINKS + "/echo"
P = h.LINKS + "/printf"


def Echo(name, args, stdout, **kw):
    return Case("echo " + name, ["echo"] + args, stdout=stdout, **kw)


CASES += [
    Echo("words", ["a", "b"], "a b\n"),
    Echo("nothing", [], "\n"),
    Echo("-n", ["-n", "a", "b"], "a b"),
    Echo("-n alone", ["-n"], ""),
    Echo("-ne combined", ["-ne", r"a\tb"], "a\tb"),
    Echo("-en combined", ["-en", r"a\nb"], "a\nb"),
    Echo("-nx is text", ["-nx", "a"], "-nx a\n"),
    Echo("dash alone is text", ["-", "a"], "- a\n"),
    Echo("double dash is text", ["--", "a"], "-- a\n"),
    Echo("options only at the front", ["a", "-n"], "a -n\n"),
    Echo("no escapes by default", [r"a\tb"], "a\\tb\n"),
    Echo("-E keeps backslashes", ["-E", r"a\n"], "a\\n\n"),
    Echo("-e then -E still escapes", ["-e", "-E", r"a\tb"], "a\tb\n"),
    Echo("\\c ends output", ["-e", r"a\cb", "c"], "a"),
    Echo("\\0 octal", ["-e", r"\0101\0"], "A\0\n"),
    Echo("\\0 takes three digits after it", ["-e", r"\01012"], "A2\n"),
    Echo("plain octal and hex", ["-e", r"\101\x42"], "AB\n"),
    Echo("unknown escape kept", ["-e", r"\q"], "\\q\n"),
    Echo("trailing backslash", ["-e", "a\\"], "a\\\n"),
    Echo("empty arguments keep spaces", ["", "a", ""], " a \n"),
    Case("echo write error", None, sh=f"{E} hi > /dev/full; echo $?", stdout="1\n",
         stderr="echo: write error: No space left on device\n"),
    Case("echo write error of a long line", None, sh=f"{E} {'z' * 5000} > /dev/full; echo $?",
         stdout="1\n", stderr="echo: write error: No space left on device\n"),
    Echo("long line with \\c", ["-e", "y" * 300 + r"\cz"], "y" * 300),
]
# Lines on either side of where the output stops fitting the stack buffer.
CASES += [Echo(f"{n}-byte word", ["x" * n], "x" * n + "\n") for n in (252, 253, 254, 255, 4096)]
CASES += [Echo(f"{n}-byte line of two words", ["-n", "x" * n, "y"], "x" * n + " y")
          for n in (251, 252, 253)]


def Pf(name, args, stdout, status=0, stderr="", **kw):
    return Case("printf " + name, ["printf"] + args, stdout=stdout, status=status,
                stderr=stderr, **kw)


CASES += [
    Pf("format reused, missing argument", ["%d%d", "1", "2", "3"], "1230", 1,
       "printf: invalid number ''\n"),
    Pf("format reused exactly", ["%s%s", "a", "b", "c"], "abc"),
    Pf("no conversions ignores arguments", [r"x\n", "a", "b"], "x\n"),
    Pf("no arguments", ["%s|%d\n"], "|0\n", 1, "printf: invalid number ''\n"),
    Pf("-1 as hex", ["%x", "-1"], "ffffffffffffffff"),
    Pf("-1 as unsigned", ["%u", "-1"], "18446744073709551615"),
    Pf("character code", ["%d %d", "'A", '"a'], "65 97"),
    Pf("character code as float", ["%.1f", "'A"], "65.0"),
    Pf("trailing letters", ["%d", "12a"], "0", 1, "printf: invalid number '12a'\n"),
    Pf("trailing space", ["%d", "12 "], "0", 1, "printf: invalid number '12 '\n"),
    Pf("hex and octal input", ["%d %d %i", "0x10", "010", "-5"], "16 8 -5"),
    Pf("64-bit", ["%d %d", "9223372036854775807", "-9223372036854775808"],
       "9223372036854775807 -9223372036854775808"),
    Pf("overflow", ["%d", "9223372036854775808"], "0", 1,
       "printf: invalid number '9223372036854775808'\n"),
    Pf("octal and upper hex out", ["%o %X %#x", "8", "255", "255"], "10 FF 0xff"),
    Pf("width and flags", ["%5s|%-5s|%05d|%+d|% d", "a", "b", "42", "3", "4"],
       "    a|b    |00042|+3| 4"),
    Pf("star width and precision", ["%*d|%.*f|%-*s|", "5", "42", "2", "3.14159", "3", "x"],
       "   42|3.14|x  |"),
    Pf("bad star width", ["%*d", "x", "7"], "7", 1, "printf: invalid number 'x'\n"),
    Pf("precision on strings", ["%.2s", "abcdef"], "ab"),
    Pf("length letters ignored", ["%ld %hd %zd %Lf %lld", "1", "2", "3", "1.5", "4"],
       "1 2 3 1.500000 4"),
    Pf("floats", ["%e %g %G %5.2f", "1", "0.0001", "1e20", "3.14159"],
       "1.000000e+00 0.0001 1E+20  3.14"),
    Pf("bad float", ["%f|%f", "1.5x", ""], "0.000000|0.000000", 1,
       "printf: invalid number '1.5x'\nprintf: invalid number ''\n"),
    Pf("%c takes the first character", ["%c%c|%3c|", "hello", "", "z"], "h|  z|"),
    Pf("%%", ["100%%"], "100%"),
    Pf("escapes in format", [r"\x41\101\t\\\n"], "AA\t\\\n"),
    Pf("unknown escape in format kept", [r"a\qb"], "a\\qb"),
    Pf("\\c in format stops", [r"a\cb%s", "x"], "a"),
    Pf("%b escapes", [r"%b|", r"a\tb\0101\101"], "a\tbAA|"),
    Pf("%b \\c stops everything", [r"%b|%s", r"x\cy", "z"], "x"),
    Pf("%b missing argument", ["%b|%s", ], "|"),
    Pf("%b reuse", ["%b\n", "a", r"b\n"], "a\nb\n\n"),
    Pf("invalid conversion", ["a%qb", "x"], "a", 1, "printf: %qb: invalid format\n"),
    Pf("lone percent", ["x%"], "x", 1, "printf: %: invalid format\n"),
    Pf("leading -- skipped", ["--", "%s\n", "x"], "x\n"),
    Pf("only --", ["--"], "", 1, Re(r"Corvane .*\nUsage: printf FORMAT.*")),
    Pf("no format shows usage", [], "", 1, Re(r"Corvane .*\nUsage: printf FORMAT.*")),
    Case("printf closed stdout", None, sh=f"{P} x >&-; echo $?", stdout="1\n"),
    Case("printf write error", None, sh=f"{P} hi > /dev/full; echo $?", stdout="1\n",
         stderr="printf: write error: No space left on device\n"),
]

# "(" and "!" nest; past the bound the evaluation stops with a message. Long
# chains of -a and -o are no nesting and still work. The shell's built-in
# shares the evaluator.
OPEN, NOT = ["("] * 100000 + ["x"] + [")"] * 100000, ["x", "-a"] + ["!"] * 100000 + ["x"]
CASES += [
    T("nested parentheses past the bound", OPEN, 2, "test: (: nested too deeply\n"),
    T("nested negations past the bound", NOT + ["]"], 2, "[: !: nested too deeply\n", applet="["),
    T("nesting within the bound", ["("] * 900 + ["!"] * 90 + ["x"] + [")"] * 900, 0),
    T("a long -a chain", ["x"] + ["-a", "x"] * 50000, 0),
    T("a long -o chain", [""] + ["-o", ""] * 50000 + ["-o", "x"], 0),
    Case("built-in test nested too deeply", None, files={"w": " ".join(OPEN)},
         sh="ash -c 'test $(cat w); echo $?'", stdout="2\n", stderr="ash: (: nested too deeply\n"),
]
