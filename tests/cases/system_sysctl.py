# sysctl: real keys (net.* in a network namespace, kernel.hostname in a UTS
# namespace), and a tmpfs over /proc/sys for the key search, the walk, the
# settings file and the keys that must be refused.
import os
import subprocess

import corvane_harness as h
from corvane_harness import Case

CASES = [
    Case("sysctl reads a key", ["sysctl", "kernel.ostype", "kernel/ostype"],
         stdout="kernel.ostype = Linux\nkernel.ostype = Linux\n"),
    Case("sysctl -n shows only values", ["sysctl", "-n", "kernel.ostype"], stdout="Linux\n"),
    Case("sysctl unknown key", ["sysctl", "foo.bar", "kernel.ostype"], stdout="kernel.ostype = Linux\n",
         stderr="sysctl: error: 'foo.bar' is an unknown key\n", status=1),
    Case("sysctl -e unknown key is silent but fails", ["sysctl", "-e", "foo.bar"], status=1),
    Case("sysctl -w needs name=value", ["sysctl", "-w", "kernel.hostname"],
         stderr="sysctl: error: 'kernel.hostname' must be of the form name=value\n", status=1),
    Case("sysctl -w malformed settings", ["sysctl", "-w", "=1", "kernel.hostname="],
         stderr="sysctl: error: malformed setting '=1'\nsysctl: error: malformed setting 'kernel.hostname='\n",
         status=1),
    Case("sysctl keys outside /proc/sys are refused",
         ["sysctl", "/etc/hostname", "../../etc/hostname", "kernel/../../../etc/hostname"],
         stderr="".join(f"sysctl: error: '{k}' is an unknown key\n" for k in
                        ("/etc/hostname", "../../etc/hostname", "kernel/../../../etc/hostname")),
         status=1),
    Case("sysctl -w outside /proc/sys is refused", ["sysctl", "-w", "/tmp/cvt-sysctl-x=1", "a/../../../tmp/y=2"],
         stderr="sysctl: error: '/tmp/cvt-sysctl-x' is an unknown key\n"
                "sysctl: error: 'a/../../../tmp/y' is an unknown key\n", status=1),
    Case("sysctl -w of a read-only key fails", ["sysctl", "-w", "kernel.ostype=x"], root=True,
         stderr="sysctl: error setting key 'kernel.ostype': Permission denied\n", status=1),
    Case("sysctl -w of an unknown key fails", ["sysctl", "-w", "kernel.no_such_key=1"], root=True,
         stderr="sysctl: error: 'kernel.no_such_key' is an unknown key\n", status=1),
]


def run(script, *namespaces):
    return subprocess.run(["unshare", *namespaces, "sh", "-c", script], capture_output=True, text=True,
                          timeout=30 * h.SLOWDOWN, env={"PATH": f"{h.LINKS}:/usr/bin:/bin:/usr/sbin:/sbin"})


def test_sysctl_sets_real_keys_in_namespaces():
    if os.geteuid() != 0:
        return "skip"
    r = run("sysctl -w net.ipv4.ip_forward=1 && sysctl net.ipv4.ip_forward && sysctl -q -w net.ipv4.ip_forward=0 "
            "&& sysctl -n net/ipv4/ip_forward && sysctl -w net.ipv4.ip_forward=abc", "-n")
    assert r.stdout == "net.ipv4.ip_forward = 1\nnet.ipv4.ip_forward = 1\n0\n", r
    assert r.stderr == "sysctl: error setting key 'net.ipv4.ip_forward': Invalid argument\n" and r.returncode == 1, r
    r = run("sysctl -w kernel.hostname=cvt.example && hostname && sysctl -n -w kernel.hostname=cvt2 && hostname",
            "-u")
    assert r.returncode == 0 and r.stdout == "kernel.hostname = cvt.example\ncvt.example\ncvt2\ncvt2\n", r


# /tmp is a tmpfs of the namespace's own: parallel runs share no file there.
FAKE_TREE = r'''
set -e
mount -t tmpfs cvttmp /tmp
mount -t tmpfs cvt /proc/sys
cd /proc/sys
mkdir -p net/ipv4/conf/eth0 net/ipv4/conf/eth0.100 kernel
echo 0 > net/ipv4/conf/eth0/forwarding
echo 1 > net/ipv4/conf/eth0.100/forwarding
printf '1024\t65000\n' > net/ipv4/ip_local_port_range
printf 'one\ntwo\n' > kernel/lines
echo cvt > kernel/hostname
: > kernel/empty
echo secret > /tmp/cvt-sysctl-target
ln -s /tmp/cvt-sysctl-target kernel/link
cd /
set +e
'''


def fake(script):
    if os.geteuid() != 0:
        return None
    return run(FAKE_TREE + script, "-m", "--propagation", "private")


def test_sysctl_key_search_and_walk():
    r = fake("sysctl net.ipv4.conf.eth0.100.forwarding net.ipv4.conf.eth0.forwarding kernel.lines kernel.empty; "
             "echo; sysctl -a | sort; echo; sysctl -A -n kernel | sort")
    if r is None:
        return "skip"
    # The walk does not follow the link either.
    assert r.stderr == "sysctl: error reading key 'kernel.link': Too many levels of symbolic links\n" * 2, r
    single, walk, values = r.stdout.split("\n\n")
    assert single == ("net.ipv4.conf.eth0.100.forwarding = 1\nnet.ipv4.conf.eth0.forwarding = 0\n"
                      "kernel.lines = one\nkernel.lines = two\nkernel.empty = "), single
    assert walk.split("\n") == [
        "kernel.empty = ", "kernel.hostname = cvt", "kernel.lines = one", "kernel.lines = two",
        "net.ipv4.conf.eth0.100.forwarding = 1", "net.ipv4.conf.eth0.forwarding = 0",
        "net.ipv4.ip_local_port_range = 1024\t65000"], walk
    assert values == "\n".join(sorted(["", "cvt", "one", "two", "1", "0", "1024\t65000"])) + "\n", values


def test_sysctl_settings_file():
    r = fake(r'''printf '# routing\n\nnet.ipv4.conf.eth0.100.forwarding = 0\n  kernel.hostname=router one  # name\n'''
             r'''net.ipv4.ip_local_port_range =	2000 3000\nno.such.key = 1\n/tmp/cvt-sysctl-target = x\n''' + "' > /tmp/cvt-sysctl.conf\n" +
             r'''sysctl -p /tmp/cvt-sysctl.conf; echo "status $?"; rm /tmp/cvt-sysctl.conf
                 for f in /proc/sys/net/ipv4/conf/eth0.100/forwarding /proc/sys/kernel/hostname \
                     /proc/sys/net/ipv4/ip_local_port_range /tmp/cvt-sysctl-target; do cat $f; echo; done
                 sysctl -p /tmp/cvt-no-such.conf; echo "status $?"; echo kernel.lines=9 | sysctl -q -p -; cat /proc/sys/kernel/lines; echo''')
    if r is None:
        return "skip"
    assert r.stdout == ("net.ipv4.conf.eth0.100.forwarding = 0\nkernel.hostname = router one\n"
                        "net.ipv4.ip_local_port_range = 2000 3000\nstatus 0\n0\nrouter one\n2000 3000\nsecret\n\n"
                        "status 0\n9\n"), r.stdout
    assert r.stderr == ("sysctl: error: 'no.such.key' is an unknown key\n"
                        "sysctl: error: '/tmp/cvt-sysctl-target' is an unknown key\n"
                        "sysctl: /tmp/cvt-no-such.conf: No such file or directory\n"), r.stderr


def test_sysctl_writes_create_nothing_and_follow_no_links():
    r = fake("sysctl -w kernel.new_key=1 kernel.link=owned; echo \"status $?\"; ls /proc/sys/kernel; "
             "cat /tmp/cvt-sysctl-target; sysctl kernel.link; echo \"status $?\"")
    if r is None:
        return "skip"
    assert r.stdout == "status 1\nempty\nhostname\nlines\nlink\nsecret\nstatus 1\n", r.stdout
    assert r.stderr == ("sysctl: error: 'kernel.new_key' is an unknown key\n"
                        "sysctl: error setting key 'kernel.link': Too many levels of symbolic links\n"
                        "sysctl: error reading key 'kernel.link': Too many levels of symbolic links\n"), r.stderr
