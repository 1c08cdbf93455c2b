# The fast paths of copying and removal: the kernel-side copy and its
# read/write fallback, descriptor-based attribute setting, and rm -r
# unlinking entries without a stat unless a question may be due.
import os
import stat
import subprocess
import tempfile
import threading

import corvane_harness as harness
from corvane_harness import Pty

CASES = []


def run(*argv, **kw):
    return subprocess.run([os.path.join(harness.LINKS, argv[0]), *argv[1:]], capture_output=True, **kw)


def test_cp_contents_by_kind_of_source():
    payload = os.urandom(300000)
    with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
        same_fs = os.path.join(d, "big")
        other_fs = os.path.join(shm, "big")
        for path in (same_fs, other_fs):
            with open(path, "wb") as f:
                f.write(payload)
        open(os.path.join(d, "empty"), "w").close()
        with open("/proc/version", "rb") as f:
            proc_text = f.read()
        sysfs = "/sys/devices/system/cpu/online"    # claims 4096 bytes
        with open(sysfs, "rb") as f:
            sysfs_text = f.read()
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as f:
                f.write(payload)
        writer = threading.Thread(target=feed)
        writer.start()
        # (source, expected bytes): the same file system, another one (the
        # kernel may refuse to copy across), files whose size is not their
        # length, a pipe, and an empty file.
        table = [(same_fs, payload), (other_fs, payload), ("/proc/version", proc_text), (sysfs, sysfs_text),
                 (fifo, payload),
                 (os.path.join(d, "empty"), b"")]
        for i, (source, want) in enumerate(table):
            target = os.path.join(d, f"copy{i}")
            p = run("cp", source, target, timeout=20)
            assert p.returncode == 0 and p.stderr == b"", (source, p)
            with open(target, "rb") as f:
                assert f.read() == want, source
        writer.join()


def test_cp_p_sets_times_owner_and_mode_on_the_copy():
    with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
        # Modes the umask would cut and set-id bits that an owner change clears.
        for folder in (d, shm):
            for mode in (0o666, 0o4755, 0o2711, 0o600):
                source = os.path.join(folder, f"m{mode:o}")
                with open(source, "wb") as f:
                    f.write(b"x" * 70000)
                os.chmod(source, mode)
                os.utime(source, (1000000000, 1200000000))
                target = os.path.join(d, f"copy-{os.path.basename(folder)}-{mode:o}")
                p = run("cp", "-p", source, target, env={"PATH": "/bin"}, preexec_fn=lambda: os.umask(0o077))
                assert p.returncode == 0 and p.stderr == b"", p
                st = os.stat(target)
                assert stat.S_IMODE(st.st_mode) == mode, (target, oct(st.st_mode))
                assert int(st.st_mtime) == 1200000000 and st.st_size == 70000, target


def make_tree(root):
    os.makedirs(os.path.join(root, "sub", "deeper"))
    for name in ("a", "sub/b", "sub/deeper/c"):
        with open(os.path.join(root, name), "w") as f:
            f.write(name)
    os.mkfifo(os.path.join(root, "sub", "fifo"))
    os.symlink("..", os.path.join(root, "sub", "up"))


def test_rm_r_removes_links_not_their_targets():
    with tempfile.TemporaryDirectory() as d:
        outside = os.path.join(d, "outside")
        os.makedirs(outside)
        open(os.path.join(outside, "keep"), "w").close()
        victim = os.path.join(d, "victim")
        make_tree(victim)
        os.symlink(outside, os.path.join(victim, "to-outside"))
        p = run("rm", "-r", victim, stdin=subprocess.DEVNULL)
        assert p.returncode == 0 and p.stderr == b"" and not os.path.lexists(victim), p
        assert os.path.exists(os.path.join(outside, "keep"))


def immutable(path, on):
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True).returncode == 0


def test_rm_r_entry_that_cannot_go():
    # An immutable file refuses unlinking even to root; the failure is
    # reported with the path, and the rest of the tree still goes.
    with tempfile.TemporaryDirectory() as d:
        victim = os.path.join(d, "v")
        make_tree(victim)
        stuck = os.path.join(victim, "sub", "b")
        if not immutable(stuck, True):
            return  # the file system has no immutable flag
        try:
            p = run("rm", "-rf", victim, stdin=subprocess.DEVNULL)
            assert p.returncode == 1, p
            assert f"rm: can't remove '{stuck}': Operation not permitted".encode() in p.stderr, p
            assert sorted(os.listdir(os.path.join(victim, "sub"))) == ["b"]
            assert os.listdir(victim) == ["sub"]
        finally:
            immutable(stuck, False)


def test_rm_r_on_terminal_still_asks_about_protected_files():
    if harness.TARGET:
        return "skip"   # runs as a second user, which the qemu test's user namespace does not map
    # A write-protected file in a writable directory could be unlinked
    # without a question; on a terminal rm must ask, and a "no" keeps it.
    # As root access() allows everything, so the run drops to nobody.
    d = tempfile.mkdtemp(prefix="corvane-rm-")
    victim = os.path.join(d, "v")
    make_tree(victim)
    protected = os.path.join(victim, "sub", "deeper", "c")
    os.chmod(protected, 0o444)
    argv = [os.path.join(harness.LINKS, "rm"), "-r", "v"]
    if os.geteuid() == 0:
        for folder, _, names in os.walk(d):
            for name in [""] + names:
                os.lchown(os.path.join(folder, name), 65534, 65534)
        os.chmod(d, 0o755)
        argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
    t = Pty(argv, cwd=d)
    try:
        t.expect(r"rm: remove 'v/sub/deeper/c'\? ")
        t.send("n\r")
        assert t.wait() == 1
        assert os.path.exists(protected) and sorted(os.listdir(victim)) == ["sub"]
        assert sorted(os.listdir(os.path.join(victim, "sub"))) == ["deeper"]
        assert os.listdir(os.path.join(victim, "sub", "deeper")) == ["c"]
    finally:
        t.close()
        subprocess.run(["rm", "-rf", d])
