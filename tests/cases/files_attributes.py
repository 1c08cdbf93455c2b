# chmod, chown, chgrp, mkfifo and mknod.
import os
import pwd
import grp
import stat
import subprocess
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re


def mode_of(path):
    return oct(os.lstat(path).st_mode & 0o7777)


def sh(name, script, stdout, **kw):
    return Case(name, None, sh=script, stdout=stdout, **kw)


CASES = [
    sh("octal mode", "touch f; chmod 640 f; stat -c %a f", "640\n"),
    sh("-x is a mode, not an option", "touch f; chmod 755 f; chmod -x f; stat -c %a f", "644\n"),
    sh("symbolic modes", "touch f; chmod 600 f; chmod u+x,go+r f; stat -c %a f", "744\n"),
    sh("-R changes the tree, leaves links alone",
       "mkdir -p d/e; touch d/e/f t; chmod 600 t; ln -s ../../t d/e/l; chmod -R 700 d; stat -c %a d/e d/e/f t",
       "700\n700\n600\n"),
    sh("a link operand changes its target", "touch t; chmod 600 t; ln -s t l; chmod 640 l; stat -c %a t", "640\n"),
    Case("invalid mode", ["chmod", "q+z", "f"], files={"f": ""}, stderr="chmod: invalid mode 'q+z'\n", status=1),
    Case("missing file", ["chmod", "600", "nosuch"], stderr=Re(r"chmod: .*nosuch.*No such file or directory\n"),
         status=1),
    Case("chmod needs two operands", ["chmod", "600"], stderr=Re(r".*Usage: chmod.*"), status=1),
    sh("mkfifo with a mode", "mkfifo -m 600 p; stat -c '%F %a' p", "fifo 600\n"),
    sh("mkfifo of an existing name", "touch p; mkfifo p q; echo $?; stat -c %F q", "1\nfifo\n",
       stderr="mkfifo: p: File exists\n"),
    Case("mkfifo without names", ["mkfifo"], stderr=Re(r".*Usage: mkfifo.*"), status=1),
    sh("mknod fifo", "mknod -m 640 p p; stat -c '%F %a' p", "fifo 640\n"),
    Case("mknod fifo with numbers shows usage", ["mknod", "p", "p", "1", "2"], stderr=Re(r".*Usage: mknod.*"),
         status=1),
    Case("mknod device without numbers shows usage", ["mknod", "d", "c"], stderr=Re(r".*Usage: mknod.*"), status=1),
    Case("mknod bad type", ["mknod", "d", "x", "1", "2"], stderr=Re(r".*Usage: mknod.*"), status=1),
    Case("mknod minor out of range", ["mknod", "d", "c", "1", "1048576"], stderr=Re(r"mknod: .*1048576.*\n"),
         status=1),
    sh("mknod character device", "mknod d c 1 3 && stat -c '%F %t %T' d", "character special file 1 3\n", root=True,
       native_only="makes a device node, which a user namespace may not"),
    sh("mknod block device", "mknod d b 7 200 && stat -c '%F %t %T' d", "block special file 7 c8\n", root=True,
       native_only="makes a device node, which a user namespace may not"),
]


def run(args, cwd):
    return subprocess.run([os.path.join(h.LINKS, args[0])] + args[1:], cwd=cwd, capture_output=True, text=True)


def test_chown_and_chgrp():
    if os.geteuid() != 0 or h.TARGET:   # a second user: not mapped under qemu
        return "skip"
    user = pwd.getpwnam("nobody")
    group = grp.getgrgid(user.pw_gid).gr_name
    with tempfile.TemporaryDirectory() as d:
        f = os.path.join(d, "f")
        open(f, "w").close()
        r = run(["chown", ":" + group, "f"], d)
        assert r.returncode == 0 and os.stat(f).st_gid == user.pw_gid and os.stat(f).st_uid == 0, r
        r = run(["chown", "nobody:", "f"], d)
        assert r.returncode == 0 and os.stat(f).st_uid == user.pw_uid and os.stat(f).st_gid == user.pw_gid, r
        os.chown(f, 0, 0)
        r = run(["chgrp", group, "f"], d)
        assert r.returncode == 0 and os.stat(f).st_gid == user.pw_gid and os.stat(f).st_uid == 0, r
        r = run(["chown", "nosuchuser", "f"], d)
        assert r.returncode == 1 and "nosuchuser" in r.stderr, r


def test_chown_recursive_never_follows_inner_links():
    if os.geteuid() != 0 or h.TARGET:   # a second user: not mapped under qemu
        return "skip"
    with tempfile.TemporaryDirectory() as d:
        outside = os.path.join(d, "outside")
        open(outside, "w").close()
        os.makedirs(os.path.join(d, "tree/sub"))
        open(os.path.join(d, "tree/sub/file"), "w").close()
        os.symlink(outside, os.path.join(d, "tree/sub/link"))
        r = run(["chown", "-R", "nobody", "tree"], d)
        assert r.returncode == 0, r
        nobody = pwd.getpwnam("nobody").pw_uid
        assert os.stat(outside).st_uid == 0, "the link's target was handed over"
        assert os.lstat(os.path.join(d, "tree/sub/link")).st_uid == nobody
        assert os.stat(os.path.join(d, "tree/sub/file")).st_uid == nobody
        assert os.stat(os.path.join(d, "tree")).st_uid == nobody
        # -h on a link operand changes the link itself
        os.symlink(outside, os.path.join(d, "top"))
        r = run(["chown", "-h", "nobody", "top"], d)
        assert r.returncode == 0 and os.stat(outside).st_uid == 0 and os.lstat(os.path.join(d, "top")).st_uid == nobody
        # without -h a link operand changes its target
        r = run(["chown", "nobody", "top"], d)
        assert r.returncode == 0 and os.stat(outside).st_uid == nobody
