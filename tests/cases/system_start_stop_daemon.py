# start-stop-daemon against processes these tests start themselves (copies of
# sleep under names of their own): each match criterion, pid files, starting
# in the background, and the statuses when nothing matches.
import os
import shutil
import subprocess
import time

import corvane_harness as h
from corvane_harness import Case, Programs, Re

USAGE = Re(r"Corvane .*Usage: start-stop-daemon .*")

CASES = [
    Case("needs -S or -K", ["start-stop-daemon", "-x", "/bin/true"], stderr=USAGE, status=1),
    Case("-S and -K exclude each other", ["start-stop-daemon", "-S", "-K", "-x", "/bin/true"],
         stderr=USAGE, status=1),
    Case("-K needs a criterion", ["start-stop-daemon", "-K", "-s", "HUP"], stderr=USAGE, status=1),
    Case("-S needs a program", ["start-stop-daemon", "-S", "-n", "x"], stderr=USAGE, status=1),
    Case("-m needs -p", ["start-stop-daemon", "-S", "-m", "-x", "/bin/true"], stderr=USAGE, status=1),
    Case("unknown signal", ["start-stop-daemon", "-K", "-s", "FOO", "-n", "x"], stderr=USAGE, status=1),
    Case("unknown user", ["start-stop-daemon", "-K", "-u", "cvnosuchuser", "-n", "x"],
         stderr="start-stop-daemon: unknown user cvnosuchuser\n", status=1),
    Case("missing pid file matches nothing", ["start-stop-daemon", "-K", "-p", "no.pid"],
         stdout="no process in pidfile 'no.pid' found; none killed\n", status=1),
    Case("unreadable pid file", ["start-stop-daemon", "-K", "-p", "dir"], files={"dir/": ""},
         stdout="no process in pidfile 'dir' found; none killed\n", status=1),
    Case("program that cannot be run", ["start-stop-daemon", "-S", "-a", "cv-no-such-program"],
         stderr="start-stop-daemon: can't execute 'cv-no-such-program': No such file or directory\n",
         status=1),
]


def settled(pid, path, argv):
    """Waits until the process has become path with these arguments: its name
    changes early in the exec, its arguments and executable only later."""
    want = "".join(a + "\0" for a in argv)
    end = time.time() + 10 * h.SLOWDOWN
    while time.time() < end:
        try:
            if os.readlink(f"/proc/{pid}/exe") == path and open(f"/proc/{pid}/cmdline").read() == want:
                return
        except OSError:
            pass
        time.sleep(0.01)
    raise AssertionError(f"process {pid} did not become {path}")


def start(progs, base, *args, arg0=None):
    p = progs.start(base, *args, arg0=arg0)
    path = os.path.join(progs.dir, progs.name(base))
    settled(p.pid, path, [arg0 or path] + list(args or ["30"]))
    return p


def run(*argv, path=None):
    env = {"PATH": (path + ":" if path else "") + "/usr/bin:/bin", "LC_ALL": "C"}
    p = subprocess.run(["start-stop-daemon"] + list(argv), executable=h.applet_path("start-stop-daemon"),
                       capture_output=True, text=True, timeout=20 * h.SLOWDOWN, env=env)
    return p.returncode, p.stdout, p.stderr


def ended_by(p, number):
    p.wait(timeout=10)
    return p.returncode == -number


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def test_stop_by_executable_name_and_signal():
    progs = Programs()
    try:
        a = start(progs, "cvsa")
        b = start(progs, "cvsb")
        pa = os.path.join(progs.dir, progs.name("cvsa"))
        na = progs.name("cvsa")
        # -t only asks: the process lives on.
        assert run("-K", "-t", "-x", pa) == (0, f"stopped {pa} (pid {a.pid})\n", "")
        assert a.poll() is None
        # A process whose first argument is the name matches too.
        c = start(progs, "cvsb", "31", arg0=pa)
        assert run("-K", "-t", "-q", "-x", pa) == (0, "", "")
        status, out, _ = run("-K", "-t", "-x", pa)
        assert status == 0 and sorted(out[len(f"stopped {pa} (pid "):-2].split()) == sorted(
            [str(a.pid), str(c.pid)]), out
        assert run("-K", "-s", "KILL", "-x", pa) [0] == 0
        assert ended_by(a, 9) and ended_by(c, 9)

        # -n with the signal by name and by number.
        for sig in ("HUP", "1"):
            p = start(progs, "cvsa")
            assert run("-K", "-s", sig, "-n", na) == (0, f"stopped {na} (pid {p.pid})\n", ""), sig
            assert ended_by(p, 1), sig
        assert run("-K", "-n", na) == (1, f"no {na} found; none killed\n", "")
        assert run("-K", "-q", "-n", na) == (1, "", "")
        assert b.poll() is None, "a process that matched nothing was signalled"
        # -u together with another criterion: both must hold.
        assert run("-K", "-t", "-u", "root", "-n", progs.name("cvsb")) == (
            0, f"stopped {progs.name('cvsb')} (pid {b.pid})\n", "")
        assert run("-K", "-u", "65534", "-n", progs.name("cvsb"))[0] == 1
        assert b.poll() is None
    finally:
        progs.close()


def test_fifteen_character_names_never_match():
    progs = Programs()
    try:
        base = "cvlongnam"   # with the five-digit tag: 14 characters, then 15
        p = start(progs, base)
        q = start(progs, base + "x")
        assert len(progs.name(base + "x")) == 15
        assert run("-K", "-t", "-n", progs.name(base)) == (0, f"stopped {progs.name(base)} (pid {p.pid})\n", "")
        assert run("-K", "-t", "-n", progs.name(base + "x"))[0] == 1
        assert q.poll() is None
    finally:
        progs.close()


def test_owner_alone():
    if h.TARGET:
        return "skip"   # a second user
    progs = Programs()
    try:
        # A user id nothing else on the machine runs as.
        uid = 47000 + os.getpid() % 1000
        path = os.path.join(progs.dir, progs.name("cvsu"))
        shutil.copy("/bin/sleep", path)
        os.chmod(progs.dir, 0o755)
        p = subprocess.Popen([path, "30"], user=uid)
        progs.children.append(p)
        settled(p.pid, path, [path, "30"])
        assert run("-K", "-t", "-u", str(uid)) == (
            0, f"stopped process(es) owned by '{uid}' (pid {p.pid})\n", "")
        assert run("-K", "-u", str(uid))[0] == 0
        assert ended_by(p, 15)
        # Run as that user, it stops the others, not itself.
        p = subprocess.Popen([path, "30"], user=uid)
        progs.children.append(p)
        settled(p.pid, path, [path, "30"])
        r = subprocess.run(["start-stop-daemon", "-K", "-u", str(uid)], executable=h.applet_path("start-stop-daemon"),
                           capture_output=True, text=True, timeout=20 * h.SLOWDOWN, user=uid)
        assert (r.returncode, r.stdout) == (0, f"stopped process(es) owned by '{uid}' (pid {p.pid})\n"), r
        assert ended_by(p, 15)
        assert run("-K", "-u", str(uid)) == (1, f"no process(es) owned by '{uid}' found; none killed\n", "")
    finally:
        progs.close()


def test_pid_files():
    progs = Programs()
    try:
        a = start(progs, "cvsa")
        b = start(progs, "cvsb", "32", arg0=os.path.join(progs.dir, progs.name("cvsa")))
        pa = os.path.join(progs.dir, progs.name("cvsa"))
        pid_file = os.path.join(progs.dir, "p.pid")
        what = f"process in pidfile '{pid_file}'"

        write(pid_file, f"{a.pid}\n")
        assert run("-K", "-t", "-p", pid_file) == (0, f"stopped {what} (pid {a.pid})\n", "")
        assert run("-K", "-t", "-p", pid_file, "-x", pa) == (0, f"stopped {pa} (pid {a.pid})\n", "")
        # Only the pid in the file is a candidate, though b matches -x as well.
        assert run("-K", "-t", "-p", pid_file, "-n", progs.name("cvsb"))[0] == 1

        # A stale file naming a process that only pretends to be the program
        # (argv[0] is its path, but it runs another file) must not be signalled.
        write(pid_file, f"{b.pid}\n")
        assert run("-K", "-p", pid_file, "-x", pa) == (1, f"no {pa} found; none killed\n", "")
        assert run("-S", "-p", pid_file, "-x", pa, "-a", "true")[0] == 0
        assert b.poll() is None

        # Without further criteria the pid is taken as it is; a dead one
        # gives the warning.
        dead = subprocess.Popen(["true"])
        dead.wait()
        write(pid_file, f"{dead.pid}\n")
        assert run("-K", "-t", "-p", pid_file) == (
            1, "", f"start-stop-daemon: warning: killing process {dead.pid}: No such process\n")
        # Texts that would make kill() reach a process group or everything.
        # Read modulo 2^32, an overflowing or negative number would name a.
        for text in ("0\n", "-1\n", "4294967295\n", "x\n", "", f"{a.pid + 2**32}\n",
                     f"-{2**32 - a.pid}\n"):
            write(pid_file, text)
            assert run("-K", "-p", pid_file) == (1, f"no {what} found; none killed\n", ""), text
        assert a.poll() is None and b.poll() is None
    finally:
        progs.close()


def wait_for_pid_file(path, comm, cmdline):
    """The pid in the file once that process has become the program: its
    name changes early in the exec, its arguments only later."""
    end = time.time() + 10 * h.SLOWDOWN
    while time.time() < end:
        try:
            pid = int(open(path).read())
            if open(f"/proc/{pid}/comm").read().strip() == comm and open(f"/proc/{pid}/cmdline").read() == cmdline:
                return pid
        except (OSError, ValueError):
            pass
        time.sleep(0.01)
    raise AssertionError("no pid file with a running program")


def test_start_in_background_with_pid_file():
    progs = Programs()
    started = None
    try:
        path = os.path.join(progs.dir, progs.name("cvsd"))
        shutil.copy("/bin/sleep", path)
        pid_file = os.path.join(progs.dir, "d.pid")
        assert run("-S", "-b", "-m", "-p", pid_file, "-x", path, "--", "60") == (0, "", "")
        # The pid file holds the program itself, detached into its own session.
        started = wait_for_pid_file(pid_file, progs.name("cvsd"), f"{path}\x0060\x00")
        assert os.readlink(f"/proc/{started}/exe") == path
        assert os.getsid(started) != os.getsid(0)
        assert run("-S", "-b", "-m", "-p", pid_file, "-x", path, "--", "60") == (
            1, f"{path} is already running\n{started}\n", "")
        assert run("-S", "-q", "-x", path) == (1, "", "")
        assert run("-K", "-p", pid_file, "-x", path) == (0, f"stopped {path} (pid {started})\n", "")
        end = time.time() + 10
        while os.path.exists(f"/proc/{started}") and time.time() < end:
            time.sleep(0.01)
        started = None
    finally:
        if started:
            os.kill(started, 9)
        progs.close()


def test_start_in_the_foreground():
    progs = Programs()
    try:
        echo = os.path.join(progs.dir, progs.name("cvecho"))
        shutil.copy("/bin/echo", echo)
        # -t does not matter when starting; -a is looked up on PATH and is argv[0].
        assert run("-S", "-t", "-a", progs.name("cvecho"), "--", "-n", "hi", path=progs.dir) == (0, "hi", "")
        shell = os.path.join(progs.dir, progs.name("cvsh"))
        shutil.copy("/bin/sh", shell)
        status, out, err = run("-S", "-a", progs.name("cvsh"), "--", "-c", "tr '\\0' ' ' </proc/$$/cmdline",
                               path=progs.dir)
        assert (status, err) == (0, "") and out.startswith(progs.name("cvsh") + " -c tr "), out
        if not h.TARGET:   # a second user
            # A copy of our own, so no other id running on the machine matches.
            ident = os.path.join(progs.dir, progs.name("cvid"))
            shutil.copy("/usr/bin/id", ident)
            os.chmod(progs.dir, 0o755)
            assert run("-S", "-c", "65534:65534", "-x", ident, "--", "-u") == (0, "65534\n", "")
            assert run("-S", "-c", ":65534", "-x", ident, "--", "-G") == (0, "65534\n", "")
    finally:
        progs.close()
