# crond in the foreground on a spool directory of the test's own, with
# /var/run private to it (a tmpfs in its own mount namespace): what it loads
# and how it reads each line, without waiting; and one run across two
# minute boundaries whose jobs leave marker files.
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import corvane_harness as h

# Remounting needs a mount namespace of crond's own; /var/run is often a link
# to /run, which the mount follows.
PRIVATE_RUN = 'mount --make-rprivate / && mount -t tmpfs cvcrond /var/run && exec "$0" "$@"'


def start_crond_argv(work, spool, *options):
    return ["unshare", "-m", "sh", "-c", PRIVATE_RUN, h.applet_path("crond"), "-f",
            "-L", os.path.join(work, "log"), "-c", os.path.join(work, spool)] + list(options)


def start_crond(work, *options):
    out = open(os.path.join(work, "stdout"), "wb")
    p = subprocess.Popen(start_crond_argv(work, "spool", *options),
                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                         env={"PATH": f"{h.LINKS}:/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC"})
    out.close()
    return p


def wait_for(what, ready, p, seconds):
    end = time.time() + seconds * h.SLOWDOWN
    while time.time() < end:
        value = ready()
        if value:
            return value
        assert p.poll() is None, f"crond ended with {p.returncode} while waiting for {what}"
        time.sleep(0.05)
    raise AssertionError(f"no {what} after {seconds} s")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def pid_file(p):
    """The pid file crond wrote in its private /var/run, seen through its root
    (where an absolute link would lead back to ours)."""
    text = read(f"/proc/{p.pid}/root{os.path.realpath('/var/run')}/crond.pid")
    return text if text.endswith("\n") else ""


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    p.wait(timeout=10)


def make_spool(work, tables):
    spool = os.path.join(work, "spool")
    os.mkdir(spool)
    for name, (text, owner) in tables.items():
        path = os.path.join(spool, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, owner, owner)


ROOT_TABLE = """# a comment line
MAILTO=someone
SHELL=/bin/sh
*/15 22-2 1 JAN-march mon echo a#b
  0 0 * * *   x  \t
5 4 1 * * y
61 * * * * bad
1,2 3 4 5
"""

# Each entry's tables are printed in the order minutes, hours, days of
# month, months, days of week. Only one day table restricted: the other is
# cleared before matching, which these rows (printed before that) do not show.
ROOT_LOG = """crond: user:root entry:MAILTO=someone
crond: user:root entry:SHELL=/bin/sh
crond: user:root entry:echo a
100000000000000100000000000000100000000000000100000000000000
111000000000000000000011
01000000000000000000000000000000
111000000000
0100000
crond: user:root entry:x
100000000000000000000000000000000000000000000000000000000000
100000000000000000000000
11111111111111111111111111111111
111111111111
1111111
crond: user:root entry:y
000001000000000000000000000000000000000000000000000000000000
000010000000000000000000
01000000000000000000000000000000
111111111111
1111111
crond: user:root entry:bad
crond: user root: parse error at 61
000000000000000000000000000000000000000000000000000000000000
111111111111111111111111
11111111111111111111111111111111
111111111111
1111111
crond: user:root entry:5
"""


def test_loading_and_parsing_without_waiting():
    work = tempfile.mkdtemp(prefix="corvane-crond-")
    tables = {"root": (ROOT_TABLE, 0), "cvnosuchuser": ("* * * * * x\n", 0), "root.new": ("* * * * * x\n", 0)}
    if not h.TARGET:   # a file of a second user's: not trusted, ignored without a word
        tables["nobody"] = ("* * * * * echo no\n", 65534)
    make_spool(work, tables)
    p = start_crond(work, "-l", "0")
    try:
        # The pid file is written once every table is loaded.
        assert wait_for("pid file", lambda: pid_file(p), p, 20) == f"{p.pid}\n"
        log = read(os.path.join(work, "log"))
        start = "crond: crond (corvane 1.25.1) started, log level 0\n"
        ignored = "crond: ignoring file 'cvnosuchuser' (no such user)\n"
        assert log.startswith(start) and ROOT_LOG in log and ignored in log, log
        assert len(log) == len(start) + len(ROOT_LOG) + len(ignored), log
    finally:
        stop(p)
        shutil.rmtree(work)


def test_default_level_logs_the_start_and_errors():
    work = tempfile.mkdtemp(prefix="corvane-crond-")
    # Ordinary users get 255 lines, and the rest of the file is ignored.
    make_spool(work, {"root": ("61 * * * * bad\n", 0), "cvnosuchuser": ("* * * * * x\n", 0),
                      "daemon": ("MAILTO=x\n" * 255, 0),
                      "nobody": ("MAILTO=x\n" * 255 + "61 * * * * not read\n", 0)})
    p = start_crond(work)
    try:
        wait_for("pid file", lambda: pid_file(p), p, 20)
        log = read(os.path.join(work, "log"))
        assert log.startswith("crond: crond (corvane 1.25.1) started, log level 8\n"), log
        assert sorted(log.splitlines()[1:]) == [
            "crond: user nobody: too many lines", "crond: user root: parse error at 61"], log
    finally:
        stop(p)
        shutil.rmtree(work)


def test_start_errors():
    work = tempfile.mkdtemp(prefix="corvane-crond-")
    try:
        r = subprocess.run([h.applet_path("crond"), "-l", "x"], capture_output=True, text=True, timeout=20)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "crond: invalid number 'x'\n"), r
        r = subprocess.run(start_crond_argv(work, "none"), capture_output=True, text=True, timeout=20)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", ""), r
        assert read(os.path.join(work, "log")) == (
            f"crond: can't change directory to '{work}/none': No such file or directory\n")
    finally:
        shutil.rmtree(work)


def test_jobs_run_at_the_minute():
    if h.TARGET:
        return "skip"   # a second user
    work = tempfile.mkdtemp(prefix="corvane-crond-")
    os.chmod(work, 0o755)
    out = os.path.join(work, "out")
    os.mkdir(out)
    os.chmod(out, 0o777)
    sleeper = os.path.join(work, "cvcronsleep%05d" % (os.getpid() % 100000))
    shutil.copy("/bin/sleep", sleeper)
    make_spool(work, {"root": (
        "SHELL=/cvnonexistent\n"
        "* * * * * true\n"
        "SHELL=/bin/sh\n"
        f'* * * * * echo "$LOGNAME $USER $HOME $SHELL $(pwd)" > {out}/root; echo a#b\n'
        f"* * * * * exec {sleeper} 300\n", 0)})
    p = start_crond(work)
    log_path = os.path.join(work, "log")
    job = None
    try:
        wait_for("pid file", lambda: pid_file(p), p, 20)
        # Installed after the start: crond must notice it at its next wake-up.
        r = subprocess.run([h.applet_path("crontab"), "-c", os.path.join(work, "spool"), "-u", "nobody", "-"],
                           input=f'* * * * * echo "$USER $(pwd)" > {out}/nobody\n', text=True,
                           capture_output=True, timeout=20)
        assert (r.returncode, r.stderr) == (0, ""), r

        # The first minute boundary: every job starts.
        wait_for("root's marker", lambda: read(f"{out}/root"), p, 75)
        assert read(f"{out}/root") == "root root /root /bin/sh /root\n"
        wait_for("nobody's marker", lambda: read(f"{out}/nobody"), p, 75)
        assert read(f"{out}/nobody") == "nobody /etc\n"
        started = wait_for("the sleeping job", lambda: re.search(
            rf"crond: USER root pid +(\d+) cmd exec {sleeper} 300\n", read(log_path)), p, 10)
        job = int(started.group(1))
        # Logged when forked: the exec may still be to come.
        wait_for("the job's exec", lambda: os.readlink(f"/proc/{job}/exe") == sleeper, p, 10)
        fields = read(f"/proc/{job}/stat").rsplit(")", 1)[1].split()
        assert int(fields[2]) == job, "the job has no process group of its own"

        # A rotated log file is replaced at the next wake-up, which comes
        # every 10 s while a job runs.
        os.rename(log_path, log_path + ".1")
        wait_for("a new log file", lambda: os.path.exists(log_path), p, 15)
        # The next minute boundary: the job still runs and is not started twice.
        running = f"crond: user root: process already running: exec {sleeper} 300\n"
        both = lambda: read(log_path + ".1") + read(log_path)
        wait_for("the already-running message", lambda: running in both(), p, 75)
        log = both()
        assert log.count(f"cmd exec {sleeper} 300\n") == 1, log
        assert "crond: can't execute '/cvnonexistent' for user root\n" in log, log
        assert "crond: can't change directory to '/nonexistent'\n" in log, log
        # The "#" ended the command: its output went where crond's goes.
        assert read(os.path.join(work, "stdout")).startswith("a\n")
    finally:
        stop(p)
        if job:
            try:
                os.kill(job, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(work)


def test_detaches_by_default():
    work = tempfile.mkdtemp(prefix="corvane-crond-")
    make_spool(work, {})
    daemon = None
    try:
        # The start returns at once; the pid file names the detached daemon.
        script = ('mount --make-rprivate / && mount -t tmpfs cvcrond /var/run && "$0" "$@" && '
                  'while [ ! -s /var/run/crond.pid ]; do sleep 0.05; done && cat /var/run/crond.pid')
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, h.applet_path("crond"), "-L",
                            os.path.join(work, "log"), "-c", os.path.join(work, "spool")],
                           capture_output=True, text=True, timeout=20 * h.SLOWDOWN)
        assert r.returncode == 0 and r.stderr == "", r
        daemon = int(r.stdout)
        assert os.getsid(daemon) == daemon
        assert os.readlink(f"/proc/{daemon}/fd/0") == "/dev/null"
        assert read(os.path.join(work, "log")) == "crond: crond (corvane 1.25.1) started, log level 8\n"
    finally:
        if daemon:
            os.kill(daemon, signal.SIGTERM)
        shutil.rmtree(work)
