# logger against the test's own receiver on /dev/log in a private /dev, and
# dmesg on the real kernel ring (read only; the calls that would change the
# ring or the console level run without the rights to do so, and strace
# answers them without reaching the kernel).
import os
import random
import re
import shutil
import subprocess
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("logger unknown facility", ["logger", "-p", "foo.info", "x"],
         stderr="logger: unknown facility name: foo.info\n", status=1),
    Case("logger unknown level", ["logger", "-p", "user.loud", "x"],
         stderr="logger: unknown priority name: user.loud\n", status=1),
    Case("dmesg bad level", ["dmesg", "-n", "x"], stderr="dmesg: invalid number 'x'\n", status=1),
]

# Receives count datagrams on the socket path and prints each on a line.
RECEIVER = r'''
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
for _ in range(int(sys.argv[2])):
    print(repr(s.recv(4096).decode()), flush=True)
'''

# A directory of the test's own becomes /dev, with /dev/null kept: an
# overlay of the real /dev cannot be mounted in the qemu test's user namespace.
PRIVATE_DEV = r'''
set -e
mkdir "$T/dev"; : > "$T/dev/null"
mount --bind /dev/null "$T/dev/null"
mount --bind "$T/dev" /dev
python3 "$T/rx.py" /dev/log "$COUNT" > "$T/got" &
until [ -S /dev/log ]; do :; done
set +e
'''


def logged(count, commands):
    """Runs commands with a receiver of count messages on a private /dev/log;
    returns (the messages, the commands' stdout and stderr)."""
    t = tempfile.mkdtemp(prefix="corvane-logger-")
    try:
        with open(os.path.join(t, "rx.py"), "w") as f:
            f.write(RECEIVER)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            PRIVATE_DEV + commands + "\nwait"], capture_output=True, text=True,
                           timeout=30 * h.SLOWDOWN, input="first line\n\n  second\n",
                           env={"PATH": f"{h.LINKS}:/usr/bin:/bin:/usr/sbin:/sbin", "T": t, "COUNT": str(count),
                                "LC_ALL": "C"})
        assert r.returncode == 0, r
        with open(os.path.join(t, "got")) as f:
            return [eval(line) for line in f], r.stdout, r.stderr
    finally:
        shutil.rmtree(t, ignore_errors=True)


def stamp(priority, tag, message):
    return Re(r"<%d>\w{3} [ \d]\d \d\d:\d\d:\d\d %s: %s" % (priority, re.escape(tag), re.escape(message)))


def test_logger_priorities_tags_and_input():
    if os.geteuid() != 0:
        return "skip"
    got, out, err = logged(8, "logger -p local3.warning -t cvtag hello world\n"
                              "logger -t cvtag 'literal %s %n 100%'\n"
                              "logger -t cvtag -p 3 numeric level\n"
                              "logger -t cvtag -p Daemon.ERR names ignore case\n"
                              "logger -t cvtag -p 24.info numeric facility\n"
                              "logger -t cvtag -p auth.none level none\n"
                              "logger\n")
    want = [stamp(156, "cvtag", "hello world"), stamp(13, "cvtag", "literal %s %n 100%"),
            stamp(11, "cvtag", "numeric level"), stamp(27, "cvtag", "names ignore case"),
            stamp(30, "cvtag", "numeric facility"), stamp(32, "cvtag", "level none"),
            # Standard input line by line, empty lines left out; the tag is the user.
            stamp(13, "root", "first line"), stamp(13, "root", "  second")]
    assert len(got) == len(want), got
    for message, pattern in zip(got, want):
        assert pattern.matches(message), (message, pattern)
    assert out == "" and err == "", (out, err)


def test_logger_s_copies_to_stderr():
    if os.geteuid() != 0:
        return "skip"
    got, out, err = logged(1, "logger -s -t cvtag -p mail.crit 'to both'")
    assert stamp(18, "cvtag", "to both").matches(got[0]), got
    assert err == "cvtag: to both\n" and out == "", err


def test_dmesg_reads_the_ring_with_and_without_levels():
    # The kernel log needs root of the first user namespace, which the qemu
    # test's namespace is not.
    if os.geteuid() != 0 or h.TARGET:
        return "skip"
    marker = "corvane-dmesg-%d-%d" % (os.getpid(), random.randrange(1 << 30))
    with open("/dev/kmsg", "w") as f:
        f.write(f"<6>{marker}\n")
    for argv in (["dmesg"], ["dmesg", "-s", "100"], ["dmesg", "-s", "200000"]):
        code, out, err = h.run_applet(*argv)
        assert code == 0 and err == "" and out.endswith("\n"), (argv, code, err)
        lines = out.split("\n")[:-1]
        assert any(re.fullmatch(r"\[ *\d+\.\d+\] " + marker, line) for line in lines), (argv, lines[-3:])
        assert not any(line.startswith("<") for line in lines), argv
    code, out, err = h.run_applet("dmesg", "-r")
    assert code == 0 and err == "", err
    lines = out.split("\n")
    # User-space lines get the user facility: 8 + 6.
    assert any(re.fullmatch(r"<14>\[ *\d+\.\d+\] " + marker, line) for line in lines), lines[-3:]
    assert all(re.match(r"<\d+>", line) for line in lines[:-1]) and lines[-1] == "", lines[-3:]


def traced(*argv, inject):
    # Without the capabilities that clearing the ring or setting the console
    # level needs, in case strace ever let a call through.
    return subprocess.run(["setpriv", "--bounding-set=-syslog,-sys_admin", "--inh-caps=-syslog,-sys_admin",
                           "strace", "-qq", "-e", "trace=syslog", "-e", "inject=syslog:" + inject,
                           h.applet_path(argv[0]), *argv[1:]], capture_output=True, text=True, timeout=30)


def test_dmesg_clear_and_console_level_calls():
    # strace answers every kernel-log call itself, so neither the ring nor
    # the console level changes; qemu-user cannot be traced this way.
    if os.geteuid() != 0 or h.TARGET or not shutil.which("strace") or not shutil.which("setpriv"):
        return "skip"
    r = traced("dmesg", "-c", inject="error=EPERM")
    assert r.returncode == 1, r
    calls = [l for l in r.stderr.split("\n") if l.startswith("syslog(")]
    assert len(calls) == 2 and "SYSLOG_ACTION_SIZE_BUFFER" in calls[0], calls
    assert "SYSLOG_ACTION_READ_CLEAR" in calls[1] and "16384" in calls[1], calls
    assert r.stderr.endswith("dmesg: klogctl: Operation not permitted\n"), r.stderr
    r = traced("dmesg", "-n", "5", inject="retval=0")
    assert r.returncode == 0 and r.stdout == "", r
    assert re.fullmatch(r"syslog\(8 /\* SYSLOG_ACTION_CONSOLE_LEVEL \*/, NULL, 5( /\* LOGLEVEL_NOTICE \*/)?\) = 0 \(INJECTED\)\n", r.stderr), r
    r = traced("dmesg", "-n", "5", inject="error=EPERM")
    assert r.returncode == 1 and r.stderr.endswith("dmesg: klogctl: Operation not permitted\n"), r
