# less on a real pseudo-terminal: paging, jumps, line numbers, control bytes,
# file lists, standard input, growing input and terminal restoration.
import os
import re
import shutil
import subprocess
import tempfile
import time

from corvane_harness import Case, Pty

BIG = "".join(f"line {i}\n" for i in range(1, 10001))

CASES = [
    Case("not a terminal copies the files", ["less", "a", "b"], files={"a": "1\n", "b": "\x00\x01two"},
         stdout="1\n\x00\x01two"),
    Case("not a terminal copies standard input", ["less"], stdin="x\ny\n", stdout="x\ny\n"),
    Case("not a terminal reports a missing file", ["less", "nope"], stdout="",
         stderr="less: can't open 'nope': No such file or directory\n", status=1),
]


class Less:
    """One less run in a scratch directory; rows counts the status line."""

    def __init__(self, argv, files=None, rows=24, cols=80, shell=False):
        self.scratch = tempfile.mkdtemp(prefix="corvane-less-")
        for name, text in (files or {}).items():
            with open(os.path.join(self.scratch, name), "wb") as f:
                f.write(text.encode("latin-1") if isinstance(text, str) else text)
        if shell:
            argv = ["/bin/sh", "-c", argv]
        self.p = Pty(argv, cwd=self.scratch, rows=rows, cols=cols)

    def expect(self, want, timeout=5):
        """Waits for want in the output, read with plain newlines."""
        regex = re.compile(want.encode("latin-1"), re.S)
        end = time.time() + timeout
        while not regex.search(self.p.output.replace(b"\r\n", b"\n")):
            if time.time() > end:
                raise AssertionError(f"timed out waiting for {want!r}; output was {self.p.output!r}")
            self.p.read_for(0.1)

    def key(self, keys, want):
        """Sends keys and waits for want in the output that follows them."""
        self.p.output = b""
        self.p.send(keys)
        self.expect(want)

    def finish(self):
        self.p.send("q")
        return self.p.wait()

    def cleanup(self):
        self.p.close()
        shutil.rmtree(self.scratch, ignore_errors=True)


def run(argv, files, steps, **kw):
    s = Less(argv, files, **kw)
    try:
        s.expect(steps[0][1] if steps and steps[0][0] == "" else r"\x1b\[24;0H")
        for keys, want in steps:
            if keys:
                s.key(keys, want)
        assert s.finish() == 0
    finally:
        s.cleanup()


def test_paging_a_big_file():
    run(["less", "big"], {"big": BIG}, [
        ("", r"line 23\n.*\x1b\[7mbig\x1b\[0m"),
        (" ", r"\x1b\[Kline 24\n.*line 46\n.*\x1b\[24;0H\x1b\[K:"),
        ("b", r"\x1b\[Kline 1\n"),
        ("j", r"\x1b\[Kline 2\n.*line 24\n"),
        ("k", r"\x1b\[Kline 1\n"),
        ("d", r"\x1b\[Kline 12\n"),
        ("u", r"\x1b\[Kline 1\n"),
        ("G", r"\x1b\[Kline 9979\n.*line 10000\n\x1b\[K~\n.*\(END\)"),
        ("g", r"\x1b\[Kline 1\n"),
        ("\x1b[6~", r"\x1b\[Kline 24\n"),
        ("\x1b[5~", r"\x1b\[Kline 1\n"),
        ("\x1b[F", r"line 10000\n"),
        ("\x1b[H", r"\x1b\[Kline 1\n"),
    ])


def test_number_prefixes():
    run(["less", "big"], {"big": BIG}, [
        ("", r"line 23\n"),
        ("25G", r"\x1b\[Kline 25\n"),
        ("3e", r"\x1b\[Kline 28\n"),
        ("3j", r"\x1b\[24;0H\x1b\[K:$"),         # j does not end a number
        ("2k", r"\x1b\[24;0H\x1b\[K:$"),
        ("g", r"\x1b\[Kline 1\n"),
        ("5\r", r":5.*\x1b\[Kline 6\n"),
        ("2y", r"\x1b\[Kline 4\n"),
        ("0\r", r"\x1b\[Kline 4\n"),
        ("12345678G", r"\x1b\[Kline 4\n"),
        ("10000g", r"\x1b\[Kline 9979\n"),
    ])


def test_percentage_counts_lines_read_so_far():
    s = Less(["less", "big"], {"big": BIG})
    try:
        s.expect(r"line 23\n")
        # only the first screen (24 lines) has been read: half of it is line 13
        s.key("50%", r"\x1b\[Kline 13\n")
        assert s.finish() == 0
    finally:
        s.cleanup()


def test_line_numbers_and_wrapping():
    long = "".join(chr(ord("a") + i % 26) for i in range(200))
    run(["less", "-N", "f"], {"f": "first\n" + long + "\nlast\n"}, [
        ("", r"      1 first\n\x1b\[K      2 " + long[:72] + r"\n\x1b\[K      2 " + long[72:144]
         + r"\n\x1b\[K      2 " + long[144:] + r"\n\x1b\[K      3 last\n\x1b\[K        ~\n"),
    ])
    run(["less", "f"], {"f": long + "\n"}, [
        ("", r"\x1b\[K" + long[:80] + r"\n\x1b\[K" + long[80:160] + r"\n\x1b\[K" + long[160:] + r"\n"),
    ])


def test_control_bytes_and_overstrike():
    run(["less", "f"], {"f": b"a\x00b\x01c\x7fd\x9be\tf\na\bb\n"}, [
        ("", r"a\x1b\[7m@\x1b\[0mb\x1b\[7mA\x1b\[0mc\x1b\[7m\?\x1b\[0md\x1b\[7m\{\x1b\[0me\tf\n"
             r"\x1b\[Kb\n"),
    ])


def test_empty_filler():
    run(["less", "-~", "f"], {"f": "only\n"}, [("", r"only\n\x1b\[K\n\x1b\[K\n")])


def test_quit_at_end():
    s = Less(["less", "-E", "big"], {"big": "".join(f"{i}\n" for i in range(30))})
    try:
        s.expect(r"K22\n")
        s.p.send(" ")
        assert s.p.wait() == 0
    finally:
        s.cleanup()


def test_file_list():
    files = {"a": "alpha\n", "b": "beta\n", "c": "gamma\n"}
    run(["less", "a", "b", "c"], files, [
        ("", r"alpha\n.*a \(file 1 of 3\)"),
        (":p", r"No previous file"),
        (":n", r"beta\n.*b \(file 2 of 3\)"),
        (":n", r"gamma\n.*c \(file 3 of 3\)"),
        (":n", r"No next file"),
        (":d", r"beta\n.*b \(file 2 of 2\)"),
        (":x", r"alpha\n.*a \(file 1 of 2\)"),
        (":d", r"beta\n.*\x1b\[7mb\x1b\[0m"),
    ])


def test_examine_and_log_file():
    s = Less(["less", "a"], {"a": "alpha\n", "b": "beta\nbeta2\n"})
    try:
        s.expect(r"alpha")
        s.key("Enope\r", r"Cannot read this file")
        s.key(":eb\r", r"beta\n")
        s.key("slog\r", r"Done")
        s.key("s\x7f\r", r"\x1b\[7m\x1b\[0m")
        assert s.finish() == 0
        assert open(os.path.join(s.scratch, "log")).read() == "beta\nbeta2\n"
    finally:
        s.cleanup()


def test_standard_input_and_arriving_input():
    run("printf 'one\\ntwo\\n' | less", None, [("", r"one\n.*two\n.*standard input")], shell=True)
    s = Less("(echo first; sleep 1; echo second; sleep 3) | less", shell=True)
    try:
        s.expect(r"first\n")
        s.expect(r"second\n", timeout=8)   # shown without a key press
        s.p.send("q")
        assert s.p.wait(10) == 0
    finally:
        s.cleanup()


def test_terminal_restored():
    for how in ("q", ":q", "\x03", "term"):
        s = Less("trap '' INT; stty -g > before; less big; stty -g > after", {"big": BIG}, shell=True)
        try:
            s.expect(r"line 23\n")
            s.p.send(" ")
            s.expect(r"line 46\n")
            if how == "term":
                with open(f"/proc/{s.p.pid}/task/{s.p.pid}/children") as f:
                    os.kill(int(f.read().split()[0]), 15)
            else:
                s.p.send(how)
            assert s.p.wait() == 0
            before = open(os.path.join(s.scratch, "before")).read()
            after = open(os.path.join(s.scratch, "after")).read()
            assert before == after, (how, before, after)
        finally:
            s.cleanup()


def test_missing_filename_on_a_terminal():
    s = Less(["less"])
    try:
        status = s.p.wait()
        assert status == 1
        assert b"less: missing filename" in s.p.output and b"Usage: less" in s.p.output
    finally:
        s.cleanup()


def test_resize():
    import fcntl
    import struct
    import termios
    s = Less(["less", "big"], {"big": BIG})
    try:
        s.expect(r"line 23\n")
        s.p.output = b""
        fcntl.ioctl(s.p.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 10, 80, 0, 0))
        s.expect(r"\x1b\[Kline 9\n\x1b\[10;0H")
        assert s.finish() == 0
    finally:
        s.cleanup()


def test_bad_input_opens():
    """NUL bytes, invalid UTF-8 and a 1 MiB line: paged without a crash."""
    data = b"\x00\xc3(\xff\xfe\n" + b"y" * (1 << 20) + b"\nlast\n"
    run(["less", "-N", "f"], {"f": data}, [
        ("", r"      1 \x1b\[7m@\x1b\[0m\xc3\(\xff\xfe\n\x1b\[K      2 yyyy"),
        ("G", r"      2 y+\n\x1b\[K      3 last\n"),
        ("g", r"      1 \x1b\[7m@"),
    ])


def test_read_error_is_shown():
    s = Less(["less", "."])
    try:
        s.expect(r"\x1b\[7mread error\x1b\[0m$")   # last on the status line
        assert s.finish() == 0
    finally:
        s.cleanup()
