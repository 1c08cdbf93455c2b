# halt, poweroff and reboot, only ever inside a pid namespace: a stand-in
# process 1 records the signals it is sent, and with -f the kernel ends the
# namespace's init the way the reboot call does there.
import os
import shutil
import subprocess

import corvane_harness as h

# Process 1 of the namespace: blocks and catches the three signals, runs the
# command, and reports which of them are pending once it has ended.
STAND_IN = r'''
import os, signal, subprocess, sys
wanted = (signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM)
for s in wanted:
    signal.signal(s, lambda *a: None)
signal.pthread_sigmask(signal.SIG_BLOCK, wanted)
status = subprocess.call(sys.argv[1:])
pending = signal.sigpending()
print(status, " ".join(signal.Signals(s).name for s in wanted if s in pending))
'''


def in_pid_namespace(*argv):
    return subprocess.run(["unshare", "-pf", "--mount-proc", *argv], capture_output=True, text=True,
                          timeout=30 * h.SLOWDOWN, env={"PATH": f"{h.LINKS}:/usr/bin:/bin"})


def test_without_f_process_1_is_signalled():
    if os.geteuid() != 0:
        return "skip"
    for applet, options, want in (("halt", [], "SIGUSR1"), ("poweroff", ["-d", "0"], "SIGUSR2"),
                                  ("reboot", ["-n"], "SIGTERM"), ("reboot", ["-w"], ""),
                                  ("halt", ["-w", "-f"], "")):
        r = in_pid_namespace("python3", "-c", STAND_IN, h.applet_path(applet), *options)
        assert r.returncode == 0 and r.stderr == "", (applet, r)
        assert r.stdout == f"0 {want}\n", (applet, options, r.stdout)
    # Even a bad option never reaches the host's process 1.
    r = in_pid_namespace("python3", "-c", STAND_IN, h.applet_path("halt"), "-d", "x")
    assert r.stdout == "1 \n" and r.stderr == "halt: invalid number 'x'\n", r


def test_n_skips_the_sync():
    if os.geteuid() != 0 or h.TARGET or not shutil.which("strace"):
        return "skip"
    for options, want in (([], "sync()\nkill(1, 15)\n"), (["-n"], "kill(1, 15)\n")):
        r = in_pid_namespace("python3", "-c", STAND_IN, "strace", "-qq", "-e", "trace=sync,kill,reboot",
                             "-e", "signal=none", "-o", "/dev/stderr", "-X", "raw", h.applet_path("reboot"),
                             *options)
        assert r.stdout == "0 SIGTERM\n", r
        calls = "".join(l.split(" =")[0].rstrip() + "\n" for l in r.stderr.split("\n") if l)
        assert calls == want, (options, r.stderr)


def test_f_calls_the_kernel():
    if os.geteuid() != 0:
        return "skip"
    # In a pid namespace the call ends its init: SIGHUP for a restart,
    # SIGINT for halting and powering off; unshare passes the signal on.
    # The echo never runs.
    for applet, signal_number in (("reboot", 1), ("halt", 2), ("poweroff", 2)):
        r = in_pid_namespace("sh", "-c", f"{applet} -f -n; echo survived")
        assert r.returncode == -signal_number and r.stdout == "", (applet, r)
