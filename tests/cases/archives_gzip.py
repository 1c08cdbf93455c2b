# gzip, gunzip, zcat, bunzip2, bzcat: round trips with the system tools,
# container details, broken input, and what happens to input and output files.
import bz2
import gzip
import os
import random
import struct
import subprocess
import tempfile
import zlib

import corvane_harness as h
from corvane_harness import Case, Re, ANY, Pty


def member(data, flags=0, mtime=0, extra=b"", name=b"", comment=b"", size=None, crc=None, level=6):
    """One gzip member made by hand, so every header field can be set."""
    head = struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, flags, mtime, 0, 3)
    if flags & 4:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        head += name + b"\0"
    if flags & 16:
        head += comment + b"\0"
    if flags & 2:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    return head + body + struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF)


TEXT = b"".join(b"line %d of the router log: eth0 up, lease renewed\n" % i for i in range(3000))
GOOD = member(TEXT)
BZ_TEXT = bz2.compress(TEXT, 9)


def flipped(data, offset, mask=0x01):
    b = bytearray(data)
    b[offset] ^= mask
    return bytes(b)


def fixed_block(*items):
    """A final fixed-code block: ints are literals, (length, distance) pairs are
    matches; only the codes these tests need."""
    bits = [1, 1, 0]

    def put(code, n):  # Huffman codes go most significant bit first
        bits.extend((code >> (n - 1 - i)) & 1 for i in range(n))

    for item in items:
        if isinstance(item, int):
            put(0x30 + item, 8) if item < 144 else put(0x190 + item - 144, 9)
        else:
            length, distance = item
            put(length - 3 + 1, 7)        # codes 257..264: lengths 3..10
            put(distance - 1, 5)          # codes 0..3: distances 1..4
    put(0, 7)                             # end of block
    out = bytearray()
    for i in range(0, len(bits), 8):
        out.append(sum(b << k for k, b in enumerate(bits[i:i + 8])))
    return bytes(out)


def raw_member(body, data):
    return struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0, 0, 0, 3) + body + struct.pack(
        "<II", zlib.crc32(data), len(data))


def stored_block_member(data):
    # A stored block written by hand: header bits, LEN, NLEN, bytes.
    body = b"\x01" + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data
    return struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0, 0, 0, 3) + body + struct.pack(
        "<II", zlib.crc32(data), len(data))


CASES = [
    # Header flags and member structure.
    Case("every header flag", ["zcat", "x.gz"], stdout=TEXT.decode(),
         files={"x.gz": member(TEXT, flags=2 | 4 | 8 | 16, extra=b"AB\x02\x00hi", name=b"x", comment=b"c")}),
    Case("two members are one output", ["gunzip", "-c", "x.gz"], stdout="ab" * 2000 + TEXT.decode(),
         files={"x.gz": member(b"ab" * 2000) + member(TEXT)}),
    Case("garbage after the last member is ignored", ["gunzip", "-c"], stdin=GOOD + b"not gzip at all",
         stdout=TEXT.decode()),
    Case("stored block", ["gunzip", "-c"], stdin=stored_block_member(b"plain bytes\n"), stdout="plain bytes\n"),
    Case("wrong size gives a complete output and status 1", ["gunzip", "-c", "x.gz"],
         files={"x.gz": member(TEXT, size=len(TEXT) + 1)}, stdout=TEXT.decode(),
         stderr="gunzip: incorrect length\n", status=1),
    Case("empty input of gzip is a 20-byte file", None, sh="gzip -c </dev/null | wc -c", stdout="20\n"),
    Case("zeros compress to a small fraction", None,
         sh="head -c 1000000 /dev/zero | gzip -c | wc -c | awk '{print ($1 < 2000)}'", stdout="1\n"),

    # Broken input: the message, status 1, and the input is kept.
    Case("not gzip", ["gunzip", "x.gz"], files={"x.gz": "hello world\n"},
         stderr="gunzip: invalid magic\n", status=1, expect_files={"x.gz": "hello world\n", "x": None}),
    Case("zcat of a non-gzip file", ["zcat", "x"], files={"x": "hello\n"},
         stderr="zcat: no gzip magic\n", status=1),
    Case("zcat of standard input without magic", ["zcat"], stdin="hello\n",
         stderr="zcat: no gzip magic\n", status=1),
    Case("zcat of a missing file", ["zcat", "nosuch.gz"],
         stderr="zcat: nosuch.gz: No such file or directory\n", status=1),
    Case("gunzip of a missing file", ["gunzip", "nosuch.gz"],
         stderr="gunzip: can't stat 'nosuch.gz': No such file or directory\n", status=1),
    Case("method other than deflate", ["gunzip", "x.gz"], files={"x.gz": flipped(GOOD, 2, 0x0F)},
         stderr="gunzip: corrupted data\n", status=1, expect_files={"x.gz": flipped(GOOD, 2, 0x0F).decode("latin-1"),
                                                                    "x": None}),
    Case("crc error", ["gunzip", "x.gz"], files={"x.gz": flipped(GOOD, len(GOOD) - 8)},
         stdout="", stderr="gunzip: crc error\n", status=1, expect_files={"x": None}),
    Case("crc error through zcat fails", ["zcat", "x.gz"], files={"x.gz": member(b"abc\n", crc=1)},
         stdout="abc\n", stderr="zcat: crc error\n", status=1),
    Case("reserved block type", ["gunzip", "-c"],
         stdin=struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0, 0, 0, 3) + b"\x07" + b"\0" * 16,
         stderr="gunzip: corrupted data\n", status=1),
    Case("stored length check", ["gunzip", "-c"],
         stdin=struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0, 0, 0, 3) + b"\x01\x05\x00\x00\x00abcde" + b"\0" * 8,
         stderr="gunzip: corrupted data\n", status=1),
    Case("overlapping match", ["gunzip", "-c"], stdin=raw_member(fixed_block(97, 98, (10, 2)), b"ab" * 6),
         stdout="ab" * 6),
    Case("distance before the start", ["gunzip", "-c"], stdin=raw_member(fixed_block(97, (3, 2)), b"aaaa"),
         stderr="gunzip: corrupted data\n", status=1),
    Case("truncated header", ["gunzip", "-c"], stdin=GOOD[:6], stderr="gunzip: corrupted data\n", status=1),
    Case("truncated name field", ["gunzip", "-c"], stdin=member(b"x", flags=8, name=b"abcdef")[:14],
         stderr="gunzip: corrupted data\n", status=1),
    Case("truncated trailer", ["gunzip", "-c"], stdin=GOOD[:-3], stdout=TEXT.decode(),
         stderr="gunzip: corrupted data\n", status=1),

    # bzip2 input.
    Case("two bzip2 streams are one output", ["bzcat"], stdin=bz2.compress(b"one\n") + bz2.compress(b"two\n"),
         stdout="one\ntwo\n"),
    Case("bytes after a bzip2 stream are ignored", ["bunzip2", "-c"], stdin=bz2.compress(b"one\n") + b"tail",
         stdout="one\n"),
    Case("not bzip2", ["bunzip2", "x.bz2"], files={"x.bz2": "hello\n"}, stderr="bunzip2: invalid magic\n",
         status=1, expect_files={"x.bz2": "hello\n", "x": None}),
    Case("bad bzip2 block size", ["bunzip2", "-c"], stdin=b"BZh0" + BZ_TEXT[4:],
         stderr="bunzip2: bunzip error -2\n", status=1),
    Case("truncated bzip2", ["bunzip2", "x.bz2"], files={"x.bz2": BZ_TEXT[:len(BZ_TEXT) // 2]},
         stderr="bunzip2: bunzip error -3\n", status=1, expect_files={"x": None}),
    Case("bzip2 block crc", ["bunzip2", "-c"], stdin=flipped(BZ_TEXT, 12), stdout=ANY,
         stderr="bunzip2: CRC error\n", status=1),
    Case("bzip2 combined crc", ["bzcat"], stdin=flipped(BZ_TEXT, len(BZ_TEXT) - 2, 0x10), stdout=TEXT.decode(),
         stderr="bzcat: CRC error\n", status=1),

    # File handling.
    Case("gunzip replaces the file and keeps the header time", None,
         sh="gunzip x.gz && ls && stat -c %Y x", files={"x.gz": member(TEXT, mtime=1234567890)},
         stdout="x\n1234567890\n", expect_files={"x": TEXT.decode()}),
    Case("gunzip -c keeps the input", ["gunzip", "-c", "x.gz"], files={"x.gz": GOOD}, stdout=TEXT.decode(),
         expect_files={"x.gz": GOOD.decode("latin-1")}),
    Case("gunzip -t writes nothing", None, sh="gunzip -t x.gz; echo $?; ls", files={"x.gz": GOOD},
         stdout="0\nx.gz\n"),
    Case("gunzip -t of a corrupt file", ["gunzip", "-t", "x.gz"], files={"x.gz": flipped(GOOD, len(GOOD) - 8)},
         stderr="gunzip: crc error\n", status=1),
    Case("tgz becomes tar", None, sh="gunzip a.tgz && ls", files={"a.tgz": GOOD}, stdout="a.tar\n"),
    Case("unknown suffix", ["gunzip", "a.txt", "b.gz"], files={"a.txt": GOOD, "b.gz": GOOD},
         stderr="gunzip: a.txt: unknown suffix - ignored\n", status=1,
         expect_files={"a.txt": GOOD.decode("latin-1"), "b": TEXT.decode(), "b.gz": None}),
    Case("existing output is not replaced", ["gunzip", "b.gz"], files={"b.gz": GOOD, "b": "old\n"},
         stderr="gunzip: can't open 'b': File exists\n", status=1, expect_files={"b": "old\n"}),
    Case("-f replaces an existing output", None, sh="gunzip -f b.gz && ls", files={"b.gz": GOOD, "b": "old\n"},
         stdout="b\n", expect_files={"b": TEXT.decode()}),
    Case("-f with corrupt input keeps the old output", None, sh="gunzip -f b.gz; echo $?; ls",
         files={"b.gz": GOOD[:200], "b": "old\n"}, stdout="1\nb\nb.gz\n",
         stderr="gunzip: unexpected end of file\n", expect_files={"b": "old\n"}),
    Case("gunzip keeps the mode", None, sh="chmod 640 x.gz; gunzip x.gz; stat -c %a x", files={"x.gz": GOOD},
         stdout="640\n"),
    Case("gzip replaces the file", None, sh="gzip a && ls && gunzip -c a.gz", files={"a": "hello\n"},
         stdout="a.gz\nhello\n"),
    Case("gzip of an unreadable input keeps it", None, sh="mkdir d; gzip d; echo $?; ls",
         stdout="1\nd\n", stderr="gzip: read error: Is a directory\n"),
    Case("gzip -c keeps the file", None, sh="gzip -c a | gunzip -c; ls", files={"a": "hello\n"},
         stdout="hello\na\n"),
    Case("gzip -d is gunzip", None, sh="gzip -d a.gz && cat a", files={"a.gz": member(b"hi\n")}, stdout="hi\n"),
    Case("gzip -9 and -1 give valid data", None, sh="gzip -9c a | gzip -d; gzip -1c a | gunzip", files={"a": TEXT},
         stdout=(TEXT + TEXT).decode()),
    Case("bunzip2 replaces the file", None, sh="bunzip2 x.bz2 && ls && cat x", files={"x.bz2": bz2.compress(b"hi\n")},
         stdout="x\nhi\n"),
    Case("zcat of several files", ["zcat", "a.gz", "b.gz"], files={"a.gz": member(b"a\n"), "b.gz": member(b"b\n")},
         stdout="a\nb\n"),
    # "-" is the standard input at its place among the operands, and a bad
    # operand does not stop the ones after it.
    Case("zcat with - among files", ["zcat", "a.gz", "-", "c.gz"], stdin=member(b"b\n"),
         files={"a.gz": member(b"a\n"), "c.gz": member(b"c\n")}, stdout="a\nb\nc\n"),
    Case("zcat goes on after bad operands", ["zcat", "a.gz", "plain", "nosuch.gz", "-", "c.gz"], stdin="text\n",
         files={"a.gz": member(b"a\n"), "plain": "x\n", "c.gz": member(b"c\n")}, stdout="a\nc\n",
         stderr="zcat: no gzip magic\nzcat: nosuch.gz: No such file or directory\nzcat: no gzip magic\n", status=1),
    Case("bzcat with - among files", ["bzcat", "a.bz2", "-", "c.bz2"], stdin=bz2.compress(b"b\n"),
         files={"a.bz2": bz2.compress(b"a\n"), "c.bz2": bz2.compress(b"c\n")}, stdout="a\nb\nc\n"),
    Case("bzcat goes on after a bad operand", ["bzcat", "plain", "-", "c.bz2"], stdin=bz2.compress(b"b\n"),
         files={"plain": "x\n", "c.bz2": bz2.compress(b"c\n")}, stdout="b\nc\n",
         stderr="bzcat: invalid magic\n", status=1),
    Case("gunzip unknown option", ["gunzip", "-x"], stderr=Re(r"gunzip: (invalid|unrecognized) option.*Usage: gunzip \[-cft\].*"),
         status=1),
]


def run(argv, stdin=b"", check=True):
    exe = os.path.join(h.LINKS, argv[0])
    p = subprocess.run(argv, executable=exe if "/" not in argv[0] else None, input=stdin, capture_output=True)
    if check and p.returncode != 0:
        raise AssertionError(f"{argv} exited {p.returncode}: {p.stderr.decode(errors='replace')}")
    return p.stdout


def corpus():
    rnd = random.Random(42)
    words = [b"router", b"lease", b"eth0", b"gateway", b"\n", b" ", b"0.0.0.0"]
    text = b"".join(rnd.choice(words) for _ in range(120000))
    return {
        "empty": b"",
        "one byte": b"x",
        "text": text,
        "random": rnd.randbytes(300000),
        "repetitive": b"abc" * 100000,
        "window - 1": text[:32767],
        "window": text[:32768],
        "window + 1": text[:32769],
        "two windows + 1": text[:65537] ,
        "long runs": b"\0" * 70000 + b"a" * 300 + b"\xff" * 40000,
    }


def test_our_gzip_read_by_system_and_us():
    for name, data in corpus().items():
        for level in ["", "-1", "-5", "-9"]:
            packed = run(["gzip", "-c"] + ([level] if level else []), data)
            got = subprocess.run(["/bin/gzip", "-dc"], input=packed, capture_output=True, check=True).stdout
            assert got == data, f"system gzip read our {name} {level} wrongly"
            assert run(["gunzip", "-c"], packed) == data, f"our {name} {level}"


def test_system_gzip_and_bzip2_read_by_us():
    for name, data in corpus().items():
        for level in range(1, 10):
            packed = subprocess.run(["/bin/gzip", f"-{level}", "-c"], input=data, capture_output=True,
                                    check=True).stdout
            assert run(["gunzip", "-c"], packed) == data, f"gzip -{level} {name}"
        for level in (1, 5, 9):
            packed = subprocess.run(["/bin/bzip2", f"-{level}", "-c"], input=data, capture_output=True,
                                    check=True).stdout
            assert run(["bunzip2", "-c"], packed) == data, f"bzip2 -{level} {name}"


def test_large_sparse_file_round_trip():
    # 100 MiB, mostly zeros with text islands; checked by digest, not held twice.
    with tempfile.TemporaryDirectory() as d:
        big = os.path.join(d, "big")
        with open(big, "wb") as f:
            for i in range(100):
                f.write(b"\0" * (1 << 20) if i % 10 else TEXT[: 1 << 20].ljust(1 << 20, b"."))
        want = subprocess.run(["md5sum"], stdin=open(big, "rb"), capture_output=True).stdout
        sh = (f"{h.LINKS}/gzip -c {big} | /bin/gzip -dc | md5sum; "
              f"/bin/gzip -1c {big} | {h.LINKS}/gunzip -c | md5sum")
        got = subprocess.run(["/bin/sh", "-c", sh], capture_output=True, timeout=120).stdout
        assert got == want * 2, got


def test_every_cut_and_flip_fails_cleanly():
    data = TEXT[:20000]
    good = member(data, flags=8, name=b"n")
    with tempfile.TemporaryDirectory() as d:
        for cut in list(range(0, 30)) + list(range(30, len(good), 97)):
            p = subprocess.run(["gunzip", "-c"], executable=os.path.join(h.LINKS, "gunzip"), input=good[:cut],
                               capture_output=True)
            assert p.returncode == 1, f"cut at {cut} exited {p.returncode}"
            assert p.stderr in (b"gunzip: corrupted data\n", b"gunzip: unexpected end of file\n",
                                b"gunzip: invalid magic\n"), (cut, p.stderr)
        for offset in range(0, len(good), 7):
            bad = flipped(good, offset, 1 << (offset % 8))
            path = os.path.join(d, "f.gz")
            with open(path, "wb") as f:
                f.write(bad)
            p = subprocess.run(["gunzip", path], executable=os.path.join(h.LINKS, "gunzip"), capture_output=True)
            if p.returncode == 0:
                # Only a flip that changes no data (a header byte we skip) may pass.
                with open(os.path.join(d, "f"), "rb") as f:
                    assert f.read() == data, f"flip at {offset} gave wrong data"
                os.unlink(os.path.join(d, "f"))
                continue
            assert p.returncode == 1
            assert os.path.exists(path), f"flip at {offset} lost the input"
            assert not os.path.exists(os.path.join(d, "f")), f"flip at {offset} left an output"


def test_refuses_terminal():
    t = Pty(["gunzip"])
    try:
        t.expect("compressed data not read from terminal, use -f to force it")
        assert t.wait() == 1
    finally:
        t.close()
    t = Pty(["zcat"])    # must refuse before waiting for the magic
    try:
        t.expect("zcat: compressed data not read from terminal, use -f to force it")
        assert t.wait() == 1
    finally:
        t.close()
    t = Pty(["gzip"])
    try:
        t.expect("compressed data not written to a terminal, use -f to force it")
        assert t.wait() == 1
    finally:
        t.close()
