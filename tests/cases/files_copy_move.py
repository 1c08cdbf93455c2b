# cp, mv, ln, rm, mkdir and rmdir on scratch trees: output, statuses and the
# resulting tree (types, modes, link counts, targets, times).
import os
import shutil
import stat
import subprocess
import tempfile

import corvane_harness as harness
from corvane_harness import Case, Re

USAGE = Re(r"Corvane v1\.25\.1 \(\) multi-call binary\.\n\nUsage: .*")


def tree(root):
    """Everything that matters about a tree, relative to root, in a comparable form."""
    out = {}
    inodes = {}
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            entry = [oct(st.st_mode), st.st_uid, st.st_gid]
            if stat.S_ISLNK(st.st_mode):
                entry.append(("->", os.readlink(path)))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry.append(f.read())
                entry.append(int(st.st_mtime))
                # hard links: which earlier entry shares the inode
                entry.append(inodes.setdefault(st.st_ino, rel))
                entry.append(st.st_nlink)
            elif kind == stat.S_IFDIR:
                entry.append(int(st.st_mtime))
            out[rel] = entry
    return out


def make_tree(root):
    os.makedirs(os.path.join(root, "sub", "deep"))
    with open(os.path.join(root, "file"), "w") as f:
        f.write("content\n")
    os.chmod(os.path.join(root, "file"), 0o640)
    with open(os.path.join(root, "sub", "exe"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(root, "sub", "exe"), 0o755)
    os.link(os.path.join(root, "file"), os.path.join(root, "sub", "hard"))
    os.symlink("../file", os.path.join(root, "sub", "rel-link"))
    os.symlink("/nonexistent/target", os.path.join(root, "dangling"))
    os.mkfifo(os.path.join(root, "sub", "fifo"))
    os.chmod(os.path.join(root, "sub", "deep"), 0o750)
    for base, dirs, files in os.walk(root, topdown=False):
        for name in dirs + files:
            p = os.path.join(base, name)
            os.utime(p, (1000000000, 1000000000), follow_symlinks=False)
    os.utime(root, (1000000000, 1000000000))


def exists(*paths):
    def check(d, result):
        for p in paths:
            if not os.path.lexists(os.path.join(d, p)):
                return f"{p} missing"
    return check


def missing(*paths):
    def check(d, result):
        for p in paths:
            if os.path.lexists(os.path.join(d, p)):
                return f"{p} should be gone"
    return check


def link_to(path, target):
    def check(d, result):
        p = os.path.join(d, path)
        if not os.path.islink(p) or os.readlink(p) != target:
            return f"{path} is not a link to {target}"
    return check


def mode_is(path, mode):
    def check(d, result):
        got = stat.S_IMODE(os.lstat(os.path.join(d, path)).st_mode)
        if got != mode:
            return f"{path} mode {oct(got)} != {oct(mode)}"
    return check


CASES = [
    Case("cp file into directory", ["cp", "a", "d"], files={"a": "x", "d/": None}, expect_files={"d/a": "x"}),
    Case("cp file to new name", ["cp", "a", "b"], files={"a": "x"}, expect_files={"b": "x"}),
    Case("cp replaces existing file", ["cp", "a", "b"], files={"a": "new", "b": "old"}, expect_files={"b": "new"}),
    Case("cp several into directory", ["cp", "a", "b", "d"], files={"a": "1", "b": "2", "d/": None},
         expect_files={"d/a": "1", "d/b": "2"}),
    Case("cp trailing slash source", ["cp", "-R", "s/", "d"], files={"s/f": "1", "d/": None},
         expect_files={"d/s/f": "1"}),
    Case("cp -R to missing destination", ["cp", "-R", "src", "dst"], files={"src/f": "1", "src/g/h": "2"},
         expect_files={"dst/f": "1", "dst/g/h": "2"}),
    Case("cp directory without -R", ["cp", "src", "a", "d"], files={"src/f": "1", "a": "x", "d/": None},
         stderr="cp: omitting directory 'src'\n", status=1, expect_files={"d/a": "x"}),
    Case("cp -l and -s conflict", ["cp", "-l", "-s", "a", "b"], stderr=USAGE, status=1),
    Case("cp one operand", ["cp", "a"], stderr=USAGE, status=1),
    Case("cp missing source", ["cp", "nosuch", "b"],
         stderr="cp: can't stat 'nosuch': No such file or directory\n", status=1),
    Case("cp -R keeps links, -RL follows", None, sh="cp -R s d1 && cp -RL s d2",
         files={"s/t": "target", "s/l": ("symlink", "t")},
         check=lambda d, r: (link_to("d1/l", "t")(d, r)
                             or (None if not os.path.islink(os.path.join(d, "d2/l"))
                                 and open(os.path.join(d, "d2/l")).read() == "target" else "d2/l not a copy"))),
    Case("cp -s makes symlinks", ["cp", "-s", "/etc/hostname", "l"], check=link_to("l", "/etc/hostname")),
    Case("cp -l makes hard links", ["cp", "-l", "a", "b"], files={"a": "x"},
         check=lambda d, r: None if os.stat(os.path.join(d, "a")).st_nlink == 2 else "not linked"),
    Case("cp -p keeps mode and time", ["cp", "-p", "a", "b"], files={"a": ("mode", 0o604, "x")},
         setup=lambda d: os.utime(os.path.join(d, "a"), (1000, 2000)),
         check=lambda d, r: mode_is("b", 0o604)(d, r)
         or (None if os.stat(os.path.join(d, "b")).st_mtime == 2000 else "mtime lost")),
    Case("cp -u skips newer destination", ["cp", "-u", "a", "b"], files={"a": "new", "b": "keep"},
         setup=lambda d: os.utime(os.path.join(d, "a"), (1000, 1000)), expect_files={"b": "keep"}),
    Case("cp -i declined", ["cp", "-i", "a", "b"], files={"a": "new", "b": "old"}, stdin="n\n",
         stderr="cp: overwrite 'b'? ", expect_files={"b": "old"}),

    Case("mv rename", ["mv", "a", "b"], files={"a": "x"}, expect_files={"b": "x", "a": None}),
    Case("mv into directory", ["mv", "a", "b", "d"], files={"a": "1", "b": "2", "d/": None},
         expect_files={"d/a": "1", "d/b": "2", "a": None}),
    Case("mv -n keeps both", ["mv", "-n", "a", "b"], files={"a": "1", "b": "2"},
         expect_files={"a": "1", "b": "2"}),
    Case("mv -i asks and declines", ["mv", "-i", "a", "b"], files={"a": "1", "b": "2"}, stdin="n\n",
         stderr="mv: overwrite 'b'? ", expect_files={"a": "1", "b": "2"}),
    Case("mv -i asks and accepts", ["mv", "-i", "a", "b"], files={"a": "1", "b": "2"}, stdin="y\n",
         stderr="mv: overwrite 'b'? ", expect_files={"a": None, "b": "1"}),
    Case("mv last of -i -f wins", ["mv", "-i", "-f", "a", "b"], files={"a": "1", "b": "2"},
         expect_files={"b": "1"}),
    Case("mv missing source", ["mv", "nosuch", "b"],
         stderr="mv: can't rename 'nosuch': No such file or directory\n", status=1),
    Case("mv one failing source of two", ["mv", "nosuch", "a", "d"], files={"a": "1", "d/": None},
         stderr="mv: can't rename 'nosuch': No such file or directory\n", status=1,
         expect_files={"d/a": "1"}),

    Case("ln hard", ["ln", "a", "b"], files={"a": "x"},
         check=lambda d, r: None if os.stat(os.path.join(d, "b")).st_nlink == 2 else "not linked"),
    Case("ln -s into directory", ["ln", "-s", "a", "b/"], files={"b/": None}, check=link_to("b/a", "a")),
    Case("ln -s single operand", ["ln", "-s", "/etc/hostname"], check=link_to("hostname", "/etc/hostname")),
    Case("ln missing target", ["ln", "nosuch", "b"], stderr="ln: nosuch: No such file or directory\n", status=1),
    Case("ln existing name", ["ln", "-s", "x", "a"], files={"a": "1"}, stderr="ln: a: File exists\n", status=1),
    Case("ln -f replaces", ["ln", "-sf", "x", "a"], files={"a": "1"}, check=link_to("a", "x")),
    Case("ln -b backs up", ["ln", "-sb", "x", "a"], files={"a": "1"},
         check=lambda d, r: link_to("a", "x")(d, r) or exists("a~")(d, r)),
    Case("ln -b with suffix", ["ln", "-s", "-b", "-S", ".old", "x", "a"], files={"a": "1"},
         expect_files={"a.old": "1"}),
    Case("ln -v", ["ln", "-sv", "t", "l"], stdout="'l' -> 't'\n", check=link_to("l", "t")),
    Case("ln -T refuses a directory", ["ln", "-sT", "t", "d"], files={"d/": None},
         stderr="ln: 'd' is a directory\n", status=1),
    Case("ln -T with three operands", ["ln", "-T", "a", "b", "c"], stderr="ln: -T accepts 2 args max\n", status=1),
    Case("ln -n treats link to directory as a file", ["ln", "-sfn", "new", "l"],
         files={"d/": None, "l": ("symlink", "d")}, check=link_to("l", "new")),
    Case("ln without -n follows link to directory", ["ln", "-sf", "new", "l"],
         files={"d/": None, "l": ("symlink", "d")}, check=link_to("d/new", "new")),

    Case("rm files", ["rm", "a", "b"], files={"a": "", "b": ""}, check=missing("a", "b")),
    Case("rm missing", ["rm", "nosuch"], stderr=Re(r"rm: can't remove 'nosuch': No such file or directory\n"),
         status=1),
    Case("rm -f missing is silent", ["rm", "-f", "nosuch"]),
    Case("rm -f without operands", ["rm", "-f"]),
    Case("rm without operands", ["rm"], stderr=USAGE, status=1),
    Case("rm dot refused", ["rm", "-r", "d/.", "d/..//"], files={"d/f": ""},
         stderr="rm: can't remove '.' or '..'\nrm: can't remove '.' or '..'\n", status=1, check=exists("d/f")),
    Case("rm directory needs -r", ["rm", "d"], files={"d/": None}, stderr=Re(r"rm: .*'d'.*\n"), status=1,
         check=exists("d")),
    Case("rm -r tree", ["rm", "-r", "d"], files={"d/a/b": "", "d/c": ""}, check=missing("d")),
    Case("rm -i declined", ["rm", "-i", "a"], files={"a": ""}, stdin="n\n", stderr=Re(r"rm: .*'a'\? "),
         check=exists("a")),

    Case("mkdir", ["mkdir", "a", "b"], check=exists("a", "b")),
    Case("mkdir existing", ["mkdir", "a"], files={"a/": None},
         stderr="mkdir: can't create directory 'a': File exists\n", status=1),
    Case("mkdir -p parents", ["mkdir", "-p", "a//b/c"], files={"a/b/": None}, check=exists("a/b/c")),
    Case("mkdir -p over a file", ["mkdir", "-p", "f/x"], files={"f": ""},
         stderr="mkdir: can't create directory 'f': File exists\n", status=1),
    Case("mkdir missing parent", ["mkdir", "a/b"], stderr="mkdir: can't create directory 'a/b': No such file or directory\n",
         status=1),
    Case("mkdir dot", ["mkdir", "."]),
    Case("mkdir -m octal", ["mkdir", "-m", "700", "d"], check=mode_is("d", 0o700)),
    Case("mkdir -m symbolic ignores umask", None, sh="umask 077; mkdir -m g+w d", check=mode_is("d", 0o777)),
    Case("mkdir -p umask for parents", None, sh="umask 0777; mkdir -p a/b",
         check=lambda d, r: mode_is("a", 0o300)(d, r) or mode_is("a/b", 0)(d, r)),
    Case("mkdir bad mode", ["mkdir", "-m", "z", "d"], stderr="mkdir: invalid mode 'z'\n", status=1, check=missing("d")),
    Case("mkdir without operands", ["mkdir"], stderr=USAGE, status=1),

    Case("rmdir", ["rmdir", "a"], files={"a/": None}, check=missing("a")),
    Case("rmdir -p", ["rmdir", "-p", "a/b/c"], files={"a/b/c/": None}, check=missing("a")),
    Case("rmdir not empty", ["rmdir", "a", "b"], files={"a/f": "", "b/": None},
         stderr="rmdir: 'a': Directory not empty\n", status=1, check=missing("b")),
    Case("rmdir -p stops at a non-empty parent", ["rmdir", "-p", "a/b"], files={"a/b/": None, "a/f": ""},
         stderr="rmdir: 'a': Directory not empty\n", status=1, check=missing("a/b")),
    Case("rmdir without operands", ["rmdir"], stderr=USAGE, status=1),
]


def test_cp_a_matches_system_cp():
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        make_tree(src)
        subprocess.run(["/bin/cp", "-a", src, os.path.join(d, "gnu")], check=True)
        p = subprocess.run([os.path.join(harness.LINKS, "cp"), "-a", src, os.path.join(d, "ours")],
                           capture_output=True)
        assert p.returncode == 0 and p.stderr == b"", p
        gnu, ours = tree(os.path.join(d, "gnu")), tree(os.path.join(d, "ours"))
        assert ours == gnu, "\n".join(f"{k}: {ours.get(k)} != {gnu.get(k)}"
                                       for k in sorted(set(gnu) | set(ours)) if ours.get(k) != gnu.get(k))
        st = os.stat(os.path.join(d, "ours"))
        assert int(st.st_mtime) == 1000000000


def test_mv_across_file_systems_keeps_content_and_attributes():
    if not os.path.isdir("/dev/shm"):
        return "skip"
    with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
        if os.stat(d).st_dev == os.stat(shm).st_dev:
            return "skip"
        src = os.path.join(d, "src")
        make_tree(src)
        before = tree(src)
        p = subprocess.run([os.path.join(harness.LINKS, "mv"), src, os.path.join(shm, "moved")], capture_output=True)
        assert p.returncode == 0 and p.stderr == b"", p
        assert not os.path.lexists(src)
        assert tree(os.path.join(shm, "moved")) == before
        # A single file across, onto an existing file.
        a = os.path.join(d, "a")
        with open(a, "w") as f:
            f.write("A")
        os.chmod(a, 0o600)
        os.utime(a, (5000, 5000))
        b = os.path.join(shm, "b")
        open(b, "w").close()
        p = subprocess.run([os.path.join(harness.LINKS, "mv"), a, b], capture_output=True)
        assert p.returncode == 0, p
        st = os.stat(b)
        assert open(b).read() == "A" and stat.S_IMODE(st.st_mode) == 0o600 and st.st_mtime == 5000
        # A directory onto a non-directory across file systems.
        os.mkdir(os.path.join(d, "dir"))
        p = subprocess.run([os.path.join(harness.LINKS, "mv"), os.path.join(d, "dir"), b], capture_output=True)
        assert p.returncode == 1 and p.stderr == b"mv: can't overwrite non-directory with directory\n", p
        assert os.path.isdir(os.path.join(d, "dir"))
        # A file onto an empty directory across file systems: a directory is
        # only replaced by a directory.
        os.mkdir(os.path.join(shm, "emptydir"))
        with open(os.path.join(d, "f"), "w") as f:
            f.write("f")
        p = subprocess.run([os.path.join(harness.LINKS, "mv"), os.path.join(d, "f"),
                            os.path.join(shm, "emptydir")], capture_output=True)
        assert p.returncode == 0 and open(os.path.join(shm, "emptydir", "f")).read() == "f", p


def test_rm_r_read_only_directory_and_outside_link():
    with tempfile.TemporaryDirectory() as d:
        outside = os.path.join(d, "outside")
        os.makedirs(os.path.join(outside, "keep"))
        with open(os.path.join(outside, "keep", "precious"), "w") as f:
            f.write("keep me")
        victim = os.path.join(d, "victim")
        os.makedirs(os.path.join(victim, "ro", "inner"))
        open(os.path.join(victim, "ro", "inner", "f"), "w").close()
        os.symlink(outside, os.path.join(victim, "to-outside"))
        os.symlink(os.path.join(outside, "keep"), os.path.join(victim, "ro", "to-keep"))
        os.chmod(os.path.join(victim, "ro"), 0o555)
        try:
            p = subprocess.run([os.path.join(harness.LINKS, "rm"), "-rf", victim], capture_output=True)
            if os.geteuid() == 0:
                assert p.returncode == 0 and not os.path.lexists(victim), p
            else:
                assert p.returncode == 1 and os.path.isdir(os.path.join(victim, "ro")), p
            with open(os.path.join(outside, "keep", "precious")) as f:
                assert f.read() == "keep me"
        finally:
            if os.path.exists(os.path.join(victim, "ro")):
                os.chmod(os.path.join(victim, "ro"), 0o755)
