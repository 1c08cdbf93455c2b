# vi on a real pseudo-terminal: edit sessions checked by the file they write,
# messages checked on the screen, write failures, odd input and a key fuzz.
import os
import random
import re
import shutil
import subprocess
import tempfile
import time

import corvane_harness as harness
from corvane_harness import ANY, Case, Re, Vi

ESC = "\x1b"

CASES = [
    Case("no keyboard input is fatal", ["vi", "f"], stdin="", files={"f": "keep\n"}, stdout=ANY,
         stderr="vi: can't read user input\n", status=1, expect_files={"f": "keep\n"}),
    Case("unknown option", ["vi", "-x"], stdout="", stderr=Re(r".*Usage: vi \[OPTIONS\] \[FILE\]\.\.\..*"),
         status=1),
]


def child_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return int(f.read().split()[0])


def session(initial, keys, name="f.txt", files=None, argv=None, quit=":wq\r",
            rows=24, cols=80, screen=(), scratch=None):
    """Runs one edit; returns (file bytes or None, screen output, exit status)."""
    files = dict(files or {})
    if initial is not None:
        files[name] = initial.encode("latin-1") if isinstance(initial, str) else initial
    with Vi(argv or ["vi", name], files=files, scratch=scratch, rows=rows, cols=cols) as p:
        p.keys(keys)
        for text in screen:
            p.expect(text)
        if quit:
            p.settle()
            p.keys(ESC + quit)
        status = p.wait(10)
        return p.content(name), p.output, status


FORTY = "".join(f"l{i:02d}\n" for i in range(1, 41))

# (name, initial text, keys, expected file)
EDITS = [
    ("insert into a new file", None, "ihello" + ESC, "hello\n"),
    ("append and open lines", "a\n", "Ab" + ESC + "oc" + ESC + "Od" + ESC, "ab\nd\nc\n"),
    ("insert at first non-blank", "  x\n", "I-" + ESC, "  -x\n"),
    ("x with a count", "abcdef\n", "l3x", "aef\n"),
    ("x stops at the line end", "ab\ncd\n", "l5x", "a\ncd\n"),
    ("X deletes before the cursor", "abcd\n", "$2X", "ad\n"),
    ("dw and 2dw", "one two three four\n", "dw2dw", "four\n"),
    ("dw on the last word keeps the newline", "one two\nnext\n", "wdw", "one \nnext\n"),
    ("cw keeps the blank after the word", "one two\n", "cwONE" + ESC, "ONE two\n"),
    ("de and d$", "one two three\n", "dewd$", " \n"),
    ("db and d0", "abc def\n", "$dbd0", "f\n"),
    ("D and C", "abc def\nxyz\n", "wDj0Cq" + ESC, "abc \nq\n"),
    ("3dd then dot deletes three more", "1\n2\n3\n4\n5\n6\n7\n", "3dd.", "7\n"),
    ("a count before dot is not used", "1\n2\n3\n4\n5\n6\n", "dd5.", "3\n4\n5\n6\n"),
    ("dd on a one-line file leaves an empty line", "only\n", "dd", "\n"),
    ("dj and dk take whole lines", "1\n2\n3\n4\n5\n", "jdjjdk", "1\n"),
    ("dG is no motion for d", "1\n2\n", "dGx", "\n2\n"),
    ("cc keeps an empty line to type into", "a\nb\n", "ccz" + ESC, "z\nb\n"),
    ("yy p and P", "a\nb\n", "yypjP", "a\na\na\nb\n"),
    ("yw then P puts before the cursor", "ab cd\n", "ywwP", "ab ab cd\n"),
    ("named register", "a\nb\n", '"ayyj"ap', "a\nb\na\n"),
    ("p with a count", "a\n", "yy3p", "a\na\na\na\n"),
    ("x then p swaps characters", "ab\n", "xp", "ba\n"),
    ("undo a delete", "a\nb\n", "ddu", "a\nb\n"),
    ("undo an insert session", "a\n", "ixyz" + ESC + "u", "a\n"),
    ("undo twice", "abc\n", "xxuu", "abc\n"),
    ("U restores the line", "abc\n", "xxU", "abc\n"),
    ("r and a count", "abcd\n", "r-l2rx", "-xxd\n"),
    ("~ toggles and moves", "abC1\n", "4~", "ABc1\n"),
    ("J joins and drops leading blanks", "a\n   b\nc\n", "J", "a b\nc\n"),
    ("R replaces then inserts at the line end", "abc\n", "lRXYZ" + ESC, "aXYZ\n"),
    ("s substitutes characters", "abcd\n", "2sX" + ESC, "Xcd\n"),
    ("f t ; and ,", "a,b,c,d\n", "f,;x", "a,bc,d\n"),
    ("2f and dt", "a,b,c,d\n", "2f,dt,", "a,b,d\n"),
    ("comma repeats backward", "a,b,c\n", "f,$,x", "a,bc\n"),
    ("percent jumps to the match", "(a(b)c)\n", "%x", "(a(b)c\n"),
    ("percent starts at the first bracket", "x [y] z\n", "%x", "x [y z\n"),
    ("counted G and gg", "1\n2\n3\n4\n", "3Gxggx", "\n2\n\n4\n"),
    ("G goes to the last line", "1\n2\n3\n", "Gx", "1\n2\n\n"),
    ("j k keep the column", "abcd\nxyz\nabcd\n", "lljjxkkx", "abd\nxyz\nabd\n"),
    ("plus minus and dollar", "  a\n  b\n", "+x-$x", "  \n  \n"),
    ("brace moves to the empty line", "a\nb\n\nc\n", "}dd", "a\nb\nc\n"),
    ("word motions w b e", "ab.cd ef\n", "wwxbbxex", "bd ef\n"),
    ("big word motions", "ab.cd ef\n", "Wx", "ab.cd f\n"),
    ("shift right and left", "a\n\tb\n", ">>j<<", "\ta\nb\n"),
    ("shift a count of lines", "a\nb\nc\n", "2>>", "\ta\n\tb\nc\n"),
    ("marks", "1\n2\n3\n4\n", "jmaG'ax", "1\n\n3\n4\n"),
    ("search forward and n", "foo\nbar\nbaz\n", "/ba\rnx", "foo\nbar\naz\n"),
    ("search then N goes back", "foo\nbar\nbaz\n", "/ba\rnNx", "foo\nar\nbaz\n"),
    ("question mark searches back", "ab\nab\nab\n", "G?ab\rx", "ab\nb\nab\n"),
    ("empty pattern reuses the last", "xa\nxb\nxc\n", "/x\r/\rx", "xa\nxb\nc\n"),
    ("search wraps to the top", "abc\nxyz\n", "j/ab\rx", "bc\nxyz\n"),
    ("ignorecase is on by default", "x\nABC\n", "/abc\rx", "x\nBC\n"),
    ("set noic makes case count", "x\nABC\nabc\n", ":set noic\r/abc\rx", "x\nABC\nbc\n"),
    ("regex characters are plain", "a.c\nabc\n", "j/.c\rx", "ac\nabc\n"),
    ("dot repeats an open line", "a\n", "ob" + ESC + ".", "a\nb\nb\n"),
    ("dot repeats a change", "aa bb cc\n", "cwX" + ESC + "w.", "X X cc\n"),
    ("dot repeats x with its count", "abcdef\n", "2x.", "ef\n"),
    ("dot repeats J", "a\nb\nc\n", "J.", "a b c\n"),
    ("dot repeats r", "abc\n", "rxl.", "xxc\n"),
    ("dot repeats shifts", "a\n", ">>.", "\t\ta\n"),
    ("dot repeats p", "a\n", "yyp.", "a\na\na\n"),
    ("dot repeats R", "abcd\n", "Rxy" + ESC + "l.", "xyxy\n"),
    ("undo after dot undoes the repeat only", "1\n2\n3\n", "dd.u", "2\n3\n"),
    ("s replaces the first", "a.a.a\na.a\n", ":s/./-/\r", "a-a.a\na.a\n"),
    ("s with g on the current line", "a.a.a\na.a\n", ":s/./-/g\r", "a-a-a\na.a\n"),
    ("s over the whole file", "ab\nab\n", ":%s/a/xa/g\r", "xab\nxab\n"),
    ("s over a range", "a\na\na\n", ":2,3s/a/b/\r", "a\nb\nb\n"),
    ("s with marks as range", "a\na\na\n", "jmajmb:'a,'bs/a/c/\r", "a\nc\nc\n"),
    ("s with another delimiter", "a/b\n", ":s#/#|#\r", "a|b\n"),
    ("s to an empty text", "abcabc\n", ":s/b//g\r", "acac\n"),
    ("colon number goes to the line", "1\n2\n3\n", ":2\rx", "1\n\n3\n"),
    ("colon delete range", "1\n2\n3\n4\n", ":2,3d\r", "1\n4\n"),
    ("colon dollar address", "1\n2\n3\n", ":$d\r", "1\n2\n"),
    ("colon slash address", "a\nb\nkey\nc\n", ":/key/d\r", "a\nb\nc\n"),
    ("colon yank and put", "1\n2\n", ":2y\rp", "1\n2\n2\n"),
    ("read a file after the line", "1\n2\n", ":r other\r", "1\nX\nY\n2\n"),
    ("read without a final newline", "1\n", ":r part\r", "1\nZ\n"),
    ("autoindent copies the blanks", "  a\n", ":set ai\rA\rx" + ESC, "  a\n  x\n"),
    ("no autoindent by default", "  a\n", "A\rx" + ESC, "  a\nx\n"),
    ("tabstop changes shifts", "        a\n", ":set tabstop=4\r<<", "    a\n"),
    ("Ctrl-V inserts a control byte", "\n", "i\x16\x01" + ESC, "\x01\n"),
    ("backspace in insert crosses lines", "a\nb\n", "jiX\x7f\x7f" + ESC, "ab\n"),
    ("insert mode cursor keys", "ac\n", "i\x1b[Cb" + ESC, "abc\n"),
    ("carriage return is a newline", "ab\n", "li\r" + ESC, "a\nb\n"),
    ("showmatch does not eat keys", "\n", "i(a)b" + ESC, "(a)b\n"),
    ("H with a count", FORTY, "3Hx", FORTY.replace("l03", "03")),
    ("M goes to the middle row", FORTY, "Mx", FORTY.replace("l12", "12")),
    ("L goes to the bottom row", FORTY, "Lx", FORTY.replace("l23", "23")),
    ("Ctrl-D moves half a screen", FORTY, "\x04x", FORTY.replace("l12", "12")),
    ("Ctrl-F moves a screen", FORTY, "\x06x", FORTY.replace("l23", "23")),
    ("Ctrl-F then Ctrl-B comes back", FORTY, "\x06\x02x", FORTY.replace("l01", "01")),
    ("page keys", FORTY, "\x1b[6~\x1b[5~x", FORTY.replace("l01", "01")),
    ("Ctrl-E keeps the cursor on the screen", FORTY, "\x05\x05x", FORTY.replace("l03", "03")),
    ("file renames the buffer", "a\n", ":file g.txt\rx:w\r:e! f.txt\rix" + ESC, "xa\n"),
    ("ZZ writes and leaves", "a\n", "xZZ", "\n"),
    ("wq on an unchanged text keeps it", "a\n", "", "a\n"),
]

OTHER = {"other": "X\nY\n", "part": "Z"}


def check_edit(row):
    label, initial, keys, want = row
    quit = ":wq\r" if "ZZ" not in keys else None
    content, output, status = session(initial, keys, files=OTHER, quit=quit)
    want = want.encode("latin-1")
    assert status == 0, f"{label}: exit status {status}"
    assert content == want, f"{label}: file is {content!r}, expected {want!r}\n{output[-600:]!r}"


def test_edit_sessions():
    failures = []
    for row in EDITS:
        try:
            check_edit(row)
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


def test_messages_on_the_screen():
    # (name, initial, keys, expected screen text regex)
    rows = [
        ("missing file", None, "", r"'f\.txt' No such file or directory"),
        ("plain status line on open", "a\nbb\n", "", r"- f\.txt 1/2 50%"),
        ("nothing in register", "a\n", "p", r"Nothing in register D"),
        ("pattern not found", "abc\n", "/zzz\r", r"Pattern not found"),
        ("wrap message", "abc\nx\n", "j/abc\r", r"search hit BOTTOM, continuing at TOP"),
        ("set shows defaults", "a\n", ":set\r", r"noautoindent noflash ignorecase showmatch tabstop=8"),
        ("set changes", "a\n", ":set ai noic\r:set\r", r"autoindent noflash noignorecase showmatch tabstop=8"),
        ("yank report", "a\nb\nc\n", "2yy", r"Yank 2 lines \(4 chars\) using \[D\]"),
        ("delete report", "a\nb\nc\n", '"q3dd', r"Delete 3 lines \(6 chars\) using \[q\]"),
        ("unknown key", "a\n", "K", r"'K' is not implemented"),
        ("unknown colon command", "a\n", ":frob\r", r"'frob' is not implemented"),
        ("unknown g key", "a\n", "gq", r"'gq' is not implemented"),
        ("s without delimiters", "a\n", ":s/a\r", r":s expression missing delimiters"),
        ("read without a name", "a\n", ":r\r", r"No filename given"),
        ("version", "a\n", ":version\r", r"1\.25\.1 "),
        ("line number", "a\nb\nc\n", "G:=\r", r"\x1b\[24;1H\x1b\[K3"),
        ("status line", "a\nb\n", "x", r"- f\.txt \[Modified\] 1/2 50%"),
        ("control bytes shown", "a\x01b\x7f\x80\n", "", r"a\^Ab\^\?\."),
        ("tab expanded", "\tX\n", "", r"\x1b\[1;9HX"),
        ("tilde rows past the end", "a\n", "", r"\x1b\[3;1H~"),
        ("bell without flash", "a\n", ESC, r"\x07"),
        ("flash with the option", "a\n", ":set fl\r" + ESC, r"\x1b\[\?5h.*\x1b\[1;1H\x1b\[J.*\x1b\[\?5l"),
        ("repeat buffer overrun", "a\n", "o" + "x" * 130 + ESC, r"last_modifying_cmd overrun"),
    ]
    failures = []
    for label, initial, keys, want in rows:
        try:
            session(initial, keys, quit=":q!\r", screen=[want])
        except AssertionError as e:
            failures.append(f"{label}: {e}")
    assert not failures, "\n".join(failures)


def test_quit_refuses_then_forced_quit():
    with Vi(files={"f.txt": "a\n"}) as p:
        p.keys("x:q\r")
        p.expect(r"No write since last change \(:q! overrides\)")
        p.keys(":x\r")
        assert p.wait() == 0
        assert p.content() == b"\n"
        content, _, status = session("keep\n", "dd", quit=":q!\r", scratch=p.scratch)
        assert status == 0 and content == b"keep\n", content


def test_write_error_keeps_the_buffer():
    """A failed write reports, leaves the text modified and refuses :q."""
    with Vi(files={"f.txt": "a\n"}) as p:
        p.keys("ob" + ESC + ":w /dev/full\r")
        p.expect(r"Write error: No space left on device")
        p.keys(":wq /dev/full\r")
        time.sleep(0.2)
        p.keys(":q\r")
        p.expect(r"No write since last change")
        p.keys(":wq\r")
        assert p.wait() == 0
        assert p.content() == b"a\nb\n"


def test_read_only_directory():
    """On a read-only file system the file is read only; :w! fails and the
    buffer survives to be written elsewhere."""
    scratch = tempfile.mkdtemp(prefix="corvane-vi-")
    try:
        ro = os.path.join(scratch, "ro")
        os.mkdir(ro)
        with open(os.path.join(ro, "f.txt"), "w") as f:
            f.write("one\n")
        if os.geteuid() == 0:
            argv = ["/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    "mount --make-rprivate / && mount --bind ro ro && "
                    "mount -o remount,bind,ro ro && exec vi ro/f.txt ro/new.txt"]
        else:
            os.chmod(os.path.join(ro, "f.txt"), 0o444)
            os.chmod(ro, 0o555)
            argv = ["vi", "ro/f.txt", "ro/new.txt"]
        with Vi(argv, scratch=scratch, ready=r"\[Readonly\]") as p:
            failed = r"Write error: (Read-only file system|Permission denied)"
            p.steps(("Atwo" + ESC + ":w\r", r"'ro/f\.txt' is read only"),
                    (":w!\r", failed),
                    (":q\r", r"No write since last change"),
                    (":w saved\r", r"'saved' 1L, 7C"),
                    # a file that cannot be created: every way of writing and
                    # leaving reports and keeps the text
                    (":n!\r", r"'ro/new\.txt' No such file or directory"),
                    ("inew" + ESC + ":wq\r", failed))
            p.output = b""
            p.steps((":x\r", failed))
            p.output = b""
            p.steps(("ZZ", failed),
                    (":q\r", r"No write since last change"),
                    (":w saved2\r", r"'saved2' 1L, 4C"))
            p.keys(":q!\r")
            assert p.wait() == 0
        assert open(os.path.join(ro, "f.txt")).read() == "one\n"
        assert not os.path.exists(os.path.join(ro, "new.txt"))
        assert open(os.path.join(scratch, "saved")).read() == "onetwo\n"
        assert open(os.path.join(scratch, "saved2")).read() == "new\n"
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", scratch])
        shutil.rmtree(scratch, ignore_errors=True)


def test_unreadable_file_is_not_overwritten():
    """A file that could not be loaded must not be replaced by the empty text."""
    with Vi(["vi", "pipe"], files={"pipe": ("fifo",)}, ready=r"'pipe' is not a regular file") as p:
        p.steps(("ix" + ESC + ":wq\r", r"'pipe' is read only"), ("ZZ", r"'pipe' is read only"))
        p.keys(":q!\r")
        assert p.wait() == 0


def test_out_of_memory_keeps_the_text():
    # qemu-user reserves the whole guest address space up front, far past the limit.
    if harness.TARGET:
        return "skip"
    # A sanitizer build cannot start under a memory limit at all.
    with open(os.path.realpath(os.path.join(harness.LINKS, "vi")), "rb") as f:
        if b"__asan_init" in f.read():
            return "skip"
    with Vi(["/bin/sh", "-c", "ulimit -v 300000; exec vi f.txt"],
            files={"f.txt": "0123456789\nend\n"}) as p:
        p.keys("yy99999999p")
        p.expect(r"out of memory")
        p.keys("Gx:wq\r")
        assert p.wait() == 0
        assert p.content() == b"0123456789\nnd\n"


def test_read_only_option():
    content, output, status = session("a\n", "x:w\r", quit=":q!\r", argv=["vi", "-R", "f.txt"],
                                      screen=[r"'f\.txt' is read only"])
    assert content == b"a\n" and status == 0


def test_several_files():
    with Vi(["vi", "a", "b", "c"], files={n: n + "\n" for n in "abc"}, ready=r"- a 1/1 100%") as p:
        p.steps((":q\r", r"2 more file\(s\) to edit"),
                (":prev\r", r"No previous files to edit"),
                ("x:n\r", r"No write since last change \(:n! overrides\)"),
                (":wn\r", r"- b 1/1 100%"),
                ("ix" + ESC + ":x\r", r"- c 1/1 100%"),
                (":n\r", r"No more files to edit"))
        p.keys(":q\r")
        assert p.wait() == 0
        got = [p.content(n) for n in "abc"]
        assert got == [b"\n", b"xb\n", b"c\n"], got


def test_start_shows_the_status_line_and_e_the_file():
    # The file opened at start-up gets the plain status line; ":e" reports the file.
    with Vi(["vi", "a.txt"], files={"a.txt": "alpha\nbeta\ngamma\nd\n"}, ready=r"- a\.txt 1/4 25%") as p:
        assert b"4L, 19C" not in p.output, p.output
        p.steps((":e\r", r"'a\.txt' 4L, 19C"))
        p.keys(":q\r")
        assert p.wait() == 0


def test_writing_the_whole_text_elsewhere_ends_modified():
    # After ":w OTHER" or ":%w OTHER" nothing is lost: ":q" leaves at once.
    for write in (":w other\r", ":%w other\r"):
        with Vi(files={"f.txt": "ab\ncd\n"}) as p:
            p.steps(("x" + write, r"'other' 2L, 5C"))
            p.keys(":q\r")
            assert p.wait() == 0, write
            assert p.content("other") == b"b\ncd\n" and p.content() == b"ab\ncd\n", write
    # Some of the lines are not the whole text: the change is still unsaved.
    with Vi(files={"f.txt": "ab\ncd\n"}) as p:
        p.steps(("x:1w part\r", r"'part' 1L, 2C"), (":q\r", r"No write since last change"))
        p.keys(":q!\r")
        assert p.wait() == 0


def test_edit_and_write_other_names():
    with Vi(files={"g.txt": "gee\n", "f.txt": "a\n"}) as p:
        p.steps(("x:e g.txt\r", r"No write since last change \(:e! overrides\)"),
                (":e! g.txt\r", r"'g\.txt' 1L, 4C"),
                ("x:w copy\r", r"'copy' 1L, 3C"))
        p.keys(":q!\r")
        assert p.wait() == 0
        assert p.content("copy") == b"ee\n"
        assert p.content("g.txt") == b"gee\n"
        assert p.content("f.txt") == b"a\n"


def test_shell_list_and_long_messages():
    with Vi(files={"f.txt": b"a\x01\x80b\n"}) as p:
        p.steps((":!echo out; exit 3\r", r"out\r?\n\r?\nshell returned 3\r?\n.*\[Hit return to continue\]"),
                ("\r:list\r", r"a\^A\x1b\[7m\.\x1b\[0mb\$.*\[Hit return to continue\]"),
                ("\r:e " + "n" * 60 + "\r",
                 r"No such file or directory\x1b\[0m\r+\n\x1b\[7m\[Hit return to continue\]"))
        p.keys("\r:q\r")
        assert p.wait() == 0


JOB_PARENT = """
import os, signal, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
modes = termios.tcgetattr(0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp("vi", ["vi", "f.txt"])
_, status = os.waitpid(pid, os.WUNTRACED)
if os.WIFSTOPPED(status):
    os.tcsetpgrp(0, os.getpgrp())
    same = termios.tcgetattr(0) == modes
    os.write(1, b"[stopped, modes " + (b"restored]" if same else b"raw]"))
    os.tcsetpgrp(0, pid)
    os.killpg(pid, signal.SIGCONT)
    _, status = os.waitpid(pid, 0)
os._exit(os.waitstatus_to_exitcode(status))
"""


def test_suspend_and_continue():
    with Vi(["/usr/bin/python3", "-c", JOB_PARENT], files={"f.txt": "a\n"}) as p:
        p.output = b""
        p.keys("\x1a")
        p.expect(r"\x1b\[\?1049l.*\[stopped, modes restored\].*\x1b\[\?1049h.*\x1b\[1;1H\x1b\[J")
        p.keys("x:wq\r")
        assert p.wait() == 0
        assert p.content() == b"\n"


def test_write_shorter_text_truncates():
    content, _, status = session("a long first line\nsecond\n", "dd", quit=":wq\r")
    assert content == b"second\n" and status == 0, content


def test_write_range_to_new_file():
    scratch = tempfile.mkdtemp(prefix="corvane-vi-")
    try:
        content, _, status = session("1\n2\n3\n", ":2,3w part\r", quit=":q\r", scratch=scratch)
        assert content == b"1\n2\n3\n"
        assert open(os.path.join(scratch, "part"), "rb").read() == b"2\n3\n"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_initial_commands():
    content, _, status = session("a\nb\n", "", argv=["vi", "-c", "2d", "f.txt"])
    assert content == b"a\n", content
    with Vi(files={"f.txt": "tab\n"}, env={"EXINIT": "set ai\nset noic"}) as p:
        p.keys(":set\r")
        p.expect(r"autoindent noflash noignorecase showmatch")
        p.keys(":q\r")
        assert p.wait() == 0


def test_binary_bytes_survive():
    data = bytes(range(256)) + b"\n\x00\xff\xc3(\n"
    content, output, status = session(data, "Gx", quit=":wq\r")
    assert content == data.replace(b"\x00\xff", b"\xff", 1), content[-8:]
    assert b"^@^A^B" in output


def test_one_mebibyte_line():
    line = b"x" * (1 << 20) + b"END\n"
    content, output, status = session(line, "$x0x", quit=":wq\r")
    assert status == 0 and content == b"x" * ((1 << 20) - 1) + b"EN\n"


def test_long_line_scrolls_in_tab_steps():
    line = "".join(chr(ord("a") + i % 26) for i in range(100)) + "\n"
    content, output, status = session(line, "$", quit=":q\r", cols=40, screen=[r"\x1b\[1;1H"])
    # the last 40 columns start on a tab stop: columns 64..99 are shown
    assert line[64:100].encode() in output, output[-400:]


def test_resize_redraws():
    import fcntl, struct, termios
    with Vi(files={"f.txt": "a\n"}) as p:
        fcntl.ioctl(p.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        p.expect(r"\x1b\[1;1H\x1b\[J.*\x1b\[30;1H")
        p.keys(":q\r")
        assert p.wait() == 0


def test_interrupt_returns_to_the_top():
    with Vi(files={"f.txt": "1\n2\n3\n"}) as p:
        p.keys("G")
        p.expect(r"3/3")
        p.keys("\x03")       # the terminal drops keys typed with it
        time.sleep(0.2)
        p.keys("x:wq\r")
        assert p.wait() == 0
        assert p.content() == b"\n2\n3\n"


def test_terminal_restored_after_quit_and_kill():
    scratch = tempfile.mkdtemp(prefix="corvane-vi-")
    try:
        with open(os.path.join(scratch, "f.txt"), "w") as f:
            f.write("1\n")
        for how in (":q\r", "ZZ", "term", "hup"):
            with Vi(["/bin/sh", "-c", "stty -g > before; vi f.txt; stty -g > after"],
                    scratch=scratch) as p:
                if how in ("term", "hup"):
                    os.kill(child_of(p.pid), 15 if how == "term" else 1)
                else:
                    p.keys(how)
                assert p.wait() == 0
            before = open(os.path.join(scratch, "before")).read()
            after = open(os.path.join(scratch, "after")).read()
            assert before == after, (how, before, after)
            assert b"\x1b[?1049l" in p.output, how
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


class Screen:
    """A small terminal model: enough of the cursor, erase and text output
    that vi sends to tell what the user sees."""

    CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")

    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.grid = [[" "] * cols for _ in range(rows)]
        self.r = self.c = 0

    def feed(self, data):
        i = 0
        while i < len(data):
            m = self.CSI.match(data, i)
            if m:
                self.control(m.group(1).decode(), chr(m.group(2)[0]))
                i = m.end()
                continue
            b = data[i]
            i += 1
            if b == 13:
                self.c = 0
            elif b == 10:
                self.r = min(self.r + 1, self.rows - 1)
            elif b == 8:
                self.c = max(self.c - 1, 0)
            elif b >= 32 and b != 127 and b != 0x1b:
                if self.c >= self.cols:
                    self.c = 0
                    self.r = min(self.r + 1, self.rows - 1)
                self.grid[self.r][self.c] = chr(b)
                self.c += 1

    def control(self, params, final):
        if params.startswith("?"):
            return
        numbers = [int(n) if n else 0 for n in params.split(";")] if params else []
        if final == "H":
            row = numbers[0] if numbers else 1
            col = numbers[1] if len(numbers) > 1 else 1
            self.r = min(max(row, 1), self.rows) - 1
            self.c = min(max(col, 1), self.cols) - 1
        elif final == "J":
            for c in range(self.c, self.cols):
                self.grid[self.r][c] = " "
            for r in range(self.r + 1, self.rows):
                self.grid[r] = [" "] * self.cols
        elif final == "K":
            for c in range(self.c, self.cols):
                self.grid[self.r][c] = " "

    def lines(self):
        return ["".join(row).rstrip() for row in self.grid]


def settle(p, screen):
    """Feeds the screen model until vi has been quiet for a moment."""
    while True:
        before = len(p.output)
        p.read_for(0.3)
        screen.feed(p.output[before:])
        if len(p.output) == before:
            return


def test_screen_model_shows_the_text():
    text = "".join(f"row {i}\n" for i in range(1, 41))
    # the model reads every byte, the first screen included: nothing waited for
    with Vi(files={"f.txt": text}, ready=False) as p:
        screen = Screen(24, 80)
        settle(p, screen)
        assert screen.lines()[:3] == ["row 1", "row 2", "row 3"]
        p.keys("10Gdd")
        settle(p, screen)
        assert screen.lines()[8:11] == ["row 9", "row 11", "row 12"], screen.lines()
        p.keys("35G")
        settle(p, screen)
        rows = screen.lines()
        assert "row 36" in rows[:23] and rows[23] == "- f.txt [Modified] 35/39 89%", rows
        p.keys("ggOnew" + ESC)
        settle(p, screen)
        assert screen.lines()[:2] == ["new", "row 1"], screen.lines()
        p.keys(":q!\r")
        assert p.wait() == 0


def test_random_keys_never_crash():
    """A seeded key storm: vi must survive it, and its row-by-row updates
    must leave the same screen as a full redraw."""
    rng = random.Random(1919)
    # Everything but the keys that leave, write, suspend, stop output or run
    # commands: those are tested on their own.
    plain = [chr(c) for c in range(32, 127) if chr(c) not in ":Z!"]
    special = [ESC, "\r", "\x7f", "\x08", "\x04", "\x06", "\x02", "\x15", "\x05", "\x19",
               "\x16", "\x0c", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[2~", "\x1b[3~",
               "\x1b[5~", "\x1b[6~", "\x00", "\x80", "\xff"]
    text = "".join(f"line {i} (a[b]{{c}}) \t tab " + "w" * (i * 3) + "\n" for i in range(40))
    with Vi(files={"f.txt": text}, ready=False) as p:
        screen = Screen(24, 80)
        settle(p, screen)
        for n in range(3000):
            k = rng.choice(special) if rng.random() < 0.15 else rng.choice(plain)
            p.send(k.encode("latin-1"))
            if k.startswith(ESC):
                time.sleep(0.06)
            before = len(p.output)
            p.read_for(0.001)
            screen.feed(p.output[before:])
            if n % 500 == 499:
                p.keys(ESC + ESC)
                settle(p, screen)
                shown = screen.lines()[:23]
                p.keys("\x0c")
                settle(p, screen)
                assert screen.lines()[:23] == shown, (n, shown, screen.lines())
        p.keys(ESC + ESC + ESC)
        time.sleep(0.2)
        p.keys(ESC + ":q!\r")
        assert p.wait(10) == 0


def test_features_and_usage():
    r = subprocess.run([os.path.join(__import__("corvane_harness").LINKS, "vi"), "-H"],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert "Usage: vi [OPTIONS] [FILE]..." in r.stderr
