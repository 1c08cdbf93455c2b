# dd: block counts, partial records, conversions, skip and seek.
from corvane_harness import Case

DATA = bytes(range(256)) * 8  # 2048 bytes


def counts(i_full, i_part, o_full, o_part):
    return f"{i_full}+{i_part} records in\n{o_full}+{o_part} records out\n"


CASES = [
    Case("count limits whole blocks", ["dd", "bs=1k", "count=3"], stdin=DATA * 4, stdout=(DATA * 4)[:3072].decode("latin-1"),
         stderr=counts(3, 0, 3, 0)),
    Case("partial last block", None, sh="head -c 1000 /dev/zero | dd bs=512 | wc -c", stdout="1000\n",
         stderr=counts(1, 1, 1, 1)),
    Case("sync pads the partial block", None, sh="head -c 1000 /dev/zero | dd bs=512 conv=sync | wc -c",
         stdout="1024\n", stderr=counts(1, 1, 2, 0)),
    Case("separate output blocks", None, sh="printf 0123456789 | dd ibs=1 obs=4", stdout="0123456789",
         stderr=counts(10, 0, 2, 1)),
    Case("skip on a pipe reads and discards", None, sh="printf abcdef | dd skip=2 bs=1", stdout="cdef",
         stderr=counts(4, 0, 4, 0)),
    Case("skip_bytes on a file", ["dd", "if=in", "bs=4", "skip=3", "iflag=skip_bytes"], files={"in": "0123456789"},
         stdout="3456789", stderr=counts(1, 1, 1, 1)),
    Case("seek truncates", None, sh="printf 12345678 > f; printf XY | dd of=f seek=1 bs=4 2>/dev/null; cat f",
         stdout="1234XY"),
    Case("seek with notrunc keeps the rest", None,
         sh="printf 12345678 > f; printf XY | dd of=f seek=1 bs=4 conv=notrunc 2>/dev/null; cat f", stdout="1234XY78"),
    Case("swab swaps pairs", ["dd", "conv=swab"], stdin="abcdef", stdout="badcfe", stderr=counts(0, 1, 0, 1)),
    Case("swab after an odd block", None, sh="(printf abc; /bin/sleep 0.2; printf def) | dd bs=4 conv=swab",
         stdout="bac", stderr="dd: can't swab 3 byte buffer\n", status=1),
    Case("unknown conversion", ["dd", "conv=bad"], stderr="dd: invalid argument 'bad' to 'conv'\n", status=1),
    Case("unknown flag", ["dd", "iflag=direct"], stderr="dd: invalid argument 'direct' to 'iflag'\n", status=1),
    Case("operand without = shows usage", ["dd", "foo"], stderr=__import__("corvane_harness").ANY, status=1),
    Case("bad number", ["dd", "bs=0"], stderr=__import__("corvane_harness").ANY, status=1),
    Case("missing input file", ["dd", "if=nosuch"], stderr="dd: can't open 'nosuch': No such file or directory\n",
         status=1),
    Case("write failure prints the counts", None, sh="printf abc | dd of=/dev/full; echo $?",
         stdout="1\n", stderr="dd: writing '/dev/full': No space left on device\n" + counts(0, 1, 0, 0)),
    Case("suffixes", None, sh="head -c 5000 /dev/zero | dd bs=2k count=1b | wc -c", stdout="5000\n",
         stderr=counts(2, 1, 2, 1)),
]


def test_usr1_prints_counts_and_goes_on():
    import os, signal, subprocess, time, corvane_harness as h
    p = subprocess.Popen([os.path.join(h.LINKS, "dd"), "bs=1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(b"abc")
    p.stdin.flush()
    time.sleep(0.3)
    p.send_signal(signal.SIGUSR1)
    time.sleep(0.3)
    p.stdin.write(b"de")
    p.stdin.close()
    out = p.stdout.read()
    err = p.stderr.read()
    p.wait(timeout=10)
    assert out == b"abcde", out
    assert err == (counts(3, 0, 3, 0) + counts(5, 0, 5, 0)).encode(), err
    assert p.returncode == 0
