# Jobs, signals and traps through real processes, and an interactive shell
# with job control on a pseudo-terminal.
import os
import time

import signal

import corvane_harness
from corvane_harness import LINKS, Case, Pty, Re

# 128 + SIGUSR1 as the shell's own platform numbers it (16 on the router).
USR1_STATUS = f"{128 + (16 if corvane_harness.TARGET == 'mipsel' else signal.SIGUSR1)}\n"


def sh(name, script, stdout="", stderr="", status=0, **kw):
    return Case(name, ["sh", "-c", script], stdout=stdout, stderr=stderr, status=status, **kw)


CASES = [
    sh("background job and wait status", "(/bin/sleep 0.1; exit 6) & p=$!; wait $p; echo $?", "6\n"),
    sh("wait without operands", "(exit 1) & (exit 2) & wait; echo $?", "0\n"),
    sh("wait for an unknown process", "wait 99999; echo $?", "127\n"),
    sh("wait for a job by number", "/bin/sleep 0.1 & wait %1; echo $?", "0\n"),
    sh("no such job", "wait %3", "", "sh: wait: line 1: %3: no such job\n", 2),
    sh("killed job status", "sleep 5 & kill $!; wait $!; echo $?", "143\n", Re(r"^(Terminated\n)?$")),
    sh("background jobs read from /dev/null", "echo data | { cat & wait; }", ""),
    sh("trap on a signal", "trap 'echo got USR1' USR1; kill -USR1 $$; echo after", "got USR1\nafter\n"),
    # The child signals once the shell sleeps in wait, not after a guess at how long it takes to get there.
    sh("trap during wait", "trap 'echo trapped' USR1; "
       "(until grep -q '^[0-9]* ([^)]*) S' /proc/$$/stat; do :; done; kill -USR1 $$) & wait; echo $?",
       "trapped\n" + USR1_STATUS),
    sh("trap listing", "trap 'echo a' INT; trap '' HUP; trap 'it'\"'\"'s' 15; trap",
       "trap -- '' HUP\ntrap -- 'echo a' INT\ntrap -- 'it'\"'\"'s' TERM\n"),
    sh("trap reset with a dash", "trap 'echo a' INT; trap - INT; trap", ""),
    sh("trap reset by a numeric first operand", "trap 'echo a' INT EXIT HUP; trap 0 2; trap", "trap -- 'echo a' HUP\n"),
    sh("errexit ends the shell in a failing trap", "set -e; trap false USR1; kill -USR1 $$; echo never", "", "", 1),
    sh("a trap action that succeeds under errexit goes on", "set -e; trap 'false || :' USR1; kill -USR1 $$; echo after",
       "after\n"),
    sh("subshells of the EXIT trap have their own traps and errors",
       "trap '(trap \"echo in\" EXIT; :); readonly r=1; (r=2); echo $?' EXIT", "in\n2\n", "sh: r: is read only\n"),
    # A program keeps what "trap ''" ignores, and neither the shell's caught
    # signals nor the mask it holds while starting the program.
    sh("a program's inherited signal dispositions",
       "trap '' USR1; trap 'echo x' USR2 INT; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
       "(trap '' TERM; grep -E '^SigIgn' /proc/self/status)",
       f"SigBlk:\t{0:016x}\nSigIgn:\t{1 << (signal.SIGUSR1 - 1):016x}\n"
       f"SigIgn:\t{1 << (signal.SIGUSR1 - 1) | 1 << (signal.SIGTERM - 1):016x}\n",
       native_only="qemu-user shows its own signal state in /proc/self/status"),
    sh("trap names and numbers", "trap 'echo x' SIGUSR2 10 exit; t=$(trap); echo \"$t\" | wc -l", "3\nx\n"),
    sh("invalid signal", "trap 'echo x' 200 nosig; echo $?", "1\n",
       "sh: trap: line 1: 200: invalid signal specification\nsh: trap: line 1: nosig: invalid signal specification\n"),
    sh("EXIT trap at the end of the script", "trap 'echo bye $?' EXIT; false", "bye 1\n", "", 1),
    sh("EXIT trap removed", "trap 'echo bye' EXIT; trap - EXIT; exit 2", "", "", 2),
    sh("ignored signal stays ignored in children", "trap '' USR1; sh -c 'kill -USR1 $$; echo alive'", "alive\n"),
    sh("caught signals are default in children", "trap 'echo parent' USR1; sh -c 'kill -USR1 $$; echo alive'; echo $?",
       USR1_STATUS, "User defined signal 1\n"),
    sh("subshells do not list traps", "trap 'echo a' USR1; (trap)", ""),
    sh("trap action status does not leak", "trap 'false' USR1; kill -USR1 $$; echo $?", "0\n"),
    sh("errexit inside a trap action ends the shell with its status",
       "trap 'set -e; false; echo no' USR1; kill -USR1 $$; echo after", "", "", 1),
    sh("jobs lists background jobs", "sleep 1 & jobs; kill %1 2>/dev/null; wait",
       Re(r"^\[1\]\+  Running +\n$")),
    sh("job control needs a terminal", "fg", "", "sh: fg: line 1: No current job\n", 2),
]


def _shell(**env):
    environment = {"PS1": "$ ", "ENV": ""}
    environment.update(env)
    p = Pty(["sh"], env=environment)
    p.expect(r"\$ ")
    return p


def test_interactive_session():
    p = _shell()
    try:
        p.send("echo hello $((6*7))\r")
        p.expect(r"hello 42\r\n\$ ")
        p.send("cd /nonexistent\r")
        p.expect(r"sh: cd: can't cd to /nonexistent\r\n\$ ")
        p.send("if true\r")
        p.expect(r"> ")
        p.send("then echo continued; fi\r")
        p.expect(r"continued\r\n\$ ")
        p.send("fi\r")
        p.expect(r"syntax error: unexpected \"fi\"\r\n\$ ")
        p.send("exit 3\r")
        assert p.wait() == 3
    finally:
        p.close()


def test_end_of_input_and_exit_trap():
    p = _shell()
    try:
        p.send("trap 'echo bye' EXIT\r")
        # The prompt after the command, not the first one: an end of input
        # typed while the command runs would meet the terminal in its
        # ordinary mode, where it is no key the line editor can read.
        p.expect(r"EXIT\r\n\$ ")
        p.send("\x04")
        p.expect(r"\$ bye\r\n")
        assert p.wait() == 0
    finally:
        p.close()


def test_ignoreeof():
    p = _shell()
    try:
        p.send("set -o ignoreeof\r")
        p.expect(r"ignoreeof\r\n\$ ")
        p.send("\x04")
        p.expect('Use "exit" to leave shell.')
        p.send("echo still\r")
        p.expect(r"still")
        p.send("exit\r")
        assert p.wait() == 0
    finally:
        p.close()


def wait_for_job(p):
    """Waits until a job, not the shell, holds the terminal and sleeps in it."""
    deadline = time.time() + 60
    while True:
        try:
            group = os.tcgetpgrp(p.fd)
            with open(f"/proc/{group}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if group != p.pid and state == "S":
                return
        except OSError:
            pass
        assert time.time() < deadline, "the job never held the terminal"
        time.sleep(0.002)


def test_job_control():
    p = _shell()
    try:
        p.send("sleep 30\r")
        wait_for_job(p)
        p.send("\x1a")
        p.expect(r"\[1\]\+  Stopped +sleep 30")
        p.send("jobs\r")
        p.expect(r"jobs\r\n\[1\]\+  Stopped +sleep 30\r\n")
        p.send("bg\r")
        p.expect(r"\[1\] sleep 30\r\n")
        p.send("jobs -l\r")
        p.expect(r"\[1\]\+  \d+ Running +sleep 30\r\n")
        p.send("fg %1\r")
        p.expect(r"fg %1\r\nsleep 30\r\n")
        wait_for_job(p)
        p.send("\x03")
        p.expect(r"\$ ")
        p.send("echo status $?\r")
        p.expect(r"status 130\r\n")
        p.send("jobs\r")
        p.send("exit\r")
        assert p.wait() == 0
        assert b"Stopped" not in p.output.split(b"status 130")[1]
    finally:
        p.close()


def test_stopped_jobs_warning():
    p = _shell()
    try:
        p.send("sleep 30\r")
        wait_for_job(p)
        p.send("\x1a")
        p.expect(r"Stopped")
        p.send("exit\r")
        p.expect("You have stopped jobs.")
        p.send("exit\r")
        assert p.wait() == 0
    finally:
        p.close()


def test_interrupt_returns_to_the_prompt():
    p = _shell()
    try:
        p.send("sleep 30; echo not ''reached\r")
        wait_for_job(p)
        p.send("\x03")
        p.expect(r"\$ ")
        p.send("echo alive\r")
        p.expect(r"alive\r\n")
        p.send("exit\r")
        p.wait()
        assert b"not reached" not in p.output
    finally:
        p.close()


def test_env_file_and_login_profile():
    import tempfile
    home = tempfile.mkdtemp(prefix="corvane-home-")
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write("echo profile read; PROFILE_VAR=p\n")
    with open(os.path.join(home, "envfile"), "w") as f:
        f.write("echo env read; cd /nonexistent_dir\necho after error\n")
    p = Pty(["sh", "-l"], env={"PS1": "$ ", "HOME": home, "ENV": os.path.join(home, "envfile")}, cwd=home)
    try:
        p.expect(r"profile read\r\n")
        p.expect(r"env read\r\nsh: cd: line 1: can't cd to /nonexistent_dir\r\nafter error\r\n")
        p.expect(r"[$#] $")   # /etc/profile may set its own prompt
        p.send("echo $PROFILE_VAR\r")
        p.expect(r"\r\np\r\n")
        p.send("exit\r")
        assert p.wait() == 0
    finally:
        p.close()
