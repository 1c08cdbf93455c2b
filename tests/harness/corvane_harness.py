"""Table-driven applet tests: each case runs the built executable through an
applet-name link in a fresh scratch directory and compares what it did."""
import difflib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LINKS = None          # set by run_cases.py: the directory of applet links
ANY = object()        # a stream whose content the case does not check
# Set when the links point at a cross-built executable run under qemu-user.
TARGET = os.environ.get("CORVANE_TARGET")
# Emulated and sanitized runs are several times slower: waits stretch with them.
SLOWDOWN = 1   # run_cases.py raises it for those runs
# Reasons for native_only that several case files share.
SECOND_USER = "runs as a second user, which the qemu test's user namespace does not map"


class Re:
    """Expected text given as a regular expression matched against the whole output."""

    def __init__(self, pattern, flags=re.S):
        self.pattern = pattern
        self.regex = re.compile(pattern, flags)

    def matches(self, text):
        return self.regex.fullmatch(text) is not None

    def __repr__(self):
        return f"Re({self.pattern!r})"


class Case:
    def __init__(self, name, argv=None, stdin=b"", stdout="", stderr="", status=0,
                 env=None, files=None, expect_files=None, sh=None, timeout=20,
                 setup=None, check=None, root=False, exe=None, native_only=None):
        self.name = name
        self.argv = argv          # list; argv[0] an applet name or a path
        self.sh = sh              # or a script for the system /bin/sh, applets first on PATH
        self.stdin = stdin.encode() if isinstance(stdin, str) else stdin
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.env = env or {}
        self.files = files or {}
        self.expect_files = expect_files or {}
        self.timeout = timeout
        self.setup = setup        # callable(scratch_dir) run before the command
        self.check = check        # callable(scratch_dir, result) returning an error text or None
        self.root = root
        self.native_only = native_only  # why qemu-user cannot run it, if it cannot
        self.exe = exe            # the file to run when argv[0] is only the name it is given


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status


# Sanitizer settings pass through, so a sanitized build reports the same way
# in every child it starts.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def sanitized():
    """True when the links point at an AddressSanitizer build. Its regexec
    interceptor measures the whole subject on every call, so tests that run
    many matches along one huge line use a smaller one there."""
    exe = os.path.realpath(os.path.join(LINKS, "corvane"))
    with open(exe, "rb") as f:
        return b"__asan_init" in f.read()


def base_env(scratch):
    env = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
    env.update({
        "PATH": f"{LINKS}:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": scratch,
        "LC_ALL": "C",
        "TZ": "UTC",
        "TERM": "dumb",
        "TMPDIR": scratch,
    })
    return env


def lay_out(scratch, files):
    for path, content in files.items():
        full = os.path.join(scratch, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(content, tuple) and content[0] == "symlink":
            os.symlink(content[1], full)
        elif isinstance(content, tuple) and content[0] == "fifo":
            os.mkfifo(full)
        elif isinstance(content, tuple) and content[0] == "mode":
            with open(full, "wb") as f:
                f.write(content[2].encode() if isinstance(content[2], str) else content[2])
            os.chmod(full, content[1])
        else:
            with open(full, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)


def applet_path(name):
    return name if "/" in name else os.path.join(LINKS, name)


def run_command(case, scratch):
    env = base_env(scratch)
    env.update(case.env)
    if case.sh is not None:
        cmd = ["/bin/sh", "-c", case.sh]
        exe = None
    else:
        cmd = list(case.argv)
        exe = applet_path(case.exe or cmd[0])
    try:
        p = subprocess.run(cmd, executable=exe, input=case.stdin, capture_output=True,
                           env=env, cwd=scratch, timeout=case.timeout * SLOWDOWN)
    except subprocess.TimeoutExpired as e:
        return Result((e.stdout or b"").decode(errors="replace"),
                      (e.stderr or b"").decode(errors="replace") + "\n[timed out]", "timeout")
    return Result(p.stdout.decode("latin-1"), p.stderr.decode("latin-1"), p.returncode)


def compare(label, want, got):
    if want is ANY:
        return None
    if isinstance(want, Re):
        if want.matches(got):
            return None
        return f"{label} does not match {want!r}:\n{got}"
    if isinstance(want, bytes):
        want = want.decode("latin-1")
    if want == got:
        return None
    diff = difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                f"{label} expected", f"{label} actual")
    return "".join(d if d.endswith("\n") else d + "\n\\ No newline\n" for d in diff)


def run_case(case):
    if case.root and os.geteuid() != 0:
        return "skip"
    if case.native_only and TARGET:
        return "skip"
    scratch = tempfile.mkdtemp(prefix="corvane-test-")
    try:
        lay_out(scratch, case.files)
        if case.setup:
            case.setup(scratch)
        result = run_command(case, scratch)
        problems = [compare("stdout", case.stdout, result.stdout),
                    compare("stderr", case.stderr, result.stderr)]
        if case.status is not ANY and result.status != case.status:
            problems.append(f"status: expected {case.status}, got {result.status}")
        for path, want in case.expect_files.items():
            full = os.path.join(scratch, path)
            if want is None:
                if os.path.lexists(full):
                    problems.append(f"file {path} should not exist")
                continue
            try:
                with open(full, "rb") as f:
                    got = f.read().decode("latin-1")
            except OSError as e:
                problems.append(f"file {path}: {e}")
                continue
            problems.append(compare(f"file {path}", want, got))
        if case.check:
            problems.append(case.check(scratch, result))
        problems = [p for p in problems if p]
        return "\n".join(problems) if problems else None
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", scratch], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


class Pty:
    """An applet on a real pseudo-terminal: send keys, wait for screen text."""

    def __init__(self, argv, env=None, cwd=None, rows=24, cols=80):
        import fcntl
        import pty
        import struct
        import termios
        self.scratch = cwd or tempfile.mkdtemp(prefix="corvane-pty-")
        environment = base_env(self.scratch)
        environment["TERM"] = "xterm"
        environment.update(env or {})
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.scratch)
                os.execve(applet_path(argv[0]), argv, environment)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.output = b""

    def send(self, data):
        os.write(self.fd, data.encode() if isinstance(data, str) else data)

    def read_for(self, seconds):
        """Reads what arrives within `seconds`; 0 takes only what is already there."""
        end = time.time() + seconds
        while True:
            r, _, _ = select.select([self.fd], [], [], max(0, end - time.time()))
            if not r:
                break
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
            if time.time() >= end:
                break

    def settle(self, quiet=0.1, timeout=10):
        """Reads until nothing new arrives for `quiet` seconds: the program has
        caught up with the keys sent so far (a lone ESC sent to a busy program
        would otherwise arrive glued to the next key)."""
        end = time.time() + timeout * SLOWDOWN
        while time.time() < end:
            before = len(self.output)
            self.read_for(quiet * SLOWDOWN)
            if len(self.output) == before:
                return

    # The limits of expect and wait only catch a program that is stuck: a
    # loaded machine can take seconds to start one, so they are generous.
    def expect(self, pattern, timeout=30):
        """Waits until the output so far matches pattern (bytes or str regex)."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        regex = re.compile(pattern, re.S)
        end = time.time() + timeout * SLOWDOWN
        while not regex.search(self.output):
            left = end - time.time()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {pattern!r}; output was {self.output!r}")
            self.read_for(min(left, 0.2))
        return True

    def wait(self, timeout=30):
        end = time.time() + timeout * SLOWDOWN
        while time.time() < end:
            self.read_for(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError("process did not exit")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(self.fd)


class Vi(Pty):
    """vi, or a command that runs it, on a pseudo-terminal in a scratch
    directory: the files laid out first, the first screen waited for (its
    status row, or the pattern given as ready; False waits for nothing), keys
    typed as a person types them. Closing it removes the scratch directory
    it made; use it in a with statement."""

    KEY_TOKENS = re.compile(r"\x1b\[[0-9;]*[A-Za-z~]|\x1bO[A-Z]|\x1b|[^\x1b]+")

    def __init__(self, argv=("vi", "f.txt"), files=None, scratch=None, ready=True,
                 env=None, rows=24, cols=80):
        self.own_scratch = scratch is None
        self.fd = None
        scratch = scratch or tempfile.mkdtemp(prefix="corvane-vi-")
        try:
            lay_out(scratch, files or {})
            super().__init__(list(argv), env=env, cwd=scratch, rows=rows, cols=cols)
            if ready is True:
                ready = r"\x1b\[%d;1H" % rows
            if ready:
                self.expect(ready)
        except BaseException:
            self.scratch = scratch
            self.close()
            raise

    def keys(self, keys):
        """Sends keys; a pause after a lone ESC keeps it from starting a sequence."""
        for token in self.KEY_TOKENS.findall(keys):
            self.send(token.encode("latin-1"))
            if token == "\x1b":
                time.sleep(0.08)

    def steps(self, *steps):
        """Types each (keys, pattern) pair's keys, then waits for its pattern."""
        for keys, pattern in steps:
            self.keys(keys)
            self.expect(pattern)

    def path(self, name):
        return os.path.join(self.scratch, name)

    def content(self, name="f.txt"):
        """The file's bytes, or None when there is no such file."""
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def close(self):
        if self.fd is not None:
            super().close()
            self.fd = None
        if self.own_scratch:
            subprocess.run(["chmod", "-R", "u+rwx", self.scratch], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.own_scratch = False

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class Programs:
    """Copies of sleep under unique names in a scratch directory, so a test can
    find, signal and list processes that are certainly its own."""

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
        # Wait until the exec has finished, so that /proc shows the new name
        # and the new arguments: the kernel renames the process before it
        # places them, and a loaded machine can take its time over either.
        want = ("\0".join(argv) + "\0").encode()
        deadline = time.time() + 60
        while True:
            try:
                with open(f"/proc/{p.pid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{p.pid}/cmdline", "rb") as f:
                    arguments = f.read()
                if name == self.name(base)[:15] and arguments == want:
                    return p
            except OSError:
                pass
            if p.poll() is not None or time.time() > deadline:
                raise AssertionError(f"{path} did not start")
            time.sleep(0.002)

    def close(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_applet(*argv):
    """Runs an applet with a bare environment; returns (status, stdout, stderr)."""
    p = subprocess.run(list(argv), executable=applet_path(argv[0]), capture_output=True, text=True,
                       timeout=20, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    return p.returncode, p.stdout, p.stderr


def wait_for(predicate, what, timeout=15):
    """Polls predicate until it gives a true value, which is returned; fails
    after timeout seconds (scaled for slow runs) naming what was awaited."""
    end = time.time() + timeout * SLOWDOWN
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
