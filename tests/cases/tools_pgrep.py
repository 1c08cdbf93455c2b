# pgrep against processes these tests start themselves (copies of sleep
# under names of their own), and its option and pattern errors.
import os
import shutil
import subprocess
import tempfile
import time

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("pgrep needs a pattern", ["pgrep"], stderr=Re(r"Corvane .*Usage: pgrep .*"), status=1),
    Case("pgrep takes one pattern", ["pgrep", "a", "b"], stderr=Re(r"Corvane .*Usage: pgrep .*"),
         status=1),
    Case("pgrep bad regex", ["pgrep", "a("], stderr=Re(r"pgrep: bad regex 'a\(': .*\n"), status=1),
    Case("pgrep -P bad number", ["pgrep", "-P", "x"], stderr="pgrep: invalid number 'x'\n", status=1),
]


class Programs:
    """Copies of sleep under unique names in a scratch directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-procs-")
        self.children = []
        self.tag = "%05d" % (os.getpid() % 100000)

    def name(self, base):
        return base + self.tag

    def start(self, base, *args, new_session=False, arg0=None):
        path = os.path.join(self.dir, self.name(base))
        if not os.path.exists(path):
            shutil.copy("/bin/sleep", path)
        argv = [arg0 or path] + list(args or ["30"])
        p = subprocess.Popen(argv, executable=path, start_new_session=new_session)
        self.children.append(p)
        # Wait until the exec has happened, so that /proc shows the new name.
        for _ in range(500):
            try:
                with open(f"/proc/{p.pid}/comm") as f:
                    if f.read().strip() == self.name(base)[:15]:
                        break
            except OSError:
                pass
            time.sleep(0.002)
        return p

    def close(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run(*argv):
    p = subprocess.run(list(argv), executable=h.applet_path(argv[0]), capture_output=True, text=True,
                       timeout=20, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    return p.returncode, p.stdout, p.stderr


def test_pgrep():
    progs = Programs()
    try:
        a = progs.start("cvpa", "31")
        b = progs.start("cvpb", "32", new_session=True)
        pa, pb = os.path.join(progs.dir, progs.name("cvpa")), os.path.join(progs.dir, progs.name("cvpb"))
        tag = progs.tag
        table = [
            (["pgrep", f"cvp.{tag}"], f"{a.pid}\n{b.pid}\n", 0),
            (["pgrep", "-l", f"cvpa{tag}"], f"{a.pid} {pa}\n", 0),
            # -x: the whole first argument must match, not a part of it.
            (["pgrep", "-x", f"cvpa{tag}"], "", 1),
            (["pgrep", "-x", f".*/cvpa{tag}"], f"{a.pid}\n", 0),
            # -f matches the whole command line; its end is the last argument.
            (["pgrep", "-f", f"cvp.{tag} 32$"], f"{b.pid}\n", 0),
            (["pgrep", "-fl", "-x", f".*cvpa{tag} 31"], f"{a.pid} {pa} 31\n", 0),
            (["pgrep", "-o", f"cvp.{tag}"], f"{a.pid}\n", 0),
            (["pgrep", "-n", f"cvp.{tag}"], f"{b.pid}\n", 0),
            (["pgrep", "-P", str(os.getpid())], Re(rf"(\d+\n)*{a.pid}\n{b.pid}\n(\d+\n)*"), 0),
            (["pgrep", "-P", str(os.getpid()), f"cvpa{tag}"], f"{a.pid}\n", 0),
            # -v inverts the pattern but the -P filter still holds.
            (["pgrep", "-v", "-P", str(os.getpid()), f"cvpa{tag}"], Re(rf"(?!.*\b{a.pid}\b).*\b{b.pid}\n.*"), 0),
            (["pgrep", "-P", str(b.pid)], "", 1),
            (["pgrep", "-s", str(b.pid)], f"{b.pid}\n", 0),
            # -s 0 is pgrep's own session, which b left.
            (["pgrep", "-s", "0", f"cvp.{tag}"], f"{a.pid}\n", 0),
        ]
        for argv, want, want_status in table:
            status, out, err = run(*argv)
            ok = want.matches(out) if isinstance(want, Re) else out == want
            assert ok and status == want_status and err == "", (argv, status, out, err)
        # A kernel thread has no command line: its name stands in.
        if os.path.exists("/proc/2/comm") and open("/proc/2/comm").read() == "kthreadd\n":
            assert run("pgrep", "-x", "kthreadd") == (0, "2\n", "")
    finally:
        progs.close()
