# head and tail: counts, headers, files that cannot be read, and tail -f / -F
# with a writer appending to, truncating and replacing the file.
import os
import subprocess
import tempfile
import time

import corvane_harness as harness
from corvane_harness import Case, Re

FIVE = "1\n2\n3\n4\n5\n"
USAGE = Re(r"Corvane v1\.25\.1 \(\) multi-call binary\.\n\nUsage: .*")

CASES = [
    Case("head default ten", ["head"], stdin="".join(f"{i}\n" for i in range(20)),
         stdout="".join(f"{i}\n" for i in range(10))),
    Case("head all but last lines", ["head", "-n", "-2", "f"], files={"f": FIVE}, stdout="1\n2\n3\n"),
    Case("head bytes", ["head", "-c", "5", "f"], files={"f": FIVE}, stdout="1\n2\n3"),
    Case("head all but last bytes", ["head", "-c", "-3", "f"], files={"f": FIVE}, stdout="1\n2\n3\n4"),
    Case("head all but more than there is", ["head", "-n", "-9"], stdin=FIVE, stdout=""),
    Case("head all but zero", ["head", "-n", "-0"], stdin="a\nb", stdout="a\nb"),
    Case("head old-style count", ["head", "-3", "f"], files={"f": FIVE}, stdout="1\n2\n3\n"),
    Case("head old-style count with suffix", None, sh="seq 4000 | head -3k | wc -l", stdout="3072\n"),
    Case("head zero lines", ["head", "-n", "0"], stdin=FIVE, stdout=""),
    Case("head last line without newline", ["head", "-n", "-1"], stdin="a\nb", stdout="a\n"),
    Case("head keeps NUL bytes", ["head", "-n", "1"], stdin="a\0b\nc\n", stdout="a\0b\n"),
    Case("head headers between files", ["head", "-n", "1", "a", "b"], files={"a": "x\n", "b": "y\n"},
         stdout="==> a <==\nx\n\n==> b <==\ny\n"),
    Case("head -q", ["head", "-q", "-n", "1", "a", "b"], files={"a": "x\n", "b": "y\n"}, stdout="x\ny\n"),
    Case("head -v names standard input", ["head", "-v", "-n", "1"], stdin="x\n",
         stdout="==> standard input <==\nx\n"),
    Case("head missing file among others", ["head", "-n", "1", "nosuch", "b"], files={"b": "y\n"},
         stdout="==> b <==\ny\n", stderr="head: nosuch: No such file or directory\n", status=1),
    Case("head unreadable input among others", ["head", "-n", "1", "d", "f"], files={"d/": None, "f": "y\n"},
         stdout="==> d <==\n\n==> f <==\ny\n", stderr="head: d: Input/output error\n", status=1),
    Case("head unknown option", ["head", "-x"], stderr=Re(r".*invalid option.*\n.*Usage: head.*"), status=1),
    Case("head bad count", ["head", "-n", "z"], stderr="head: invalid number 'z'\n", status=1),
    Case("head leaves the rest of a seekable input", None,
         sh="(head -n 1; cat) < f", files={"f": "a\nb\nc\n"}, stdout="a\nb\nc\n"),

    Case("tail from second line", ["tail", "-n", "+2", "f"], files={"f": FIVE}, stdout="2\n3\n4\n5\n"),
    Case("tail last bytes", ["tail", "-c", "3", "f"], files={"f": FIVE}, stdout="\n5\n"),
    Case("tail bytes from start", ["tail", "-c", "+3", "f"], files={"f": FIVE}, stdout="2\n3\n4\n5\n"),
    Case("tail zero lines", ["tail", "-n", "0", "f"], files={"f": FIVE}, stdout=""),
    Case("tail unfinished last line counts", ["tail", "-n", "1", "f"], files={"f": "a\nb"}, stdout="b"),
    Case("tail more lines than the file", ["tail", "-n", "9", "f"], files={"f": "a\nb\n"}, stdout="a\nb\n"),
    Case("tail old-style counts", ["tail", "-2", "f"], files={"f": FIVE}, stdout="4\n5\n"),
    Case("tail old-style from start", ["tail", "+4", "f"], files={"f": FIVE}, stdout="4\n5\n"),
    Case("tail pipe lines", None, sh="cat f | tail -n 2", files={"f": FIVE}, stdout="4\n5\n"),
    Case("tail pipe bytes", None, sh="cat f | tail -c 4", files={"f": FIVE}, stdout="4\n5\n"),
    Case("tail pipe without final newline", None, sh="printf 'a\\nb\\nc' | tail -n 2", stdout="b\nc"),
    Case("tail empty file", ["tail", "f"], files={"f": ""}, stdout=""),
    Case("tail headers", ["tail", "-n", "1", "a", "b"], files={"a": "x\n", "b": "y\n"},
         stdout="==> a <==\nx\n\n==> b <==\ny\n"),
    Case("tail -q", ["tail", "-q", "-n", "1", "a", "b"], files={"a": "x\n", "b": "y\n"}, stdout="x\ny\n"),
    Case("tail missing file among others", ["tail", "-n", "1", "nosuch", "b"], files={"b": "y\n"},
         stdout="==> b <==\ny\n",
         stderr="tail: can't open 'nosuch': No such file or directory\n", status=1),
    Case("tail unreadable input among others", ["tail", "-n", "1", "d", "f"], files={"d/": None, "f": "y\n"},
         stdout="==> d <==\n\n==> f <==\ny\n", stderr="tail: read error: Is a directory\n", status=1),
    Case("tail no files left", ["tail", "nosuch"],
         stderr="tail: can't open 'nosuch': No such file or directory\ntail: no files\n", status=1),
    Case("tail long lines", None, sh="tail -n 2 f | wc -c",
         files={"f": "a" * 300000 + "\n" + "b" * 300000 + "\n" + "c" * 300000 + "\n"}, stdout="600002\n"),
    # The last line alone is longer than any fixed window before the end.
    Case("tail last line longer than a megabyte", None, sh="tail -n 1 f | wc -c",
         files={"f": "a\n" + "b" * 1100000 + "\n"}, stdout="1100001\n"),
    Case("tail -s needs a number", ["tail", "-f", "-s", "x", "f"], files={"f": ""},
         stderr="tail: invalid number 'x'\n", status=1),
    Case("tail FIFO stdin is not followed", None, sh="printf 'a\\n' | tail -f", stdout="a\n"),
]


def test_tail_large_file_reads_only_the_end():
    # A sparse 4 GiB file: reading it whole would take far longer than the
    # timeout, seeking to the end does not.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "big")
        with open(path, "wb") as f:
            f.truncate(4 << 30)
            f.write(b"")
        with open(path, "ab") as f:
            f.write(b"x\ny\nlast\n")
        p = subprocess.run([os.path.join(harness.LINKS, "tail"), "-n", "2", path],
                           capture_output=True, timeout=10)
        assert p.stdout == b"y\nlast\n", p.stdout[-40:]
        p = subprocess.run([os.path.join(harness.LINKS, "tail"), "-c", "5", path],
                           capture_output=True, timeout=10)
        assert p.stdout == b"last\n", p.stdout


def read_until(proc, want, seconds):
    import select
    got = b""
    end = time.time() + seconds
    while want not in got and time.time() < end:
        r, _, _ = select.select([proc.stdout], [], [], max(0, end - time.time()))
        if r:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            got += chunk
    return got


def test_tail_follow_growing_and_truncated_file():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "log")
        with open(path, "w") as f:
            f.write("one\ntwo\n")
        p = subprocess.Popen([os.path.join(harness.LINKS, "tail"), "-n", "1", "-f", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert read_until(p, b"two\n", 3) == b"two\n"
            with open(path, "a") as f:
                f.write("three\n")
            assert read_until(p, b"three\n", 3) == b"three\n"
            with open(path, "w") as f:
                f.write("new\n")
            assert read_until(p, b"new\n", 3) == b"new\n"
        finally:
            p.kill()
            p.wait()


def test_tail_retry_follows_replaced_file():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "log")
        with open(path, "w") as f:
            f.write("old\n")
        p = subprocess.Popen([os.path.join(harness.LINKS, "tail"), "-F", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert read_until(p, b"old\n", 3) == b"old\n"
            os.rename(path, path + ".1")
            with open(path, "w") as f:
                f.write("fresh\n")
            assert read_until(p, b"fresh\n", 4) == b"fresh\n"
        finally:
            p.kill()
            _, err = p.communicate()
        assert f"tail: {path} has been replaced; following end of new file\n".encode() in err, err


def test_tail_follow_two_files_with_headers():
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        for path in (a, b):
            open(path, "w").close()
        p = subprocess.Popen([os.path.join(harness.LINKS, "tail"), "-f", a, b],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            start = read_until(p, f"==> {b} <==\n".encode(), 3)
            assert start == f"==> {a} <==\n\n==> {b} <==\n".encode(), start
            with open(a, "a") as f:
                f.write("to a\n")
            got = read_until(p, b"to a\n", 3)
            assert got == f"\n==> {a} <==\nto a\n".encode(), got
        finally:
            p.kill()
            p.wait()


def test_tail_retry_waits_for_a_missing_file():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "later")
        p = subprocess.Popen([os.path.join(harness.LINKS, "tail"), "-F", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(0.3)
            with open(path, "w") as f:
                f.write("arrived\n")
            assert read_until(p, b"arrived\n", 4) == b"arrived\n"
        finally:
            p.kill()
            _, err = p.communicate()
        assert err == (f"tail: can't open '{path}': No such file or directory\n"
                       f"tail: {path} has appeared; following end of new file\n").encode(), err
