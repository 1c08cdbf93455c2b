# md5sum and sha256sum against coreutils on a generated corpus, and -c.
import os
import random
import subprocess

import corvane_harness as h
from corvane_harness import Case

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"
EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
ABC_MD5 = "900150983cd24fb0d6963f7d28e17f72"

CASES = [
    Case("md5 of an empty file", ["md5sum", "e"], files={"e": ""}, stdout=f"{EMPTY_MD5}  e\n"),
    Case("sha256 of an empty file", ["sha256sum", "e"], files={"e": ""}, stdout=f"{EMPTY_SHA}  e\n"),
    Case("standard input by default and by dash", ["md5sum", "-", "e"], stdin="abc", files={"e": ""},
         stdout=f"{ABC_MD5}  -\n{EMPTY_MD5}  e\n"),
    Case("missing file fails but goes on", ["md5sum", "nosuch", "e"], files={"e": ""},
         stdout=f"{EMPTY_MD5}  e\n", stderr="md5sum: can't open 'nosuch': No such file or directory\n", status=1),
    Case("directory cannot be read", ["md5sum", "d"], files={"d/": ""},
         stderr="md5sum: can't read 'd': Is a directory\n", status=1),
    Case("check: good, bad, malformed", ["md5sum", "-c", "list"],
         files={"e": "", "x": "x", "list": f"{EMPTY_MD5}  e\n{EMPTY_MD5}  x\nnonsense\n"},
         stdout="e: OK\nx: FAILED\n", stderr="md5sum: WARNING: 2 of 3 computed checksums did NOT match\n", status=1),
    Case("check silently", ["md5sum", "-c", "-s", "list"],
         files={"e": "", "x": "x", "list": f"{EMPTY_MD5}  e\n{EMPTY_MD5}  x\nnonsense\n"}, status=1),
    Case("check warns about format", ["md5sum", "-cw", "list"], files={"list": "nonsense\n"},
         stderr="md5sum: invalid format\nmd5sum: WARNING: 1 of 1 computed checksums did NOT match\n", status=1),
    Case("upper-case digest fails", ["md5sum", "-c", "list"], files={"e": "", "list": f"{EMPTY_MD5.upper()}  e\n"},
         stdout="e: FAILED\n", stderr="md5sum: WARNING: 1 of 1 computed checksums did NOT match\n", status=1),
    Case("binary marker form", ["sha256sum", "-c", "list"], files={"e": "", "list": f"{EMPTY_SHA} *e\n"},
         stdout="e: OK\n"),
    Case("check list from standard input", ["sha256sum", "-c"], stdin=f"{EMPTY_SHA}  e\n", files={"e": ""},
         stdout="e: OK\n"),
    Case("-s needs -c", ["md5sum", "-s", "e"], files={"e": ""}, stderr="md5sum: -s is meaningful only with -c\n",
         status=1),
    Case("-w needs -c", ["md5sum", "-w", "e"], files={"e": ""}, stderr="md5sum: -w is meaningful only with -c\n",
         status=1),
    Case("-b and -t are accepted", ["md5sum", "-b", "-t", "e"], files={"e": ""}, stdout=f"{EMPTY_MD5}  e\n"),
]


def test_against_coreutils():
    import tempfile
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as d:
        names = []
        for size in (0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 4095, 4096, 65536, 65537, 1000003):
            name = os.path.join(d, f"f{size}")
            with open(name, "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(size)))
            names.append(name)
        for tool in ("md5sum", "sha256sum"):
            ours = subprocess.run([os.path.join(h.LINKS, tool)] + names, capture_output=True, check=True).stdout
            theirs = subprocess.run(["/usr/bin/" + tool] + names, capture_output=True, check=True).stdout
            assert ours == theirs, (tool, ours, theirs)
            check = subprocess.run([os.path.join(h.LINKS, tool), "-c", "-"], input=theirs, capture_output=True)
            assert check.returncode == 0 and check.stdout.count(b": OK\n") == len(names), check


# Pipe reads of odd lengths leave part of a block over between reads; the
# carried bytes and the whole blocks after them must hash as one stream.
def test_odd_pipe_reads():
    rng = random.Random(11)
    data = bytes(rng.getrandbits(8) for _ in range(200003))
    for tool in ("md5sum", "sha256sum"):
        outputs = []
        for program in (os.path.join(h.LINKS, tool), "/usr/bin/" + tool):
            read_end, write_end = os.pipe()
            p = subprocess.Popen([program], stdin=read_end, stdout=subprocess.PIPE)
            os.close(read_end)
            at, step = 0, 1
            while at < len(data):
                os.write(write_end, data[at:at + step])
                at += step
                step = step % 197 + 13
            os.close(write_end)
            outputs.append(p.communicate()[0])
        assert outputs[0] == outputs[1], (tool, outputs)
