# The whole router in a throw-away VM: corvane is its only userland and its
# shell runs /init. The boot script mounts the file systems, loads the NIC
# driver, starts crond, brings the interfaces up with ip, takes a lease with
# vovuri from a dnsmasq on the host side (whose event script sets the
# address, the default route and resolv.conf), fetches an archive from an
# HTTP server beside dnsmasq, checks and unpacks it, runs a smoke set of
# applets (the network tools among them, against the host side), and powers
# off. The VM's NIC is a tap device in a network
# namespace the test makes, bridged to the dnsmasq and HTTP side there.
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

import corvane_harness as h
import corvane_vm as vm

SERVER = "10.0.2.1"
# The server's name, which only the dnsmasq answers: wget finds it through resolv.conf.
NAME = "files.router.test"
PORT = 8080
# Load order of the virtio network driver; the same on both kernels.
MODULES = ("drivers/virtio/virtio_ring.ko", "drivers/virtio/virtio.ko", "drivers/virtio/virtio_pci_legacy_dev.ko",
           "drivers/virtio/virtio_pci_modern_dev.ko", "drivers/virtio/virtio_pci.ko", "net/core/failover.ko",
           "drivers/net/net_failover.ko", "drivers/net/virtio_net.ko")

INIT = r'''#!/bin/sh
export PATH=/bin HOME=/ TZ=UTC
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o size=16m tmpfs /tmp
# poweroff asks process 1, which is this shell.
trap 'sync; poweroff -f' USR2
echo BEGIN
for m in /m/*.ko; do insmod $m || echo "insmod $m failed"; done
i=0; while [ ! -e /sys/class/net/eth0 ] && [ $i -lt 30 ]; do sleep 1; i=$((i+1)); done

# Just before a minute starts, so the crontab's every-minute job is due soon.
date -s 04:05:57 >/dev/null
crond -c /etc/crontabs -L /tmp/crond.log; echo "crond $?"
ip link set lo up
ip link set eth0 up
ip -o link show eth0 | grep -c 'state UP\|UP,LOWER_UP'
vovuri -i eth0 -s /etc/event.sh -q -n -t 10 -T 2; echo "vovuri $?"
ip -4 -o addr show dev eth0 | sed 's/.* inet \([0-9./]*\) .*/address \1/'
ip route show default
cat /etc/resolv.conf

cd /tmp
wget -q -O /tmp/files.tar.gz http://@NAME@:@PORT@/files.tar.gz; echo "wget $?"
sha256sum -c /etc/files.sha256
mkdir /tmp/unpack && tar -xzf /tmp/files.tar.gz -C /tmp/unpack; echo "tar $?"
ls /tmp/unpack/pkg | cat
cat /tmp/unpack/pkg/hello.txt

echo SMOKE
x=$((6 * 7)); echo "sh $x ${PATH%%:*} $(echo nested)"
printf 'b 2\na 1\nc 3\n' | sort | awk '{ s += $2; printf "%s", $1 } END { print " " s }'
echo hello router | sed 's/router/world/' | tr a-z A-Z
grep -c '^root:' /etc/passwd
cut -d: -f1,7 /etc/passwd | head -n 1
echo data | gzip | gunzip
ps | grep -c '[c]rond'
mount | grep -c 'on /tmp type tmpfs'
ip -o addr show dev lo | grep -c 'inet 127.0.0.1/8'
wc -l < /tmp/unpack/pkg/conf/settings
ping -c 1 -W 10 @SERVER@ | grep -c ' 0% packet loss'
nslookup @NAME@ 2>/dev/null | grep '^Address 1:'
route -n | grep '^0\.0\.0\.0' | tr -s ' '
ifconfig eth0 | grep -o 'Bcast:[0-9.]*  *Mask:[0-9.]*'
i=0; while [ ! -s /tmp/cron.out ] && [ $i -lt 120 ]; do sleep 1; i=$((i+1)); done
cat /tmp/cron.out
echo END
poweroff
sleep 60
echo "not powered off"
'''

# vovuri's event script: the address, the default route and resolv.conf.
EVENT = r'''#!/bin/sh
case $1 in
deconfig)
    ip addr flush dev $interface
    ip link set $interface up ;;
bound|renew)
    ip addr replace $ip/$mask ${broadcast:+broadcast $broadcast} dev $interface
    for r in $router; do ip route replace default via $r dev $interface; done
    : > /etc/resolv.conf
    for d in $dns; do echo "nameserver $d" >> /etc/resolv.conf; done ;;
esac
'''

SETTINGS = "".join(f"option{n}=value{n}\n" for n in range(25))


def archive():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for name, data in (("pkg/hello.txt", b"hello from the host\n"), ("pkg/conf/settings", SETTINGS.encode())):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


class Network:
    """A network namespace (held by a shell that ends when its input closes)
    with a bridge holding the VM's tap device, dnsmasq and an HTTP server."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.servers = []
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "read x"], stdin=subprocess.PIPE)
        own = os.readlink("/proc/self/ns/net")
        h.wait_for(lambda: self.netns() not in (None, own), "a network namespace", timeout=20)
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "link", "add", "br0", "type", "bridge", "forward_delay", "0"],
                     ["ip", "tuntap", "add", "tap0", "mode", "tap"], ["ip", "link", "set", "tap0", "master", "br0"],
                     ["ip", "addr", "add", f"{SERVER}/24", "dev", "br0"], ["ip", "link", "set", "br0", "up"],
                     ["ip", "link", "set", "tap0", "up"]):
            subprocess.run(self.inside(*argv), check=True)

    def netns(self):
        try:
            return os.readlink(f"/proc/{self.holder.pid}/ns/net")
        except OSError:
            return None

    def inside(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def listening(self, flag, port):
        out = subprocess.run(self.inside("ss", "-ln" + flag), capture_output=True, text=True).stdout
        return f":{port} " in out

    def start(self, site):
        log = open(os.path.join(self.scratch, "servers.log"), "ab")
        self.servers.append(subprocess.Popen(self.inside(
            "dnsmasq", "--no-daemon", "--user=root", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--interface=br0", "--bind-interfaces", f"--address=/{NAME}/{SERVER}",
            "--dhcp-range=10.0.2.50,10.0.2.60,255.255.255.0,2m",
            f"--dhcp-option=option:router,{SERVER}", f"--dhcp-option=option:dns-server,{SERVER}",
            f"--dhcp-leasefile={self.scratch}/leases", "--pid-file=", "--dhcp-authoritative"),
            stdout=log, stderr=log))
        self.servers.append(subprocess.Popen(self.inside(
            sys.executable, "-m", "http.server", str(PORT), "--bind", SERVER, "--directory", site),
            stdout=log, stderr=log))
        h.wait_for(lambda: self.listening("u", 67) and self.listening("u", 53), "dnsmasq", timeout=20)
        h.wait_for(lambda: self.listening("t", PORT), "the HTTP server", timeout=20)

    def close(self):
        for p in self.servers:
            p.kill()
            p.wait()
        self.holder.stdin.close()
        self.holder.wait()


def image(scratch, data):
    applets = os.listdir(h.LINKS)
    root = vm.make_root(scratch, applets)
    # Numbered, so /init's glob loads them in order.
    for number, path in enumerate(MODULES):
        shutil.copy(vm.find_module(path), os.path.join(root, "m", f"{number}-{os.path.basename(path)}"))
    os.makedirs(os.path.join(root, "etc", "crontabs"))
    files = {
        "init": INIT.replace("@SERVER@", SERVER).replace("@PORT@", str(PORT)).replace("@NAME@", NAME),
        "etc/event.sh": EVENT,
        "etc/crontabs/root": "* * * * * echo cron ran > /tmp/cron.out\n",
        "etc/passwd": "root:x:0:0:root:/:/bin/sh\n",
        "etc/group": "root:x:0:\n",
        "etc/files.sha256": f"{hashlib.sha256(data).hexdigest()}  /tmp/files.tar.gz\n",
    }
    for name, content in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
    for name in ("init", "etc/event.sh"):
        os.chmod(os.path.join(root, name), 0o755)
    path = os.path.join(scratch, "initrd.gz")
    vm.pack(root, path)
    return path


def test_router_boots_takes_a_lease_fetches_and_powers_off():
    reason = vm.unusable("dnsmasq", "ss", "nsenter", "unshare")
    if not reason and not all(vm.find_module(m) for m in MODULES):
        reason = "the kernel has no virtio network driver modules"
    # Inside the VM, AddressSanitizer's own handling of a subshell's exit
    # trips over its shadow of the shell's stack (in sigaltstack, called from
    # __asan_handle_no_return), which the same script on the host never does.
    if not reason and h.sanitized():
        reason = "AddressSanitizer's runtime reports its own sigaltstack call in the VM's subshells"
    if reason:
        print(f"the router VM cannot boot here: {reason}")
        return "skip"
    scratch = tempfile.mkdtemp(prefix="corvane-router-")
    network = None
    try:
        data = archive()
        site = os.path.join(scratch, "site")
        os.makedirs(site)
        with open(os.path.join(site, "files.tar.gz"), "wb") as f:
            f.write(data)
        initrd = image(scratch, data)
        network = Network(scratch)
        network.start(site)
        console = vm.boot(initrd, "reboot: Power down", prefix=network.inside(),
                          qemu_args=("-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
                                     "-device", "virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile="))
        lines = [line.rstrip() for line in console.split("\n")]
        assert "END" in lines, console
        # vovuri reports on its standard error, the console.
        body = [line for line in lines[1:lines.index("END")] if not line.startswith("vovuri: ")]
        assert re.search(r"^vovuri: lease of 10\.0\.2\.(5\d|60) obtained, lease time 120$", console, re.M), console
        want = [
            "crond 0", "1", "vovuri 0", h.Re(r"address 10\.0\.2\.(5\d|60)/24"),
            f"default via {SERVER} dev eth0", f"nameserver {SERVER}",
            "wget 0",
            "/tmp/files.tar.gz: OK", "tar 0", "conf", "hello.txt", "hello from the host",
            "SMOKE", "sh 42 /bin nested", "abc 6", "HELLO WORLD", "1", "root:/bin/sh", "data",
            "1", "1", "1", "25", "1", f"Address 1: {SERVER}", f"0.0.0.0 {SERVER} 0.0.0.0 UG 0 0 0 eth0",
            "Bcast:10.0.2.255  Mask:255.255.255.0", "cron ran",
        ]
        assert len(body) == len(want) and all(
            w.matches(line) if isinstance(w, h.Re) else w == line for w, line in zip(want, body)), console
        assert "reboot: Power down" in console and "not powered off" not in console, console
    finally:
        if network:
            network.close()
        shutil.rmtree(scratch, ignore_errors=True)
