# ping, ping6, arping, traceroute and traceroute6 for real: loopback, and veth
# links between network namespaces these tests make (held open by sleeping
# processes, so they vanish with them). Scripted raw-socket peers answer
# twice, answer for someone else, or watch what was sent. Times vary, so
# lines are matched with patterns; every wait is for a state, not a time.
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import corvane_harness as h

SECOND_USER = h.SECOND_USER
NO_MULTICAST_IF = "qemu-user does not translate the IP_MULTICAST_IF socket option"
RTT = r"\d+\.\d{3}"


class Net:
    """count network namespaces with lo up, DAD and ICMP rate limits off."""

    def __init__(self, count):
        self.holders = []
        try:
            for _ in range(count):
                p = subprocess.Popen(["unshare", "-n", "sh", "-c", "echo ready; exec sleep 600"],
                                     stdout=subprocess.PIPE, text=True)
                self.holders.append(p)
                assert p.stdout.readline() == "ready\n"
                self.sh(len(self.holders) - 1,
                        "ip link set lo up; sysctl -qw net.ipv6.conf.default.accept_dad=0 "
                        "net.ipv6.conf.all.accept_dad=0 net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0")
        except BaseException:
            self.close()
            raise

    def enter(self, i, argv):
        return ["nsenter", "-t", str(self.holders[i].pid), "-n", *argv]

    def sh(self, i, script):
        p = subprocess.run(self.enter(i, ["sh", "-ec", script]), capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, (script, p.stderr)
        return p.stdout

    def link(self, i, name_i, j, name_j):
        """A veth pair, name_i in namespace i and name_j in j, both up."""
        self.sh(i, f"ip link add {name_i} type veth peer name {name_j} netns {self.holders[j].pid}; "
                   f"ip link set {name_i} up")
        self.sh(j, f"ip link set {name_j} up")

    def ours(self, i, *argv, timeout=30):
        """Runs one of our applets in namespace i: (status, stdout, stderr)."""
        p = subprocess.run(self.enter(i, [h.applet_path(argv[0]), *argv[1:]]), capture_output=True, text=True,
                           timeout=timeout * h.SLOWDOWN, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        return p.returncode, p.stdout, p.stderr

    def start(self, i, argv, **kw):
        return subprocess.Popen(self.enter(i, argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                **kw)

    def close(self):
        for p in self.holders:
            p.kill()
            p.wait()


def with_net(count, native_only=None):
    def wrap(test):
        def run():
            if os.geteuid() != 0 or (native_only and h.TARGET):
                return "skip"
            net = Net(count)
            try:
                test(net)
            finally:
                net.close()
        run.__name__ = test.__name__
        return run
    return wrap


def pair(net):
    """Namespace 0 (10.81.0.1, fd81::1 on cvp0) wired to namespace 1 (10.81.0.2, fd81::2 on cvp1)."""
    net.link(0, "cvp0", 1, "cvp1")
    net.sh(0, "ip addr add 10.81.0.1/24 dev cvp0; ip addr add fd81::1/64 dev cvp0 nodad")
    net.sh(1, "ip addr add 10.81.0.2/24 dev cvp1; ip addr add fd81::2/64 dev cvp1 nodad")


def match(pattern, text):
    assert re.fullmatch(pattern, text, re.S), (pattern, text)


def summary(host, sent, got, loss, rtt=True, dups=""):
    line = rf"\n--- {re.escape(host)} ping statistics ---\n{sent} packets transmitted, {got} packets received, " \
           rf"{dups}{loss}% packet loss\n"
    return line + (rf"round-trip min/avg/max = {RTT}/{RTT}/{RTT} ms\n" if rtt else "")


# ---- ping ---------------------------------------------------------------------------

@with_net(1)
def test_ping_loopback(net):
    cases = [
        (["ping", "-c", "3", "127.0.0.1"], "127.0.0.1", 56,
         "".join(rf"64 bytes from 127\.0\.0\.1: seq={n} ttl=64 time={RTT} ms\n" for n in range(3))
         + summary("127.0.0.1", 3, 3, 0)),
        (["ping6", "-c", "2", "::1"], "::1", 56,
         "".join(rf"64 bytes from ::1: seq={n} ttl=64 time={RTT} ms\n" for n in range(2))
         + summary("::1", 2, 2, 0)),
        (["ping", "-6", "-c", "1", "-s", "200", "::1"], "::1", 200,
         rf"208 bytes from ::1: seq=0 ttl=64 time={RTT} ms\n" + summary("::1", 1, 1, 0)),
        # Without room for the time there is no time and no round-trip line.
        (["ping", "-c", "2", "-s", "0", "127.0.0.1"], "127.0.0.1", 0,
         "8 bytes from 127.0.0.1: seq=0 ttl=64\n8 bytes from 127.0.0.1: seq=1 ttl=64\n"
         + summary("127.0.0.1", 2, 2, 0, rtt=False)),
        (["ping", "-q", "-c", "2", "-t", "9", "127.0.0.1"], "127.0.0.1", 56, summary("127.0.0.1", 2, 2, 0)),
    ]
    for argv, host, size, rest in cases:
        status, out, err = net.ours(0, *argv)
        assert (status, err) == (0, ""), (argv, status, err)
        match(rf"PING {re.escape(host)} \({re.escape(host)}\): {size} data bytes\n" + rest, out)


USAGE_ERRORS = [
    ["ping", "-q", "-v", "127.0.0.1"],
    ["ping"],
    ["ping", "127.0.0.1", "127.0.0.2"],
]


def test_ping_bad_arguments():
    for argv in USAGE_ERRORS:
        status, out, err = h.run_applet(*argv)
        assert status == 1 and out == "" and "\nUsage: ping " in err, (argv, status, out, err)
    for argv, err in [(["ping", "-s", "65536", "127.0.0.1"], "ping: number 65536 is not in 0..65535 range\n"),
                      (["ping", "-p", "1g", "127.0.0.1"], "ping: invalid number '1g'\n"),
                      (["ping", "-c", "-1", "127.0.0.1"], "ping: invalid number '-1'\n"),
                      (["ping", "-I", "300.1.1.1", "127.0.0.1"], "ping: bad address '300.1.1.1'\n")]:
        assert h.run_applet(*argv) == (1, "", err), (argv, h.run_applet(*argv))


def test_ping_without_privileges():
    if os.geteuid() != 0 or h.TARGET:
        return "skip"
    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        h.applet_path("ping"), "-c", "1", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert (p.returncode, p.stdout, p.stderr) == (
        1, "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n", "ping: permission denied (are you root?)\n"), p


def test_ping_setuid_drops_to_real_user():
    """A set-user-id ping gets its raw socket and then runs as the real user."""
    if os.geteuid() != 0 or h.TARGET:
        return "skip"
    scratch = tempfile.mkdtemp(prefix="corvane-ping-")
    try:
        os.chmod(scratch, 0o755)
        exe = os.path.join(scratch, "ping")
        shutil.copy(os.path.realpath(h.applet_path("ping")), exe)
        os.chmod(exe, 0o4755)
        p = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "127.0.0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert p.stdout.readline() == "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
            match(rf"64 bytes from 127\.0\.0\.1: seq=0 ttl=64 time={RTT} ms\n", p.stdout.readline())
            with open(f"/proc/{p.pid}/status") as f:
                ids = {k: v.split() for k, v in (line.split(":", 1) for line in f) if k in ("Uid", "Gid")}
            assert ids == {"Uid": ["65534"] * 4, "Gid": ["65534"] * 4}, ids
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert p.returncode == 0 and err == "", (p.returncode, err)
        match(r"(64 bytes from 127\.0\.0\.1: seq=\d+ ttl=64 time=[\d.]+ ms\n)*"
              r"\n--- 127\.0\.0\.1 ping statistics ---\n(\d+) packets transmitted, \d+ packets received, "
              rf"\d+% packet loss\nround-trip min/avg/max = {RTT}/{RTT}/{RTT} ms\n", out)
    finally:
        shutil.rmtree(scratch)


# A peer that watches the echo requests that reach it (TTL and payload, one
# line each) and, in "dup" mode, answers every request itself: first as
# someone else (another identifier), then twice as the real peer.
ECHO_PEER = r"""
import socket, struct, sys
mode = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
def checksum(b):
    if len(b) % 2: b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16: t = (t & 0xFFFF) + (t >> 16)
    return ~t & 0xFFFF
def reply(ident, rest, to):
    m = struct.pack("!BBH", 0, 0, 0) + ident + rest
    s.sendto(m[:2] + struct.pack("!H", checksum(m)) + m[4:], (to, 0))
while True:
    data, (src, _) = s.recvfrom(4096)
    ihl = (data[0] & 15) * 4
    icmp = data[ihl:]
    if icmp[0] != 8:
        continue
    print(data[8], icmp[12:].hex(), flush=True)
    if mode == "dup":
        other = bytes([icmp[4] ^ 0xFF, icmp[5]])
        reply(other, icmp[6:], src)
        reply(icmp[4:6], icmp[6:], src)
        reply(icmp[4:6], icmp[6:], src)
"""


@with_net(2)
def test_ping_veth_peer(net):
    pair(net)
    watcher = net.start(1, [sys.executable, "-c", ECHO_PEER, "watch"])
    try:
        assert watcher.stdout.readline() == "ready\n"
        status, out, err = net.ours(0, "ping", "-c", "2", "-t", "7", "-p", "a5", "-s", "20", "-I", "cvp0",
                                    "10.81.0.2")
        assert (status, err) == (0, ""), (status, err)
        match(r"PING 10\.81\.0\.2 \(10\.81\.0\.2\): 20 data bytes\n"
              + "".join(rf"28 bytes from 10\.81\.0\.2: seq={n} ttl=64 time={RTT} ms\n" for n in range(2))
              + summary("10.81.0.2", 2, 2, 0), out)
        # The TTL went out as asked, and the data after the 4 time bytes is the pattern.
        for _ in range(2):
            assert watcher.stdout.readline() == "7 " + "a5" * 16 + "\n"
    finally:
        watcher.kill()
        watcher.wait()
    status, out, err = net.ours(0, "ping6", "-c", "2", "-I", "cvp0", "fd81::2")
    assert (status, err) == (0, ""), (status, err)
    match(r"PING fd81::2 \(fd81::2\): 56 data bytes\n"
          + "".join(rf"64 bytes from fd81::2: seq={n} ttl=64 time={RTT} ms\n" for n in range(2))
          + summary("fd81::2", 2, 2, 0), out)
    # Without -c it runs until SIGINT, and then prints the statistics.
    p = net.start(0, [h.applet_path("ping"), "10.81.0.2"])
    try:
        assert p.stdout.readline() == "PING 10.81.0.2 (10.81.0.2): 56 data bytes\n"
        match(rf"64 bytes from 10\.81\.0\.2: seq=0 ttl=64 time={RTT} ms\n", p.stdout.readline())
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, err) == (0, ""), (p.returncode, err)
    match(r"(64 bytes from 10\.81\.0\.2: seq=\d+ ttl=64 time=[\d.]+ ms\n)*\n--- 10\.81\.0\.2 ping statistics ---\n"
          rf"(\d+) packets transmitted, \d+ packets received, \d+% packet loss\n"
          rf"round-trip min/avg/max = {RTT}/{RTT}/{RTT} ms\n", out)


@with_net(2)
def test_ping_duplicates_and_foreign_replies(net):
    pair(net)
    net.sh(1, "sysctl -qw net.ipv4.icmp_echo_ignore_all=1")
    peer = net.start(1, [sys.executable, "-c", ECHO_PEER, "dup"])
    try:
        assert peer.stdout.readline() == "ready\n"
        status, out, err = net.ours(0, "ping", "-c", "2", "10.81.0.2")
    finally:
        peer.kill()
        peer.wait()
    assert (status, err) == (0, ""), (status, err)
    # -c counts distinct replies; the one for another identifier is not ours.
    match(r"PING 10\.81\.0\.2 \(10\.81\.0\.2\): 56 data bytes\n"
          rf"64 bytes from 10\.81\.0\.2: seq=0 ttl=64 time={RTT} ms\n"
          rf"64 bytes from 10\.81\.0\.2: seq=0 ttl=64 time={RTT} ms \(DUP!\)\n"
          rf"64 bytes from 10\.81\.0\.2: seq=1 ttl=64 time={RTT} ms\n"
          + summary("10.81.0.2", 2, 2, 0, dups="1 duplicates, "), out)


# Answers every ICMPv6 echo request with a destination-unreachable message
# that carries the request's identifier, then with the real reply.
ECHO6_PEER = r"""
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
print("ready", flush=True)
while True:
    m, src = s.recvfrom(4096)
    if m[0] == 128:
        s.sendto(bytes([1, 0, 0, 0]) + m[4:], src[:2])
        s.sendto(bytes([129, 0, 0, 0]) + m[4:], src[:2])
"""


@with_net(2)
def test_ping6_other_messages(net):
    pair(net)
    net.sh(1, "sysctl -qw net.ipv6.icmp.echo_ignore_all=1")
    peer = net.start(1, [sys.executable, "-c", ECHO6_PEER])
    try:
        assert peer.stdout.readline() == "ready\n"
        # Only -v lets anything but echo replies through the filter.
        results = [net.ours(0, "ping6", *argv, "-c", "1", "fd81::2") for argv in ([], ["-v"])]
    finally:
        peer.kill()
        peer.wait()
    for (status, out, err), warning in zip(results, ["", "ping6: warning: got ICMP 1 (Destination Unreachable)\n"]):
        assert (status, err) == (0, warning), (status, err)
        match(r"PING fd81::2 \(fd81::2\): 56 data bytes\n"
              rf"64 bytes from fd81::2: seq=0 ttl=64 time={RTT} ms\n" + summary("fd81::2", 1, 1, 0), out)


@with_net(2)
def test_ping_silent_peer_and_deadlines(net):
    pair(net)
    net.sh(1, "sysctl -qw net.ipv4.icmp_echo_ignore_all=1")
    head = r"PING 10\.81\.0\.2 \(10\.81\.0\.2\): 56 data bytes\n"
    for argv, sent in [(["-c", "2", "-W", "1"], 2), (["-w", "2"], 2)]:
        status, out, err = net.ours(0, "ping", *argv, "10.81.0.2")
        assert (status, err) == (1, ""), (argv, status, err)
        match(head + summary("10.81.0.2", sent, 0, 100, rtt=False), out)
    net.sh(1, "sysctl -qw net.ipv4.icmp_echo_ignore_all=0")
    # A deadline with fewer replies than -c fails; without -c it succeeds.
    for argv, want in [(["-c", "5", "-w", "2"], 1), (["-w", "2"], 0)]:
        status, out, err = net.ours(0, "ping", "-q", *argv, "10.81.0.2")
        assert (status, err) == (want, ""), (argv, status, err)
        match(head + summary("10.81.0.2", 2, 2, 0), out)


@with_net(1)
def test_ping_no_route(net):
    assert net.ours(0, "ping", "-c", "1", "10.82.0.9") == (
        1, "PING 10.82.0.9 (10.82.0.9): 56 data bytes\n", "ping: sendto: Network is unreachable\n")
    assert net.ours(0, "ping6", "-c", "1", "fd82::9") == (
        1, "PING fd82::9 (fd82::9): 56 data bytes\n", "ping6: sendto: Network is unreachable\n")


# ---- arping ---------------------------------------------------------------------------

# Prints every ARP packet that reaches the interface: operation, sender MAC
# and IP, target MAC and IP.
ARP_WATCHER = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0806))
s.bind((sys.argv[1], 0x0806))
print("ready", flush=True)
while True:
    p = s.recv(100)
    print(p[7], p[8:14].hex(":"), socket.inet_ntoa(p[14:18]), p[18:24].hex(":"), socket.inet_ntoa(p[24:28]),
          flush=True)
"""


def mac(net, i, name):
    return re.search(r"link/ether (\S+)", net.sh(i, f"ip -o link show {name}")).group(1)


def arp_summary(sent, broadcasts, got, requests=0, broadcasts_got=0):
    return (f"Sent {sent} probe(s) ({broadcasts} broadcast(s))\n"
            f"Received {got} repl{'y' if got == 1 else 'ies'} ({requests} request(s), {broadcasts_got} broadcast(s))\n")


@with_net(2)
def test_arping_replies_and_unicast(net):
    pair(net)
    peer = re.escape(mac(net, 1, "cvp1"))
    head = "ARPING to 10.81.0.2 from 10.81.0.1 via cvp0\n"
    reply = rf"Unicast reply from 10\.81\.0\.2 \[{peer}\] {RTT}ms\n"
    for argv, body, tail in [
            # After the first reply the requests go to the peer's own address.
            (["-c", "3"], reply * 3, arp_summary(3, 1, 3)),
            (["-b", "-c", "2"], reply * 2, arp_summary(2, 2, 2)),
            (["-f", "-c", "5"], reply, arp_summary(1, 1, 1)),
            (["-s", "10.81.0.1", "-c", "1"], reply, arp_summary(1, 1, 1))]:
        status, out, err = net.ours(0, "arping", "-I", "cvp0", *argv, "10.81.0.2")
        assert (status, err) == (0, ""), (argv, status, err)
        match(re.escape(head) + body + re.escape(tail), out)
    assert net.ours(0, "arping", "-q", "-c", "1", "-I", "cvp0", "10.81.0.2") == (0, "", "")
    # Nobody holds .77: the count or the timeout ends the run, with status 1.
    for argv, sent in [(["-c", "2"], 2), (["-w", "1"], 2)]:
        status, out, err = net.ours(0, "arping", "-I", "cvp0", *argv, "10.81.0.77")
        assert (status, err) == (1, ""), (argv, status, err)
        assert out == "ARPING to 10.81.0.77 from 10.81.0.1 via cvp0\n" + arp_summary(sent, sent, 0), out


@with_net(2)
def test_arping_duplicate_detection(net):
    pair(net)
    peer = re.escape(mac(net, 1, "cvp1"))
    status, out, err = net.ours(0, "arping", "-D", "-c", "3", "-I", "cvp0", "10.81.0.2")
    assert (status, err) == (1, ""), (status, err)
    match(r"ARPING to 10\.81\.0\.2 from 0\.0\.0\.0 via cvp0\n"
          rf"Unicast reply from 10\.81\.0\.2 \[{peer}\] {RTT}ms\n" + re.escape(arp_summary(1, 1, 1)), out)
    assert net.ours(0, "arping", "-D", "-c", "2", "-I", "cvp0", "10.81.0.77") == (
        0, "ARPING to 10.81.0.77 from 0.0.0.0 via cvp0\n" + arp_summary(2, 2, 0), "")


@with_net(2)
def test_arping_announcements(net):
    pair(net)
    own = mac(net, 0, "cvp0")
    watcher = net.start(1, [sys.executable, "-c", ARP_WATCHER, "cvp1"])
    try:
        assert watcher.stdout.readline() == "ready\n"
        # Gratuitous request: source and destination are the same, and -U ends right after sending.
        assert net.ours(0, "arping", "-U", "-c", "1", "-I", "cvp0", "10.81.0.1") == (
            0, "ARPING to 10.81.0.1 from 10.81.0.1 via cvp0\n" + arp_summary(1, 1, 0), "")
        assert watcher.stdout.readline() == f"1 {own} 10.81.0.1 ff:ff:ff:ff:ff:ff 10.81.0.1\n"
        # An unsolicited reply names our own address as the target hardware address.
        assert net.ours(0, "arping", "-A", "-q", "-c", "2", "-I", "cvp0", "10.81.0.1") == (0, "", "")
        for _ in range(2):
            assert watcher.stdout.readline() == f"2 {own} 10.81.0.1 {own} 10.81.0.1\n"
    finally:
        watcher.kill()
        watcher.wait()


@with_net(1)
def test_arping_interface_errors(net):
    net.sh(0, "ip link add cvp2 type veth peer name cvp3")
    for argv, status, err in [
            (["-I", "nosuch", "10.1.1.1"], 2, "arping: interface nosuch not found: No such device\n"),
            (["-I", "cvp2", "10.1.1.1"], 2, "arping: interface cvp2 is down\n"),
            (["-I", "lo", "127.0.0.1"], 2, "arping: interface lo is not ARPable\n"),
            (["-D", "-I", "lo", "127.0.0.1"], 0, "arping: interface lo is not ARPable\n"),
            (["-I", "lo", "-s", "1.2.3.300", "127.0.0.1"], 2, "arping: interface lo is not ARPable\n")]:
        assert net.ours(0, "arping", *argv) == (status, "", err), (argv, net.ours(0, "arping", *argv))
    net.sh(0, "ip link set cvp2 up; ip link set cvp3 up; ip addr add 10.83.0.1/24 dev cvp2")
    for argv, err in [(["-s", "1.2.3.300"], "arping: invalid source address 1.2.3.300\n"),
                      (["-s", "10.83.0.99"], "arping: bind: Cannot assign requested address\n")]:
        assert net.ours(0, "arping", "-I", "cvp2", *argv, "10.83.0.2") == (2, "", err), argv


# ---- traceroute ---------------------------------------------------------------------

def chain(net):
    """Namespace 0 (10.84.1.2, fd84:1::2) - 1 forwarding (.1 on both sides) - 2 (10.84.2.2, fd84:2::2)."""
    net.link(0, "cvt0", 1, "cvt1")
    net.link(1, "cvt2", 2, "cvt3")
    net.sh(0, "ip addr add 10.84.1.2/24 dev cvt0; ip addr add fd84:1::2/64 dev cvt0 nodad; "
              "ip route add default via 10.84.1.1; ip -6 route add default via fd84:1::1")
    net.sh(1, "ip addr add 10.84.1.1/24 dev cvt1; ip addr add fd84:1::1/64 dev cvt1 nodad; "
              "ip addr add 10.84.2.1/24 dev cvt2; ip addr add fd84:2::1/64 dev cvt2 nodad; "
              "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")
    net.sh(2, "ip addr add 10.84.2.2/24 dev cvt3; ip addr add fd84:2::2/64 dev cvt3 nodad; "
              "ip route add default via 10.84.2.1; ip -6 route add default via fd84:2::1")


def hop(number, address, probes=3, mark=""):
    """A hop line: the address once, then each probe's time and mark."""
    return rf"{number:2d}  {re.escape(address)}" + rf"(  {RTT} ms{re.escape(mark)})" + "{%d}\n" % probes


@with_net(3)
def test_traceroute_through_a_router(net):
    chain(net)
    status, out, err = net.ours(0, "traceroute", "-n", "10.84.2.2")
    assert (status, err) == (0, ""), (status, err)
    match(r"traceroute to 10\.84\.2\.2 \(10\.84\.2\.2\), 30 hops max, 38 byte packets\n"
          + hop(1, "10.84.1.1") + hop(2, "10.84.2.2"), out)
    status, out, err = net.ours(0, "traceroute6", "-n", "fd84:2::2")
    assert (status, err) == (0, ""), (status, err)
    match(r"traceroute to fd84:2::2 \(fd84:2::2\), 30 hops max, 16 byte packets\n"
          + hop(1, "fd84:1::1") + hop(2, "fd84:2::2"), out)
    # -f starts further out; -q and BYTES shape the probes; -l shows the reply's TTL.
    status, out, err = net.ours(0, "traceroute", "-n", "-l", "-f", "2", "-q", "2", "10.84.2.2", "60")
    assert (status, err) == (0, ""), (status, err)
    match(r"traceroute to 10\.84\.2\.2 \(10\.84\.2\.2\), 30 hops max, 60 byte packets\n"
          rf" 2  10\.84\.2\.2(  {RTT} ms \(63\)){{2}}\n", out)


@with_net(3, native_only=NO_MULTICAST_IF)
def test_source_addresses(net):
    chain(net)
    status, out, err = net.ours(0, "ping", "-c", "1", "-I", "10.84.1.2", "10.84.2.2")
    assert (status, err) == (0, ""), (status, err)
    match(r"PING 10\.84\.2\.2 \(10\.84\.2\.2\) from 10\.84\.1\.2: 56 data bytes\n"
          rf"64 bytes from 10\.84\.2\.2: seq=0 ttl=63 time={RTT} ms\n" + summary("10.84.2.2", 1, 1, 0), out)
    # A source of the other family is dropped.
    status, out, err = net.ours(0, "ping", "-c", "1", "-I", "fd84:1::2", "10.84.2.2")
    assert (status, err) == (0, "") and out.startswith("PING 10.84.2.2 (10.84.2.2): 56"), (status, out, err)
    status, out, err = net.ours(0, "ping6", "-c", "1", "-I", "fd84:1::2", "fd84:2::2")
    assert (status, err) == (0, "") and out.startswith("PING fd84:2::2 (fd84:2::2) from fd84:1::2: 56"), out
    status, out, err = net.ours(0, "traceroute", "-n", "-q", "1", "-s", "10.84.1.2", "10.84.2.2")
    assert (status, err) == (0, ""), (status, err)
    match(r"traceroute to 10\.84\.2\.2 \(10\.84\.2\.2\) from 10\.84\.1\.2, 30 hops max, 38 byte packets\n"
          + hop(1, "10.84.1.1", 1) + hop(2, "10.84.2.2", 1), out)
    assert net.ours(0, "traceroute", "-n", "-s", "10.84.1.99", "10.84.2.2") == (
        1, "", "traceroute: can't set multicast source interface: Cannot assign requested address\n")


# Watches the UDP probes that reach namespace 2: destination port, length and
# the first two payload bytes (sequence and TTL).
UDP_WATCHER = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
print("ready", flush=True)
while True:
    p = s.recv(2048)
    ihl = (p[0] & 15) * 4
    print(int.from_bytes(p[ihl + 2:ihl + 4], "big"), len(p), p[ihl + 8], p[ihl + 9], flush=True)
"""


@with_net(3)
def test_traceroute_probes_on_the_wire(net):
    chain(net)
    watcher = net.start(2, [sys.executable, "-c", UDP_WATCHER])
    try:
        assert watcher.stdout.readline() == "ready\n"
        status, out, err = net.ours(0, "traceroute", "-n", "-f", "2", "-q", "2", "-p", "40000", "10.84.2.2")
        assert (status, err) == (0, ""), (status, err)
        match(r"traceroute to .*\n" + hop(2, "10.84.2.2", 2), out)
        assert [watcher.stdout.readline() for _ in range(2)] == ["40001 38 1 2\n", "40002 38 2 2\n"]
    finally:
        watcher.kill()
        watcher.wait()


def test_traceroute_unreachable_marks():
    """The router holds no route (!N), an unreachable route (!H) or a prohibit
    route (!A). The kernel limits these errors per source address beyond what
    a namespace can turn off, so every case gets namespaces of its own."""
    if os.geteuid() != 0:
        return "skip"
    for family, route, mark in [("", None, " !N"), ("", "unreachable", " !H"), ("", "prohibit", " !A"),
                                ("-6", "unreachable", " !N")]:
        net = Net(3)
        try:
            chain(net)
            ipv6 = family == "-6"
            prefix = "fd84:2::/64" if ipv6 else "10.84.2.0/24"
            net.sh(1, f"ip {family} route del {prefix}" + (f"; ip {family} route add {route} {prefix}" if route else ""))
            status, out, err = net.ours(0, "traceroute6" if ipv6 else "traceroute", "-n", "-w", "1",
                                        "fd84:2::2" if ipv6 else "10.84.2.2")
            assert (status, err) == (0, ""), (route, status, err)
            match(r"traceroute to .*\n" + hop(1, "fd84:1::1" if ipv6 else "10.84.1.1", mark=mark), out)
        finally:
            net.close()


@with_net(3)
def test_traceroute_silent_hops(net):
    chain(net)
    # The far host drops the probes: hops past the router answer nothing.
    net.sh(2, "ip route add blackhole 10.84.1.0/24")
    status, out, err = net.ours(0, "traceroute", "-n", "-m", "3", "-q", "1", "-w", "1", "10.84.2.2")
    assert (status, err) == (0, ""), (status, err)
    match(r"traceroute to 10\.84\.2\.2 \(10\.84\.2\.2\), 3 hops max, 38 byte packets\n"
          + hop(1, "10.84.1.1", 1) + " 2  \\*\n 3  \\*\n", out)


def test_traceroute_bad_arguments():
    for argv, err in [(["traceroute", "-m", "0", "127.0.0.1"], "traceroute: number 0 is not in 1..255 range\n"),
                      (["traceroute", "127.0.0.1", "37"], "traceroute: number 37 is not in 38..32768 range\n"),
                      (["traceroute6", "::1", "15"], "traceroute6: number 15 is not in 16..32768 range\n"),
                      (["traceroute", "-f", "9", "-m", "8", "127.0.0.1"], "traceroute: number 9 is not in 1..8 range\n")]:
        assert h.run_applet(*argv) == (1, "", err), (argv, h.run_applet(*argv))
    for argv in (["traceroute"], ["traceroute", "-g", "127.0.0.2", "127.0.0.1"]):
        status, out, err = h.run_applet(*argv)
        assert status == 1 and out == "" and "\nUsage: traceroute " in err, (argv, status, out, err)
    if os.geteuid() == 0 and not h.TARGET:
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", h.applet_path("traceroute"),
                            "-s", "127.0.0.1", "127.0.0.1"], capture_output=True, text=True, timeout=20)
        assert (p.returncode, p.stdout, p.stderr) == (1, "", "traceroute: you must be root\n"), p


@with_net(3, native_only="a static mipsel build cannot load the host's name-service modules")
def test_traceroute_names_and_verbose(net):
    chain(net)
    scratch = tempfile.mkdtemp(prefix="corvane-trace-")
    try:
        # Names come from a private hosts file; the resolver file names only
        # the namespace's own loopback.
        hosts, resolv = os.path.join(scratch, "hosts"), os.path.join(scratch, "resolv.conf")
        with open(hosts, "w") as f:
            f.write("10.84.1.1 gate.cvtest\n")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        script = (f"mount --bind {hosts} /etc/hosts && mount --bind {resolv} /etc/resolv.conf && "
                  f"exec {h.applet_path('traceroute')} -v -q 1 10.84.2.2")
        p = subprocess.run(net.enter(0, ["unshare", "-m", "sh", "-c", script]), capture_output=True, text=True,
                           timeout=60)
    finally:
        shutil.rmtree(scratch)
    assert (p.returncode, p.stderr) == (0, ""), p
    match(r"traceroute to 10\.84\.2\.2 \(10\.84\.2\.2\), 30 hops max, 38 byte packets\n"
          rf" 1  gate\.cvtest \(10\.84\.1\.1\) 46 bytes to 10\.84\.1\.2  {RTT} ms\n"
          rf" 2  10\.84\.2\.2 \(10\.84\.2\.2\) 46 bytes to 10\.84\.1\.2  {RTT} ms\n", p.stdout)


# Stands in for the far host: takes the UDP probes itself (so the kernel
# sends nothing) and answers each with unreachable messages of its own: host
# unreachable quoting another port, host unreachable whose quoted IP header
# claims no length at all, then the real port unreachable, sent with TTL 2
# so it arrives with TTL 1.
FAR_HOST = r"""
import select, socket, struct
def checksum(b):
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16: t = (t & 0xFFFF) + (t >> 16)
    return ~t & 0xFFFF
udp = []
for port in range(33435, 33438):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("10.84.2.2", port))
    udp.append(u)
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
raw.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 2)
print("ready", flush=True)
while True:
    for u in select.select(udp, [], [])[0]:
        data, (src, sport) = u.recvfrom(100)
        dport = u.getsockname()[1]
        def quote(first, length, port):
            ip = bytes([first, 0]) + struct.pack("!H", length) + bytes(5) + b"\x11\0\0" \
                + socket.inet_aton(src) + socket.inet_aton("10.84.2.2")
            return ip + struct.pack("!HHHH", sport, port, 8 + len(data), 0) + data
        for code, q in ((1, quote(0x45, 28 + len(data), dport + 1)), (1, quote(0x40, dport, dport)),
                        (3, quote(0x45, 28 + len(data), dport))):
            m = bytes([3, code]) + bytes(6) + q
            raw.sendto(m[:2] + struct.pack("!H", checksum(m)) + m[4:], (src, 0))
"""


@with_net(3)
def test_traceroute_matches_only_its_own_probe(net):
    chain(net)
    peer = net.start(2, [sys.executable, "-c", FAR_HOST])
    try:
        assert peer.stdout.readline() == "ready\n"
        status, out, err = net.ours(0, "traceroute", "-n", "-f", "2", "-w", "2", "10.84.2.2")
    finally:
        peer.kill()
        peer.wait()
    assert (status, err) == (0, ""), (status, err)
    match(r"traceroute to .*\n" + hop(2, "10.84.2.2", mark=" !"), out)
