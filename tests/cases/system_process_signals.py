# kill, killall and pidof: argument tables, then real processes that
# these tests start themselves (copies of sleep under names of their own).
import signal
import subprocess

import corvane_harness as h
from corvane_harness import Case, Programs, Re

run = h.run_applet

CASES = [
    Case("kill -l lists all", ["kill", "-l"],
         stdout=Re(r" 1\) HUP\n 2\) INT\n(.*\n)* 9\) KILL\n(.*\n)*15\) TERM\n(.*\n)*31\) [A-Z]+\n")),
    Case("kill -l number", ["kill", "-l", "9"], stdout="KILL\n"),
    Case("kill -l exit status of a killed process", ["kill", "-l", "137"], stdout="KILL\n"),
    Case("kill -l names and numbers", ["kill", "-l", "term", "SIGINT", "15", "0"],
         stdout="15\n2\nTERM\nEXIT\n"),
    Case("kill -l unknown name", ["kill", "-l", "9", "foo"], stdout="KILL\n",
         stderr="kill: unknown signal 'foo'\n", status=1),
    Case("kill -l bad number", ["kill", "-l", "9x"], stderr="kill: unknown signal '9x'\n", status=1),
    Case("kill without operand", ["kill"], stderr="kill: you need to specify whom to kill\n", status=1),
    Case("kill signal without operand", ["kill", "-9"],
         stderr="kill: you need to specify whom to kill\n", status=1),
    Case("kill -s alone", ["kill", "-s"], stderr="kill: bad signal name 's'\n", status=1),
    Case("kill bad signal name", ["kill", "-FOO", "1"], stderr="kill: bad signal name 'FOO'\n", status=1),
    Case("kill -q is no option of kill", ["kill", "-q", "1"], stderr="kill: bad signal name 'q'\n",
         status=1),
    Case("kill bad id", ["kill", "-0", "12x"], stderr="kill: invalid number '12x'\n", status=1),
    Case("kill empty operand does nothing", ["kill", "-0", ""], status=0),
    Case("killall -q alone", ["killall", "-q"], stderr=Re(r"Corvane .*Usage: killall .*"), status=1),
    Case("killall no such name", ["killall", "cvt-none-here"],
         stderr="killall: cvt-none-here: no process killed\n", status=1),
    Case("killall quiet", ["killall", "-q", "-9", "cvt-none-here", "cvt-none-2"], status=2),
    Case("killall never signals itself", ["killall", "killall"], status=0),
    Case("pidof no such program", ["pidof", "cvt-none-here"], status=1),
    Case("pidof takes no options", ["pidof", "-x", "sh"], stderr=Re(r".*Usage: pidof .*"), status=1),
]


def wait_signalled(p, number):
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"process {p.pid} still runs")
    assert p.returncode == -number, f"process {p.pid} ended with {p.returncode}, not signal {number}"


def test_kill_signal_forms():
    progs = Programs()
    try:
        for form in (["-s", "9"], ["-9"], ["-KILL"], ["-SIGKILL"], ["-s", "kill"], ["-usr1"], []):
            p = progs.start("cvk")
            status, out, err = run("kill", *form, str(p.pid))
            assert (status, out, err) == (0, "", ""), (form, status, out, err)
            wait_signalled(p, signal.SIGUSR1 if form == ["-usr1"] else
                           signal.SIGTERM if not form else signal.SIGKILL)
    finally:
        progs.close()


def test_kill_several_ids_groups_and_failures():
    progs = Programs()
    try:
        a, b = progs.start("cvk"), progs.start("cvk")
        # One operand with two ids, as the shell passes a job's processes.
        assert run("kill", "-9", f"{a.pid} {b.pid}") == (0, "", "")
        wait_signalled(a, 9)
        wait_signalled(b, 9)
        # A leading space and a negative id: the process group.
        g = progs.start("cvk", new_session=True)
        assert run("kill", "-9", f" -{g.pid}") == (0, "", "")
        wait_signalled(g, 9)
        # Dead ids: each failure is reported and counted; the live one still goes.
        live = progs.start("cvk")
        status, out, err = run("kill", str(a.pid), str(live.pid), str(b.pid))
        assert status == 2, (status, err)
        assert err == (f"kill: can't kill pid {a.pid}: No such process\n"
                       f"kill: can't kill pid {b.pid}: No such process\n"), err
        wait_signalled(live, signal.SIGTERM)
        # A bad id inside an operand stops that operand only.
        c = progs.start("cvk")
        status, out, err = run("kill", "-9", f"{c.pid}x", str(c.pid))
        assert (status, err) == (1, f"kill: invalid number '{c.pid}x'\n"), (status, err)
        wait_signalled(c, 9)
    finally:
        progs.close()


def test_killall():
    progs = Programs()
    try:
        a1, a2 = progs.start("cva"), progs.start("cva")
        other = progs.start("cvb")
        assert run("killall", "-USR1", progs.name("cva")) == (0, "", "")
        wait_signalled(a1, signal.SIGUSR1)
        wait_signalled(a2, signal.SIGUSR1)
        assert other.poll() is None, "an unrelated process was signalled"
        # Found through the first argument's last component as well.
        renamed = progs.start("cvb", arg0="/some/where/cvt-alias")
        assert run("killall", "-q", "cvt-alias") == (0, "", "")
        wait_signalled(renamed, signal.SIGTERM)
        assert other.poll() is None
        status, out, err = run("killall", "-s", "KILL", progs.name("cvb"), "cvt-none-here")
        assert (status, err) == (1, "killall: cvt-none-here: no process killed\n"), (status, err)
        wait_signalled(other, 9)
    finally:
        progs.close()


def test_pidof():
    progs = Programs()
    try:
        a1, b, a2 = progs.start("cvda"), progs.start("cvdb"), progs.start("cvda")
        status, out, err = run("pidof", progs.name("cvda"), "cvt-none-here", progs.name("cvdb"))
        high, low = max(a1.pid, a2.pid), min(a1.pid, a2.pid)
        assert (status, out, err) == (0, f"{high} {low} {b.pid}\n", ""), (status, out, err)
    finally:
        progs.close()
