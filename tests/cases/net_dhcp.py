# vovuri against real peers: dnsmasq in one network namespace on one end of
# a veth pair, the client in another; a scripted responder in the server's
# place sends hostile and wrong-server replies. Every wait is for a state
# (an event file, a process ending), never a fixed time.
import os
import signal
import subprocess
import sys
import tempfile
import time

import corvane_harness as h
from corvane_harness import Case, Re

TAG = "%04d" % (os.getpid() % 10000)
SERVER_IF, CLIENT_IF = "cvdS" + TAG, "cvdC" + TAG
CLIENT_MAC = "02:00:00:00:77:02"
HOST_RAW_SOCKET = "asks about interfaces through a raw socket in the machine's own network namespace, " \
    "which the user namespace of the qemu-user run does not own"
NAMES = ("subnet timezone router dns lprsrv hostname bootsize domain swapsrv rootpath ipttl mtu broadcast "
         "routes nisdomain nissrv ntpsrv acaddr wins lease serverid message tftp bootfile search sipsrv "
         "staticroutes vlanid vlanpriority pxeconffile pxepathprefix ip6rd msstaticroutes wpad")

CASES = [
    Case("vovuri unknown -O name lists the known ones", ["vovuri", "-O", "bogus"],
         stderr=f"vovuri: unknown option 'bogus', known options: {NAMES}\n", status=1),
    Case("vovuri numeric option setting above 254", ["vovuri", "-x", "300:01"],
         stderr=f"vovuri: unknown option '300', known options: {NAMES}\n", status=1),
    Case("vovuri malformed hex setting", ["vovuri", "-x", "0x3d:01zz"],
         stderr="vovuri: malformed hex string '01zz'\n", status=1),
    Case("vovuri -F name too long for the length byte", ["vovuri", "-F", "a" * 253],
         stderr="vovuri: name for -F is longer than 252 bytes\n", status=1),
    Case("vovuri -V text too long for the length byte", ["vovuri", "-i", "lo", "-V", "v" * 256],
         stderr="vovuri: vendor class for -V is longer than 255 bytes\n", status=1, root=True,
         native_only=HOST_RAW_SOCKET),
    Case("vovuri missing interface", ["vovuri", "-i", "cvdnosuch0"],
         stderr="vovuri: SIOCGIFINDEX: No such device\n", status=1, root=True, native_only=HOST_RAW_SOCKET),
    Case("vovuri bad -T", ["vovuri", "-T", "x"], stderr="vovuri: invalid number 'x'\n", status=1),
]

# The event script: numbered environment files (only the client's lower-case
# strings, in the order the client gave them) and a list of events. It sets
# the address the way a router's script would, so unicast sends can bind.
SCRIPT = r"""#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
d=%s
n=$(($(cat $d/count 2>/dev/null || echo 0) + 1))
echo $n > $d/count
tr '\0' '\n' < /proc/$$/environ | grep '^[a-z]' > $d/env.tmp
case $1 in
bound|renew) ip addr replace $ip/$mask dev $interface ;;
deconfig) ip addr flush dev $interface ;;
esac
mv $d/env.tmp $d/$n.$1
echo $1 >> $d/events
"""


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


class Link:
    """Two network namespaces joined by a veth pair; the server end has
    10.77.0.1. Each namespace is held by a shell that ends when our end of
    its input pipe closes, so nothing outlives the test, and none needs a
    name: that also works in the user namespace of the qemu-user run."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-dhcp-")
        self.servers = []
        self.clients = []
        self.holders = {}
        try:
            for role in ("server", "client"):
                holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "read x"], stdin=subprocess.PIPE)
                self.holders[role] = holder
                own = os.readlink("/proc/self/ns/net")
                h.wait_for(lambda: self.netns_of(holder.pid) not in (None, own), "a network namespace")
            self.run_in("server", "ip", "link", "add", SERVER_IF, "type", "veth", "peer", "name", CLIENT_IF,
                        "netns", str(self.holders["client"].pid))
            self.run_in("client", "ip", "link", "set", CLIENT_IF, "address", CLIENT_MAC)
            self.run_in("server", "ip", "addr", "add", "10.77.0.1/24", "dev", SERVER_IF)
            for role, dev in (("server", SERVER_IF), ("client", CLIENT_IF)):
                self.run_in(role, "ip", "link", "set", "lo", "up")
                self.run_in(role, "ip", "link", "set", dev, "up")
            if h.TARGET:
                # qemu-user cannot ask for packet auxiliary data, so the
                # client verifies every UDP checksum: the server must
                # finish them.
                self.run_in("server", "ethtool", "-K", SERVER_IF, "tx", "off")
        except BaseException:
            self.close()
            raise
        with open(self.path("event.sh"), "w") as f:
            f.write(SCRIPT % self.dir)
        os.chmod(self.path("event.sh"), 0o755)

    @staticmethod
    def netns_of(pid):
        try:
            return os.readlink(f"/proc/{pid}/ns/net")
        except OSError:
            return None

    def inside(self, role, *argv):
        return ["nsenter", "-t", str(self.holders[role].pid), "-n", *argv]

    def run_in(self, role, *argv):
        sh(*self.inside(role, *argv))

    def path(self, name):
        return os.path.join(self.dir, name)

    def dnsmasq(self, *extra, range_="10.77.0.100,10.77.0.150"):
        log = open(self.path("dnsmasq.log"), "ab")
        p = subprocess.Popen(
            self.inside("server", "dnsmasq", "--no-daemon", "--user=root", "--conf-file=/dev/null",
             "--no-resolv", "--no-hosts", f"--interface={SERVER_IF}", "--bind-interfaces", "--port=0",
             f"--dhcp-range={range_},255.255.255.0,2m", f"--dhcp-leasefile={self.path('leases')}",
             "--pid-file=", "--no-ping", "--log-dhcp", "--dhcp-authoritative", *extra),
            stdout=log, stderr=log)
        self.servers.append(p)
        # Ready once it has bound its DHCP socket in the server namespace.
        h.wait_for(lambda: b":67 " in subprocess.run(self.inside("server", "ss", "-uln"),
                                                   capture_output=True).stdout, "dnsmasq")
        return p

    def responder(self, plan):
        with open(self.path("responder.py"), "w") as f:
            f.write(RESPONDER)
        p = subprocess.Popen(self.inside("server", sys.executable, self.path("responder.py"), SERVER_IF,
                                         self.path("responder.log"), plan))
        self.servers.append(p)
        h.wait_for(lambda: os.path.exists(self.path("responder.log")), "the responder")
        return p

    def stop(self, p):
        p.terminate()
        p.wait()

    def client(self, *args):
        err = open(self.path("client.err"), "ab")
        p = subprocess.Popen(self.inside("client", h.applet_path("vovuri"), "-i", CLIENT_IF,
                                         "-s", self.path("event.sh"), *args),
                             stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        self.clients.append(p)
        return p

    def events(self):
        try:
            with open(self.path("events")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def wait_events(self, count, timeout=15):
        h.wait_for(lambda: len(self.events()) >= count, f"{count} events (have {self.events()})", timeout)
        return self.events()

    def env(self, number):
        name = self.events()[number - 1]
        with open(self.path(f"{number}.{name}")) as f:
            return f.read().splitlines()

    def stderr(self):
        with open(self.path("client.err")) as f:
            return f.read()

    def close(self):
        for p in self.clients + self.servers:
            if p.poll() is None:
                p.kill()
            p.wait()
        for holder in self.holders.values():
            holder.stdin.close()
            holder.wait()
        subprocess.run(["rm", "-rf", self.dir])


def with_link(test):
    def run():
        if os.geteuid() != 0:
            return "skip"
        link = Link()
        try:
            test(link)
        finally:
            # Detached clients are no children of ours: end them by pid file.
            try:
                with open(link.path("pid")) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
            link.close()
    run.__name__ = test.__name__
    return run


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[1].split()[0] != "Z"
    except OSError:
        return False


def read_pid(link):
    try:
        with open(link.path("pid")) as f:
            text = f.read()
        return int(text) if text.endswith("\n") else None
    except (OSError, ValueError):
        return None


DNSMASQ_OPTIONS = ("--dhcp-option=3,10.77.0.1,10.77.0.2", "--dhcp-option=6,10.77.0.1",
                   "--dhcp-option=15,example.test", "--dhcp-option=119,example.test,corp.test",
                   "--dhcp-option=121,10.0.0.0/8,10.77.0.1,172.16.0.0/12,10.77.0.2",
                   "--dhcp-option=26,1400", "--dhcp-option=42,10.77.0.3", "--dhcp-option=17,/srv/root",
                   f"--dhcp-host={CLIENT_MAC},10.77.0.120,cvhost")

BOUND_ENV = [
    f"interface={CLIENT_IF}", "ip=10.77.0.120", "siaddr=10.77.0.1", "subnet=255.255.255.0", "mask=24",
    "router=10.77.0.1 10.77.0.2", "dns=10.77.0.1", "hostname=cvhost", "domain=example.test",
    "rootpath=/srv/root", "mtu=1400", "broadcast=10.77.0.255", "ntpsrv=10.77.0.3", "lease=120",
    "serverid=10.77.0.1", "search=example.test corp.test",
    "staticroutes=10.0.0.0/8 10.77.0.1 172.16.0.0/12 10.77.0.2", "opt53=05", "opt58=0000003c",
    "opt59=00000069",
]


@with_link
def test_dhcp_lease_detach_renew_release(link):
    link.dnsmasq(*DNSMASQ_OPTIONS)
    p = link.client("-p", link.path("pid"), "-T", "1", "-O", "search", "-O", "staticroutes", "-O", "mtu",
                    "-O", "rootpath")
    # The first lease sends the client into the background: its starter
    # ends with 0 and the pid file names the daemon.
    assert p.wait(timeout=15 * h.SLOWDOWN) == 0, link.stderr()
    assert link.wait_events(2) == ["deconfig", "bound"]
    assert link.env(1) == [f"interface={CLIENT_IF}"]
    assert link.env(2) == BOUND_ENV, link.env(2)
    pid = h.wait_for(lambda: read_pid(link), "the pid file")
    assert pid != p.pid and alive(pid)
    assert link.stderr() == ("vovuri: started, v1.25.1\nvovuri: sending discover\n"
                             "vovuri: sending select for 10.77.0.120\n"
                             "vovuri: lease of 10.77.0.120 obtained, lease time 120\n"), link.stderr()

    os.kill(pid, signal.SIGUSR1)
    assert link.wait_events(3)[2] == "renew"
    assert "ip=10.77.0.120" in link.env(3) and "lease=120" in link.env(3)

    os.kill(pid, signal.SIGUSR2)
    assert link.wait_events(4)[3] == "deconfig"
    assert link.env(4) == [f"interface={CLIENT_IF}"]
    h.wait_for(lambda: b"DHCPRELEASE(" in open(link.path("dnsmasq.log"), "rb").read(), "the release")

    # Released: only a signal starts it again.
    os.kill(pid, signal.SIGUSR1)
    assert link.wait_events(5)[4] == "bound"
    os.kill(pid, signal.SIGTERM)
    h.wait_for(lambda: not alive(pid), "the client to end")
    assert not os.path.exists(link.path("pid"))
    assert link.events() == ["deconfig", "bound", "renew", "deconfig", "bound"]
    # Once detached it no longer writes to its old standard error.
    assert "performing DHCP renew" not in link.stderr()

    # -q with -R: the lease is released again before the client leaves.
    p = link.client("-q", "-R", "-T", "1", "-p", link.path("pid"))
    assert p.wait(timeout=15 * h.SLOWDOWN) == 0
    assert link.events()[5:] == ["deconfig", "bound", "deconfig"], link.events()
    assert link.stderr().endswith("vovuri: unicasting a release of 10.77.0.120 to 10.77.0.1\n"
                                  "vovuri: sending release\nvovuri: entering released state\n"), link.stderr()
    h.wait_for(lambda: open(link.path("dnsmasq.log"), "rb").read().count(b"DHCPRELEASE(") == 2, "the release")
    assert not os.path.exists(link.path("pid"))


@with_link
def test_dhcp_nak_after_the_server_forgot_the_lease(link):
    server = link.dnsmasq(*DNSMASQ_OPTIONS)
    p = link.client("-f", "-T", "1")
    assert link.wait_events(2) == ["deconfig", "bound"]
    link.stop(server)
    os.unlink(link.path("leases"))
    link.dnsmasq(range_="10.77.0.160,10.77.0.170")
    p.send_signal(signal.SIGUSR1)
    events = link.wait_events(5)
    assert events == ["deconfig", "bound", "nak", "deconfig", "bound"], events
    assert "serverid=10.77.0.1" in link.env(3) and "opt53=06" in link.env(3)
    assert Re(r"ip=10\.77\.0\.1[67]\d").matches(link.env(5)[1]), link.env(5)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    err = link.stderr()
    assert "vovuri: performing DHCP renew\n" in err and "vovuri: received DHCP NAK\n" in err, err
    assert err.endswith("vovuri: received SIGTERM\n"), err


@with_link
def test_dhcp_no_server(link):
    # -n: give up after the discovers of one attempt, pid file removed.
    p = link.client("-n", "-t", "2", "-T", "1", "-p", link.path("pid"))
    assert p.wait(timeout=15 * h.SLOWDOWN) == 1
    assert link.events() == ["deconfig", "leasefail"]
    assert link.stderr() == ("vovuri: started, v1.25.1\nvovuri: sending discover\nvovuri: sending discover\n"
                             "vovuri: no lease, failing\n"), link.stderr()
    assert not os.path.exists(link.path("pid"))

    # Without -n it tries again after -A; "sending discover" is said three
    # times in the life of the process, however many go out.
    os.unlink(link.path("client.err"))
    os.unlink(link.path("events"))
    p = link.client("-f", "-t", "2", "-T", "1", "-A", "1")
    assert link.wait_events(3) == ["deconfig", "leasefail", "leasefail"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    assert link.stderr().count("sending discover") == 3, link.stderr()

    # A planted link as the pid file is neither followed nor removed.
    os.unlink(link.path("client.err"))
    with open(link.path("victim"), "w") as f:
        f.write("keep\n")
    os.symlink(link.path("victim"), link.path("pid"))
    p = link.client("-n", "-t", "1", "-T", "1", "-p", link.path("pid"))
    assert p.wait(timeout=15 * h.SLOWDOWN) == 1
    assert os.path.islink(link.path("pid")) and open(link.path("victim")).read() == "keep\n"
    os.unlink(link.path("pid"))

    # -b wins over -n: the client goes to the background and keeps trying.
    os.unlink(link.path("client.err"))
    p = link.client("-b", "-n", "-t", "1", "-T", "1", "-p", link.path("pid"))
    assert p.wait(timeout=15 * h.SLOWDOWN) == 0
    assert link.stderr().endswith("vovuri: no lease, forking to background\n"), link.stderr()
    # The file may still name the parent for a moment: wait for the child's.
    pid = h.wait_for(lambda: (lambda q: q if q and q != p.pid and alive(q) else None)(read_pid(link)),
                   "the background client's pid file")
    os.kill(pid, signal.SIGTERM)
    h.wait_for(lambda: not alive(pid), "the background client to end")
    h.wait_for(lambda: not os.path.exists(link.path("pid")), "the pid file to go")


@with_link
def test_dhcp_interface_name_too_long(link):
    # The kernel keeps fifteen characters: the client must not run on the
    # interface that the cut leaves.
    link.run_in("client", "ip", "link", "add", "cvdfifteenchars", "type", "bridge")
    link.run_in("client", "ip", "link", "set", "cvdfifteenchars", "up")
    p = subprocess.run(link.inside("client", h.applet_path("vovuri"), "-i", "cvdfifteenchars0", "-n", "-t", "1",
                                   "-T", "1", "-s", link.path("event.sh")),
                       capture_output=True, text=True, timeout=15 * h.SLOWDOWN)
    assert (p.returncode, p.stdout, p.stderr) == (1, "", "vovuri: SIOCGIFINDEX: No such device\n"), p
    assert link.events() == []


@with_link
def test_dhcp_hostile_replies(link):
    link.responder("hostile")
    p = link.client("-f", "-T", "1", "-A", "200", "-F", "cv.test", "-x", "mtu:1400")
    events = link.wait_events(2)
    assert events == ["deconfig", "bound"], (events, link.stderr())
    # Only sound values reach the script.
    assert link.env(2) == [
        f"interface={CLIENT_IF}", "ip=10.77.0.130", "boot_file=bootfile", "subnet=255.255.255.0", "mask=24",
        "domain=ok.test", "rootpath=abc", "lease=16", "serverid=10.77.0.1", "search=",
        "staticroutes=10.0.0.0/8 10.77.0.1", "ip6rd=", "opt53=05"], link.env(2)
    # A 16-second lease is renewed by broadcast after 8 seconds; the ACK and
    # NAK of another server are ignored.
    assert link.wait_events(3)[2] == "renew", link.events()
    assert "hostname=good" in link.env(3), link.env(3)
    # SIGUSR1 with a long lease: a unicast renew, answered on the UDP socket.
    p.send_signal(signal.SIGUSR1)
    assert link.wait_events(4)[3] == "renew", link.events()
    assert "lease=300" in link.env(4) and "hostname=again" in link.env(4), link.env(4)
    assert p.poll() is None
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    # Each bad datagram is dropped, silently or with its one message; the
    # other server's ACK and NAKs leave no trace.
    assert link.stderr() == (
        "vovuri: started, v1.25.1\nvovuri: sending discover\nvovuri: packet with bad magic, ignoring\n"
        + "vovuri: bad packet, malformed option field\nvovuri: no message type option, ignoring packet\n" * 2
        + "vovuri: no message type option, ignoring packet\nvovuri: sending select for 10.77.0.130\n"
        "vovuri: lease of 10.77.0.130 obtained, lease time 16\n"
        "vovuri: dropping option hostname: not a DNS name\nvovuri: sending renew\n"
        "vovuri: lease of 10.77.0.130 obtained, lease time 300\nvovuri: performing DHCP renew\n"
        "vovuri: sending renew\nvovuri: lease of 10.77.0.130 obtained, lease time 300\n"
        "vovuri: received SIGTERM\n"), link.stderr()
    with open(link.path("responder.log")) as f:
        seen = f.read().splitlines()
    # The select carries its options in the fixed order, the user's last,
    # a small message goes out as the 300-byte minimum, a longer one ends
    # one byte after END.
    assert seen[0] == "discover to 255.255.255.255 udp 308 codes 53 61 57 55 60 81 26", seen
    assert seen[1] == "request to 255.255.255.255 udp 317 codes 53 61 50 54 57 55 60 81 26", seen
    assert seen[2].startswith("request to 255.255.255.255 ciaddr 10.77.0.130"), seen
    assert seen[3].startswith("request to 10.77.0.1 ciaddr 10.77.0.130"), seen


@with_link
def test_dhcp_lease_runs_out_without_answers(link):
    link.responder("quiet")
    p = link.client("-f", "-T", "1")
    # 16 seconds: broadcast renews after 8, 12, 14 and 15, then it is gone.
    events = link.wait_events(4, timeout=30)
    assert events == ["deconfig", "bound", "deconfig", "bound"], events
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    assert "vovuri: lease lost, entering init state\n" in link.stderr(), link.stderr()
    with open(link.path("responder.log")) as f:
        seen = [line.split(" udp")[0] for line in f]
    assert seen == ["discover to 255.255.255.255", "request to 255.255.255.255"] \
        + ["request to 255.255.255.255 ciaddr 10.77.0.130"] * 4 \
        + ["discover to 255.255.255.255", "request to 255.255.255.255"], seen


# The scripted server: sniffs the client's messages on a packet socket and
# answers with hand-built frames (its own checksums, or broken ones).
RESPONDER = r'''
import socket, struct, sys
IF, LOG, PLAN = sys.argv[1:4]
SERVER = bytes([10, 77, 0, 1])
OFFERED = bytes([10, 77, 0, 130])
BROADCAST = b"\xff" * 4
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.bind((IF, 0x0800))
log = open(LOG, "w", buffering=1)


def csum(b):
    if len(b) % 2:
        b += b"\0"
    total = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def frame(payload, tot_len=None, udp_len=None, bad_ip_sum=False, udp_sum=None):
    ulen = 8 + len(payload) if udp_len is None else udp_len
    tlen = 28 + len(payload) if tot_len is None else tot_len
    pseudo = SERVER + BROADCAST + struct.pack("!BBH", 0, 17, 8 + len(payload))
    check = csum(pseudo + struct.pack("!HHHH", 67, 68, 8 + len(payload), 0) + payload) or 0xffff
    if udp_sum is not None:
        check = udp_sum
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, tlen, 0, 0, 64, 17, 0, SERVER, BROADCAST)
    ip_sum = csum(ip) ^ (0x5555 if bad_ip_sum else 0)
    ip = ip[:10] + struct.pack("!H", ip_sum) + ip[12:]
    return ip + struct.pack("!HHHH", 67, 68, ulen, check) + payload


def dhcp(xid, chaddr, options, file=b"", cookie=0x63825363, yiaddr=OFFERED, full=False):
    body = (bytes([2, 1, 6, 0]) + xid + bytes(8) + yiaddr + bytes(8) + chaddr + bytes(64)
            + file.ljust(128, b"\0") + struct.pack("!I", cookie) + options)
    return body.ljust(628 if full else 300, b"\0")


def opt(code, data):
    return bytes([code, len(data)]) + data


def send(b):
    s.sendto(b, (IF, 0x0800, 0, 0, b"\xff" * 6))


def common(kind, lease, server=SERVER):
    return opt(53, bytes([kind])) + opt(54, server) + opt(51, struct.pack("!I", lease)) + opt(1, bytes([255, 255, 255, 0]))


def hostile_offers(xid, chaddr):
    good = dhcp(xid, chaddr, common(2, 16) + b"\xff")
    send(frame(good, tot_len=20, udp_len=0, udp_sum=0))           # claims less than its headers
    send(frame(good, tot_len=100, udp_len=80))                     # shorter than the fixed part
    send(frame(good, tot_len=700, udp_len=680))                    # more than arrived
    send(frame(good, udp_len=100))                                 # UDP length disagrees
    send(frame(good, bad_ip_sum=True))
    send(frame(good, udp_sum=0x1234))
    send(frame(dhcp(xid, chaddr, common(2, 16) + b"\xff", cookie=0x01020304)))
    # No END: the last byte of the area is a code without its length.
    send(frame(dhcp(xid, chaddr, bytes(387) + b"\x03", full=True)))
    # Overload sends the search into a file field that runs over.
    send(frame(dhcp(xid, chaddr, opt(52, b"\x01") + b"\xff", file=b"\x03\xf0")))
    send(frame(dhcp(xid, chaddr, opt(53, b"") + b"\xff")))
    send(frame(dhcp(b"\x01\x02\x03\x04", chaddr, common(2, 16) + b"\xff", yiaddr=bytes([10, 77, 0, 66]))))
    send(frame(dhcp(xid, bytes(16), common(2, 16) + b"\xff", yiaddr=bytes([10, 77, 0, 66]))))
    send(frame(dhcp(xid, chaddr, common(6, 16) + b"\xff")))       # a NAK while selecting
    send(frame(good))


def hostile_ack(xid, chaddr):
    options = (common(5, 16) + opt(12, b"x;reboot") + opt(15, b"ok.test") + opt(17, b"a\nb\x01c")
               + opt(119, b"\xc0\x00") + opt(121, bytes([8, 10, 10, 77, 0, 1, 33, 1, 2, 3, 4, 5]))
               + opt(212, bytes(10)) + b"\xff")
    send(frame(dhcp(xid, chaddr, options, file=b"boot\x07file")))


def renew_acks(xid, chaddr, lease, name):
    other = bytes([10, 77, 0, 9])
    send(frame(dhcp(xid, chaddr, common(5, 99, other) + opt(12, b"evil") + b"\xff")))
    send(frame(dhcp(xid, chaddr, common(6, 99, other) + b"\xff")))
    send(frame(dhcp(xid, chaddr, opt(53, b"\x06") + b"\xff")))
    send(frame(dhcp(xid, chaddr, common(5, lease) + opt(12, name) + b"\xff")))


def option_codes(options):
    codes, i = [], 0
    while i < len(options) and options[i] != 255:
        if options[i] == 0:
            i += 1
            continue
        codes.append(options[i])
        i += 2 + options[i + 1]
    return codes


renews = 0
while True:
    data = s.recv(2048)
    ihl = (data[0] & 15) * 4
    if data[9] != 17 or data[ihl + 2:ihl + 4] != b"\x00\x43":
        continue
    udp_len = struct.unpack("!H", data[ihl + 4:ihl + 6])[0]
    msg = data[ihl + 8:]
    xid, ciaddr, chaddr, options = msg[4:8], msg[12:16], msg[28:44], msg[240:]
    codes = option_codes(options)
    kind = options[2] if codes and codes[0] == 53 else 0
    name = {1: "discover", 3: "request", 7: "release"}.get(kind, str(kind))
    line = "%s to %s" % (name, socket.inet_ntoa(data[16:20]))
    if ciaddr != bytes(4):
        line += " ciaddr " + socket.inet_ntoa(ciaddr)
    log.write("%s udp %d codes %s\n" % (line, udp_len, " ".join(map(str, codes))))
    if PLAN == "quiet":
        if kind == 1:
            send(frame(dhcp(xid, chaddr, common(2, 16) + b"\xff")))
        elif kind == 3 and ciaddr == bytes(4):
            send(frame(dhcp(xid, chaddr, common(5, 16) + b"\xff")))
    elif kind == 1:
        hostile_offers(xid, chaddr)
    elif kind == 3 and ciaddr == bytes(4):
        hostile_ack(xid, chaddr)
    elif kind == 3:
        renews += 1
        renew_acks(xid, chaddr, 300, b"good" if renews == 1 else b"again")
'''
