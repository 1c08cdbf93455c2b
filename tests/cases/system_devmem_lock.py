# devmem on a regular file standing in for /dev/mem in a private /dev, and
# lock with its background holders, all inside a pid namespace so that no
# holder outlives the test.
import os
import shutil
import subprocess
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re

LOCK_USAGE = ("Usage: lock [-suw] <filename>\n\t-s\tUse shared locking\n\t-u\tUnlock\n\t-w\tWait for the lock to "
              "become free, don't acquire lock\n\t-n\tDon't wait for the lock to become free. Fail with exit code\n\n")

CASES = [
    Case("lock without a file", ["lock", "-n"], stderr=LOCK_USAGE, status=1),
    Case("lock with two files", ["lock", "a", "b"], stderr=LOCK_USAGE, status=1),
    Case("lock -u of a missing file", ["lock", "-u", "missing"]),
    Case("devmem without an address", ["devmem"], stderr=Re(r".*Usage: devmem .*"), status=1),
    Case("devmem bad address", ["devmem", "0xZZ"], stderr=Re(r".*Usage: devmem .*"), status=1),
    Case("devmem bad value", ["devmem", "0x1000", "8", "1x"], stderr=Re(r".*Usage: devmem .*"), status=1),
    Case("devmem bad width number", ["devmem", "0x1000", "8x"], stderr="devmem: invalid number '8x'\n", status=1),
]


def run(script, namespaces, env=None):
    t = tempfile.mkdtemp(prefix="corvane-devlock-")
    try:
        return subprocess.run(["unshare", *namespaces, "sh", "-c", script], capture_output=True, text=True,
                              timeout=30 * h.SLOWDOWN,
                              env={"PATH": f"{h.LINKS}:/usr/bin:/bin:/usr/sbin:/sbin", "T": t, **(env or {})})
    finally:
        shutil.rmtree(t, ignore_errors=True)


# A directory of the test's own becomes /dev, with /dev/null kept.
PRIVATE_DEV = r'''
set -e
mkdir "$T/dev"; : > "$T/dev/null"
mount --bind /dev/null "$T/dev/null"
mount --bind "$T/dev" /dev
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i * 7 % 256 for i in range(16384)))' > /dev/mem
set +e
'''


def test_devmem_reads_and_writes():
    if os.geteuid() != 0:
        return "skip"
    r = run(PRIVATE_DEV + r'''
devmem 0x1000; devmem 4101 8; devmem 0x1002 h; devmem 0x1002 16; devmem 0x1004 w; devmem 0x1ffc 64
devmem 0x1ffc L
devmem 0x2000 b 0xab; devmem 0x2002 H 0x1234; devmem 0x2ffc 64 0x1122334455667788; devmem 0x2ffe 16 0xA0B0
od -A x -t x1 -j 0x2000 -N 4 /dev/mem; od -A x -t x1 -j 0x2ffc -N 4 /dev/mem; od -A x -t x1 -j 0x3000 -N 4 /dev/mem
devmem 0x1000 12; echo "status $?"; devmem 0x1000 q; echo "status $?"
''', ["-m", "--propagation", "private"])
    byte = lambda a: a * 7 % 256
    le = lambda a, n: "".join("%02X" % byte(a + i) for i in reversed(range(n)))
    # The 64-bit accesses at 0x1ffc and 0x2ffc reach into the next page.
    assert r.stdout == (f"0x{le(0x1000, 4)}\n0x{le(4101, 1)}\n0x{le(0x1002, 2)}\n0x{le(0x1002, 2)}\n"
                        f"0x{le(0x1004, 4)}\n0x{le(0x1ffc, 8)}\n0x{le(0x1ffc, 4)}\n"
                        f"002000 ab {byte(0x2001):02x} 34 12\n002004\n"
                        "002ffc 88 77 b0 a0\n003000\n"
                        "003000 44 33 22 11\n003004\n"
                        "status 1\nstatus 1\n"), r.stdout
    assert r.stderr == "devmem: bad width\ndevmem: bad width\n", r.stderr


def test_devmem_without_dev_mem():
    if os.path.exists("/dev/mem"):
        return "skip"
    code, out, err = h.run_applet("devmem", "0x1000")
    assert (code, out, err) == (1, "", "devmem: can't open '/dev/mem': No such file or directory\n")


# blocked PID waits until the process sleeps in the kernel waiting for a lock.
WAIT_BLOCKED = r'''
blocked() { until grep -q lock_inode_wait /proc/$1/wchan; do :; done; }
holder() { p=$(cat "$F"); grep -q FLOCK /proc/$p/fdinfo/* && echo "held by the pid in the file"; }
'''


def locks(script):
    return run(WAIT_BLOCKED + 'F="$T/lockfile"\n' + script, ["-pf", "--mount-proc"])


def test_lock_holds_waits_and_releases():
    if os.geteuid() != 0:
        return "skip"
    r = locks(r'''
lock "$F"; echo "lock $?"; first=$(cat "$F"); holder
lock -n "$F"; echo "-n $?"
lock "$F" & second=$!
blocked $second; kill -0 $second && echo "second waits"
lock -u "$F"; wait $second; echo "second $?"
[ "$(cat "$F")" != "$first" ] && holder
lock -w "$F" & waiter=$!
blocked $waiter; lock -u "$F"; wait $waiter; echo "-w $?"
lock -n "$F"; echo "free again $?"; lock -u "$F"
for i in 1 2 3 4 5 6 7 8; do lock -w "$F"; lock -n "$F" || echo "still held after -w"; lock -u "$F"; done
for i in 1 2 3 4 5 6 7 8; do lock -n "$F" || echo "still held after -u"; lock -u "$F"; done
''')
    assert r.stdout == ("lock 0\nheld by the pid in the file\n-n 1\nsecond waits\nsecond 0\n"
                        "held by the pid in the file\n-w 0\nfree again 0\n"), r
    assert r.stderr.endswith("/lockfile\n") and r.stderr.startswith("Can't lock /"), r.stderr


def test_lock_shared_and_refused_files():
    if os.geteuid() != 0:
        return "skip"
    r = locks(r'''
lock -s "$F"; lock -s "$F"; echo "shared $?"; lock -n "$F"; echo "exclusive $?"
cd "$T"; echo x > target; ln -s target link; mkfifo fifo; mkdir dir
for f in link fifo dir; do lock -n $f; echo "$f $?"; done
cat target
# A stale pid in the file is not signalled: nothing holds this lock.
sleep 30 & sleeper=$!; echo $sleeper > stale; lock -u stale; kill -0 $sleeper && echo "sleeper lives"
kill $sleeper
''')
    assert r.stdout == "shared 0\nexclusive 1\nlink 1\nfifo 1\ndir 1\nx\nsleeper lives\n", r
    assert r.stderr.startswith("Can't lock /") and r.stderr.endswith(
        "/lockfile\nCan't open link\nCan't open fifo\nCan't open dir\n"), r.stderr
