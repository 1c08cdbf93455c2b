# timeout: commands that end in time keep their status, pid and descriptors;
# commands that do not get the signal; the detached watcher goes away.
import os
import signal
import subprocess
import time

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("timeout unknown signal", ["timeout", "-s", "FOO", "true"],
         stderr="timeout: unknown signal 'FOO'\n", status=1),
    Case("timeout needs a command", ["timeout", "-t", "1"], stderr=Re(r"Corvane .*Usage: timeout .*"),
         status=1),
    Case("timeout bad seconds", ["timeout", "-t", "x", "true"], stderr="timeout: invalid number 'x'\n",
         status=1),
    Case("timeout passes data and the command's options", ["timeout", "-t", "5", "tr", "-d", "b"],
         stdin="abc\n", stdout="ac\n"),
    Case("timeout command keeps the status", ["timeout", "sh", "-c", "exit 7"], status=7),
    Case("timeout command not found", ["timeout", "cvt-no-such-command"],
         stderr="timeout: can't execute 'cvt-no-such-command': No such file or directory\n", status=127),
]


def timed(argv):
    start = time.time()
    p = subprocess.Popen(argv, executable=h.applet_path(argv[0]), stdout=subprocess.PIPE, text=True)
    out, _ = p.communicate(timeout=30)
    return p, out, time.time() - start


def watchers(tag):
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/cmdline", "rb") as f:
                    if tag.encode() in f.read():
                        found.append(int(d))
            except OSError:
                pass
    return found


def test_timeout_signals_a_command_that_runs_too_long():
    for extra, number in (([], signal.SIGTERM), (["-s", "KILL"], signal.SIGKILL),
                          (["-s", "usr1"], signal.SIGUSR1)):
        p, out, elapsed = timed(["timeout", "-t", "2"] + extra + ["sleep", "5"])
        # The signal (not the end of sleep) ended it, and not before its time;
        # a loaded machine may only make it later.
        assert p.returncode == -number, (extra, p.returncode)
        assert elapsed > 1.5, (extra, elapsed)


def test_timeout_command_in_time_keeps_pid_and_watcher_leaves():
    tag = "cvt-timeout-tag-%d" % os.getpid()
    p, out, elapsed = timed(["timeout", "-t", "20", "sh", "-c", "echo $$; sleep 1; exit 3", tag])
    assert p.returncode == 3 and elapsed < 15, (p.returncode, elapsed)   # not held until the limit
    assert int(out) == p.pid, "the command replaced timeout itself"
    # The watcher notices within a second or so that the command is gone;
    # give a loaded machine far longer.
    end = time.time() + 30
    while watchers(tag) and time.time() < end:
        time.sleep(0.1)
    assert not watchers(tag), "the watcher is still running"
