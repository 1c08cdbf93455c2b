# sed: commands, addresses, output framing, script errors and in-place editing.
import os
import stat
import subprocess

import corvane_harness as harness
from corvane_harness import Case, Re

ONE_TO_FIVE = "1\n2\n3\n4\n5\n"


def run(script, stdin, stdout, *opts, name=None, status=0, stderr=""):
    return Case(name or f"sed {' '.join(opts)} {script!r}", ["sed", *opts, script],
                stdin=stdin, stdout=stdout, status=status, stderr=stderr)


# (script, input, expected output)
COMMANDS = [
    ("p", "a\nb", "a\na\nb\nb"),              # missing last newline is kept, one is added before more output
    ("s/x*/-/g", "abc\n", "-a-b-c-\n"),
    ("s/b*/-/g", "abc\n", "-a-c-\n"),          # no empty match right after a non-empty one
    ("s/a/b/2", "aaa\n", "aba\n"),
    ("s/^a/b/2", "aaa\n", "baa\n"),            # a count is ignored on an anchored regex
    ("s/a/b/g", "aaa\nxax\n", "bbb\nxbx\n"),
    ("s/\\(a\\)\\(b\\)/[\\2\\1&]/", "xaby\n", "x[baab]y\n"),
    ("s/a\\|b/\\1-/g", "ab\n", "--\n"),        # an unused group copies nothing
    ("s/a/\\n\\t/", "a\n", "\n\t\n"),
    ("s/a/x\\\ny/", "a\n", "x\ny\n"),         # replacement continued on the next script line
    ("s/[/]/X/", "a/b\n", "aXb\n"),           # the delimiter inside brackets
    ("s|/|\\||g", "/a/\n", "|a|\n"),
    ("s/A/x/Ig", "aAa\n", "xxx\n"),
    ("s/o/0/3", "foo boo\n", "foo b0o\n"),
    ("s/x/y/;s//z/", "xx\n", "yz\n"),           # empty regex reuses the last one
    ("/b/s//X/", "abc\n", "aXc\n"),
    ("y/abc/xyz/", "aabbcc\n", "xxyyzz\n"),
    ("y/a\\/b/x|y/", "a/b\n", "x|y\n"),
    ("y/[a/(x/", "[a]\n", "(x]\n"),
    ("$!N;P;D", ONE_TO_FIVE, ONE_TO_FIVE),
    (":a;N;$!ba;s/\\n/,/g", "1\n2\n3\n", "1,2,3\n"),
    ("1!G;h;$!d", "1\n2\n3\n", "3\n2\n1\n"),
    ("x;G", "a\nb\n", "\na\na\nb\n"),
    ("G", "a\n", "a\n\n"),
    ("H;$!d;x", "a\nb\n", "\na\nb\n"),
    ("g", "a\n", "\n"),
    ("n;d", ONE_TO_FIVE, "1\n3\n5\n"),
    ("n", "1\n2\n3\n", "1\n2\n3\n"),          # n on the last line prints it once
    ("N;N;s/\\n/+/g", ONE_TO_FIVE, "1+2+3\n4\n5\n"),
    ("=", "a\nb\n", "1\na\n2\nb\n"),
    ("2q", ONE_TO_FIVE, "1\n2\n"),
    ("/3/q;s/$/./", ONE_TO_FIVE, "1.\n2.\n3\n"),
    ("2i\\\nhello", "1\n2\n", "1\nhello\n2\n"),
    ("1a\\\n  two blanks", "1\n", "1\n  two blanks\n"),
    ("1a text", "1\n", "1\ntext\n"),
    ("1a\\text", "1\n", "1\ntext\n"),
    ("1a\\\nfirst\\\nsecond", "1\n2\n", "1\nfirst\nsecond\n2\n"),
    ("$a\\", "1\n2\n", "1\n2\n\n"),
    ("a x\n$!N", "1\n2\n3\n", "x\n1\n2\n3\nx\n"),   # N prints the queue before it reads
    ("2c\\\nchanged", "1\n2\n3\n", "1\nchanged\n3\n"),
    ("2,3c\\\nchanged", "1\n2\n3\n4\n", "1\nchanged\n4\n"),
    ("2{p;p}", "1\n2\n3\n", "1\n2\n2\n2\n3\n"),
    ("2!{s/^/-/}", "1\n2\n3\n", "-1\n2\n-3\n"),
    ("/1/!s/./X/", "1\n2\n", "1\nX\n"),
    ("pp", "1\n", "1\n1\n1\n"),
    ("s/a/b/;ta;s/$/-/;:a", "a\nc\n", "b\nc-\n"),
    ("s/a/b/;Ta;s/$/-/;:a", "a\nc\n", "b-\nc\n"),
    ("s/x/X/;s/a/b/;t\ns/$/-/", "xa\nc\n", "Xb\nc-\n"),
    ("b end;s/a/b/;:end", "a\n", "a\n"),
    ("b;s/a/b/", "a\n", "a\n"),
    ("P;d", "a\n", "a\n"),
    ("N;P;D", "1\n2\n3\n", "1\n2\n3\n"),
    ("l", "a\\b\n", "a\\b\n"),
    ("# comment\np # another", "a\n", "a\na\n"),
    ("s/a/b/ # trailing comment", "a\n", "b\n"),
    ("$!d", "1\n2\n3", "3"),
    ("s/$/x/", "", ""),
    # a numeric flag counts the matches g would replace
    ("s/a*/x/3", "baaac\n", "baaacx\n"),
    ("s/a*/b/2", "\n", "\n"),
    ("s/b*/-/2", "abc\n", "a-c\n"),
    ("s/b*/-/3", "abc\n", "abc-\n"),
    # an empty regex is the last one used, at the time it is tested
    (":top\ns/a/b/\n//!b\nb top", "aaa\nc\n", "bbb\nc\n"),
    ("/a/d;//p", "ab\nxy\n", "xy\n"),
    ("s/[[:digit:]/]/X/g", "a/b1\n", "aXbX\n"),   # a class inside brackets hides the delimiter
    ("s/[[.].]/]/X/g", "a]b/\n", "aXbX\n"),
    ("s/[[=a=]/]/X/g", "a/b\n", "XXb\n"),
]

# (script, input, expected output): address forms
ADDRESSES = [
    ("2p", "1\n2\n3\n", "2\n"),
    ("$p", "1\n2\n3\n", "3\n"),
    ("2,1p", "1\n2\n3\n", "2\n"),
    ("2,3p", ONE_TO_FIVE, "2\n3\n"),
    ("3,$p", ONE_TO_FIVE, "3\n4\n5\n"),
    ("/2/,/4/p", ONE_TO_FIVE, "2\n3\n4\n"),
    ("/a/,/a/p", "a\nb\na\nc\na\n", "a\nb\na\na\n"),   # the end is not tested on the opening line
    ("/2/,3p", ONE_TO_FIVE, "2\n3\n"),
    ("/4/,2p", ONE_TO_FIVE, "4\n"),
    ("2,/./p", ONE_TO_FIVE, "2\n3\n"),
    ("/x/,+2p", "a\nx\nb\nc\nd\nx\ne\nf\n", "x\nb\nc\nx\n"),   # the end line is fixed when it first opens
    ("\\,x,p", "a\nx\n", "x\n"),
    ("\\x\\xxp", "a\nx\n", "x\n"),
    ("/[/]/p", "a\n/\n", "/\n"),
    ("$!p", "1\n2\n3\n", "1\n2\n"),
    ("2!p", "1\n2\n3\n", "1\n3\n"),
    ("2,3!p", ONE_TO_FIVE, "1\n4\n5\n"),
    ("/1/b;$p", "1\n2\n", "2\n"),
]

ERRORS = [
    ("s/a", "unmatched '/'"),
    ("s/a/b", "unmatched '/'"),
    ("y/ab/", "unmatched '/'"),
    ("s", "bad format in substitution expression"),
    ("y", "bad format in substitution expression"),
    ("1,p", "no address after comma"),
    ("1", "missing command"),
    ("1!", "missing command"),
    ("1,2a foo", "command 'a' uses only one address"),
    ("1,2i foo", "command 'i' uses only one address"),
    ("1,2r foo", "command 'r' uses only one address"),
    ("k", "unsupported command k"),
    ("0~3p", "unsupported command ~"),
    ("s/a/b/q", "bad option in substitution expression"),
    ("r", "empty filename"),
    ("w", "empty filename"),
    ("s/a/b/w", "empty filename"),
    ("s/\\(/x/", "bad regex '\\(': Unmatched ( or \\("),
    ("/a\\{1/p", Re(r"sed: bad regex 'a\\\{1': .*\n")),
    ("2{p", "unterminated {"),
    ("s//x/", "no previous regexp"),
    ("b nowhere", "can't find label for jump to 'nowhere'"),
]

CASES = (
    [run(s, i, o, name=f"command {s!r}") for s, i, o in COMMANDS]
    + [run(s, i, o, "-n", name=f"address {s!r}") for s, i, o in ADDRESSES]
    + [Case(f"error {s!r}", ["sed", s], stdin="a\nb\n",
            stderr=e if isinstance(e, Re) else f"sed: {e}\n", status=1) for s, e in ERRORS]
    + [
        run("s/a/b/gp", "aa\nc\n", "bb\n", "-n"),
        run("#n\np", "1\n2\n", "1\n2\n", name="#n acts as -n"),
        run("p", "1\n", "1\n", "-n", name="-n p"),
        run("s/(a|b)+/<&>/", "xabay\n", "x<aba>y\n", "-E"),
        run("s/(a|b)+/<&>/", "xabay\n", "x<aba>y\n", "-r"),
        run("s/a+/X/", "aa+\n", "aX\n", name="basic syntax by default"),
        Case("-e and -f in order, -e first", ["sed", "-f", "s.sed", "-e", "s/a/b/", "-e", "s/b/c/"],
             files={"s.sed": "s/c/d/\n"}, stdin="a\n", stdout="d\n"),
        Case("-e pieces join across a backslash", ["sed", "-e", "1a\\", "-e", "hi"],
             stdin="x\n", stdout="x\nhi\n"),
        Case("long options", ["sed", "--quiet", "--regexp-extended", "--expression=s/(a)/\\1\\1/p"],
             stdin="a\n", stdout="aa\n"),
        Case("script file missing", ["sed", "-f", "nosuch"],
             stderr="sed: nosuch: No such file or directory\n", status=1),
        Case("no script", ["sed"], stderr=Re(r".*Usage: sed .*"), status=1),
        Case("--version", ["sed", "--version"], stdout="This is not GNU sed version 4.0\n"),
        Case("files concatenate and $ is the last line of all", ["sed", "-n", "$=;1p", "a", "b"],
             files={"a": "1\n2", "b": "3\n"}, stdout="1\n3\n"),
        Case("missing input file is reported, the rest is read", ["sed", "p", "nosuch", "a"],
             files={"a": "x\n"}, stdout="x\nx\n",
             stderr="sed: nosuch: No such file or directory\n", status=1),
        Case("a lone - is standard input and ends a run", ["sed", "-n", "$p", "a", "-", "b"],
             files={"a": "1\n2\n", "b": "3\n4\n"}, stdin="s\n", stdout="s\n4\n"),
        Case("NUL-terminated records pass through", ["sed", "s/a/b/"], stdin=b"a\0a\nxa\0",
             stdout="b\0b\nxb\0"),
        Case("r queues the file after the line", ["sed", "1r inc"], files={"inc": "i1\ni2"},
             stdin="1\n2\n", stdout="1\ni1\ni2\n2\n"),
        Case("r of a missing file does nothing", ["sed", "r nosuch"], stdin="1\n", stdout="1\n"),
        Case("w writes the line with its own ending", ["sed", "-n", "/a/w out"], stdin="a\nb\na",
             expect_files={"out": "a\na"}),
        Case("w file is created even when never written", ["sed", "-n", "/z/w out"], stdin="a\n",
             expect_files={"out": ""}),
        Case("s flag w", ["sed", "s/a/b/w out"], stdin="a\nc\n", stdout="b\nc\n",
             expect_files={"out": "b\n"}),
        Case("two w commands share one file", ["sed", "-n", "/a/w out\n/b/w out"], stdin="a\nb\na\n",
             expect_files={"out": "a\nb\na\n"}),
        Case("two w commands share the last byte written", ["sed", "-n", "-e", "w o", "-e", "w o"], stdin="a",
             expect_files={"o": "a\na"}),
        Case("w /dev/stdout continues the output's last byte", ["sed", "w /dev/stdout"], stdin="a",
             stdout="a\na"),
        Case("// as a range end", ["sed", "-n", "/b/,//p"], stdin="a\nb\nc\nb\nd\n", stdout="b\nc\nb\n"),
        Case("// before any regex", ["sed", "-n", "//p"], stdin="a\n", stderr="sed: no previous regexp\n", status=1),
        Case("w /dev/stdout keeps its place in the output", None,
             sh="printf '1\\n2\\n' | sed 's/^/x/w /dev/stdout' > out; cat out",
             stdout="x1\nx1\nx2\nx2\n"),
        Case("w to an unwritable path", ["sed", "w /nonexistent/x"], stdin="a\n",
             stderr="sed: can't open '/nonexistent/x': No such file or directory\n", status=1),
        Case("write error", None, sh="echo a | sed p > /dev/full; echo $?",
             stdout="4\n", stderr="sed: write error\n"),
        Case("binary input survives", ["sed", "s/x/y/"], stdin=bytes(range(1, 256)) + b"\n",
             stdout=bytes(range(1, 256)).replace(b"x", b"y").decode("latin-1") + "\n"),
        Case("empty input", ["sed", "p"], stdin=""),
        # in-place editing
        Case("-i edits each file as a run of its own", ["sed", "-i", "1d;$s/$/!/", "a", "b"],
             files={"a": "1\n2\n", "b": "3\n4"},
             expect_files={"a": "2!\n", "b": "4!"}),
        Case("-i with a backup suffix", ["sed", "-i.bak", "s/1/one/", "a"], files={"a": "1\n"},
             expect_files={"a": "one\n", "a.bak": "1\n"}),
        Case("-i restores relative ranges per file", ["sed", "-i", "/x/,+1d", "a", "b"],
             files={"a": "x\n1\n2\n", "b": "x\n3\n4\n"}, expect_files={"a": "2\n", "b": "4\n"}),
        Case("-i without files", ["sed", "-i", "p"], stderr="sed: -i requires an argument\n", status=1),
        Case("-i on a missing file goes on", ["sed", "-i", "s/a/b/", "nosuch", "a"], files={"a": "a\n"},
             stderr="sed: nosuch: No such file or directory\n", status=1, expect_files={"a": "b\n"}),
        Case("-i leaves no temporary file after a script error", ["sed", "-i", "s//x/", "a"],
             files={"a": "a\n"}, stderr="sed: no previous regexp\n", status=1,
             expect_files={"a": "a\n"},
             check=lambda d, r: None if os.listdir(d) == ["a"] else f"left {os.listdir(d)}"),
        Case("-i refuses a directory", ["sed", "-i", "p", "d"], files={"d/": ""},
             stderr="sed: couldn't edit 'd': not a regular file\n", status=1),
    ]
)


def scratch():
    import tempfile
    return tempfile.mkdtemp(prefix="corvane-sed-")


def sed(*args, **kw):
    return subprocess.run([os.path.join(harness.LINKS, "sed"), *args], capture_output=True, **kw)


def test_in_place_keeps_mode_and_set_id_bits():
    if harness.TARGET:
        return "skip"   # the qemu test's user namespace maps only root
    d = scratch()
    path = os.path.join(d, "f")
    with open(path, "w") as f:
        f.write("a\n")
    if os.geteuid() == 0:
        os.chown(path, 65534, 65534)
    os.chmod(path, 0o4751)
    r = sed("-i", "s/a/b/", path)
    assert r.returncode == 0, r
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == 0o4751, oct(st.st_mode)
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (65534, 65534)
    assert open(path).read() == "b\n"


def test_in_place_unwritable_directory_leaves_original():
    if os.geteuid() != 0 or harness.TARGET:   # the second user is not mapped under qemu
        return "skip"
    d = scratch()
    sub = os.path.join(d, "ro")
    os.mkdir(sub)
    path = os.path.join(sub, "f")
    with open(path, "w") as f:
        f.write("keep\n")
    os.chmod(path, 0o666)
    os.chmod(sub, 0o555)
    os.chmod(d, 0o755)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        os.path.join(harness.LINKS, "sed"), "-i", "s/keep/lost/", path],
                       capture_output=True)
    assert r.returncode == 1, r
    assert r.stderr.decode() == f"sed: can't create temp file '{path}XXXXXX': Permission denied\n", r.stderr
    assert open(path).read() == "keep\n"
    assert os.listdir(sub) == ["f"]


def test_in_place_full_disk_leaves_original():
    # A write that fails on a full file system must not replace the file.
    if os.geteuid() != 0:
        return "skip"
    d = scratch()
    mnt = os.path.join(d, "m")
    os.mkdir(mnt)
    script = (f"mount -t tmpfs -o size=64k x {mnt} && printf 'a\\n' > {mnt}/f && "
              f"{os.path.join(harness.LINKS, 'sed')} -i 's/a/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/;"
              + "p;" * 2000 + f"' {mnt}/f; echo $?; cat {mnt}/f; ls {mnt}")
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount --make-rprivate / && " + script],
                       capture_output=True)
    assert r.stdout.decode() == "4\na\nf\n", r
    assert r.stderr.decode() == "sed: write error\n", r.stderr


def test_long_line():
    pairs = (256 if harness.sanitized() else 5 * 1024) * 1024
    line = b"ab" * pairs + b"\n"
    r = sed("s/b/c/g", input=line)
    assert r.returncode == 0
    assert r.stdout == b"ac" * pairs + b"\n"


def test_regex_prefilter_matches_gnu_sed():
    # Lines are skipped when they lack text every match needs; repetitions,
    # groups and brackets must not make that text look required when it is not.
    import shutil
    gnu = shutil.which("sed", path="/usr/bin:/bin")
    if not gnu:
        return "skip"
    lines = ["ac", "abc", "abbc", "bc", "z", "xyz", "xyxyz", "b", "ab", "aab", "y", "xy", "]y", "cy",
             "qq", "aq", "a.c", "a-c", "abab", "aac", "ababc", "c", "xa+b", "e\u00e9", "e"]
    data = ("\n".join(lines) + "\n").encode()
    basic = ["ab*c", "a\\{0,1\\}bc", "\\(xy\\)*z", "a\\+b", "x\\?y", "[ab]c", "[]x]y", "[[:alpha:]]q",
             "a.c", "^ab", "ab$", "a\\|bc", "\\(ab\\)\\{2\\}c", "\\(a\\)\\1c", "a\\{0\\}bc", "x\\(y\\)z",
             "a[.]c", "a\\.c", "e\u00e9*"]
    extended = ["(ab)+c", "a{2}b", "a?b", "(a|b)c", "ab{0}c", "(x(y))z", "a+\\+b", "(ab)?c", "a[+]b"]
    for flags, patterns in (([], basic), (["-E"], extended)):
        for pattern in patterns:
            for script in (f"/{pattern}/p", f"s/{pattern}/<&>/gp"):
                env = dict(os.environ, LC_ALL="C")
                ours = sed("-n", *flags, script, input=data, env=env)
                want = subprocess.run([gnu, "-n", *flags, script], input=data, capture_output=True, env=env)
                assert ours.stdout == want.stdout, (flags, script, ours.stdout, want.stdout)

# A script whose groups nest past the bound is refused, not handed to regcomp
# (which recursed off the stack on it).
CASES += [
    Case("deeply nested groups are refused", ["sed", "-f", "s.sed"],
         files={"s.sed": "s/" + "\\(" * 100000 + "a" + "\\)" * 100000 + "/x/\n"}, stdin="a\n",
         stderr=Re(r"sed: bad regex '(\\\()+a(\\\))+': nested too deeply\n"), status=1),
    Case("too many anchors are refused", ["sed", "-E", "s/a" + "$" * 1000 + "//"], stdin="a\n",
         stderr=Re(r"sed: bad regex 'a\$+': too many anchors\n"), status=1),
    # Found by fuzzing: each stacked + doubled regcomp's memory (37 took 7 GB).
    Case("a long run of stacked repetitions is refused", ["sed", "-E", "s/a" + "+" * 37 + "b//"],
         stdin="ab\n", stderr=Re(r"sed: bad regex 'a\++b': nested too deeply\n"), status=1),
    Case("stacked + between stars is refused", ["sed", "-E", "s/a" + "*+" * 20 + "b//"],
         stdin="ab\n", stderr=Re(r"sed: bad regex 'a(\*\+)+b': nested too deeply\n"), status=1),
    Case("a few stacked repetitions still work", ["sed", "-E", "s/a++*b/X/"], stdin="aab\n", stdout="X\n"),
]
