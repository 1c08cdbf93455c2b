# ps, top and time against processes these tests start themselves.
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import time

import corvane_harness as h
from corvane_harness import Case, Pty, Re

LINE = r"[^\n]*\n"
TIMES = r"real\t\d+m \d+\.\d\ds\nuser\t\d+m \d+\.\d\ds\nsys\t\d+m \d+\.\d\ds\n"

CASES = [
    Case("time reports to stderr", ["time", "sh", "-c", "echo out; echo err >&2"], stdout="out\n",
         stderr=Re("err\n" + TIMES)),
    Case("time exit status", ["time", "sh", "-c", "exit 3"],
         stderr=Re("Command exited with non-zero status 3\n" + TIMES), status=3),
    Case("time killed command", ["time", "sh", "-c", "kill -TERM $$"],
         stderr=Re("Command terminated by signal 15\n" + TIMES), status=15),
    Case("time posix format", ["time", "-p", "true"],
         stderr=Re(r"real \d+\.\d\d\nuser \d+\.\d\d\nsys \d+\.\d\d\n")),
    Case("time command not found", ["time", "cvt-no-such-command"],
         stderr=Re("time: can't execute 'cvt-no-such-command': No such file or directory\n"
                   "Command exited with non-zero status 127\n" + TIMES), status=127),
    Case("time command not executable", ["time", "./plain"], files={"plain": ("mode", 0o644, "x")},
         stderr=Re("time: can't execute './plain': Permission denied\n"
                   "Command exited with non-zero status 126\n" + TIMES), status=126),
    Case("time needs a command", ["time"], stderr=Re(r"Corvane .*Usage: time .*"), status=1),
    Case("time leaves the command's options alone", ["time", "-p", "echo", "-v", "-p"], stdout="-v -p\n",
         stderr=Re(r"real .*")),
    Case("time runs applets by name", ["time", "echo", "hi"], stdout="hi\n", stderr=Re(TIMES)),
    Case("ps takes only w", ["ps", "x"], stderr=Re(r".*Usage: ps .*"), status=1),
    Case("top rejects a bad delay", ["top", "-b", "-d", "x"], stderr="top: invalid number 'x'\n", status=1),
    Case("top delay range", ["top", "-b", "-d", "65536"],
         stderr="top: number 65536 is not in 0..65535 range\n", status=1),
]


def test_time_measures_the_command():
    # A busy loop in the shell: user time well above zero, real at least that.
    p = subprocess.run([h.applet_path("time"), "-p", "sh", "-c",
                        "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done"],
                       capture_output=True, text=True, timeout=60)
    m = re.fullmatch(r"real (\d+\.\d\d)\nuser (\d+\.\d\d)\nsys (\d+\.\d\d)\n", p.stderr)
    assert p.returncode == 0 and m, p.stderr
    real, user, sys_ = map(float, m.groups())
    assert user >= 0.05, p.stderr
    assert real + 0.02 >= user + sys_, p.stderr

    p = subprocess.run([h.applet_path("time"), "sleep", "1"], capture_output=True, text=True, timeout=30)
    m = re.match(r"real\t0m (\d+\.\d\d)s\n", p.stderr)
    assert p.returncode == 0 and m and 0.95 <= float(m.group(1)) < 2.0, p.stderr


def test_time_verbose_report():
    p = subprocess.run([h.applet_path("time"), "-v", "python3", "-c",
                        "x = bytearray(64 << 20); import sys; sys.exit(4)"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 4, p.stderr
    lines = p.stderr.split("\n")
    assert lines[0] == "Command exited with non-zero status 4", lines
    assert lines[1] == '\tCommand being timed: "python3 -c x = bytearray(64 << 20); import sys; sys.exit(4)"'
    fields = dict(l.strip().rsplit(": ", 1) for l in lines[2:] if l)
    assert fields["Exit status"] == "4"
    assert fields["Page size (bytes)"] == str(os.sysconf("SC_PAGE_SIZE"))
    assert re.fullmatch(r"\d+%", fields["Percent of CPU this job got"]), fields
    # The peak resident size is in kilobytes: at least the 64 MiB buffer,
    # and not four times too big.
    rss = int(fields["Maximum resident set size (kbytes)"])
    assert 64 * 1024 <= rss < 4 * 64 * 1024, rss
    assert int(fields["Minor (reclaiming a frame) page faults"]) > 1000, fields
    assert len(fields) == 22 and lines[-1] == "", lines


class Programs:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-ps-")
        self.tag = "%05d" % (os.getpid() % 100000)
        self.children = []

    def start(self, base, argv, wait=True, nice=0):
        path = os.path.join(self.dir, base + self.tag)
        if not os.path.exists(path):
            shutil.copy("/bin/sleep", path)
        argv = [a if a is not None else path for a in argv]
        p = subprocess.Popen(argv, executable=path, preexec_fn=(lambda: os.nice(nice)) if nice else None)
        self.children.append(p)
        # Wait until the exec is done and the program sleeps: rows show
        # the new name and the state S.
        for _ in range(2500):
            try:
                with open(f"/proc/{p.pid}/stat") as f:
                    name, rest = f.read().rsplit(")", 1)
                if name.split("(", 1)[1] == (base + self.tag)[:15] and rest.split()[0] == "S":
                    break
            except OSError:
                pass
            time.sleep(0.002)
        return p, path

    def close(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run(argv, env=None):
    environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    environment.update(env or {})
    p = subprocess.run(argv, executable=h.applet_path(argv[0]), capture_output=True, text=True,
                       timeout=30, env=environment, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def vsz_kb(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[20]) // 1024


def test_ps_rows():
    progs = Programs()
    try:
        plain, path = progs.start("cvsa", [None, "31"])
        renamed, _ = progs.start("cvsb", ["/opt/other-name", "32"])
        control, _ = progs.start("cvsc", ["a\x1bb\x7fc", "33"])
        # A zombie: a child that ended and that nobody has waited for yet.
        zombie = subprocess.Popen(["/bin/true"])
        for _ in range(500):
            with open(f"/proc/{zombie.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.002)
        status, out, err = run(["ps"])
        assert status == 0 and err == "", err
        lines = out.split("\n")
        assert lines[0] == "  PID USER       VSZ STAT COMMAND" and lines[-1] == "", lines[:2]
        rows = {int(l.split()[0]): l for l in lines[1:-1]}

        def fixed(pid, state):
            return f"{pid:5d} root     {vsz_kb(pid):5d} {state}  "

        assert rows[plain.pid] == fixed(plain.pid, "S  ") + f"{path} 31", rows[plain.pid]
        name = ("cvsb" + progs.tag)[:15]
        assert rows[renamed.pid] == fixed(renamed.pid, "S  ") + f"{{{name}}} /opt/other-name 32"
        # Control bytes never reach the terminal: ESC becomes a space, DEL a "?".
        cname = ("cvsc" + progs.tag)[:15]
        assert rows[control.pid] == fixed(control.pid, "S  ") + f"{{{cname}}} a b?c 33", rows[control.pid]
        assert rows[zombie.pid] == f"{zombie.pid:5d} root         0 Z    [true]", rows[zombie.pid]
        zombie.wait()
    finally:
        progs.close()


def test_ps_and_top_show_the_nice_state():
    # The third STAT character: "N" for a positive nice value, "<" for a negative one.
    progs = Programs()
    try:
        low, low_path = progs.start("cvsn", [None, "34"], nice=5)
        expected = {low.pid: ("S N", f"{low_path} 34")}
        try:
            high, high_path = progs.start("cvsh", [None, "35"], nice=-5)
            expected[high.pid] = ("S <", f"{high_path} 35")
        except (PermissionError, subprocess.SubprocessError):
            pass    # raising the priority needs a privilege a user namespace may lack
        status, out, err = run(["ps"])
        assert status == 0 and err == "", err
        rows = {int(l.split()[0]): l for l in out.split("\n")[1:-1]}
        for pid, (state, command) in expected.items():
            assert rows[pid] == f"{pid:5d} root     {vsz_kb(pid):5d} {state}  {command}", rows[pid]
        status, out, err = run(["top", "-b", "-n", "1", "-d", "0"])
        assert status == 0 and err == "", err
        for pid, (state, _) in expected.items():
            row = [l for l in out.split("\n") if re.match(rf" *{pid} ", l)]
            assert len(row) == 1 and re.match(rf" *{pid} +\d+ root     {re.escape(state)} +\d+ ", row[0]), row
    finally:
        progs.close()


def test_ps_widths():
    progs = Programs()
    try:
        long_arg = "0" * 300 + "34"   # sleep reads it as 34
        p, path = progs.start("cvsw", [None, long_arg])
        full = f"{path} {long_arg}"
        for argv, env, cut in [(["ps"], {"COLUMNS": "80"}, 79), (["ps", "w"], {"COLUMNS": "80"}, 132),
                               (["ps", "ww"], {"COLUMNS": "80"}, None), (["ps"], {}, None),
                               (["ps", "-w", "w"], {}, None)]:
            status, out, err = run(argv, env)
            assert status == 0, err
            row = [l for l in out.split("\n") if l.startswith(f"{p.pid:5d} ")][0]
            want = (f"{p.pid:5d} root     {vsz_kb(p.pid):5d} S    " + full)
            assert row == (want[:cut] if cut else want), (argv, env, row)
            if cut:
                assert max(len(l) for l in out.split("\n")) <= cut, argv
        # No room left for the command: the row still ends with its newline.
        status, out, err = run(["ps"], {"COLUMNS": "20"})
        row = [l for l in out.split("\n") if l.startswith(f"{p.pid:5d} ")][0]
        assert row == f"{p.pid:5d} root     {vsz_kb(p.pid):5d} S    ", row
        assert all(re.fullmatch(r" *\d+ \S+ +\S+ \S..  ", l) for l in out.split("\n")[1:-1]), out[:300]
    finally:
        progs.close()


def parse_top_batch(out):
    """Splits top -b output into refreshes: (header lines, {pid: row})."""
    screens = []
    for chunk in out.split("Mem: ")[1:]:
        lines = chunk.split("\n")
        rows = {}
        for l in lines[4:]:
            m = re.match(r" *(\d+)", l)
            if m:
                rows[int(m.group(1))] = l
        screens.append((lines[:4], rows))
    return screens


def test_top_batch_process_screen():
    progs = Programs()
    try:
        p, path = progs.start("cvta", [None, "35"])
        start = time.time()
        status, out, err = run(["top", "-b", "-n", "2", "-d", "0"])
        assert status == 0 and err == "", err
        assert time.time() - start < 3
        screens = parse_top_batch(out)
        assert len(screens) == 2, out[:500]
        head, rows = screens[1]
        assert re.fullmatch(r"\d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached", head[0]), head[0]
        pct = r"(  100% | [ \d]\d\.\d% )"
        assert re.fullmatch(rf"CPU:{pct}usr{pct}sys{pct}nic{pct}idle{pct}io{pct}irq{pct}sirq", head[1]), head[1]
        assert head[2].startswith("Load average: ") and len(head[2].split()) == 7, head[2]
        assert head[3] == "  PID  PPID USER     STAT   VSZ %VSZ CPU %CPU COMMAND", head[3]
        row = rows[p.pid]
        m = re.fullmatch(rf"{p.pid:5d}{os.getpid():6d} root     S  ([ \d]{{6}}\d)([ \d]{{2}}\d\.\d) "
                         rf"([ \d]{{2}}\d)([ \d]{{2}}\d\.\d) {re.escape(path)} 35", row)
        assert m, row
        assert int(m.group(1)) == vsz_kb(p.pid)
        assert float(m.group(4)) == 0.0       # a sleeping process used no CPU
        assert out.endswith("\n\n"), out[-20:]
    finally:
        progs.close()


def test_top_batch_memory_screen_and_dashless_options():
    progs = Programs()
    try:
        p, path = progs.start("cvtm", [None, "36"])
        status, out, err = run(["top", "b", "n1", "m"])
        assert status == 0 and err == "", err
        lines = out.split("\n")
        assert re.fullmatch(r"Mem total:\d+ anon:\d+ map:\d+ free:\d+", lines[0]), lines[0]
        assert re.fullmatch(r" slab:\d+ buf:\d+ cache:\d+ dirty:\d+ write:\d+", lines[1]), lines[1]
        assert re.fullmatch(r"Swap total:\d+ free:\d+", lines[2]), lines[2]
        assert lines[3] == "  PID^^^VSZ^VSZRW   RSS (SHR) DIRTY (SHR) STACK COMMAND", lines[3]
        row = [l for l in lines if l.startswith(f"{p.pid:5d} ")][0]
        assert re.fullmatch(rf"{p.pid:5d}( [ \d.]{{4}}[ \dmgt]){{7}} {re.escape(path)} 36", row), row
        # Sorted by VSZ, descending.
        sizes = []
        for l in lines[4:]:
            m = re.match(r" *\d+ +(\d+) ", l)
            if m:
                sizes.append(int(m.group(1)))
        assert sizes == sorted(sizes, reverse=True), sizes[:10]
    finally:
        progs.close()


def test_top_interactive_keys_and_terminal_restored():
    t = Pty(["top", "-d", "30"], rows=30, cols=100)
    try:
        t.expect(rb"\x1b\[H\x1b\[J")
        t.expect(rb"\x1b\[7m  PID  PPID USER")
        t.output = b""
        t.send("s")
        t.expect(rb"  PID\^\^\^VSZ\^VSZRW ")
        t.send("S")
        t.expect(rb"  PID   VSZ\^VSZRW\^  RSS")
        t.send("r")
        t.expect(rb"  PID   VSZ_VSZRW_  RSS")
        for key, ascending in (("n", True), ("r", False)):
            t.output = b""
            t.send(key)
            t.expect(rb"\x1b\[0m")
            t.read_for(0.5)
            screen = t.output.rsplit(b"\x1b[0m", 1)[1]
            pids = [int(l.split()[0]) for l in screen.split(b"\r\n")[1:] if l.strip()]
            # By pid, descending unless reversed (r is still on after S).
            assert len(pids) > 3 and pids == sorted(pids, reverse=not ascending), (key, pids)
        # Back to the process screen with one line per processor.
        t.output = b""
        t.send("p1")
        t.expect(rb"CPU0:(  100% | [ \d]\d\.\d% )usr")
        t.expect(rb"CPU1:")
        t.send("q")
        assert t.wait() == 0
        attrs = termios.tcgetattr(t.fd)
        lflag = attrs[3]
        assert lflag & termios.ICANON and lflag & termios.ECHO and lflag & termios.ISIG, lflag
    finally:
        t.close()


def test_top_restores_terminal_when_killed():
    t = Pty(["top", "-d", "30"])
    try:
        t.expect(rb"\x1b\[7m  PID")
        lflag = termios.tcgetattr(t.fd)[3]
        assert not lflag & termios.ICANON, "top runs the terminal raw"
        os.kill(t.pid, signal.SIGTERM)
        assert t.wait() == -signal.SIGTERM
        lflag = termios.tcgetattr(t.fd)[3]
        assert lflag & termios.ICANON and lflag & termios.ECHO, lflag
    finally:
        t.close()


def test_top_quits_on_the_interrupt_key():
    t = Pty(["top", "-d", "30"])
    try:
        t.expect(rb"\x1b\[7m  PID")
        t.send("\x03")
        assert t.wait() == 0
        assert termios.tcgetattr(t.fd)[3] & termios.ISIG
    finally:
        t.close()


def test_top_small_terminal_waits():
    t = Pty(["top", "-d", "1"], rows=4, cols=80)
    try:
        t.read_for(1.5)
        assert b"PID" not in t.output, t.output
        t.send("q")
        assert t.wait() == 0
    finally:
        t.close()


def in_pid_namespace(command):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    # Wait until the sleeper is asleep, so that its state is known.
    ready = "until grep -q '^2 (sleep) S' /proc/2/stat 2>/dev/null; do :; done"
    p = subprocess.run(["unshare", "-pf", "--mount-proc", "sh", "-c", f"sleep 30 & {ready}; exec {command}"],
                       capture_output=True, text=True, timeout=30)
    return p


def test_ps_and_top_in_a_pid_namespace():
    # qemu-user rewrites /proc/self/stat for its guest, so the fields differ.
    if h.TARGET:
        return "skip"
    ps = in_pid_namespace(h.applet_path("ps"))
    if ps is None:
        return "skip"
    assert ps.returncode == 0 and ps.stderr == "", ps.stderr
    rows = ps.stdout.split("\n")
    assert rows[0] == "  PID USER       VSZ STAT COMMAND" and rows[3:] == [""], rows
    assert re.fullmatch(rf"    1 root     [ \d]{{4}}\d R    {re.escape(h.applet_path('ps'))}", rows[1]), rows[1]
    assert re.fullmatch(r"    2 root     [ \d]{4}\d S    sleep 30", rows[2]), rows[2]

    top = in_pid_namespace(h.applet_path("top") + " -b -n 1 -d 0")
    assert top.returncode == 0 and top.stderr == "", top.stderr
    lines = top.stdout.split("\n")
    assert top.stdout.endswith(" sleep 30\n\n"), lines[-4:]
    body = [l for l in lines if re.match(r" +\d+ +\d+ ", l)]
    assert len(body) == 2, lines
    assert re.match(r"    1     0 root     R  ", body[0]), body
    assert re.match(r"    2     1 root     S  .* sleep 30$", body[1]), body
