# The small utilities.
import os
import pwd
import subprocess
import tempfile

import corvane_harness as harness
from corvane_harness import Case, Re, ANY

# qemu-user reports the emulated machine, as the router itself would.
MACHINE = "mips" if harness.TARGET == "mipsel" else os.uname().machine

USAGE = Re(r"Corvane v1\.25\.1 \(\) multi-call binary\.\n\nUsage: .*")
ROOT_NAME = pwd.getpwuid(os.getuid()).pw_name
UID = os.getuid()

CASES = [
    Case("cat files and stdin between", ["cat", "a", "-", "b"], stdin="mid\n",
         files={"a": "one\n", "b": "two"}, stdout="one\nmid\ntwo"),
    Case("cat missing file goes on", ["cat", "nosuch", "a"], files={"a": "x"}, stdout="x",
         stderr="cat: can't open 'nosuch': No such file or directory\n", status=1),
    Case("cat directory", ["cat", "d/"], files={"d/": None},
         stderr="cat: read error: Is a directory\n", status=1),
    Case("cat -u", ["cat", "-u"], stdin=b"a\0b", stdout="a\0b"),
    Case("cat large binary", None, sh="head -c 300000 /dev/urandom > r; cat r | cat > s; cmp r s && echo same",
         stdout="same\n"),

    Case("dirname", ["dirname", "/usr/lib/"], stdout="/usr\n"),
    Case("dirname plain name", ["dirname", "file"], stdout=".\n"),
    Case("dirname after --", ["dirname", "--", "-x/y"], stdout="-x\n"),
    Case("dirname two operands", ["dirname", "a", "b"], stderr=USAGE, status=1),

    Case("env -i", ["env", "-i", "A=1"], stdout="A=1\n"),
    Case("env dash clears", ["env", "-", "B=2"], stdout="B=2\n"),
    Case("env -u removes", None, sh="env -u HOME | grep -c '^HOME=' ; true", stdout="0\n"),
    Case("env runs command with settings", ["env", "-i", "X=y", "/bin/sh", "-c", "echo $X"], stdout="y\n"),
    Case("env options stop at the first operand", ["env", "-i", "/bin/sh", "-c", "echo -i"], stdout="-i\n"),
    Case("env command not found", ["env", "nosuch-cmd"],
         stderr="env: can't execute 'nosuch-cmd': No such file or directory\n", status=127),
    Case("env command not executable", ["env", "./f"], files={"f": ("mode", 0o644, "x")},
         stderr="env: can't execute './f': Permission denied\n", status=126),

    Case("fsync files", ["fsync", "a", "-d", "b"], files={"a": "x", "b": "y"}),
    Case("fsync missing", ["fsync", "nosuch", "a"], files={"a": "x"},
         stderr="fsync: can't open 'nosuch': No such file or directory\n", status=1),
    Case("fsync needs a file", ["fsync"], stderr=USAGE, status=1),

    Case("id user name", ["id", "-un"], stdout=ROOT_NAME + "\n"),
    Case("id user number", ["id", "-u"], stdout=f"{UID}\n"),
    Case("id of a named user", ["id", "-g", "nobody"], stdout=f"{pwd.getpwnam('nobody').pw_gid}\n"),
    Case("id default form", ["id", "root"], stdout=Re(r"uid=0\(root\) gid=0\(root\) groups=0\(root\).*\n")),
    Case("id unknown user", ["id", "nosuchuser"], stderr="id: unknown user nosuchuser\n", status=1),
    Case("id -n needs -u -g or -G", ["id", "-n"], stderr=USAGE, status=1),
    Case("id -u and -g conflict", ["id", "-u", "-g"], stderr=USAGE, status=1),
    Case("id name missing gives number", ["id", "-gn"], root=True, stdout=Re(r"\S+\n")),

    Case("nice prints priority", ["nice"], stdout=f"{os.getpriority(os.PRIO_PROCESS, 0)}\n"),
    Case("nice -n runs with adjustment", ["nice", "-n", "5", "nice"],
         stdout=f"{os.getpriority(os.PRIO_PROCESS, 0) + 5}\n"),
    Case("nice attached and old forms", None, sh="nice -n3 nice; nice -2 nice; nice nice",
         stdout="".join(f"{os.getpriority(os.PRIO_PROCESS, 0) + k}\n" for k in (3, 2, 10))),
    Case("nice needs a command", ["nice", "-n", "5"], stderr=USAGE, status=1),
    Case("nice bad adjustment", ["nice", "-n", "x", "true"], stderr="nice: invalid number 'x'\n", status=1),

    Case("nohup needs a command", ["nohup"], stderr=USAGE, status=127),
    Case("nohup missing command", ["nohup", "nosuch-cmd"],
         stderr="nohup: can't execute 'nosuch-cmd': No such file or directory\n", status=127),
    Case("nohup without terminal runs command", ["nohup", "/bin/sh", "-c", "echo out; kill -HUP $$; echo alive"],
         stdout="out\nalive\n"),

    Case("pwd", ["pwd"], stdout=Re(r"/.*corvane-test-[^/]*\n")),

    Case("readlink", ["readlink", "l"], files={"l": ("symlink", "target")}, stdout="target\n"),
    Case("readlink -n", ["readlink", "-n", "l"], files={"l": ("symlink", "t")}, stdout="t"),
    Case("readlink of a file is quiet", ["readlink", "f"], files={"f": "x"}, status=1),
    Case("readlink -v reports", ["readlink", "-v", "f"], files={"f": "x"},
         stderr="readlink: f: cannot read link: not a symlink\n", status=1),
    Case("readlink -f", ["readlink", "-f", "l"], files={"d/": None, "l": ("symlink", "d//.")},
         stdout=Re(r"/.*/d\n")),
    Case("readlink needs one operand", ["readlink", "a", "b"], stderr=USAGE, status=1),

    Case("seq last", ["seq", "3"], stdout="1\n2\n3\n"),
    Case("seq fraction", ["seq", "1", "0.5", "2"], stdout="1.0\n1.5\n2.0\n"),
    Case("seq width", ["seq", "-w", "8", "10"], stdout="08\n09\n10\n"),
    Case("seq separator", ["seq", "-s", ",", "3"], stdout="1,2,3\n"),
    Case("seq down", ["seq", "3", "-1", "1"], stdout="3\n2\n1\n"),
    Case("seq empty range", ["seq", "2", "1"], stdout=""),
    Case("seq negative after --", ["seq", "--", "-1", "1"], stdout="-1\n0\n1\n"),
    Case("seq negative first is an option", ["seq", "-1", "1"], stderr=Re(r".*Usage: seq.*"), status=1),
    Case("seq bad number", ["seq", "x"], stderr=USAGE, status=1),
    Case("seq too many", ["seq", "1", "2", "3", "4"], stderr=USAGE, status=1),
    Case("seq stops on closed output", None, sh="seq 0 0 1 | head -n 2", stdout="0\n0\n"),

    Case("sleep sum", None, sh="sleep 0 0s; echo $?", stdout="0\n"),
    Case("sleep bad number", ["sleep", "1x"], stderr="sleep: invalid number '1x'\n", status=1),
    Case("sleep needs operand", ["sleep"], stderr=USAGE, status=1),
    Case("sleep sum overflow", ["sleep", "4294967295", "1"],
         stderr="sleep: number 1 is not in 0..0 range\n", status=1),
    Case("usleep", ["usleep", "1000"]),
    Case("usleep needs operand", ["usleep"], stderr=USAGE, status=1),
    Case("sync", ["sync"]),

    Case("tee to files and stdout", ["tee", "a", "b"], stdin="hi\n", stdout="hi\n",
         expect_files={"a": "hi\n", "b": "hi\n"}),
    Case("tee -a appends", ["tee", "-a", "a"], stdin="new\n", files={"a": "old\n"}, stdout="new\n",
         expect_files={"a": "old\nnew\n"}),
    Case("tee dash is stdout again", ["tee", "-"], stdin="x\n", stdout="x\nx\n"),
    Case("tee unwritable file", ["tee", "d/", "a"], files={"d/": None}, stdin="x\n", stdout="x\n",
         stderr="tee: d/: Is a directory\n", status=1, expect_files={"a": "x\n"}),

    Case("tty not a terminal", ["tty"], stdout="not a tty\n", status=1),
    Case("tty -s", ["tty", "-s"], status=1),
    Case("tty operand", ["tty", "x"], stdout="not a tty\n", status=1),
    Case("tty bad option", ["tty", "-x"], stderr=Re(".*Usage: tty.*"), status=2),

    Case("uname default", ["uname"], stdout=os.uname().sysname + "\n"),
    Case("uname -a", ["uname", "-a"], stdout=" ".join([os.uname().sysname, os.uname().nodename,
                                                         os.uname().release, os.uname().version,
                                                         MACHINE, "GNU/Linux"]) + "\n"),
    Case("uname -p", ["uname", "-p"], stdout="unknown\n"),
    Case("uname order", ["uname", "-o", "-m", "-i", "-r"],
         stdout=f"{os.uname().release} {MACHINE} unknown GNU/Linux\n"),
    Case("uname long options", ["uname", "--kernel-name", "--nodename"],
         stdout=f"{os.uname().sysname} {os.uname().nodename}\n"),
    Case("uname operand", ["uname", "x"], stderr=USAGE, status=1),
]


def test_tty_on_a_terminal():
    t = harness.Pty(["tty"])
    t.read_for(1)
    assert b"/dev/pts/" in t.output, t.output


def test_nohup_on_a_terminal_appends_to_nohup_out():
    with tempfile.TemporaryDirectory() as d:
        t = harness.Pty(["nohup", "/bin/sh", "-c", "echo to-file; echo err >&2"], cwd=d)
        assert t.wait() == 0
        assert b"nohup: appending output to nohup.out" in t.output, t.output
        with open(os.path.join(d, "nohup.out")) as f:
            got = f.read()
            assert got == "to-file\nerr\n", got
        assert oct(os.stat(os.path.join(d, "nohup.out")).st_mode & 0o777) == "0o600"


def test_nohup_falls_back_to_home():
    with tempfile.TemporaryDirectory() as d:
        home = os.path.join(d, "home")
        work = os.path.join(d, "work")
        os.mkdir(home)
        os.makedirs(os.path.join(work, "nohup.out"))   # a directory: cannot be appended to
        t = harness.Pty(["nohup", "/bin/sh", "-c", "echo there"], cwd=work, env={"HOME": home})
        assert t.wait() == 0
        assert f"appending output to {home}/nohup.out".encode() in t.output, t.output
        with open(os.path.join(home, "nohup.out")) as f:
            got = f.read()
            assert got == "there\n", got


def test_chroot_runs_command_in_scratch_root():
    # Under qemu-user the binfmt handler's interpreter is not inside the new root.
    if os.geteuid() != 0 or harness.TARGET:
        return "skip"
    with tempfile.TemporaryDirectory() as root:
        # A static copy of the executable needs nothing else inside the root.
        exe = os.path.realpath(os.path.join(harness.LINKS, "corvane"))
        os.makedirs(os.path.join(root, "bin"))
        static = os.path.join(os.path.dirname(exe), "corvane-static")
        if not os.path.exists(static):
            libs = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
            for token in libs.split():
                if token.startswith("/") and os.path.exists(token):
                    dest = os.path.join(root, token.lstrip("/"))
                    os.makedirs(os.path.dirname(dest), exist_ok=True)
                    subprocess.run(["cp", "-L", token, dest], check=True)
            static = exe
        subprocess.run(["cp", static, os.path.join(root, "bin", "corvane")], check=True)
        os.symlink("corvane", os.path.join(root, "bin", "pwd"))
        os.symlink("corvane", os.path.join(root, "bin", "cat"))
        with open(os.path.join(root, "marker"), "w") as f:
            f.write("inside\n")
        p = subprocess.run([os.path.join(harness.LINKS, "chroot"), root, "/bin/cat", "/marker"],
                           capture_output=True)
        assert p.stdout == b"inside\n" and p.returncode == 0, p
        p = subprocess.run([os.path.join(harness.LINKS, "chroot"), root, "/bin/pwd"], capture_output=True)
        assert p.stdout == b"/\n", p
        p = subprocess.run([os.path.join(harness.LINKS, "chroot"), root, "/nosuch"], capture_output=True)
        assert p.returncode == 127 and p.stderr == b"chroot: can't execute '/nosuch': No such file or directory\n", p
        # Without a command the shell named by SHELL runs with -i.
        p = subprocess.run([os.path.join(harness.LINKS, "chroot"), root], capture_output=True,
                           env={"SHELL": "/bin/cat"})
        assert p.returncode == 1 and b"/bin/cat: invalid option -- 'i'" in p.stderr, p
        p = subprocess.run([os.path.join(harness.LINKS, "chroot"), os.path.join(root, "nosuch")],
                           capture_output=True)
        assert p.returncode == 1 and b"chroot: can't change root directory to" in p.stderr, p


def test_nice_refused_for_unprivileged_user():
    import shutil
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or not setpriv or harness.TARGET:   # a second user: not mapped under qemu
        return "skip"
    base = os.getpriority(os.PRIO_PROCESS, 0)
    p = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                        os.path.join(harness.LINKS, "nice"), "-n", "-5", "true"], capture_output=True)
    assert p.returncode == 1, p
    assert p.stderr == f"nice: setpriority({base - 5}): Permission denied\n".encode(), p


def test_tee_i_survives_an_interrupt():
    import signal
    import time
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "copy")
        p = subprocess.Popen([os.path.join(harness.LINKS, "tee"), "-i", out], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        time.sleep(0.1)
        stdout, _ = p.communicate(b"after\n", timeout=5)
        assert p.returncode == 0 and stdout == b"after\n", (p.returncode, stdout)
        with open(out) as f:
            assert f.read() == "after\n"
