# tar: listing, extraction and creation, round trips with GNU tar in both
# directions (plain and gzip), member selection, and hostile archives.
import io
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re, ANY, Pty


def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def header(name, typeflag=b"0", size=0, link=b"", mode=0o644, mtime=1700000000, uid=0, gid=0,
           size_field=None, checksum=None, magic=b"ustar\x0000", prefix=b""):
    """One raw ustar header block, every field settable for broken cases."""
    name = name.encode() if isinstance(name, str) else name
    link = link.encode() if isinstance(link, str) else link
    b = bytearray(512)
    b[0:len(name[:100])] = name[:100]
    b[100:108] = octal(mode, 8)
    b[108:116] = octal(uid, 8)
    b[116:124] = octal(gid, 8)
    b[124:136] = size_field if size_field is not None else octal(size, 12)
    b[136:148] = octal(mtime, 12)
    b[156:157] = typeflag
    b[157:157 + len(link)] = link
    b[257:265] = magic
    b[345:345 + len(prefix)] = prefix
    b[148:156] = b" " * 8
    total = sum(b) if checksum is None else checksum
    b[148:156] = b"%06o\0 " % total
    return bytes(b)


def member(name, data=b"", **kw):
    data = data.encode() if isinstance(data, str) else data
    pad = b"\0" * (-len(data) % 512)
    return header(name, size=len(data), **kw) + data + pad


END = b"\0" * 1024


def archive(*members):
    return b"".join(members) + END


def pax_member(records, name="././@PaxHeader", typeflag=b"x"):
    return member(name, records, typeflag=typeflag)


def pax_record(key, value):
    text = f" {key}={value}\n"
    n = len(text) + 1
    while len(f"{n}{text}") != n:
        n += 1
    return f"{n}{text}"


SIMPLE = archive(member("a.txt", "alpha\n"), member("d/", typeflag=b"5", mode=0o755),
                 member("d/b.txt", "beta\n", mode=0o600), member("d/l", typeflag=b"2", link="b.txt", mode=0o777))

CASES = [
    # Listing.
    Case("list names", ["tar", "tf", "x.tar"], files={"x.tar": SIMPLE}, stdout="a.txt\nd/\nd/b.txt\nd/l\n"),
    Case("list verbose", ["tar", "-tvf", "x.tar"], files={"x.tar": SIMPLE},
         stdout="-rw-r--r-- 0/0         6 2023-11-14 22:13:20 a.txt\n"
                "drwxr-xr-x 0/0         0 2023-11-14 22:13:20 d/\n"
                "-rw------- 0/0         5 2023-11-14 22:13:20 d/b.txt\n"
                "lrwxrwxrwx 0/0         0 2023-11-14 22:13:20 d/l -> b.txt\n"),
    Case("list from standard input", ["tar", "t"], stdin=SIMPLE, stdout="a.txt\nd/\nd/b.txt\nd/l\n"),
    Case("selected members", ["tar", "tf", "x.tar", "d"], files={"x.tar": SIMPLE}, stdout="d/\nd/b.txt\nd/l\n"),
    Case("member not in archive", ["tar", "tf", "x.tar", "a.txt", "nosuch"], files={"x.tar": SIMPLE},
         stdout="a.txt\n", stderr="tar: nosuch: not found in archive\n", status=1),
    Case("exclusion list", ["tar", "-tf", "x.tar", "-X", "ex"], files={"x.tar": SIMPLE, "ex": "d/b*\na.txt\n"},
         stdout="d/\nd/l\n"),
    Case("inclusion list", ["tar", "-tf", "x.tar", "-T", "in"], files={"x.tar": SIMPLE, "in": "d/l\n"},
         stdout="d/l\n"),
    # A pattern compares as many components as it has: "*.txt" only at the top.
    Case("wildcard operand", ["tar", "tf", "x.tar", "*.txt", "d/*.txt"], files={"x.tar": SIMPLE},
         stdout="a.txt\nd/b.txt\n"),
    Case("prefix field joins the name", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(member("file", "x", prefix=b"some/dir"))}, stdout="some/dir/file\n"),
    Case("GNU long names and links", ["tar", "tvf", "x.tar"],
         files={"x.tar": archive(member("././@LongLink", "L" * 300 + "\0", typeflag=b"L"),
                                 member("././@LongLink", "T" * 200 + "\0", typeflag=b"K"),
                                 member("short", typeflag=b"2", link="cut"))},
         stdout=Re(r"lrw-r--r-- 0/0 +0 \S+ \S+ L{300} -> T{200}\n")),
    Case("pax path record", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(pax_member(pax_record("path", "p" * 150 + "/f")), member("ignored", "x"))},
         stdout="p" * 150 + "/f\n"),
    Case("pax global header is not a name", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(pax_member(pax_record("path", "nope"), typeflag=b"g"), member("yes", "x"))},
         stdout="yes\n"),
    Case("empty archive fails", ["tar", "tf", "x.tar"], files={"x.tar": END}, status=1),
    Case("base-256 size", ["tar", "tvf", "x.tar"],
         files={"x.tar": archive(header("big", size_field=b"\x80" + b"\0" * 7 + b"\0\0\0\x05") + b"hello".ljust(512, b"\0"))},
         stdout=Re(r"-rw-r--r-- 0/0 +5 .* big\n")),

    # Extraction.
    Case("extract to standard output", ["tar", "xOf", "x.tar", "d/b.txt", "a.txt"], files={"x.tar": SIMPLE},
         stdout="alpha\nbeta\n"),
    Case("extract verbose names", ["tar", "-xvf", "x.tar"], files={"x.tar": SIMPLE},
         stdout="a.txt\nd/\nd/b.txt\nd/l\n", expect_files={"d/b.txt": "beta\n", "a.txt": "alpha\n"}),
    Case("extract into -C", None, sh="mkdir out && tar -xf x.tar -C out && readlink out/d/l && stat -c '%a %Y' out/d/b.txt",
         files={"x.tar": SIMPLE}, stdout="b.txt\n600 1700000000\n"),
    Case("-C to a missing directory", ["tar", "-xf", "x.tar", "-C", "nosuch"], files={"x.tar": SIMPLE},
         stderr=Re(r"tar: can't change directory to 'nosuch'.*\n"), status=1),
    Case("existing file is replaced", ["tar", "xf", "x.tar", "a.txt"], files={"x.tar": SIMPLE, "a.txt": "old\n"},
         expect_files={"a.txt": "alpha\n"}),
    Case("-k keeps an existing file", ["tar", "xkf", "x.tar", "a.txt"], files={"x.tar": SIMPLE, "a.txt": "old\n"},
         stderr="tar: can't open 'a.txt': File exists\n", status=1, expect_files={"a.txt": "old\n"}),
    Case("hard link member", None, sh="tar xf x.tar && stat -c %h f g && cat g",
         files={"x.tar": archive(member("f", "data\n"), member("g", typeflag=b"1", link="f"))},
         stdout="2\n2\ndata\n"),
    Case("hard link to a missing target", ["tar", "xf", "x.tar"],
         files={"x.tar": archive(member("g", typeflag=b"1", link="nosuch"))},
         stderr="tar: can't create hardlink from g to nosuch: No such file or directory\n", status=1),
    Case("fifo member", None, sh="tar xf x.tar && stat -c %F p",
         files={"x.tar": archive(member("p", typeflag=b"6"))}, stdout="fifo\n"),
    Case("as another user the umask decides the modes", None, root=True, native_only=h.SECOND_USER,
         sh="chmod 777 .; setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
            "'umask 027; tar xf x.tar && stat -c \"%a %u\" f d'",
         files={"x.tar": archive(member("f", "x", mode=0o4777, uid=0), member("d/", typeflag=b"5", mode=0o777))},
         stdout="750 65534\n750 65534\n"),
    Case("old style letters with operands", ["tar", "xvf", "x.tar", "d/l"], files={"x.tar": SIMPLE},
         stdout="d/l\n"),

    # Broken archives: a message and status 1.
    Case("missing end blocks", ["tar", "tf", "x.tar"], files={"x.tar": member("a", "x")}, stdout="a\n",
         stderr="tar: short read\n", status=1),
    Case("ends inside a member", ["tar", "xf", "x.tar"], files={"x.tar": header("a", size=2000) + b"x" * 600},
         stderr="tar: short read\n", status=1),
    Case("bad checksum", ["tar", "tf", "x.tar"], files={"x.tar": archive(header("a", checksum=5))},
         stderr="tar: invalid tar header checksum\n", status=1),
    Case("bad magic", ["tar", "tf", "x.tar"], files={"x.tar": archive(header("a", magic=b"nonsense"))},
         stderr="tar: invalid tar magic\n", status=1),
    Case("corrupt size", ["tar", "tf", "x.tar"], files={"x.tar": archive(header("a", size_field=b"12x4\0" + b"\0" * 7))},
         stderr="tar: corrupted octal value in tar header\n", status=1),
    Case("negative base-256 size", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(header("a", size_field=b"\xff" * 12))},
         stderr="tar: corrupted octal value in tar header\n", status=1),
    Case("huge size field", ["tar", "xf", "x.tar"],
         files={"x.tar": archive(header("a", size_field=b"77777777777\0"))},
         stderr="tar: short read\n", status=1),
    Case("unknown typeflag", ["tar", "tf", "x.tar"], files={"x.tar": archive(header("a", typeflag=b"Q"))},
         stderr="tar: unknown typeflag: 0x51\n", status=1),
    Case("pax record of length 0", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(pax_member("0 path=x\n"), member("real", "x"))},
         stdout="real\n", stderr="tar: malformed extended header, skipped\n"),
    Case("pax record longer than its header", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(pax_member("999 path=x\n"), member("real", "x"))},
         stdout="real\n", stderr="tar: malformed extended header, skipped\n"),
    Case("oversized long name is skipped", ["tar", "tf", "x.tar"],
         files={"x.tar": archive(header("././@LongLink", typeflag=b"L", size=1 << 21) + b"\0" * (1 << 21),
                                 member("after", "x"))},
         stdout="after\n", stderr="tar: warning: skipping header 'L'\n"),
    Case("not a tar file", ["tar", "tf", "-"], stdin="hello\n", stderr="tar: short read\n", status=1),
    Case("gzip data that is not a tar", ["tar", "tzf", "-"], stdin=b"\x1f\x8b" + b"\0" * 30,
         stderr=Re(r"tar: (corrupted data|short read)\n(tar: (short read|corrupted data)\n)?"), status=1),

    # Options.
    Case("create without names", ["tar", "cf", "x.tar"], stderr="tar: empty archive\n", status=1),
    Case("c and x exclude each other", ["tar", "-c", "-x", "-f", "x.tar", "a"], stderr=Re(r".*Usage: tar .*"),
         status=1),
    Case("an operation is required", ["tar", "-f", "x.tar"], stderr=Re(r".*Usage: tar .*"), status=1),
    Case("create verbose to standard error for -f -", None, sh="tar cvf - d > /dev/null",
         files={"d/x": "1"}, stderr="d/\nd/x\n"),
    Case("create skips the archive itself", None, sh="tar cf d/self.tar d; tar tf d/self.tar",
         files={"d/x": "1"}, stdout="d/\nd/x\n", stderr="tar: d/self.tar: file is the archive; skipping\n"),
    Case("create of a missing file", ["tar", "cf", "x.tar", "nosuch"],
         stderr="tar: nosuch: No such file or directory\ntar: error exit delayed from previous errors\n", status=1),
    Case("create with exclusions", None, sh="printf 'skip*\\n' > ex; tar cf x.tar -X ex d; tar tf x.tar",
         files={"d/keep": "1", "d/skipme": "2", "d/sub/skip2": "3"}, stdout=Re(r"d/\n(d/keep\nd/sub/\n|d/sub/\nd/keep\n)")),
    Case("create from a name list", None, sh="printf 'd/a\\nd/b\\n' > in; tar cf x.tar -T in; tar tf x.tar",
         files={"d/a": "1", "d/b": "2", "d/c": "3"}, stdout="d/a\nd/b\n"),
    Case("create strips leading slash", None, sh="tar cf x.tar $PWD/f 2>err; tar tf x.tar | sed \"s|${PWD#/}|X|\"; sed \"s|${PWD#/}|X|\" err",
         files={"f": "1"}, stdout="X/f\ntar: removing leading '/' from member names\n"),
    Case("-h follows symlinks when creating", None, sh="ln -s real l; tar chf x.tar l; tar tvf x.tar",
         files={"real": "12345"}, stdout=Re(r"-rw-r--r-- \d+/\d+ +5 .* l\n")),
]


# ---- hostile archives: nothing may land outside the target directory -------------

def run_tar(args, cwd, stdin=None):
    return subprocess.run(["tar"] + args, executable=os.path.join(h.LINKS, "tar"), cwd=cwd, input=stdin,
                          capture_output=True)


def tree(root):
    """Everything below root: path -> (kind, mode, size, link target, content digest, mtime)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", oct(st.st_mode & 0o7777))
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    out[rel] = ("file", oct(st.st_mode & 0o7777), f.read(), int(st.st_mtime), st.st_nlink)
            else:
                out[rel] = (stat.S_IFMT(st.st_mode), oct(st.st_mode & 0o7777))
    return out


HOSTILE = [
    ("absolute and parent names",
     archive(member("/abs.txt", "1"), member("../up.txt", "2"), member("a/../../b.txt", "3")),
     {"abs.txt", "up.txt", "b.txt"}, "tar: removing leading '/' from member names\n"),
    ("symlink then a file through it",
     archive(member("esc", typeflag=b"2", link="../outside"), member("esc/x", "evil")), {"esc"}, ANY),
    ("absolute symlink then a file through it",
     archive(member("esc", typeflag=b"2", link="/tmp"), member("esc/corvane-evil", "evil")), {"esc"}, ANY),
    ("hard link out of the tree",
     archive(member("hl", typeflag=b"1", link="../../outside/secret")), set(), ANY),
    ("hard link through a symlink",
     archive(member("s", typeflag=b"2", link="../outside"), member("hl", typeflag=b"1", link="s/secret")),
     {"s"}, ANY),
    ("directory named like an existing symlink",
     archive(member("s", typeflag=b"2", link="../outside"), member("s/", typeflag=b"5", mode=0o777)),
     {"s"}, ANY),
]


def test_hostile_archives_stay_inside():
    for label, data, want, want_err in HOSTILE:
        with tempfile.TemporaryDirectory() as d:
            outside = os.path.join(d, "outside")
            os.mkdir(outside)
            os.chmod(outside, 0o700)
            with open(os.path.join(outside, "secret"), "w") as f:
                f.write("secret")
            target = os.path.join(d, "target")
            os.mkdir(target)
            p = run_tar(["xf", "-"], target, data)
            assert sorted(os.listdir(outside)) == ["secret"], f"{label}: wrote outside"
            assert stat.S_IMODE(os.stat(outside).st_mode) == 0o700, f"{label}: chmod through a link"
            assert not os.path.exists("/tmp/corvane-evil"), label
            got = set(tree(target))
            assert got == want, f"{label}: extracted {got}"
            if want_err is not ANY:
                assert p.stderr.decode() == want_err, (label, p.stderr)
            if label != "absolute and parent names":
                assert p.returncode == 1, f"{label}: status {p.returncode}"


def test_existing_symlink_on_disk_is_not_followed():
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "outside"))
        target = os.path.join(d, "target")
        os.mkdir(target)
        os.symlink("../outside", os.path.join(target, "dir"))
        p = run_tar(["xf", "-"], target, archive(member("dir/file", "x")))
        assert os.listdir(os.path.join(d, "outside")) == []
        assert p.returncode == 1 and b"dir" in p.stderr, p.stderr


# ---- round trips with GNU tar ---------------------------------------------------------

def make_source(root):
    os.makedirs(os.path.join(root, "src", "empty"))
    os.makedirs(os.path.join(root, "src", "d1", "d2"))
    long_dir = os.path.join(root, "src", "n" * 120)
    os.makedirs(long_dir)
    with open(os.path.join(long_dir, "m" * 140), "w") as f:     # path over 255 bytes
        f.write("deep\n")
    with open(os.path.join(root, "src", "f" * 100), "w") as f:  # exactly 100 bytes of name
        f.write("hundred\n")
    with open(os.path.join(root, "src", "text"), "w") as f:
        f.write("line\n" * 2000)
    with open(os.path.join(root, "src", "big"), "wb") as f:
        f.write(os.urandom(3 << 20) + b"tail")
    with open(os.path.join(root, "src", "empty-file"), "w"):
        pass
    os.symlink("text", os.path.join(root, "src", "link"))
    os.symlink("t" * 150, os.path.join(root, "src", "long-link"))
    os.link(os.path.join(root, "src", "text"), os.path.join(root, "src", "d1", "hard"))
    for name, mode in (("odd", 0o4751), ("ro", 0o400), ("sticky", 0o1777)):
        p = os.path.join(root, "src", name)
        with open(p, "w") as f:
            f.write(name)
        os.chmod(p, mode)
    os.chmod(os.path.join(root, "src", "d1", "d2"), 0o750)
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "src")):
        for name in filenames:
            p = os.path.join(dirpath, name)
            if not os.path.islink(p):
                os.utime(p, (1600000000, 1600000000))


def compare_trees(a, b, label):
    ta, tb = tree(a), tree(b)
    assert set(ta) == set(tb), f"{label}: names differ: {set(ta) ^ set(tb)}"
    for k in ta:
        assert ta[k] == tb[k], f"{label}: {k} differs: {ta[k][:2]} vs {tb[k][:2]}"


def test_gnu_archives_extracted_by_us():
    with tempfile.TemporaryDirectory() as d:
        make_source(d)
        for fmt, z in (("ustar", ""), ("gnu", ""), ("pax", ""), ("gnu", "z"), ("pax", "z")):
            if fmt == "ustar":
                # ustar cannot hold the over-long names: leave them out.
                members = [m for m in os.listdir(os.path.join(d, "src")) if len(m) < 100 and m != "long-link"]
                args = ["src/" + m for m in members]
            else:
                args = ["src"]
            arc = os.path.join(d, f"g.{fmt}.tar")
            subprocess.run(["/bin/tar", f"--format={fmt}", f"-c{z}f", arc] + args, cwd=d, check=True)
            ours, theirs = os.path.join(d, "ours"), os.path.join(d, "theirs")
            for t in (ours, theirs):
                shutil.rmtree(t, ignore_errors=True)
                os.mkdir(t)
            p = run_tar([f"-x{z}f", arc, "-C", ours], d)
            assert p.returncode == 0, (fmt, p.stderr)
            subprocess.run(["/bin/tar", f"-x{z}f", arc, "-C", theirs], check=True)
            compare_trees(ours, theirs, f"{fmt}{z}")
            listing = run_tar([f"-t{z}f", arc], d).stdout.decode().split("\n")
            gnu_listing = subprocess.run(["/bin/tar", f"-t{z}f", arc], capture_output=True).stdout.decode().split("\n")
            assert listing == gnu_listing, fmt


def test_our_archives_read_by_gnu_tar():
    with tempfile.TemporaryDirectory() as d:
        make_source(d)
        for z in ("", "z"):
            arc = os.path.join(d, "ours.tar")
            p = run_tar([f"-c{z}f", arc, "src"], d)
            assert p.returncode == 0, p.stderr
            theirs, ours = os.path.join(d, "theirs"), os.path.join(d, "ours")
            for t in (ours, theirs):
                shutil.rmtree(t, ignore_errors=True)
                os.mkdir(t)
            subprocess.run(["/bin/tar", f"-x{z}f", arc, "-C", theirs], check=True)
            compare_trees(os.path.join(d, "src"), os.path.join(theirs, "src"), f"gnu reads ours {z}")
            p = run_tar([f"-x{z}f", arc, "-C", ours], d)
            assert p.returncode == 0, p.stderr
            compare_trees(os.path.join(d, "src"), os.path.join(ours, "src"), f"we read ours {z}")


def test_create_to_standard_output_with_gzip():
    with tempfile.TemporaryDirectory() as d:
        make_source(d)
        p = subprocess.run(["/bin/sh", "-c", f"{h.LINKS}/tar czf - src | /bin/tar tzf - | sort"], cwd=d,
                           capture_output=True)
        q = subprocess.run(["/bin/sh", "-c", "/bin/tar cf - src | /bin/tar tf - | sort"], cwd=d,
                           capture_output=True)
        assert p.stdout == q.stdout and p.stdout, (p.stdout, p.stderr)


def test_large_ids_use_base_256():
    if h.TARGET:
        return "skip"   # the qemu test's user namespace maps no ids this large
    if os.geteuid() != 0:
        return "skip"
    with tempfile.TemporaryDirectory() as d:
        f = os.path.join(d, "f")
        with open(f, "w") as out:
            out.write("x")
        os.chown(f, 16777216, 2097152)
        p = run_tar(["cf", "x.tar", "f"], d)
        assert p.returncode == 0, p.stderr
        listing = subprocess.run(["/bin/tar", "--numeric-owner", "-tvf", "x.tar"], cwd=d,
                                 capture_output=True).stdout.decode()
        assert "16777216/2097152" in listing, listing
        assert "16777216/2097152" in run_tar(["tvf", "x.tar"], d).stdout.decode()


def test_terminal_listing_hides_control_bytes():
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "x.tar"), "wb") as f:
            f.write(archive(member("bad\x1b[2Jname", "x")))
        t = Pty(["tar", "tf", "x.tar"], cwd=d)
        try:
            t.expect(r"bad\?\[2Jname")
            assert t.wait() == 0
            assert b"\x1b[2J" not in t.output
        finally:
            t.close()
