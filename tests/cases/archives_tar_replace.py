# tar extraction over names that already exist: regular files and symlinks
# are created first and clear an old entry only when they clash with it.
import os
import subprocess
import tempfile

import corvane_harness as harness

CASES = []


def build_archive(d):
    src = os.path.join(d, "src")
    os.makedirs(src)
    with open(os.path.join(src, "file"), "w") as f:
        f.write("new file\n")
    os.symlink("file", os.path.join(src, "link"))
    os.mkfifo(os.path.join(src, "fifo"))
    path = os.path.join(d, "a.tar")
    subprocess.run(["tar", "-cf", path, "-C", src, "file", "link", "fifo"], check=True)
    return path


def test_extract_over_existing_entries():
    # (what is on disk under each name before extracting, -k or not,
    #  expected status, expected stderr part)
    table = [
        ("nothing", [], 0, ""),
        ("same kinds", ["file=old", "link->elsewhere", "fifo:fifo"], 0, ""),
        ("swapped kinds", ["file->victim", "link=old", "fifo=old"], 0, ""),
        ("dangling links", ["file->missing", "link->missing", "fifo->missing"], 0, ""),
        ("keep old files", ["file=old", "link->elsewhere"], 1, "File exists"),
    ]
    for label, existing, status, err in table:
        with tempfile.TemporaryDirectory() as d:
            tarball = build_archive(d)
            out = os.path.join(d, "out")
            os.makedirs(out)
            with open(os.path.join(d, "victim"), "w") as f:
                f.write("victim\n")
            for spec in existing:
                if "->" in spec:
                    name, target = spec.split("->")
                    os.symlink(os.path.join(d, target), os.path.join(out, name))
                elif ":" in spec:
                    os.mkfifo(os.path.join(out, spec.split(":")[0]))
                else:
                    name, text = spec.split("=")
                    with open(os.path.join(out, name), "w") as f:
                        f.write(text)
            keep = label.startswith("keep")
            p = subprocess.run([os.path.join(harness.LINKS, "tar"), "-xkf" if keep else "-xf", tarball, "-C", out],
                               capture_output=True)
            assert p.returncode == status and err.encode() in p.stderr, (label, p)
            with open(os.path.join(d, "victim")) as f:
                assert f.read() == "victim\n", f"{label}: wrote through a link"
            if keep:
                with open(os.path.join(out, "file")) as f:
                    assert f.read() == "old", label
                continue
            assert not os.path.islink(os.path.join(out, "file")), label
            with open(os.path.join(out, "file")) as f:
                assert f.read() == "new file\n", label
            assert os.readlink(os.path.join(out, "link")) == "file", label
            assert stat_kind(os.path.join(out, "fifo")) == "fifo", label


def stat_kind(path):
    import stat
    mode = os.lstat(path).st_mode
    return "fifo" if stat.S_ISFIFO(mode) else "other"


def test_extract_file_over_a_directory_fails():
    with tempfile.TemporaryDirectory() as d:
        tarball = build_archive(d)
        out = os.path.join(d, "out")
        os.makedirs(os.path.join(out, "file", "inside"))
        p = subprocess.run([os.path.join(harness.LINKS, "tar"), "-xf", tarball, "-C", out], capture_output=True)
        assert p.returncode != 0 and b"can't remove old file file" in p.stderr, p
        assert os.path.isdir(os.path.join(out, "file", "inside"))


def test_header_checksum_counts_high_bytes_unsigned():
    # Bytes of 0x80 and above in names and links must add as unsigned
    # values, whichever way the sum is computed.
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        os.makedirs(src)
        name = "na\u00efve-\u00fc\u00ff" + "\u00e9" * 40
        with open(os.path.join(src, name), "w") as f:
            f.write("x")
        os.symlink("\u00ff" * 49, os.path.join(src, "l\u00ff"))
        tarball = os.path.join(d, "a.tar")
        subprocess.run(["tar", "-cf", tarball, "-C", src, name, "l\u00ff"], check=True)
        p = subprocess.run([os.path.join(harness.LINKS, "tar"), "-tf", tarball], capture_output=True)
        assert p.returncode == 0 and p.stdout.decode() == f"{name}\nl\u00ff\n", p
        # One flipped bit anywhere in the header is caught.
        data = bytearray(open(tarball, "rb").read())
        for offset in (0, 60, 147, 156, 300, 511):
            bad = bytearray(data)
            bad[offset] ^= 0x80
            p = subprocess.run([os.path.join(harness.LINKS, "tar"), "-tf", "-"], input=bytes(bad),
                               capture_output=True)
            assert p.returncode == 1 and b"invalid tar header checksum" in p.stderr, (offset, p)
