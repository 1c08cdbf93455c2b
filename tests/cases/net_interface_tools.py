# ifconfig, route, netstat and vconfig inside network namespaces these tests
# make: every change is read back with Debian's iproute2 (/usr/sbin/ip -j),
# listings are compared with our own layout on interfaces, routes and sockets
# whose every field the test fixed.
import json
import os
import re
import subprocess

import corvane_harness as h

IPROUTE = "/usr/sbin/ip"
# Why some checks are native only.
QEMU_IPV6_ROUTE = "qemu-user does not translate the IPv6 routing ioctls' message"
QEMU_VLAN = "qemu-user does not translate SIOCSIFVLAN"
SECOND_PROC = "mounting a second /proc needs root outside any user namespace"
QEMU_UNIX_TYPES = "the host kernel numbers UNIX socket types as x86 does, the mipsel build as MIPS does"


class Namespace:
    """A network namespace held open by a sleeping process, with lo up and a
    veth pair cv0/cv1 (10.9.0.1/24 on cv0, IPv6 off on both so that nothing
    but the test's own frames moves their counters)."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "echo ready; exec sleep 600"],
                                       stdout=subprocess.PIPE, text=True)
        try:
            assert self.holder.stdout.readline() == "ready\n"
            self.sysctl("net.ipv6.conf.default.accept_dad=0")
            self.ref("link", "set", "lo", "up")
            self.ref("link", "add", "cv0", "address", "02:00:00:00:00:01", "type", "veth",
                     "peer", "name", "cv1", "address", "02:00:00:00:00:02")
            for name in ("cv0", "cv1"):
                self.sysctl(f"net.ipv6.conf.{name}.disable_ipv6=1")
                self.ref("link", "set", name, "txqueuelen", "1000", "up")
            self.ref("addr", "add", "10.9.0.1/24", "brd", "+", "dev", "cv0")
        except BaseException:
            self.close()
            raise

    def enter(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def sysctl(self, setting):
        subprocess.run(self.enter(["sysctl", "-qw", setting]), check=True)

    def run(self, applet, *args, stdin=None):
        """Our applet inside the namespace: (status, stdout, stderr)."""
        p = subprocess.run(self.enter([h.applet_path(applet), *args]), capture_output=True, text=True,
                           timeout=30 * h.SLOWDOWN, input=stdin, errors="replace",
                           env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        return p.returncode, p.stdout, p.stderr

    def ok(self, applet, *args):
        status, out, err = self.run(applet, *args)
        assert status == 0 and err == "", (applet, args, status, out, err)
        return out

    def fails(self, applet, *args):
        """(stderr, stdout) of a run that must end with status 1."""
        status, out, err = self.run(applet, *args)
        assert status == 1, (applet, args, status, out, err)
        return err, out

    def ref(self, *args):
        """Debian's ip inside the namespace; its -j answers come back decoded."""
        p = subprocess.run(self.enter([IPROUTE, *args]), capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, (args, p.stderr)
        return json.loads(p.stdout or "[]") if args[0] == "-j" else p.stdout

    def json(self, *args):
        return self.ref("-j", *args)

    def link(self, name):
        return self.json("-d", "addr", "show", "dev", name)[0]

    def close(self):
        self.holder.kill()
        self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def in_namespace(native_only=None):
    """Runs the test in a fresh Namespace; skipped without root, and under
    qemu-user when native_only gives the reason."""
    def wrap(test):
        def run():
            if os.geteuid() != 0 or (native_only and h.TARGET):
                return "skip"
            with Namespace() as ns:
                test(ns)
        run.__name__ = test.__name__
        return run
    return wrap


def addresses(link, family="inet"):
    return [(a["local"], a["prefixlen"], a.get("broadcast"), a.get("label"))
            for a in link["addr_info"] if a["family"] == family]


# ---- ifconfig -----------------------------------------------------------------------

@in_namespace()
def test_ifconfig_settings_read_back(ns):
    ns.ok("ifconfig", "cv1", "192.168.1.2", "netmask", "255.255.255.0", "broadcast", "+", "mtu", "1400",
          "hw", "ether", "00:11:22:33:44:55", "-arp", "promisc", "allmulti")
    if not h.TARGET:   # qemu-user refuses SIOCSIFTXQLEN
        ns.ok("ifconfig", "cv1", "txqueuelen", "77")
        assert ns.link("cv1")["txqlen"] == 77
    link = ns.link("cv1")
    assert addresses(link) == [("192.168.1.2", 24, "192.168.1.255", "cv1")], link
    assert (link["mtu"], link["address"]) == (1400, "00:11:22:33:44:55"), link
    for flag in ("UP", "NOARP", "PROMISC", "ALLMULTI"):
        assert flag in link["flags"], link["flags"]
    # The short class name and the address without colons mean the same;
    # the plain forms undo the dash forms.
    ns.ok("ifconfig", "cv1", "hw", "e", "02aabbccddee", "arp", "-promisc", "-allmulti", "down")
    link = ns.link("cv1")
    assert link["address"] == "02:aa:bb:cc:dd:ee", link
    assert not {"UP", "NOARP", "PROMISC", "ALLMULTI"} & set(link["flags"]), link["flags"]
    ns.ok("ifconfig", "cv1", "up")
    assert "UP" in ns.link("cv1")["flags"]
    # An alias, "inet" skipped before its address, then removed again.
    ns.ok("ifconfig", "cv1:2", "inet", "10.20.0.1", "netmask", "255.255.0.0")
    assert ("10.20.0.1", 16, "10.20.255.255", "cv1:2") in addresses(ns.link("cv1")), ns.link("cv1")
    ns.ok("ifconfig", "cv1:2", "down")
    assert [a for a in addresses(ns.link("cv1")) if a[0] == "10.20.0.1"] == []
    # IPv6 through the in6 request, which the kernel refuses while the
    # interface has IPv6 off; the prefix length is kept, without one it is 0.
    assert ns.fails("ifconfig", "cv0", "add", "2001:db8::1/64") == ("ifconfig: SIOCSIFADDR: Permission denied\n", "")
    ns.sysctl("net.ipv6.conf.cv1.disable_ipv6=0")
    ns.ok("ifconfig", "cv1", "add", "2001:db8:1::7")
    assert ("2001:db8:1::7", 0, None, None) in addresses(ns.link("cv1"), "inet6")
    ns.sysctl("net.ipv6.conf.cv0.disable_ipv6=0")
    ns.ok("ifconfig", "cv0", "add", "2001:db8::1/64")
    assert ("2001:db8::1", 64, None, None) in addresses(ns.link("cv0"), "inet6")
    assert "          inet6 addr: 2001:db8::1/64 Scope:Global\n" in ns.ok("ifconfig", "cv0")
    if not h.TARGET:   # qemu-user does not translate SIOCDIFADDR
        ns.ok("ifconfig", "cv0", "del", "2001:db8::1/64")
        assert ("2001:db8::1", 64, None, None) not in addresses(ns.link("cv0"), "inet6")
    # "add" without an address only writes the flags back.
    before = ns.link("cv0")["flags"]
    ns.ok("ifconfig", "cv0", "add")
    assert ns.link("cv0")["flags"] == before


IFCONFIG_ERRORS = [
    (["cv1", "-up"], "ifconfig: bad: '-up'\n"),
    (["cv1", "-mtu", "1000"], "ifconfig: bad: '-mtu'\n"),
    (["cv1", "10.0.0.1/24"], "ifconfig: bad address '10.0.0.1/24'\n"),
    (["cv1", "hw", "ether", "00:11:22:33:44"], "ifconfig: invalid hw-addr 00:11:22:33:44\n"),
    (["cv1", "hw", "ether", "00:11:22:33:44:55:"], "ifconfig: invalid hw-addr 00:11:22:33:44:55:\n"),
    (["cv1", "metric", "3"], "ifconfig: SIOCSIFMETRIC: Operation not supported\n"),
    (["cv1", "mtu", "10"], "ifconfig: SIOCSIFMTU: Invalid argument\n"),
    (["nosuch0", "up"], "ifconfig: SIOCGIFFLAGS: No such device\n"),
    (["nosuch0"], "ifconfig: nosuch0: error fetching interface information: Device not found\n"),
]


@in_namespace()
def test_ifconfig_errors(ns):
    for argv, err in IFCONFIG_ERRORS:
        assert ns.fails("ifconfig", *argv) == (err, ""), (argv, ns.run("ifconfig", *argv))
    # Missing or repeated arguments show the usage text; settings before the
    # faulty word stay applied.
    for argv in (["cv1", "mtu"], ["cv1", "hw", "ether"], ["cv1", "hw", "ax25", "00:11:22:33:44:55"],
                 ["cv1", "10.30.0.1", "netmask", "255.255.0.0", "netmask", "255.0.0.0"]):
        err, out = ns.fails("ifconfig", *argv)
        assert "Usage: ifconfig [-a] interface [address]" in out + err, (argv, out, err)
    assert addresses(ns.link("cv1")) == [("10.30.0.1", 16, "10.30.255.255", "cv1")], ns.link("cv1")


def listing(name, flags, mtu, stats, inet=None, encap="Ethernet  HWaddr 02:00:00:00:00:01  ", inet6=()):
    rx, tx = stats   # (packets, bytes as shown); frames nobody takes count as dropped
    lines = [f"{name:<9} Link encap:{encap}\n"]
    if inet:
        lines.append(f"          inet addr:{inet}\n")
    lines += [f"          inet6 addr: {a}\n" for a in inet6]
    lines += [f"          {flags}  MTU:{mtu}  Metric:1\n",
              "          RX packets:%d errors:0 dropped:%d overruns:0 frame:0\n" % (rx[0], rx[0]),
              "          TX packets:%d errors:0 dropped:0 overruns:0 carrier:0\n" % tx[0],
              "          collisions:0 txqueuelen:1000 \n",
              f"          RX bytes:{rx[1]}  TX bytes:{tx[1]}\n", "\n"]
    return "".join(lines)


SEND_FRAMES = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
frame = bytes.fromhex("020000000001" "020000000002" "88b5")
for size in map(int, sys.argv[2:]):
    s.send(frame + bytes(size - len(frame)))
"""


@in_namespace()
def test_ifconfig_listing(ns):
    ns.ref("link", "add", "cvbr0", "address", "02:00:00:00:00:03", "txqueuelen", "1000", "type", "bridge")
    # 1024 frames of 1024 bytes one way and three of 512 the other: MiB and KiB in the byte counts.
    subprocess.run(ns.enter(["python3", "-c", SEND_FRAMES, "cv1"] + ["1024"] * 1024), check=True)
    subprocess.run(ns.enter(["python3", "-c", SEND_FRAMES, "cv0", "512", "512", "512"]), check=True)
    cv0 = listing("cv0", "UP BROADCAST RUNNING MULTICAST", 1500, ((1024, "1048576 (1.0 MiB)"),
                  (3, "1536 (1.5 KiB)")), inet="10.9.0.1  Bcast:10.9.0.255  Mask:255.255.255.0")
    cv1 = listing("cv1", "UP BROADCAST RUNNING MULTICAST", 1500, ((3, "1536 (1.5 KiB)"),
                  (1024, "1048576 (1.0 MiB)")), encap="Ethernet  HWaddr 02:00:00:00:00:02  ")
    lo = listing("lo", "UP LOOPBACK RUNNING", 65536, ((0, "0 (0.0 B)"), (0, "0 (0.0 B)")),
                 inet="127.0.0.1  Mask:255.0.0.0", encap="Local Loopback  ", inet6=["::1/128 Scope:Host"])
    bridge = listing("cvbr0", "BROADCAST MULTICAST", 1500, ((0, "0 (0.0 B)"), (0, "0 (0.0 B)")),
                     encap="Ethernet  HWaddr 02:00:00:00:00:03  ")
    # Down interfaces only with -a, or when named.
    got = ns.ok("ifconfig")
    assert got == cv0 + cv1 + lo, got
    assert ns.ok("ifconfig", "-a") == cv0 + cv1 + bridge + lo
    assert ns.ok("ifconfig", "cvbr0") == bridge
    # A name with a control character (the kernel allows them) is shown tamed.
    ns.ref("link", "set", "cvbr0", "name", "cv\x01x")
    assert ns.ok("ifconfig", "-a").count("cv?x      Link encap:Ethernet  HWaddr 02:00:00:00:00:03  \n") == 1
    assert ns.ok("ifconfig", "cv\x01x").startswith("cv?x ")


# A persistent tun device that calls itself a compressed IPv6 serial line (type 259).
CSLIP_TUN = """
import fcntl, os, struct
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", b"cvt0", 0x1001))   # TUNSETIFF: tun, no packet info
fcntl.ioctl(fd, 0x400454cd, 259)                                    # TUNSETLINK
fcntl.ioctl(fd, 0x400454cb, 1)                                      # TUNSETPERSIST
"""


@in_namespace()
def test_ifconfig_serial_line_tun(ns):
    subprocess.run(ns.enter(["python3", "-c", CSLIP_TUN]), check=True)
    # No type of its own in the table: the 16 address bytes; the compressed counters.
    assert ns.ok("ifconfig", "cvt0") == (
        "cvt0      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  \n"
        "          POINTOPOINT NOARP MULTICAST  MTU:1500  Metric:1\n"
        "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
        "             compressed:0\n"
        "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
        "          collisions:0 compressed:0 txqueuelen:500 \n"
        "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n")
    # The far end of a point-to-point link, set twice over.
    ns.ok("ifconfig", "cvt0", "10.50.0.1", "pointopoint", "10.50.0.2", "netmask", "255.255.255.255")
    assert addresses(ns.link("cvt0")) == [("10.50.0.1", 32, None, "cvt0")]
    assert ns.link("cvt0")["addr_info"][0]["address"] == "10.50.0.2"
    ns.ok("ifconfig", "cvt0", "dstaddr", "10.50.0.3")
    assert ns.link("cvt0")["addr_info"][0]["address"] == "10.50.0.3"
    assert ns.ok("ifconfig", "cvt0").splitlines()[1] == "          inet addr:10.50.0.1  P-t-P:10.50.0.3  Mask:255.255.255.255"


# /proc/net/dev in the older layouts, or missing (then the kernel's own list
# of configured interfaces, without counters), in a stand-in /proc.
STAND_IN_NET_DEV = r"""
mount --make-rprivate / && mount -t tmpfs fake /proc && mkdir /proc/.real /proc/net || exit 1
mount -t proc proc /proc/.real && ln -s .real/self /proc/self || exit 1
case $1 in
1) printf 'Inter-|   Receive                           |  Transmit\n face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n' > /proc/net/dev
   printf '  cv0:1536 3 1 2 3 4 1048576 1024 5 6 7 8 9\n' >> /proc/net/dev ;;
0) printf 'Inter-|   Receive                  |  Transmit\n face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n' > /proc/net/dev
   printf '  cv0: 3 1 2 3 4 1024 5 6 7 8 9\n' >> /proc/net/dev ;;
esac
shift
exec "$@"
"""


@in_namespace(SECOND_PROC)
def test_ifconfig_older_and_missing_net_dev(ns):
    def run(version, *args):
        p = subprocess.run(ns.enter(["unshare", "-m", "sh", "-c", STAND_IN_NET_DEV, "sh", version,
                                     h.applet_path("ifconfig"), *args]), capture_output=True, text=True, timeout=30)
        assert p.returncode == 0 and p.stderr == "", p
        return p.stdout
    head = ("cv0       Link encap:Ethernet  HWaddr 02:00:00:00:00:01  \n"
            "          inet addr:10.9.0.1  Bcast:10.9.0.255  Mask:255.255.255.0\n"
            "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n")
    counters = ("          RX packets:3 errors:1 dropped:2 overruns:3 frame:4\n"
                "          TX packets:1024 errors:5 dropped:6 overruns:7 carrier:9\n"
                "          collisions:8 txqueuelen:1000 \n"
                "          RX bytes:%s  TX bytes:%s\n\n")
    assert run("1", "cv0") == head + counters % ("1536 (1.5 KiB)", "1048576 (1.0 MiB)")
    assert run("0", "cv0") == head + counters % ("0 (0.0 B)", "0 (0.0 B)")
    # Without the file: the configured interfaces (lo and cv0; cv1 has no
    # address), no counters, and no IPv6 lines without /proc/net/if_inet6.
    assert run("none") == (head + "\n"
                           "lo        Link encap:Local Loopback  \n"
                           "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                           "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n\n")


# ---- route --------------------------------------------------------------------------

ROUTE_ADDS = [
    (["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "gw", "10.9.0.2"],
     {"dst": "10.0.0.0/8", "gateway": "10.9.0.2", "dev": "cv0"}),
    (["add", "10.1.0.1", "dev", "cv0"], {"dst": "10.1.0.1", "dev": "cv0", "scope": "link"}),
    (["add", "-net", "10.2.0.0/32", "cv0"], {"dst": "10.2.0.0", "dev": "cv0"}),
    (["add", "-net", "10.3.0.0/16", "dev", "cv0", "metric", "4"], {"dst": "10.3.0.0/16", "metric": 4}),
    (["add", "-host", "10.4.0.1", "gw", "10.9.0.3", "mss", "1000", "window", "2000", "irtt", "20"],
     {"dst": "10.4.0.1", "gateway": "10.9.0.3", "metrics": [{"window": 2000, "rtt": 20, "advmss": 960}]}),
    (["add", "-net", "10.5.0.0", "netmask", "255.255.0.0", "reject"],
     {"dst": "10.5.0.0/16", "type": "unreachable"}),
    (["add", "default", "gw", "10.9.0.1"], {"dst": "default", "gateway": "10.9.0.1"}),
]


@in_namespace()
def test_route_changes_read_back(ns):
    for argv, want in ROUTE_ADDS:
        ns.ok("route", *argv)
        found = [r for r in ns.json("route", "show") if r["dst"] == want["dst"]]
        assert len(found) == 1 and all(found[0].get(k) == v for k, v in want.items()), (argv, found)
    rows = [("{default}", "10.9.0.1", "0.0.0.0", "UG", 0, "cv0"),
            ("10.0.0.0", "10.9.0.2", "255.0.0.0", "UG", 0, "cv0"),
            ("10.1.0.1", "{none}", "255.255.255.255", "UH", 0, "cv0"),
            ("10.2.0.0", "{none}", "255.255.255.255", "UH", 0, "cv0"),
            ("10.3.0.0", "{none}", "255.255.0.0", "U", 4, "cv0"),
            ("10.4.0.1", "10.9.0.3", "255.255.255.255", "UGH", 0, "cv0"),
            ("10.5.0.0", "{none}", "255.255.0.0", "!", 0, "*"),
            ("10.9.0.0", "{none}", "255.255.255.0", "U", 0, "cv0")]

    def table(**names):
        return ("Kernel IP routing table\n"
                "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
                + "".join(f"{d.format(**names):<15} {g.format(**names):<15} {m:<16}{f:<6}{metric:<6} 0        0 "
                          f"{dev}\n" for d, g, m, f, metric, dev in rows))
    got = ns.ok("route", "-n")
    assert got == table(default="0.0.0.0", none="0.0.0.0"), got
    # Names: the default route and no gateway; the gateways found no name.
    assert ns.ok("route") == table(default="default", none="*")
    extended = ns.ok("route", "-ne").splitlines()
    assert extended[1] == "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface"
    assert extended[7] == "10.4.0.1        10.9.0.3        255.255.255.255 UGH    1000 2000      20 cv0", extended
    for argv in (["del", "-net", "10.0.0.0", "netmask", "255.0.0.0"], ["delete", "10.1.0.1"],
                 ["del", "default"], ["del", "-net", "10.5.0.0/16", "reject"]):
        ns.ok("route", *argv)
    left = [r["dst"] for r in ns.json("route", "show")]
    assert left == ["10.2.0.0", "10.3.0.0/16", "10.4.0.1", "10.9.0.0/24"], left
    # A device name with a control character (the kernel allows them) is shown tamed.
    ns.ref("link", "set", "cv1", "down")
    ns.ref("link", "set", "cv1", "name", "cv\x01y")
    ns.ref("link", "set", "cv\x01y", "up")
    ns.ok("route", "add", "-net", "10.66.0.0/16", "dev", "cv\x01y")
    assert "10.66.0.0       0.0.0.0         255.255.0.0     U     0      0        0 cv?y\n" in ns.ok("route", "-n")


@in_namespace(QEMU_IPV6_ROUTE)
def test_route_ipv6(ns):
    ns.sysctl("net.ipv6.conf.cv0.disable_ipv6=0")
    ns.ref("addr", "add", "fd00:9::1/64", "dev", "cv0", "nodad")
    ns.ok("route", "-A", "inet6", "add", "::/0", "gw", "fe80::1", "dev", "cv0")
    ns.ok("route", "-A", "inet6", "add", "fd00:7::/48", "gw", "fd00:9::2", "metric", "9")
    ns.ok("route", "-A", "inet6", "add", "fd00:8::5", "cv0")
    routes = ns.json("-6", "route", "show")
    want = [{"dst": "default", "gateway": "fe80::1", "dev": "cv0", "metric": 1},
            {"dst": "fd00:7::/48", "gateway": "fd00:9::2", "dev": "cv0", "metric": 9},
            {"dst": "fd00:8::5", "dev": "cv0", "metric": 1}]
    for fields in want:
        assert [r for r in routes if all(r.get(k) == v for k, v in fields.items())], (fields, routes)
    lines = ns.ok("route", "-A", "inet6").splitlines()
    assert lines[:2] == ["Kernel IPv6 routing table", "Destination" + " " * 33 + "Next Hop" + " " * 32
                         + "Flags Metric Ref    Use Iface"], lines
    # The reference count is the kernel's business.
    shown = [re.sub(r"(UG?H?    \d      )\d", r"\1R", line) for line in lines]
    assert "fd00:7::/48" + " " * 33 + "fd00:9::2" + " " * 31 + "UG    9      R        0 cv0     " in shown, lines
    assert "fd00:8::5/128" + " " * 31 + "::" + " " * 38 + "UH    1      R        0 cv0     " in shown, lines
    ns.ok("route", "-A", "inet6", "del", "fd00:7::/48", "gw", "fd00:9::2", "metric", "9")
    assert not [r for r in ns.json("-6", "route", "show") if r["dst"] == "fd00:7::/48"]


ROUTE_ERRORS = [
    (["add", "-host", "10.0.0.1", "netmask", "255.255.255.0"], "route: netmask 000000ff and host route conflict\n"),
    (["add", "-net", "10.0.0.1", "netmask", "255.0.0.0"], "route: netmask and route address conflict\n"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.255.0"], "route: bogus netmask 255.0.255.0\n"),
    (["add", "-net", "10.0.0.0/8", "gw", "default"], "route: gateway default is a NETWORK\n"),
    (["add", "-net", "10.0.0.0/8", "gw", "10.9.0.2.7"], "route: resolving 10.9.0.2.7\n"),
    (["add", "-net", "10.0.0.0/33"], "route: number 33 is not in 0..32 range\n"),
    (["add", "10.0.0.1", "mss", "20"], "route: number 20 is not in 64..32768 range\n"),
    (["add", "-net", "10.0.0.0/8", "gw", "10.7.7.7"], "route: SIOCADDRT: Network is unreachable\n"),
    (["del", "-net", "10.77.0.0/16"], "route: SIOCDELRT: No such process\n"),
    (["-A", "inet6", "add", "fd00::/16", "dev", "nosuch0"], "route: SIOCGIFINDEX: No such device\n"),
]


@in_namespace()
def test_route_errors(ns):
    for argv, err in ROUTE_ERRORS:
        assert ns.fails("route", *argv) == (err, ""), (argv, ns.run("route", *argv))
    for argv in (["add"], ["frob", "10.0.0.1"], ["-A", "ipx"], ["add", "-net"],
                 ["add", "10.0.0.0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"],
                 ["add", "-net", "10.0.0.0/8", "netmask", "255.0.0.0"],
                 ["add", "10.0.0.1", "gw", "10.9.0.2", "gw", "10.9.0.3"], ["add", "10.0.0.1", "cv0", "cv1"],
                 ["add", "10.0.0.1", "dev", "cv0", "cv1"], ["add", "10.0.0.1", "metric"],
                 ["-A", "inet6", "add", "fd00::/16", "mss", "100"]):
        err, out = ns.fails("route", *argv)
        assert "Usage: route [{add|del|delete}]" in out + err, (argv, out, err)
    assert ns.json("route", "show") == [{"dst": "10.9.0.0/24", "dev": "cv0", "protocol": "kernel",
                                         "scope": "link", "prefsrc": "10.9.0.1", "flags": []}]


# ---- netstat ------------------------------------------------------------------------

# Opens one socket of each kind the listing tells apart, says what the kernel
# made of them on one JSON line, and holds them until its input closes.
SOCKET_HOLDER = r"""
import fcntl, json, os, select, socket, sys, termios, time
tcp = socket.socket(); tcp.bind(("127.0.0.1", 8080)); tcp.listen()
tcp6 = socket.socket(socket.AF_INET6); tcp6.bind(("::1", 8081)); tcp6.listen()
client = socket.create_connection(("127.0.0.1", 8080)); server, _ = tcp.accept()
client.send(b"hello")
select.select([server], [], [])
while fcntl.ioctl(client, termios.TIOCOUTQ, b"\0\0\0\0") != b"\0\0\0\0":
    select.select([], [], [], 0.01)   # until the peer has acknowledged the five bytes
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); udp.bind(("127.0.0.1", 5353)); udp.connect(("127.0.0.1", 53))
udp6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); udp6.bind(("::1", 999))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
unix = socket.socket(socket.AF_UNIX); unix.bind(sys.argv[1]); unix.listen()
pair = socket.socketpair()
inode = lambda s: os.fstat(s.fileno()).st_ino
print(json.dumps({"pid": os.getpid(), "client_port": client.getsockname()[1],
                  **{name: inode(s) for name, s in [("tcp", tcp), ("tcp6", tcp6), ("client", client),
                     ("server", server), ("udp", udp), ("udp6", udp6), ("raw", raw), ("unix", unix),
                     ("pair0", pair[0]), ("pair1", pair[1])]}}), flush=True)
sys.stdin.read()
"""


def inet_row(proto, local, remote, state, owner, recv=0, width=23):
    return f"{proto}   {recv:6} {0:6} {local:<{width}} {remote:<{width}} {state:<12}{owner}"


def unix_row(flags, kind, state, inode, owner, path="", refs=2):
    return f"unix  {refs:<6} {flags:<11} {kind:<10} {state:<13} {inode:6} {owner}{path}"


def sections(text):
    """The listing's headings and its rows, sorted: the kernel lists
    sockets in its hash order."""
    lines = text.splitlines()
    return [l for l in lines if l.startswith(("Active", "Proto"))], sorted(l for l in lines
                                                                            if not l.startswith(("Active", "Proto")))


INET_HEADER = "Proto Recv-Q Send-Q Local Address           Foreign Address         State       "
UNIX_HEADER = "Proto RefCnt Flags       Type       State         I-Node Path"


@in_namespace(QEMU_UNIX_TYPES)
def test_netstat_sockets(ns):
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "s\x01ck")
        holder = subprocess.Popen(ns.enter(["python3", "-c", SOCKET_HOLDER, path]), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            s = json.loads(holder.stdout.readline())
            check_netstat_listings(ns, s, path.replace("\x01", "^A"))
        finally:
            holder.stdin.close()
            holder.wait()


def check_netstat_listings(ns, s, shown_path):
    owner = f"{s['pid']}/python3"
    client = f"127.0.0.1:{s['client_port']}"

    def rows(p=""):
        o = owner if p else ""
        return {
            "tcp_listen": [inet_row("tcp", "127.0.0.1:8080", "0.0.0.0:*", "LISTEN", o),
                           inet_row("tcp", "::1:8081", ":::*", "LISTEN", o)],
            "tcp_connected": [inet_row("tcp", client, "127.0.0.1:8080", "ESTABLISHED", o),
                              inet_row("tcp", "127.0.0.1:8080", client, "ESTABLISHED", o, recv=5)],
            "udp_connected": [inet_row("udp", "127.0.0.1:5353", "127.0.0.1:53", "ESTABLISHED", o)],
            "udp_listen": [inet_row("udp", "::1:999", ":::*", "", o)],
            "raw_listen": [inet_row("raw", "0.0.0.0:1", "0.0.0.0:*", "7", o)],
            "unix_listen": [unix_row("[ ACC ]", "STREAM", "LISTENING", s["unix"], f"{o:<20}" if p else "",
                                     shown_path)],
            # Each end of the pair is held by its peer as well.
            "unix_connected": [unix_row("[ ]", "STREAM", "CONNECTED", s[n], f"{o:<20}" if p else "", refs=3)
                               for n in ("pair0", "pair1")],
        }

    def want(heading, *groups, p="", header=INET_HEADER):
        r = rows(p)
        return heading, sorted(line for g in groups for line in r[g])

    inet = ["tcp_connected", "udp_connected"]
    inet_servers = ["tcp_listen", "udp_listen", "raw_listen"]
    cases = [
        (["-n"], ["(w/o servers)"], inet + ["unix_connected"]),
        (["-ln"], ["(only servers)"], inet_servers + ["unix_listen"]),
        (["-an"], ["(servers and established)"], inet + inet_servers + ["unix_connected", "unix_listen"]),
        (["-tn"], ["(w/o servers)", None], ["tcp_connected"]),
        (["-tln"], ["(only servers)", None], ["tcp_listen"]),
        (["-uwan"], ["(servers and established)", None], ["udp_connected", "udp_listen", "raw_listen"]),
        (["-xl"], [None, "(only servers)"], ["unix_listen"]),
    ]
    for argv, headings, groups in cases:
        want_headings = []
        if headings[0]:
            want_headings += ["Active Internet connections " + headings[0], INET_HEADER]
        if headings[-1]:
            want_headings += ["Active UNIX domain sockets " + headings[-1], UNIX_HEADER]
        got = sections(ns.ok("netstat", *argv))
        assert got == (want_headings, want(None, *groups)[1]), (argv, got, want(None, *groups)[1])
    # Owners, from the descriptors of every process.
    got = sections(ns.ok("netstat", "-anp"))
    assert got[0] == ["Active Internet connections (servers and established)", INET_HEADER + "PID/Program name    ",
                      "Active UNIX domain sockets (servers and established)",
                      "Proto RefCnt Flags       Type       State         I-Node PID/Program name    Path"], got[0]
    assert got[1] == want(None, *inet, *inet_servers, "unix_connected", "unix_listen", p="p")[1], got[1]
    # Wide columns; names for hosts and ports as the system's own lookup gives them.
    assert sections(ns.ok("netstat", "-tlnW")) == (
        ["Active Internet connections (only servers)",
         f"Proto Recv-Q Send-Q {'Local Address':<51} {'Foreign Address':<51} State       "],
        [inet_row("tcp", "127.0.0.1:8080", "0.0.0.0:*", "LISTEN", "", width=51),
         inet_row("tcp", "::1:8081", ":::*", "LISTEN", "", width=51)])
    host, service = subprocess.run(ns.enter(["python3", "-c", "import socket; print(*socket.getnameinfo("
                                             "('127.0.0.1', 8080), 0))"]), capture_output=True, text=True,
                                   check=True).stdout.split()
    assert inet_row("tcp", f"{host}:{service}", "0.0.0.0:*", "LISTEN", "") in ns.ok("netstat", "-tl").splitlines()


@in_namespace(h.SECOND_USER)
def test_netstat_owners_of_other_users(ns):
    """Processes the caller may not look into are passed over, not fatal."""
    holders = []
    try:
        for user, group in (("root", "root"), ("nobody", "nogroup")):
            holders.append(subprocess.Popen(ns.enter(["setpriv", f"--reuid={user}", f"--regid={group}",
                                                      "--clear-groups", "/usr/bin/python3", "-c",
                                                      "import socket, os, sys\n"
                                                      f"s = socket.socket(); s.bind(('127.0.0.1', {len(holders) + 7000}))\n"
                                                      "s.listen(); print(os.getpid(), flush=True); sys.stdin.read()"]),
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        pids = [int(p.stdout.readline()) for p in holders]
        p = subprocess.run(ns.enter(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     h.applet_path("netstat"), "-tlnp"]), capture_output=True, text=True)
        assert p.returncode == 0 and p.stderr == "netstat: showing only processes with your user ID\n", p
        assert sorted(p.stdout.splitlines()[2:]) == [
            inet_row("tcp", "127.0.0.1:7000", "0.0.0.0:*", "LISTEN", "-"),
            inet_row("tcp", "127.0.0.1:7001", "0.0.0.0:*", "LISTEN", f"{pids[1]}/python3")], p.stdout
    finally:
        for holder in holders:
            holder.stdin.close()
            holder.wait()


@in_namespace()
def test_netstat_route_table(ns):
    ns.ref("route", "add", "default", "via", "10.9.0.254")
    head = "Kernel IP routing table\nDestination     Gateway         Genmask         Flags "
    assert ns.ok("netstat", "-rn") == (head + "  MSS Window  irtt Iface\n"
                                       "0.0.0.0         10.9.0.254      0.0.0.0         UG        0 0          0 cv0\n"
                                       "10.9.0.0        0.0.0.0         255.255.255.0   U         0 0          0 cv0\n")
    assert ns.ok("netstat", "-re") == (head + "Metric Ref    Use Iface\n"
                                       "default         10.9.0.254      0.0.0.0         UG    0      0        0 cv0\n"
                                       "10.9.0.0        *               255.255.255.0   U     0      0        0 cv0\n")


# A stand-in /proc in a private mount namespace: lines the kernel rarely
# writes, a line it never writes, and processes that vanish or hide.
FAKE_PROC = r"""
mount --make-rprivate / && mount -t tmpfs fake /proc && cd /proc || exit 1
# The process's own entry stays real, for runtimes that read it.
mkdir .real && mount -t proc proc .real && ln -s .real/self self || exit 1
# 76 and 77 (no command line) have gone: made first and last, one of them
# comes before the others whatever order the directory lists.
mkdir -p net 76/fd 78/fd 79/fd 77/fd
printf '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n' > net/tcp
printf '   0: 0100007F:0050 00000000:0000 0A 00000000:00000003 00:00000000 00000000     0        0 100 1\n' >> net/tcp
printf 'garbage\n' >> net/tcp
printf '   1: 0100007F:0050 0200000A:D431 06 00000002:00000000 00:00000000 00000000     0        0 101 1\n' >> net/tcp
printf '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n' > net/udp6
printf '   0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 104 1\n' >> net/udp6
printf 'Num       RefCount Protocol Flags    Type St Inode Path\n' > net/unix
printf '0000000000000000: 00000002 00000001 00030000 0005 01 102 /run/x\n' >> net/unix
printf '0000000000000000: 00000003 00000000 00040000 %04X 09 103\n' "$DGRAM" >> net/unix
printf '/sbin/d\033mon\0-x\0' > 78/cmdline
ln -s 'socket:[100]' 78/fd/3; ln -s '[0000]:102' 78/fd/4; ln -s /dev/null 78/fd/5
printf 'other\0' > 79/cmdline; ln -s 'socket:[103]' 79/fd/4
exec "$@"
"""


def test_netstat_stand_in_proc():
    if os.geteuid() != 0 or h.TARGET:
        return "skip"   # see SECOND_PROC
    import socket
    p = subprocess.run(["unshare", "-m", "sh", "-c", FAKE_PROC, "sh", h.applet_path("netstat"), "-anp"],
                       capture_output=True, text=True, timeout=30,
                       env={"PATH": "/usr/bin:/bin", "DGRAM": str(int(socket.SOCK_DGRAM))})
    owner = lambda text: f"{text:<20}"
    assert p.returncode == 0, p
    # The walk goes on past the vanished processes to 78 and 79.
    assert p.stdout.splitlines() == [
        "Active Internet connections (servers and established)",
        INET_HEADER + "PID/Program name    ",
        inet_row("tcp", "127.0.0.1:80", "0.0.0.0:*", "LISTEN", "78/d?mon", recv=3),
        "tcp        0      2 127.0.0.1:80            10.0.0.2:54321          TIME_WAIT   -",
        inet_row("udp", "::1:53", ":::*", "UNKNOWN", "-"),
        "Active UNIX domain sockets (servers and established)",
        "Proto RefCnt Flags       Type       State         I-Node PID/Program name    Path",
        unix_row("[ ACC W ]", "SEQPACKET", "LISTENING", 102, owner("78/d?mon"), "/run/x").replace("unix  2", "??    2"),
        unix_row("[ N ]", "DGRAM", "UNKNOWN", 103, owner("79/other"), refs=3),
    ], p.stdout
    assert p.stderr == ("netstat: /proc/net/tcp: bogus data on line 3\n"
                        "netstat: /proc/net/tcp6: No such file or directory\n"
                        "netstat: /proc/net/udp: No such file or directory\n"
                        "netstat: /proc/net/raw: No such file or directory\n"
                        "netstat: /proc/net/raw6: No such file or directory\n"), p.stderr


# ---- vconfig ------------------------------------------------------------------------

VCONFIG_USAGE = [["vconfig"], ["vconfig", "add", "cv0"], ["vconfig", "rem"], ["vconfig", "frob", "cv0"],
                 ["vconfig", "add", "cv0", "5", "6"], ["vconfig", "set_name_type", "PLUS_VID"],
                 ["vconfig", "set_flag", "cv0", "1"]]
VCONFIG_ERRORS = [
    (["add", "cv0", "4096"], "vconfig: number 4096 is not in 0..4095 range\n"),
    (["add", "cv0", "x"], "vconfig: invalid number 'x'\n"),
    (["set_flag", "cv0", "2", "0"], "vconfig: number 2 is not in 0..1 range\n"),
    (["set_egress_map", "cv0.5", "3", "8"], "vconfig: number 8 is not in 0..7 range\n"),
    (["set_ingress_map", "cv0.5", "-1", "1"], "vconfig: invalid number '-1'\n"),
]


@in_namespace()
def test_vconfig_syntax_and_ranges(ns):
    for argv in VCONFIG_USAGE:
        err, out = ns.fails(*argv)
        assert "Usage: vconfig COMMAND [OPTIONS]" in out + err, (argv, out, err)
    for argv, err in VCONFIG_ERRORS:
        assert ns.fails("vconfig", *argv) == (err, ""), (argv, ns.run("vconfig", *argv))


@in_namespace(QEMU_VLAN)
def test_vconfig_request_refused(ns):
    # This kernel has no 802.1Q: every well-formed request reaches it and is refused.
    for argv in (["add", "cv0", "5"], ["ReM", "cv0.5"], ["set_name_type", "dev_plus_vid_no_pad"],
                 ["set_flag", "cv0.5", "1", "7"], ["set_egress_map", "cv0.5", "4294967295", "7"],
                 ["SET_INGRESS_MAP", "cv0.5", "0", "0"]):
        assert ns.fails("vconfig", *argv) == (f"vconfig: ioctl error for {argv[0]}: Package not installed\n", ""), \
            (argv, ns.run("vconfig", *argv))


def vm_module():
    """The VM tests' boot machinery, shared rather than copied."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("system_vm", os.path.join(os.path.dirname(__file__),
                                                                           "system_vm.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def module_writer(path, name):
    """Shell lines that write a gzipped kernel module inside the VM, whose
    initramfs holds only the dummy driver, and load it."""
    import gzip
    with open(path, "rb") as f:
        data = gzip.compress(f.read(), 9)
    escaped = "".join(f"\\{b:03o}" for b in data)
    return f"printf '{escaped}' > /m/{name}.ko.gz; insmod /m/{name}.ko.gz || echo 'no {name}'\n"


VLAN_SCRIPT = r'''
corvane ifconfig dummy0 up
corvane vconfig set_name_type DEV_PLUS_VID_NO_PAD; echo "name type $?"
corvane vconfig add dummy0 5; echo "add $?"
corvane vconfig set_name_type vlan_plus_vid; corvane vconfig add dummy0 4095; echo "add $?"
corvane vconfig add dummy0 7; echo "add $?"
corvane vconfig set_egress_map dummy0.5 3 7; corvane vconfig set_ingress_map dummy0.5 2 6
corvane vconfig set_flag dummy0.5 1 0; echo "set $?"
cat /proc/net/vlan/config
grep -e 'REORDER_HDR' -e 'priority mappings' /proc/net/vlan/dummy0.5
corvane vconfig rem dummy0.5; echo "rem $?"; corvane vconfig rem vlan0007; echo "rem $?"
corvane vconfig rem dummy0.5
cat /proc/net/vlan/config
echo END
'''


def test_vconfig_in_a_vm():
    vm = vm_module()
    if not vm.usable():
        return "skip"
    import glob
    import shutil
    import tempfile
    base = glob.glob(os.path.join(vm.KERNELS, vm.machine()["kernel"], "lib", "modules", "*", "kernel", "net"))[0]
    load = "".join(module_writer(os.path.join(base, sub), sub.split("/")[-1][:-3])
                   for sub in ("llc/llc.ko", "802/stp.ko", "802/garp.ko", "802/mrp.ko", "8021q/8021q.ko"))
    scratch = tempfile.mkdtemp(prefix="corvane-vm-")
    try:
        console = vm.boot("insmod /m/dummy.ko\n" + load + VLAN_SCRIPT + "poweroff -f\n", scratch,
                          until="reboot: Power down")
        lines = console.split("\n")
        # The private flags are the kernel's own business.
        body = [re.sub(r"  dev->priv_flags: \w+$", "", l) for l in lines[1:lines.index("END")]] \
            if "END" in lines else lines
        # The name type in force when each was made; 4095 is reserved; the
        # flag word is a mask, and QoS 0 clears what it names.
        assert body == [
            "name type 0", "add 0", "vconfig: ioctl error for add: Numerical result out of range", "add 1",
            "add 0", "set 0",
            "VLAN Dev name\t | VLAN ID",
            "Name-Type: VLAN_NAME_TYPE_PLUS_VID",
            "dummy0.5       | 5  | dummy0",
            "vlan0007       | 7  | dummy0",
            "dummy0.5  VID: 5\t REORDER_HDR: 0",
            "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:2 7:0",
            " EGRESS priority mappings: 3:7 ",
            "rem 0", "rem 0",
            "vconfig: ioctl error for rem: No such device",
            "VLAN Dev name\t | VLAN ID",
            "Name-Type: VLAN_NAME_TYPE_PLUS_VID",
        ], console
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
