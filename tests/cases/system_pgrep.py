# pgrep against processes these tests start themselves (copies of sleep
# under names of their own), and its option and pattern errors.
import os

import corvane_harness as h
from corvane_harness import Case, Programs, Re

run = h.run_applet

CASES = [
    Case("pgrep needs a pattern", ["pgrep"], stderr=Re(r"Corvane .*Usage: pgrep .*"), status=1),
    Case("pgrep takes one pattern", ["pgrep", "a", "b"], stderr=Re(r"Corvane .*Usage: pgrep .*"),
         status=1),
    Case("pgrep bad regex", ["pgrep", "a("], stderr=Re(r"pgrep: bad regex 'a\(': .*\n"), status=1),
    Case("pgrep -P bad number", ["pgrep", "-P", "x"], stderr="pgrep: invalid number 'x'\n", status=1),
]


def test_pgrep():
    progs = Programs()
    try:
        a = progs.start("cvpa", "31")
        b = progs.start("cvpb", "32", new_session=True)
        c = progs.start("cvqc", "33", arg0="./" + progs.name("cvqc"))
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
            # Without -f the first argument is matched as it stands, "./" included.
            (["pgrep", "-l", rf"^\./cvqc{tag}$"], f"{c.pid} ./cvqc{tag}\n", 0),
            (["pgrep", "-x", rf"\./cvqc{tag}"], f"{c.pid}\n", 0),
            (["pgrep", rf"^cvqc{tag}$"], "", 1),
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
