# login on a pseudo-terminal and passwd, against password and shadow files
# of the test's own: the case file runs in a private mount namespace where
# /etc and /dev are overlays on a tmpfs (the real /etc never changes),
# /dev/pts is a new instance and /dev/log is this test's syslog receiver.
import atexit
import ctypes
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import corvane_harness as h
from corvane_harness import Pty

STRACE = "strace sees the emulator's own system calls, not the applet's"
# Without it the syslog messages cannot be received (and would go to the console).
PRIVATE_DEV = "a user namespace cannot put an overlay on /dev for the syslog receiver"

BOB, CAROL, DAVE, ERIN, LOCKED = 4201, 4202, 4203, 4204, 4205
_world = {}


def sh(command):
    subprocess.run(["sh", "-c", command], check=True)


def world():
    """Sets up the private namespace once; None when that is impossible."""
    if "base" in _world:
        return _world["base"]
    _world["base"] = None
    if os.geteuid() != 0:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x20000) != 0:   # CLONE_NEWNS
        return None
    base = tempfile.mkdtemp(prefix="corvane-login-")
    sh(f"mount --make-rprivate / && mount -t tmpfs -o mode=755 corvane-login {base} && "
       f"mkdir {base}/eu {base}/ew {base}/du {base}/dw {base}/home {base}/suid && "
       f"mount -t overlay overlay -o lowerdir=/etc,upperdir={base}/eu,workdir={base}/ew /etc")

    def leave():
        subprocess.run(["sh", "-c", f"umount -l /etc /dev; umount -l {base}"], stderr=subprocess.DEVNULL)
        os.rmdir(base)
    atexit.register(leave)

    _world["log"] = None
    if not h.TARGET:
        sh(f"mount -t overlay overlay -o lowerdir=/dev,upperdir={base}/du,workdir={base}/dw /dev && "
           f"mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
           f"mount --bind /dev/pts/ptmx /dev/ptmx")
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log.bind("/dev/log")
        log.setblocking(False)
        _world["log"] = log
    # A set-user-id copy, for callers other than root.
    exe = os.path.realpath(os.path.join(h.LINKS, "corvane"))
    shutil.copy(exe, f"{base}/suid/corvane")
    os.chmod(f"{base}/suid/corvane", 0o4755)
    for name in ("login", "passwd"):
        os.symlink("corvane", f"{base}/suid/{name}")
    _world["base"] = base
    return base


def ready(native_only=None):
    """True when this run can do the test: root, the namespace made, and
    not under qemu-user when the test gives a reason it cannot run there."""
    return not (native_only and h.TARGET) and world() is not None


def crypt6(password, salt):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", salt, password],
                          capture_output=True, text=True, check=True).stdout.strip()


BOB_HASH = "$6$bobsaltbobsalt1$"  # completed by crypt6 in reset()

PROFILE = """echo "ARGV0=$0"
echo "CWD=$(pwd)"
echo "IDS=$(id -u) $(id -g)"
echo "TTY=$(stat -c '%u %a' "$(tty)")"
tr '\\0' '\\n' < /proc/$$/environ | sort
echo END
exit 0
"""


def reset(shadow=True):
    """Fresh password files and homes; returns {name: home}."""
    base = _world["base"]
    shell = os.path.join(h.LINKS, "sh")
    homes = {}
    for name, uid in (("root", 0), ("bob", BOB), ("carol", CAROL), ("dave", DAVE), ("erin", ERIN),
                      ("locked", LOCKED)):
        home = f"{base}/home/{name}"
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        with open(f"{home}/.profile", "w") as f:
            f.write(PROFILE)
        if not h.TARGET:   # other users are not mapped there
            os.chown(home, uid, uid)
        homes[name] = home
    open(f"{homes['dave']}/.hushlogin", "w").close()
    global BOB_HASH
    BOB_HASH = crypt6("bob-Pass9", "bobsaltbobsalt12")
    passwd = (f"root:x:0:0:root:{homes['root']}:{shell}\n"
              f"bob:x:{BOB}:{BOB}:Bob Builder:{homes['bob']}:{shell}\n"
              f"carol:*:{CAROL}:{CAROL}::{homes['carol']}:{shell}\n"
              f"dave::{DAVE}:{DAVE}::{homes['dave']}:{shell}\n"
              f"erin:{crypt6('erin-Pass9', 'erinsalt')}:{ERIN}:{ERIN}::{homes['erin']}:{shell}\n"
              f"locked:x:{LOCKED}:{LOCKED}::{homes['locked']}:{shell}\n")
    shadow_text = (f"root:{crypt6('root-Pass9', 'rootsalt')}:19000:0:99999:7:::\n"
                   f"bob:{BOB_HASH}:19000:0:99999:7:::\n"
                   f"locked:!{crypt6('locked-Pass9', 'lockedsalt')}:19000:0:99999:7:::\n")
    for name in ("passwd", "shadow", "passwd-", "shadow-", "passwd+", "shadow+"):
        if os.path.exists(f"/etc/{name}"):
            os.unlink(f"/etc/{name}")
    write("/etc/passwd", passwd, 0o644)
    if shadow:
        write("/etc/shadow", shadow_text, 0o640)
    write("/etc/motd", "Welcome to the test router\n", 0o644)
    write("/etc/profile", "", 0o644)
    drain_log()
    return homes


def write(path, text, mode):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def drain_log():
    messages = []
    if not _world["log"]:
        return messages
    while True:
        try:
            messages.append(_world["log"].recv(4096).decode())
        except BlockingIOError:
            return messages


def wait_for_log(pattern, timeout=5):
    end = time.time() + timeout * h.SLOWDOWN
    seen = []
    while time.time() < end:
        seen += drain_log()
        for m in seen:
            if re.search(pattern, m):
                return m
        time.sleep(0.02)
    raise AssertionError(f"no syslog line matching {pattern!r}; got {seen!r}")


def as_user(uid, argv):
    """argv run by uid through the set-user-id copy."""
    return ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--",
            f"{_world['base']}/suid/{argv[0]}"] + argv[1:]


def passwd(*args, stdin="", uid=0):
    argv = ["passwd"] + list(args)
    cmd = as_user(uid, argv) if uid else [os.path.join(h.LINKS, "passwd")] + list(args)
    p = subprocess.run(cmd, input=stdin.encode(), capture_output=True, timeout=30 * h.SLOWDOWN,
                       env=h.base_env("/"), cwd="/")
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def session(text):
    """The shell's report from .profile: {key: value} plus the environment."""
    text = text.replace("\r", "")
    start = text.index("ARGV0=")
    lines = text[start:text.index("END\n", start)].splitlines()
    info = dict(line.split("=", 1) for line in lines[:4])
    env = dict(line.split("=", 1) for line in lines[4:] if "=" in line)
    return info, env


def start_login(argv, env=None):
    return Pty(argv, env=env, cwd=_world["base"])


def logged_in(argv, env=None, name=None, password=None):
    """Answers the prompts that are given and returns all the session showed,
    up to the shell's report."""
    t = start_login(argv, env)
    try:
        if name:
            t.expect(r"\S+ login: ")
            t.send(name + "\n")
        if password:
            t.expect("Password: ")
            t.send(password + "\n")
        t.expect("END\r\n")
        assert t.wait() == 0
    finally:
        t.close()
    return t.output.decode()


# ---- login ----------------------------------------------------------------

def test_login_without_a_terminal():
    status, out, err = h.run_applet("login", "bob")
    assert (status, out, err) == (1, "", ""), (status, out, err)


def test_login_right_password_starts_the_login_shell():
    if not ready(h.SECOND_USER):
        return "skip"
    homes = reset()
    out = logged_in(["login"], env={"FOO": "dropped"}, name="bob", password="bob-Pass9")
    assert "bob-Pass9" not in out, out          # no echo
    assert "Welcome to the test router" in out, out
    info, env = session(out)
    assert info == {"ARGV0": "-sh", "CWD": homes["bob"], "IDS": f"{BOB} {BOB}", "TTY": f"{BOB} 600"}, info
    assert env == {"TERM": "xterm", "PATH": "/bin:/usr/bin", "USER": "bob", "LOGNAME": "bob",
                   "HOME": homes["bob"], "SHELL": os.path.join(h.LINKS, "sh")}, env
    assert not [m for m in drain_log() if "root login" in m]


def test_login_failures_delay_and_look_alike():
    if not ready(PRIVATE_DEV):
        return "skip"
    reset()
    t = start_login(["login", "-h", "10.9.8.7"])
    try:
        # A wrong password, an unknown user and an account whose field is
        # "*": each is asked for a password and refused after the delay.
        for name, password in (("bob", "not-it"), ("nosuchuser", "bob-Pass9"), ("carol", "bob-Pass9")):
            t.expect(r"login: $")
            t.send(name + "\n")
            t.expect("Password: $")
            t.output = b""
            t.send(password + "\n")
            sent = time.monotonic()
            t.expect("Login incorrect\r\n")
            assert time.monotonic() - sent >= 3.0
        assert t.wait() == 1
    finally:
        t.close()
    m = wait_for_log(r"invalid password for 'carol' on 'pts/\d+' from '10\.9\.8\.7'")
    assert re.match(r"<36>.*login\[\d+\]: ", m), m     # auth.warning, with the pid


def test_login_prompt_ends_after_ten_empty_lines():
    if not ready():
        return "skip"
    reset()
    t = start_login(["login"])
    try:
        t.expect(r"login: $")
        t.send("\n" * 10)
        assert t.wait() == 1
    finally:
        t.close()
    assert t.output.count(b" login: ") == 10, t.output


def test_login_preauthenticated_root_and_hushlogin():
    if not ready(h.SECOND_USER):
        return "skip"
    homes = reset()
    out = logged_in(["login", "-h", "10.1.2.3", "-f", "root"])
    assert "Password:" not in out and "Welcome to the test router" in out, out
    info, env = session(out)
    assert info["IDS"] == "0 0" and info["CWD"] == homes["root"], info
    assert env["PATH"] == "/sbin:/usr/sbin:/bin:/usr/bin", env
    m = wait_for_log(r"root login on 'pts/\d+' from '10\.1\.2\.3'")
    assert m.startswith("<38>"), m                     # auth.info

    # An empty password field needs no password; .hushlogin hides the motd;
    # -p keeps the caller's environment.
    out = logged_in(["login", "-p", "dave"], env={"FOO": "kept"})
    assert "Password:" not in out and "Welcome" not in out, out
    info, env = session(out)
    assert info["IDS"] == f"{DAVE} {DAVE}", info
    assert env["FOO"] == "kept" and env["USER"] == "dave" and env["HOME"] == homes["dave"], env


def test_login_by_another_user():
    if not ready(h.SECOND_USER):
        return "skip"
    homes = reset()
    t = start_login(as_user(BOB, ["login", "-f", "root"]))
    try:
        assert t.wait() == 1
    finally:
        t.close()
    assert b"login: -f is for root only" in t.output, t.output

    # Set-user-id, the caller's environment is cut down to a safe few even
    # with -p: what the loader, the C library or a shell would act on goes.
    out = logged_in(as_user(BOB, ["login", "-p", "bob"]), password="bob-Pass9",
                    env={"FOO": "x", "ENV": "/tmp/evil", "GCONV_PATH": "/tmp", "RES_OPTIONS": "debug"})
    info, env = session(out)
    assert info["IDS"] == f"{BOB} {BOB}", info
    assert set(env) == {"TERM", "PATH", "USER", "LOGNAME", "HOME", "SHELL"}, env
    assert env["HOME"] == homes["bob"], env


# ---- passwd ---------------------------------------------------------------

def shadow_line(name):
    for line in read("/etc/shadow").splitlines():
        if line.startswith(name + ":"):
            return line
    return None


def check_new_hash(hash_field, password, prefix="$6$"):
    m = re.fullmatch(re.escape(prefix) + r"([./0-9A-Za-z]+)\$[./0-9A-Za-z]+", hash_field)
    assert m, hash_field
    if prefix == "$6$":
        assert len(m.group(1)) == 16, hash_field
        assert crypt6(password, m.group(1)) == hash_field
    else:
        want = subprocess.run(["openssl", "passwd", "-1", "-salt", m.group(1), password],
                              capture_output=True, text=True, check=True).stdout.strip()
        assert want == hash_field, (want, hash_field)


def today():
    return str(int(time.time()) // 86400)


def test_passwd_by_root():
    if not ready(PRIVATE_DEV):
        return "skip"
    reset()
    old_passwd = read("/etc/passwd")
    status, out, err = passwd("bob", stdin="n3w-Secret\nn3w-Secret\n")
    assert status == 0, (out, err)
    assert out == "Changing password for bob\nNew password: \nRetype password: \n", out
    assert err == "passwd: password for bob changed by root\n", err
    fields = shadow_line("bob").split(":")
    check_new_hash(fields[1], "n3w-Secret")
    assert fields[2] == today() and fields[3:] == ["0", "99999", "7", "", "", ""], fields
    assert read("/etc/passwd") == old_passwd
    assert read("/etc/shadow-").count(BOB_HASH) == 1
    wait_for_log(r"^<\d+>.*passwd: password for bob changed by root")

    # Root is only warned about a weak password; -a md5 still works.
    status, out, err = passwd("-a", "md5", "bob", stdin="abc\nabc\n")
    assert status == 0 and "Bad password: too short\n" in out, (out, err)
    check_new_hash(shadow_line("bob").split(":")[1], "abc", "$1$")

    # Two different answers change nothing.
    before = read("/etc/shadow")
    status, out, err = passwd("bob", stdin="Fine-Pass1\nOther-Pass1\n")
    assert (status, err) == (1, "passwd: password for bob is unchanged\n"), (status, err)
    assert out.endswith("Passwords don't match\n"), out
    assert read("/etc/shadow") == before


def test_passwd_hash_never_goes_into_passwd_while_shadow_exists():
    if not ready():
        return "skip"
    reset()
    status, out, err = passwd("erin", stdin="erin-N3w!\nerin-N3w!\n")
    assert status == 0, (out, err)
    assert err == ("passwd: no record of erin in /etc/shadow, using /etc/passwd\n"
                   "passwd: password for erin changed by root\n"), err
    fields = shadow_line("erin").split(":")
    check_new_hash(fields[1], "erin-N3w!")
    assert fields[2:] == [today(), "", "", "", "", "", ""], fields
    assert f"erin:x:{ERIN}:{ERIN}:" in read("/etc/passwd")

    # Without /etc/shadow the hash goes into /etc/passwd.
    reset(shadow=False)
    status, out, err = passwd("bob", stdin="b0b-Other\nb0b-Other\n")
    assert (status, err) == (0, "passwd: password for bob changed by root\n"), (status, err)
    line = [l for l in read("/etc/passwd").splitlines() if l.startswith("bob:")][0]
    check_new_hash(line.split(":")[1], "b0b-Other")
    assert read("/etc/shadow") is None


def test_passwd_lock_unlock_delete():
    if not ready():
        return "skip"
    reset()
    rest = ":0:99999:7:::"
    steps = [
        (["-l", "bob"], 0, "", f"bob:!{BOB_HASH}:{today()}{rest}"),
        (["-l", "bob"], 1, "passwd: password for bob is already locked\n", None),
        (["-u", "bob"], 0, "", f"bob:{BOB_HASH}:{today()}{rest}"),
        (["-u", "bob"], 1, "passwd: password for bob is already unlocked\n", None),
        (["-d", "bob"], 0, "", f"bob::{today()}{rest}"),
    ]
    for args, want_status, want_err, want_line in steps:
        before = read("/etc/shadow")
        status, out, err = passwd(*args)
        assert status == want_status, (args, out, err)
        if want_status == 0:
            assert err == "passwd: password for bob changed by root\n", (args, err)
            assert shadow_line("bob") == want_line, (args, shadow_line("bob"))
        else:
            assert err == want_err, (args, err)
            assert read("/etc/shadow") == before
        assert f"bob:x:{BOB}:" in read("/etc/passwd")
    # -l, -u and -d need a user operand.
    status, out, err = passwd("-l")
    assert status == 1 and "Usage: passwd" in err, err


def test_passwd_by_the_user():
    if not ready(h.SECOND_USER):
        return "skip"
    reset()
    before = read("/etc/shadow")
    started = time.monotonic()
    status, out, err = passwd(stdin="wrong\n", uid=BOB)
    assert time.monotonic() - started >= 3.0
    assert status == 1 and out.endswith("Old password: \nIncorrect password\n"), (out, err)
    assert err == "passwd: password for bob is unchanged\n", err
    assert re.match(r"<36>.*incorrect password for bob", wait_for_log("incorrect password")), "priority"

    # A weak new password is refused for a user; a strong one is taken.
    status, out, err = passwd(stdin="bob-Pass9\nbobby1\n", uid=BOB)
    assert status == 1 and "Bad password: similar to username\n" in out, (out, err)
    assert read("/etc/shadow") == before
    status, out, err = passwd(stdin="bob-Pass9\nK7#mQz!2wx\nK7#mQz!2wx\n", uid=BOB)
    assert (status, err) == (0, "passwd: password for bob changed by bob\n"), (out, err)
    check_new_hash(shadow_line("bob").split(":")[1], "K7#mQz!2wx")

    for args, uid, want in [
            (["carol"], BOB, "passwd: bob can't change password for carol\n"),
            ([], LOCKED, "passwd: can't change locked password for locked\n")]:
        status, out, err = passwd(*args, uid=uid)
        assert (status, err) == (1, want), (args, err)
    status, out, err = passwd("-d", "bob", uid=BOB)
    assert status == 1 and "Usage: passwd" in err, err


def test_passwd_killed_at_every_step():
    """SIGKILL at each system call of the update (strace's injection):
    both files are always the old or the new complete file."""
    if not ready(STRACE):
        return "skip"
    exe = os.path.join(h.LINKS, "passwd")
    answer = b"erin-N3w!\nerin-N3w!\n"

    def traced(*strace_args):
        return subprocess.run(["strace", "-f", "-qq"] + list(strace_args) + [exe, "erin"], input=answer,
                              capture_output=True, env=h.base_env("/"), cwd="/", timeout=60)
    reset()
    old_shadow, old_passwd = read("/etc/shadow"), read("/etc/passwd")
    new_passwd = old_passwd.replace(re.search(r"^erin:[^:]*:", old_passwd, re.M).group(0), "erin:x:")
    log = os.path.join(_world["base"], "trace")
    assert traced("-o", log).returncode == 0
    with open(log) as f:
        calls = [m.group(1) for m in (re.match(r"\d+ +(\w+)\(", line) for line in f) if m]
    first = calls.index("readlink")          # the shadow update starts there
    points = []
    for k in range(first, len(calls)):
        if calls[k] != "exit_group":
            points.append((calls[k], calls[:k + 1].count(calls[k])))
    assert len(points) > 30, points
    outcomes = set()
    for name, n in points:
        reset()
        p = traced("-o", "/dev/null", "-e", f"inject={name}:signal=KILL:when={n}")
        assert p.returncode != 0, (name, n)
        shadow, passwd_text = read("/etc/shadow"), read("/etc/passwd")
        if shadow == old_shadow:
            new_shadow = False
        else:
            added = shadow[len(old_shadow):]
            assert shadow.startswith(old_shadow) and re.fullmatch(r"erin:[^:]+:\d+::::::\n", added), (name, n)
            check_new_hash(added.split(":")[1], "erin-N3w!")
            new_shadow = True
        assert passwd_text in (old_passwd, new_passwd), (name, n, passwd_text)
        # The password file changes only after the shadow file has.
        assert new_shadow or passwd_text == old_passwd, (name, n)
        outcomes.add((new_shadow, passwd_text == new_passwd))
    assert outcomes == {(False, False), (True, False), (True, True)}, outcomes
