# ip against the kernel inside network namespaces these tests make: every
# change is read back with Debian's iproute2 (/usr/sbin/ip -j) and compared
# field by field; listings are compared with our own output format.
import json
import os
import re
import subprocess
import tempfile

import corvane_harness as h

IPROUTE = "/usr/sbin/ip"
# Why some checks are native only.
QEMU_NETLINK = "qemu-user translates only link, address and route netlink messages"
QEMU_ERRNO = "qemu-user passes the host's error numbers inside netlink replies through unchanged"
QEMU_LINK_SET = "qemu-user does not translate SIOCSIFNAME and refuses SIOCSIFTXQLEN"


class Netns:
    """A private network namespace held open by a sleeping process, with a
    veth pair cv0/cv1 (10.9.0.1/24 on cv0) and a bridge cvbr0."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "echo ready; exec sleep 600"],
                                       stdout=subprocess.PIPE, text=True)
        try:
            self.populate()
        except BaseException:
            self.close()
            raise

    def populate(self):
        assert self.holder.stdout.readline() == "ready\n"
        # IPv6 addresses are usable at once, not tentative.
        subprocess.run(self.enter(["sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"]), check=True)
        for argv in (["link", "set", "lo", "up"],
                     ["link", "add", "cv0", "type", "veth", "peer", "name", "cv1"],
                     ["link", "add", "cvbr0", "type", "bridge"],
                     ["link", "set", "cv0", "up"], ["link", "set", "cv1", "up"],
                     ["addr", "add", "10.9.0.1/24", "dev", "cv0"]):
            self.ref(*argv)

    def enter(self, argv, prefix=()):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *prefix, *argv]

    def ours(self, *args, prefix=()):
        """Runs our ip inside the namespace: (status, stdout, stderr)."""
        p = subprocess.run(self.enter([h.applet_path("ip"), *args], prefix), capture_output=True, text=True,
                           timeout=30 * h.SLOWDOWN, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        return p.returncode, p.stdout, p.stderr

    def ok(self, *args):
        status, out, err = self.ours(*args)
        assert status == 0 and err == "", (args, status, out, err)
        return out

    def ref(self, *args):
        p = subprocess.run(self.enter([IPROUTE, *args]), capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, (args, p.stderr)
        return p.stdout

    def json(self, *args):
        return json.loads(self.ref("-j", *args) or "[]")

    def index(self, name):
        return self.json("link", "show", name)[0]["ifindex"]

    def close(self):
        self.holder.kill()
        self.holder.wait()


def in_netns(test, native_only=None):
    def run():
        if os.geteuid() != 0 or (native_only and h.TARGET):
            return "skip"
        ns = Netns()
        try:
            test(ns)
        finally:
            ns.close()
    run.__name__ = test.__name__
    return run


def native_netns(reason):
    return lambda test: in_netns(test, reason)


def subset(want, got):
    """Every field of want has that value in got."""
    return all(got.get(k) == v for k, v in want.items())


def find(entries, **fields):
    found = [e for e in entries if subset(fields, e)]
    assert len(found) == 1, (fields, entries)
    return found[0]


# ---- route --------------------------------------------------------------------------

ROUTE_CHANGES = [
    (["route", "add", "10.0.0.0/8", "via", "10.9.0.2"], "main",
     {"dst": "10.0.0.0/8", "gateway": "10.9.0.2", "dev": "cv0"}),
    # A netmask gives the length; without a gateway the scope is link.
    (["route", "add", "172.16.0.0/255.255.0.0", "dev", "cv0", "metric", "7", "proto", "static"], "main",
     {"dst": "172.16.0.0/16", "dev": "cv0", "scope": "link", "metric": 7, "protocol": "static"}),
    (["route", "add", "default", "via", "10.9.0.2", "mtu", "lock", "1400"], "main",
     {"dst": "default", "gateway": "10.9.0.2", "metrics": [{"mtu": 1400}]}),
    (["route", "add", "blackhole", "192.0.2.0/24"], "main", {"dst": "192.0.2.0/24", "type": "blackhole"}),
    (["route", "add", "local", "127.0.0.2", "dev", "lo"], "main",
     {"dst": "127.0.0.2", "type": "local", "scope": "host"}),
    # 1000 does not fit the message's 8-bit table field.
    (["route", "add", "10.10.0.0/16", "via", "10.9.0.2", "table", "1000"], "1000",
     {"dst": "10.10.0.0/16", "gateway": "10.9.0.2"}),
    (["route", "add", "10.1/16", "via", "10.50.0.1", "dev", "cv0", "src", "10.9.0.1", "onlink"], "main",
     {"dst": "10.1.0.0/16", "gateway": "10.50.0.1", "prefsrc": "10.9.0.1", "flags": ["onlink"]}),
    (["route", "append", "198.51.100.0/24", "dev", "cv0", "table", "100"], "100", {"dst": "198.51.100.0/24"}),
    (["route", "replace", "10.0.0.0/8", "via", "10.9.0.3"], "main", {"dst": "10.0.0.0/8", "gateway": "10.9.0.3"}),
    (["route", "change", "10.0.0.0/8", "via", "10.9.0.4", "metric", "0"], "main",
     {"dst": "10.0.0.0/8", "gateway": "10.9.0.4"}),
]


@in_netns
def test_route_changes_read_back(ns):
    for argv, table, want in ROUTE_CHANGES:
        ns.ok(*argv)
        find(ns.json("route", "show", "table", table), **want)
    # The JSON form leaves the lock out.
    assert "mtu lock 1400" in ns.ref("route", "show", "default")
    ns.ok("-6", "route", "add", "fd80::/48", "dev", "cv0")
    find(ns.json("-6", "route", "show"), dst="fd80::/48", dev="cv0")
    ns.ok("route", "del", "10.0.0.0/8")
    assert not [r for r in ns.json("route", "show") if r["dst"] == "10.0.0.0/8"]
    ns.ok("route", "del", "10.10.0.0/16", "table", "1000")
    assert ns.json("route", "show", "table", "1000") == []


def traced_request(ns, argv, kind):
    """Runs our ip under strace; the one request of that message type it sent."""
    trace = tempfile.mktemp(prefix="corvane-strace-")
    try:
        result = ns.ours(*argv, prefix=["strace", "-o", trace, "-e", "trace=sendto", "-s", "400", "-v"])
        with open(trace) as f:
            sent = [line for line in f if f"nlmsg_type={kind}," in line]
    finally:
        os.unlink(trace)
    assert len(sent) == 1, (argv, sent)
    return result, sent[0]


TRACED_REQUESTS = [
    (["route", "add", "10.0.0.0/8", "via", "10.9.0.2", "table", "1000"], "RTM_NEWROUTE",
     ["nlmsg_flags=NLM_F_REQUEST|NLM_F_ACK|NLM_F_EXCL|NLM_F_CREATE", "rtm_dst_len=8", "rtm_table=RT_TABLE_UNSPEC",
      "rtm_protocol=RTPROT_BOOT, rtm_scope=RT_SCOPE_UNIVERSE, rtm_type=RTN_UNICAST",
      "nla_type=RTA_DST}, inet_addr(\"10.0.0.0\")", "nla_type=RTA_GATEWAY}, inet_addr(\"10.9.0.2\")",
      "nla_type=RTA_TABLE}, 0x3e8]"]),
    (["route", "del", "10.0.0.0/8", "table", "1000"], "RTM_DELROUTE",
     ["nlmsg_flags=NLM_F_REQUEST|NLM_F_ACK, ",
      "rtm_protocol=RTPROT_UNSPEC, rtm_scope=RT_SCOPE_NOWHERE, rtm_type=RTN_UNSPEC"]),
    (["route", "add", "default", "dev", "cv0"], "RTM_NEWROUTE",
     ["rtm_dst_len=0", "rtm_table=RT_TABLE_MAIN", "rtm_scope=RT_SCOPE_LINK", "[{nla_len=8, nla_type=RTA_OIF}"]),
    # A table above 255 must not be cut to its low 8 bits in the header.
    (["rule", "add", "from", "10.7.0.1", "table", "1000"], "RTM_NEWRULE",
     ["src_len=32", "table=RT_TABLE_UNSPEC, action=FR_ACT_TO_TBL", "nla_type=FRA_TABLE}, 0x3e8]"]),
]


@native_netns("qemu-user's own calls would be traced")
def test_requests_as_sent(ns):
    for argv, kind, parts in TRACED_REQUESTS:
        (status, out, err), line = traced_request(ns, argv, kind)
        assert (status, err) == (0, ""), (argv, err)
        if argv[2] == "default":
            assert "RTA_DST" not in line, line
        for part in parts:
            assert part in line, (argv, part, line)


@in_netns
def test_route_listing_format(ns):
    for argv in (["route", "add", "default", "via", "10.9.0.2"],
                 ["route", "add", "10.0.0.0/8", "via", "10.9.0.2", "metric", "5"],
                 ["route", "add", "unreachable", "192.0.2.9"],
                 ["route", "add", "10.20.0.0/16", "dev", "cv0", "table", "100"]):
        ns.ok(*argv)
    main = ("default via 10.9.0.2 dev cv0 \n"
            "10.0.0.0/8 via 10.9.0.2 dev cv0  metric 5 \n"
            "10.9.0.0/24 dev cv0  src 10.9.0.1 \n"
            "unreachable 192.0.2.9 \n")
    assert ns.ok("route") == main
    assert ns.ok("ro", "list") == main
    assert ns.ok("route", "show", "dev", "cv0") == "".join(main.splitlines(True)[:3])
    # via with a whole address hides the gateway column; it selects nothing.
    assert ns.ok("route", "show", "via", "10.9.0.2") == main.replace("via 10.9.0.2 ", "")
    assert ns.ok("route", "show", "root", "10.0.0.0/8") == "10.0.0.0/8 via 10.9.0.2 dev cv0  metric 5 \n" \
                                                          "10.9.0.0/24 dev cv0  src 10.9.0.1 \n"
    assert ns.ok("route", "show", "match", "10.9.0.7") == "default via 10.9.0.2 dev cv0 \n" \
                                                          "10.0.0.0/8 via 10.9.0.2 dev cv0  metric 5 \n" \
                                                          "10.9.0.0/24 dev cv0  src 10.9.0.1 \n"
    assert ns.ok("route", "show", "exact", "10.0.0.0/8") == "10.0.0.0/8 via 10.9.0.2 dev cv0  metric 5 \n"
    assert ns.ok("route", "show", "table", "100") == "10.20.0.0/16 dev cv0 \n"
    every = ns.ok("route", "show", "table", "all")
    assert "10.20.0.0/16 dev cv0 \n" in every and "local 10.9.0.1 dev cv0  src 10.9.0.1 \n" in every
    assert ns.ok("route", "get", "10.1.2.3") == "10.1.2.3 via 10.9.0.2 dev cv0  src 10.9.0.1 \n"
    # connected asks again with the answer's source, and prints both answers.
    assert ns.ok("route", "get", "10.9.0.2", "connected") == ("10.9.0.2 dev cv0  src 10.9.0.1 \n"
                                                              "10.9.0.2 from 10.9.0.1 dev cv0 \n")


@in_netns
def test_route_flush(ns):
    for i in range(300):   # more deletions than one flush batch holds
        ns.ok("route", "add", f"10.{i // 200}.{i % 200}.0/24", "dev", "cv0", "table", "100")
    ns.ok("route", "add", "10.99.0.0/16", "dev", "cv0")
    ns.ok("route", "flush", "table", "100")
    assert ns.json("route", "show", "table", "100") == []
    assert find(ns.json("route", "show"), dst="10.99.0.0/16")
    ns.ok("route", "flush", "dev", "cv0")
    assert ns.json("route", "show") == []
    assert ns.ours("-4", "route", "flush", "cache") == (0, "", "")


@in_netns
def test_route_flush_unprivileged_terminates(ns):
    if h.TARGET:
        return "skip"   # the second user is not mapped in the qemu test's user namespace
    ns.ok("route", "add", "10.5.0.0/16", "dev", "cv0")
    status, out, err = ns.ours("route", "flush", "dev", "cv0",
                               prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
    assert (status, out, err) == (1, "", "ip: *** Flush not complete bailing out after 10 rounds\n"), (status, err)
    find(ns.json("route", "show"), dst="10.5.0.0/16")


ROUTE_ERRORS = [
    (["route", "add", "10.0.0.0/255.0.255.0", "dev", "cv0"],
     "ip: an inet prefix is expected rather than \"10.0.0.0/255.0.255.0\"\n", 1),
    (["route", "add", "nowhere", "dev", "cv0"], "ip: an inet prefix is expected rather than \"nowhere\"\n", 1),
    (["route", "add", "10.0.0.0/33"], "ip: an inet prefix is expected rather than \"10.0.0.0/33\"\n", 1),
    (["route", "add", "10.1.0.0/16", "dev", "nosuch0"], "ip: can't find device 'nosuch0'\n", 1),
    (["route", "add", "10.1.0.0/16", "10.2.0.0/16"],
     "ip: either \"to\" is duplicate, or \"10.2.0.0/16\" is garbage\n", 1),
    (["route", "add", "10.1.0.0/16", "via"], "ip: command line is not complete, try \"help\"\n", 1),
    (["route", "add", "10.1.0.0/16", "metric", "x"], "ip: invalid argument 'x' to 'metric'\n", 1),
    (["route", "add", "10.1.0.0/16", "table", "nosuch"], "ip: invalid argument 'nosuch' to 'table'\n", 1),
    (["route", "add", "10.9.0.0/24", "dev", "cv0"], "ip: RTNETLINK answers: File exists\n", 2),
    (["route", "del", "10.77.0.0/16"], "ip: RTNETLINK answers: No such process\n", 2),
    (["-f", "link", "route", "add", "10.1.0.0/16"],
     "ip: \"10.1.0.0/16\" may be inet prefix, but it is not allowed in this context\n", 1),
    (["-6", "route", "add", "10.1.0.0/16"], "ip: an inet prefix is expected rather than \"10.1.0.0/16\"\n", 1),
    (["route", "flush"], "ip: \"ip route flush\" requires an argument\n", 1),
    (["route", "get"], "ip: need at least destination address\n", 1),
    (["route", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
    (["route", "show", "protocol", "frob"], "ip: invalid argument 'frob' to 'protocol'\n", 1),
    (["-f", "ipx", "route"], "ip: invalid argument 'ipx' to 'family'\n", 1),
]


@in_netns
def test_route_errors(ns):
    for argv, err, status in ROUTE_ERRORS:
        assert ns.ours(*argv) == (status, "", err), (argv, ns.ours(*argv))


@native_netns(QEMU_ERRNO)
def test_route_refused_gateway(ns):
    assert ns.ours("route", "add", "10.1.0.0/16", "via", "10.1") == \
        (2, "", "ip: RTNETLINK answers: Network is unreachable\n")


@in_netns
def test_object_words(ns):
    usage = "Usage: ip [OPTIONS] {address | route | link | neigh | rule} {COMMAND}"
    for word in ("re", "x", "--frob", "-"):
        status, out, err = ns.ours(word)
        assert status == 1 and usage in err, (word, err)
    assert ns.ours() == ns.ours("re")
    for word in ("r", "ro", "route"):
        assert ns.ok(word) == "10.9.0.0/24 dev cv0  src 10.9.0.1 \n"


@in_netns
def test_name_tables(ns):
    """The tables file extends the built-in names; a number above 65535 stops
    the reading with a message but keeps what came before."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "rt_tables"), "w") as f:
            f.write("# comment\n200\tisp   \n  0x12c  \\\n other # joined\nlonely\n70000 late\n400 never\n")
        with open(os.path.join(d, "rt_protos"), "w") as f:
            f.write("77 mine\n")
        inside = ["unshare", "-m", "sh", "-c", f"mount --bind {d} /etc/iproute2 && exec \"$0\" \"$@\""]
        ns.ours("route", "add", "10.30.0.0/16", "dev", "cv0", "table", "isp", "proto", "mine", prefix=inside)
        find(ns.json("route", "show", "table", "200"), dst="10.30.0.0/16", protocol="77")
        status, out, err = ns.ours("route", "add", "10.31.0.0/16", "dev", "cv0", "table", "other", prefix=inside)
        assert status == 0 and err == ("ip: bad line 5: 1 tokens found, 2 needed\n"
                                       "ip: database tables is corrupted at line 6\n"), err
        find(ns.json("route", "show", "table", "300"), dst="10.31.0.0/16")
        status, out, err = ns.ours("route", "add", "10.32.0.0/16", "dev", "cv0", "table", "never", prefix=inside)
        assert status == 1 and err.endswith("ip: invalid argument 'never' to 'table'\n"), err


# ---- address ------------------------------------------------------------------------


@in_netns
def test_address_changes_read_back(ns):
    def addresses(dev):
        return ns.json("addr", "show", "dev", dev)[0]["addr_info"]
    ns.ok("addr", "add", "10.9.1.1/24", "brd", "+", "dev", "cv0", "label", "cv0:1")
    find(addresses("cv0"), family="inet", local="10.9.1.1", prefixlen=24, broadcast="10.9.1.255",
         label="cv0:1", scope="global")
    ns.ok("address", "add", "10.79.0.1", "peer", "10.79.0.2/30", "dev", "cv0")
    find(addresses("cv0"), local="10.79.0.1", address="10.79.0.2", prefixlen=30)
    ns.ok("a", "add", "127.0.0.2/8", "dev", "lo")
    find(addresses("lo"), local="127.0.0.2", scope="host")
    ns.ok("addr", "add", "fd00:1::1/64", "dev", "cv0")
    find(addresses("cv0"), family="inet6", local="fd00:1::1", prefixlen=64, scope="global")
    ns.ok("addr", "replace", "10.9.4.1/24", "dev", "cv0", "scope", "253")
    find(addresses("cv0"), local="10.9.4.1", scope="link")
    ns.ok("addr", "replace", "10.9.4.1/24", "dev", "cv0")   # already there: no error
    ns.ok("addr", "del", "10.9.1.1/24", "dev", "cv0")
    assert not [a for a in addresses("cv0") if a.get("local") == "10.9.1.1"]


@in_netns
def test_address_listing_format(ns):
    ns.ok("addr", "add", "10.9.0.9/24", "dev", "cv0", "label", "cv0:1")
    ns.ok("addr", "add", "fd00:1::1/64", "dev", "cv0")
    mac = ns.json("link", "show", "cv0")[0]["address"]
    link6 = [a for a in ns.json("addr", "show", "cv0")[0]["addr_info"] if a["scope"] == "link"][0]["local"]
    i0, i1 = ns.index("cv0"), ns.index("cv1")
    forever = "       valid_lft forever preferred_lft forever\n"
    want = (f"{i0}: cv0@cv1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP qlen 1000\n"
            f"    link/ether {mac} brd ff:ff:ff:ff:ff:ff\n"
            "    inet 10.9.0.1/24 scope global cv0\n" + forever +
            "    inet 10.9.0.9/24 scope global secondary cv0:1\n" + forever +
            "    inet6 fd00:1::1/64 scope global \n" + forever +
            f"    inet6 {link6}/64 scope link \n" + forever)
    assert ns.ok("addr", "show", "dev", "cv0") == want
    assert ns.ok("-4", "-o", "addr", "show", "cv0") == (
        f"{i0}: cv0    inet 10.9.0.1/24 scope global cv0\\" + forever +
        f"{i0}: cv0    inet 10.9.0.9/24 scope global secondary cv0:1\\" + forever)
    assert ns.ok("-4", "addr", "show", "label", "cv0:*") == (
        f"{i0}: cv0@cv1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP qlen 1000\n"
        "    inet 10.9.0.9/24 scope global secondary cv0:1\n" + forever)
    every = ns.ok("addr")
    assert every.startswith("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN qlen 1000\n"
                            "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
                            "    inet 127.0.0.1/8 scope host lo\n" + forever)
    assert want in every and f"{i1}: cv1@cv0: " in every and ": cvbr0: <BROADCAST,MULTICAST> " in every
    # Only links holding a selected address remain once a family is set.
    assert ns.ok("-4", "addr", "show", "to", "10.9.0.0/24").startswith(f"{i0}: cv0@cv1:")
    assert ns.ok("-4", "addr", "show", "scope", "host").startswith("1: lo:")


@in_netns
def test_address_flush(ns):
    for i in range(2, 120):   # more deletions than one flush batch holds
        ns.ok("addr", "add", f"10.9.2.{i}/24", "dev", "cv0")
    ns.ok("addr", "add", "10.9.3.1/24", "dev", "cv1")
    ns.ok("-4", "addr", "flush", "dev", "cv0")
    assert not [a for a in ns.json("-4", "addr", "show", "cv0")]
    find(ns.json("addr", "show", "cv1")[0]["addr_info"], local="10.9.3.1")
    if not h.TARGET:   # the second user is not mapped in the qemu test's user namespace
        status, out, err = ns.ours("addr", "flush", "dev", "cv1",
                                   prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        assert (status, err) == (1, "ip: *** Flush not complete bailing out after 10 rounds\n"), err


ADDRESS_ERRORS = [
    (["addr", "add", "10.0.0.1/24"], "ip: need \"dev IFACE\"\n", 1),
    (["addr", "add", "10.0.0.1/24", "dev", "cv0", "label", "cv1:0"],
     "ip: \"dev\" (cv0) must match \"label\" (cv1:0)\n", 1),
    (["addr", "add", "10.0.0.1/24", "10.0.0.2/24", "dev", "cv0"],
     "ip: either \"local\" is duplicate, or \"10.0.0.2/24\" is garbage\n", 1),
    (["addr", "add", "10.0.0.1", "peer", "10.0.0.2", "peer", "10.0.0.3", "dev", "cv0"],
     "ip: duplicate \"peer\": \"10.0.0.3\" is the second value\n", 1),
    (["addr", "add", "fd00::1/64", "brd", "+", "dev", "cv0"], "ip: broadcast can be set only for IPv4 addresses\n", 1),
    (["addr", "add", "10.0.0.300/24", "dev", "cv0"],
     "ip: an inet prefix is expected rather than \"10.0.0.300/24\"\n", 1),
    (["addr", "add", "10.0.0.1/24", "dev", "nosuch0"], "ip: can't find device 'nosuch0'\n", 1),
    (["addr", "add", "10.9.0.1/24", "dev", "cv0"], "ip: RTNETLINK answers: File exists\n", 2),
    (["addr", "add", "10.0.0.1/24", "scope", "frob", "dev", "cv0"], "ip: invalid argument 'frob' to 'scope'\n", 1),
    (["addr", "flush"], "ip: flush requires an argument\n", 1),
    (["-0", "addr", "flush", "dev", "cv0"], "ip: can't flush link addresses\n", 1),
    (["addr", "show", "cv0", "cv1"], "ip: either \"dev\" is duplicate, or \"cv1\" is garbage\n", 1),
    (["addr", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
]


@in_netns
def test_address_errors(ns):
    for argv, err, status in ADDRESS_ERRORS:
        assert ns.ours(*argv) == (status, "", err), (argv, ns.ours(*argv))


# ---- link ---------------------------------------------------------------------------


@in_netns
def test_link_set_read_back(ns):
    ns.ok("link", "set", "cv1", "down")
    native = [] if h.TARGET else ["qlen", "500", "name", "cvx1"]   # QEMU_LINK_SET
    ns.ok("link", "set", "cv1", "mtu", "1400", "address", "02:11:22:33:44:55", "arp", "off",
          "multicast", "off", *native, "up")
    name = "cv1" if h.TARGET else "cvx1"
    link = ns.json("link", "show", name)[0]
    assert subset({"mtu": 1400, "address": "02:11:22:33:44:55", "txqlen": 1000 if h.TARGET else 500}, link), link
    assert "UP" in link["flags"] and "NOARP" in link["flags"] and "MULTICAST" not in link["flags"], link
    ns.ok("link", "set", "dev", name, "down", "arp", "on", "multicast", "on")
    flags = ns.json("link", "show", name)[0]["flags"]
    assert "UP" not in flags and "NOARP" not in flags and "MULTICAST" in flags, flags


@native_netns("qemu-user's own calls would be traced")
def test_link_set_order(ns):
    """The changes go in a fixed order, whatever the order of the words."""
    ns.ref("link", "set", "cv1", "down")
    trace = tempfile.mktemp(prefix="corvane-strace-")
    try:
        ns.ours("link", "set", "up", "mtu", "1400", "qlen", "300", "name", "cvx1", "address", "02:00:00:00:00:07",
                "cv1", prefix=["strace", "-o", trace, "-e", "trace=ioctl"])
        with open(trace) as f:
            calls = re.findall(r"ioctl\(\d+, (SIOC\w+)", f.read())
    finally:
        os.unlink(trace)
    assert calls == ["SIOCGIFINDEX", "SIOCSIFHWADDR", "SIOCSIFNAME", "SIOCSIFTXQLEN", "SIOCSIFMTU",
                     "SIOCGIFFLAGS", "SIOCSIFFLAGS"], calls
    link = ns.json("link", "show", "cvx1")[0]
    assert subset({"mtu": 1400, "txqlen": 300, "address": "02:00:00:00:00:07"}, link) and "UP" in link["flags"]


@in_netns
def test_link_add_delete(ns):
    ns.ok("link", "add", "name", "cvbr1", "type", "bridge")
    assert ns.json("-d", "link", "show", "cvbr1")[0]["linkinfo"]["info_kind"] == "bridge"
    ns.ok("link", "add", "cvbr2", "address", "02:00:00:00:00:0b", "type", "bridge")
    assert ns.json("link", "show", "cvbr2")[0]["address"] == "02:00:00:00:00:0b"
    ns.ok("link", "del", "cvbr1")
    ns.ok("link", "delete", "dev", "cvbr2")
    names = [link["ifname"] for link in ns.json("link", "show")]
    assert "cvbr1" not in names and "cvbr2" not in names and "cvbr0" in names
    i0 = ns.index("cv0")
    mac = ns.json("link", "show", "cv0")[0]["address"]
    assert ns.ok("link", "show", "cv0") == (
        f"{i0}: cv0@cv1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP qlen 1000\n"
        f"    link/ether {mac} brd ff:ff:ff:ff:ff:ff\n")
    ns.ref("link", "set", "cv1", "down")
    assert ns.ok("-o", "link", "show", "cv0") == (
        f"{i0}: cv0@cv1: <NO-CARRIER,BROADCAST,MULTICAST,UP,M-DOWN> mtu 1500 qdisc noqueue state LOWERLAYERDOWN "
        f"qlen 1000\\    link/ether {mac} brd ff:ff:ff:ff:ff:ff\n")


@in_netns
def test_link_whose_peer_is_in_another_namespace(ns):
    """The lower link's index counts in the peer's namespace; the local link
    that happens to have that index must not be named for it."""
    other = subprocess.Popen(["unshare", "-n", "sh", "-c", "echo ready; exec sleep 600"], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert other.stdout.readline() == "ready\n"
        ns.ref("link", "add", "cvo0", "type", "veth", "peer", "name", "cvo1", "netns", str(other.pid))
        p = subprocess.run(["nsenter", "-t", str(other.pid), "-n", IPROUTE, "-j", "link", "show", "cvo1"],
                           capture_output=True, text=True, check=True)
        peer = json.loads(p.stdout)[0]["ifindex"]
        local = {link["ifindex"]: link["ifname"] for link in ns.json("link", "show")}
        assert peer in local, (peer, local)   # the fixture: a local link with the peer's index
        mac = ns.json("link", "show", "cvo0")[0]["address"]
        assert ns.ok("link", "show", "cvo0") == (
            f"{ns.index('cvo0')}: cvo0@if{peer}: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN qlen 1000\n"
            f"    link/ether {mac} brd ff:ff:ff:ff:ff:ff\n")
    finally:
        other.kill()
        other.wait()


VLAN_DATA = bytes([6, 0, 1, 0, 5, 0, 0, 0,                 # id 5
                   6, 0, 5, 0, 0x88, 0xa8, 0, 0,           # protocol 802.1ad
                   12, 0, 2, 0, 2, 0, 0, 0, 2, 0, 0, 0])   # flags and mask: gvrp


@native_netns("qemu-user's own calls would be traced")
def test_link_add_vlan_request(ns):
    """This kernel has no vlan links: the request itself is checked in the
    trace of what was sent, then the kernel's refusal."""
    index = ns.index("cv0")
    (status, out, err), line = traced_request(
        ns, ["link", "add", "link", "cv0", "name", "cv0.5", "type", "vlan", "id", "5", "protocol", "802.1ad",
             "gvrp", "on"], "RTM_NEWLINK")
    assert status == 2 and err == "ip: RTNETLINK answers: Operation not supported\n", err
    for part in ("NLM_F_REQUEST|NLM_F_ACK|NLM_F_EXCL|NLM_F_CREATE",
                 f"nla_type=IFLA_LINK}}, {index}]", "nla_type=IFLA_IFNAME}, \"cv0.5\"]",
                 "nla_type=IFLA_INFO_KIND}, \"vlan\"",
                 "nla_type=IFLA_INFO_DATA}, \"" + "".join("\\x%02x" % b for b in VLAN_DATA) + "\""):
        assert part in line, (part, line)


LINK_ERRORS = [
    (["link", "set", "mtu", "1400"], "ip: \"dev\" requires an argument\n", 1),
    (["link", "set", "cv0", "arp", "maybe"], "ip: argument of \"arp\" must be \"on\" or \"off\"\n", 1),
    (["link", "set", "cv0", "mtu", "1400", "mtu", "1500"], "ip: duplicate \"mtu\": \"1500\" is the second value\n", 1),
    (["link", "set", "cv0", "cv1"], "ip: either \"dev\" is duplicate, or \"cv1\" is garbage\n", 1),
    (["link", "set", "cv0", "address", "02:11:22"], "ip: wrong address (02:11:22) length: expected 6 bytes\n", 1),
    (["link", "set", "cv0", "address", "zz:11"], "ip: \"zz:11\" is invalid lladdr\n", 1),
    (["link", "set", "nosuch0", "up"], "ip: SIOCGIFFLAGS: No such device\n", 1),
    (["link", "set", "cv0", "mtu", "99999999"], "ip: SIOCSIFMTU: Invalid argument\n", 1),
    (["link", "add", "name", "cvlongername01234", "type", "bridge"],
     "ip: invalid argument 'cvlongername01234' to 'name'\n", 1),
    (["link", "add", "cvbr0", "type", "bridge"], "ip: RTNETLINK answers: File exists\n", 2),
    (["link", "add", "cvv0", "type", "vlan", "id", "x"], "ip: invalid argument 'x' to 'id'\n", 1),
    (["link", "add", "cvv0", "type", "vlan", "frob", "1"], "ip: invalid argument 'frob' to 'type vlan'\n", 1),
    (["link", "add", "cvv0", "type", "vlan", "protocol", "x"], "ip: unknown VLAN encapsulation protocol 'x'\n", 1),
    (["link", "add", "cvv0", "type", "vlan", "mvrp", "x"], "ip: argument of \"mvrp\" must be \"on\" or \"off\"\n", 1),
    (["link", "del"], "", 1),
    (["link", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
]


@in_netns
def test_link_errors(ns):
    for argv, err, status in LINK_ERRORS:
        assert ns.ours(*argv) == (status, "", err), (argv, ns.ours(*argv))


@in_netns
def test_link_set_long_names(ns):
    """A name longer than the kernel's field must not reach the interface
    whose name is its first fifteen characters."""
    ns.ref("link", "add", "cvfifteenchars0", "type", "bridge")
    ns.ref("link", "set", "cvfifteenchars0", "up")
    assert ns.ours("link", "set", "cvfifteenchars0x", "down") == \
        (1, "", "ip: can't find device 'cvfifteenchars0x'\n")
    assert ns.ours("link", "set", "cv1", "name", "cvfifteenchars01") == \
        (1, "", "ip: invalid argument 'cvfifteenchars01' to 'name'\n")
    assert ns.ours("link", "set", "cv1", "name", "") == (1, "", "ip: invalid argument '' to 'name'\n")
    assert "UP" in ns.json("link", "show", "cvfifteenchars0")[0]["flags"]
    assert [link["ifname"] for link in ns.json("link", "show", "cv1")] == ["cv1"]


# ---- neigh --------------------------------------------------------------------------


@native_netns(QEMU_NETLINK)
def test_neigh_changes_and_listing(ns):
    ns.ok("neigh", "add", "10.9.0.200", "lladdr", "02:00:00:00:00:c8", "dev", "cv0")
    ns.ok("neigh", "add", "10.9.0.201", "lladdr", "02:00:00:00:00:c9", "dev", "cv0", "nud", "stale")
    ns.ok("neigh", "add", "fd00::5", "lladdr", "02:00:00:00:00:ca", "dev", "cv0", "nud", "noarp")
    ns.ok("neigh", "replace", "10.9.0.201", "lladdr", "02:00:00:00:00:d9", "dev", "cv0", "nud", "reachable")
    got = ns.json("neigh", "show", "dev", "cv0", "nud", "all")
    find(got, dst="10.9.0.200", lladdr="02:00:00:00:00:c8", state=["PERMANENT"])
    find(got, dst="10.9.0.201", lladdr="02:00:00:00:00:d9", state=["REACHABLE"])
    find(got, dst="fd00::5", lladdr="02:00:00:00:00:ca", state=["NOARP"])
    # The kernel counts in clock ticks; the listing shows whole seconds.
    reference = {e["dst"]: e for e in ns.json("-s", "neigh", "show", "dev", "cv0")}
    listing = ns.ok("neigh", "show", "dev", "cv0")
    lines = listing.splitlines()
    assert sorted(line.split(" ")[0] for line in lines) == ["10.9.0.200", "10.9.0.201"], listing
    for line in lines:
        m = re.fullmatch(r"(\S+) lladdr (\S+)(?: ref \d+)? used (\d+)/(\d+)/(\d+) probes 0 (\S+)", line)
        assert m, line
        entry = reference[m[1]]
        assert m[2] == entry["lladdr"] and m[6] == entry["state"][0], (line, entry)
        for got_value, key in zip(m.group(3, 4, 5), ("used", "confirmed", "updated")):
            assert abs(int(got_value) - entry[key]) <= 1, (line, entry)
    assert ns.ok("-6", "neigh", "show", "nud", "all", "to", "fd00::/16") == \
        "fd00::5 dev cv0 lladdr 02:00:00:00:00:ca used 0/0/0 probes 0 NOARP\n"
    assert ns.ok("neigh", "show", "to", "10.9.0.200", "nud", "perm").startswith("10.9.0.200 dev cv0 lladdr ")
    ns.ok("neigh", "del", "10.9.0.200", "dev", "cv0")
    assert not [e for e in ns.json("neigh", "show") if e["dst"] == "10.9.0.200"]


@native_netns(QEMU_NETLINK)
def test_neigh_flush(ns):
    # More deletions than one flush batch holds, fewer entries than the
    # kernel's garbage collection leaves alone.
    for i in range(100, 220):
        ns.ok("neigh", "add", f"10.9.0.{i}", "lladdr", "02:00:00:00:00:01", "dev", "cv0", "nud", "stale")
    ns.ok("neigh", "add", "10.9.0.99", "lladdr", "02:00:00:00:00:02", "dev", "cv0")
    status, out, err = ns.ours("neigh", "flush", "dev", "cv0")
    assert status == 0 and err == "", err
    lines = [re.sub(r" used \d+/\d+/\d+ ", " ", line) for line in out.split("\n")]
    assert sorted(lines[:120]) == sorted(f"10.9.0.{i} lladdr 02:00:00:00:00:01 probes 0 STALE"
                                         for i in range(100, 220)), out
    assert out.endswith("\n\n*** Round 1, deleting 120 entries ***\n*** Flush is complete after 1 round ***\n"), out
    # Permanent entries stay unless asked for.
    assert [e["dst"] for e in ns.json("neigh", "show", "dev", "cv0")] == ["10.9.0.99"]
    assert ns.ours("neigh", "flush", "dev", "cv0") == (0, "Nothing to flush\n", "")
    if not h.TARGET:   # the second user is not mapped in the qemu test's user namespace
        status, out, err = ns.ours("neigh", "flush", "dev", "cv0", "nud", "all",
                                   prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        assert status == 1 and out.count("*** Round") == 10, out
        assert err == "ip: *** Flush not complete bailing out after 10 rounds\n", err
    status, out, err = ns.ours("neigh", "flush", "dev", "cv0", "nud", "all")
    assert status == 0 and out.endswith("*** Flush is complete after 1 round ***\n"), out
    assert ns.json("neigh", "show", "dev", "cv0") == []


NEIGH_ERRORS = [
    (["neigh", "flush"], "ip: \"ip neigh flush\" requires an argument\n", 1),
    (["neigh", "show", "nud", "frob"], "ip: invalid argument 'frob' to 'nud state'\n", 1),
    (["neigh", "show", "dev", "nosuch0"], "ip: can't find device 'nosuch0'\n", 1),
    (["neigh", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
    (["neigh", "add", "10.9.0.5", "lladdr", "02:00:00:00:00:01"], "ip: need \"dev IFACE\"\n", 1),
    (["neigh", "add", "10.9.0.5", "lladdr", "zz", "dev", "cv0"], "ip: \"zz\" is invalid lladdr\n", 1),
    (["neigh", "del", "10.9.0.5", "dev", "cv0"], "ip: RTNETLINK answers: No such file or directory\n", 2),
]


@native_netns(QEMU_NETLINK)
def test_neigh_errors(ns):
    for argv, err, status in NEIGH_ERRORS:
        assert ns.ours(*argv) == (status, "", err), (argv, ns.ours(*argv))


# ---- rule ---------------------------------------------------------------------------


@native_netns(QEMU_NETLINK)
def test_rule_changes_read_back(ns):
    ns.ok("rule", "add", "from", "10.0.0.0/8", "table", "100")
    ns.ok("rule", "add", "fwmark", "0x5", "lookup", "main", "pref", "1001")
    ns.ok("rule", "add", "to", "10.85.0.0/16", "type", "prohibit", "priority", "1002")
    ns.ok("ru", "add", "iif", "cv0", "tos", "0x10", "realms", "3/4", "order", "5", "suppress_prefixlength", "8")
    # 1000 does not fit the header's 8-bit table field.
    ns.ok("rule", "add", "from", "10.7.0.1", "table", "1000", "pref", "7")
    rules = ns.json("rule", "show")
    find(rules, src="10.0.0.0", srclen=8, table="100", priority=32765)
    find(rules, priority=1001, fwmark="0x5", table="main")
    find(rules, priority=1002, dst="10.85.0.0", dstlen=16, action="prohibit")
    find(rules, priority=5, iif="cv0", tos="0x10", flow_from="3", flow_to="4", suppress_prefixlen=8)
    find(rules, priority=7, src="10.7.0.1", table="1000")
    assert ns.ok("rule") == ("0:\tfrom all lookup local \n"
                             "5:\tfrom all tos 16 iif cv0 lookup main suppress_prefixlength 8 realms 3/4 \n"
                             "7:\tfrom 10.7.0.1 lookup 1000 \n"
                             "1001:\tfrom all fwmark 0x5 lookup main \n"
                             "1002:\tfrom all to 10.85.0.0/16 lookup main prohibit\n"
                             "32765:\tfrom 10.0.0.0/8 lookup 100 \n"
                             "32766:\tfrom all lookup main \n"
                             "32767:\tfrom all lookup default \n")
    ns.ok("rule", "del", "pref", "1001")
    ns.ok("rule", "delete", "from", "10.7.0.1", "table", "1000")
    left = [r["priority"] for r in ns.json("rule", "show")]
    assert 1001 not in left and 7 not in left and 1002 in left, left
    assert ns.ours("rule", "show", "extra") == (255, "", "")


RULE_ERRORS = [
    (["rule", "add", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
    (["rule", "add", "pref", "x"], "ip: invalid argument 'x' to 'preference'\n", 1),
    (["rule", "add", "table", "nosuch"], "ip: invalid argument 'nosuch' to 'table ID'\n", 1),
    (["rule", "add", "fwmark", "z"], "ip: invalid argument 'z' to 'fwmark'\n", 1),
    (["rule", "add", "tos", "zz"], "ip: invalid argument 'zz' to 'TOS'\n", 1),
    (["rule", "add", "from", "10.0.0.0/40"], "ip: an inet prefix is expected rather than \"10.0.0.0/40\"\n", 1),
    (["rule", "add", "type", "frob"], "ip: invalid argument 'frob' to 'type'\n", 1),
    (["rule", "del", "pref", "4242"], "ip: RTNETLINK answers: No such file or directory\n", 2),
    (["rule", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
]


@native_netns(QEMU_NETLINK)
def test_rule_errors(ns):
    for argv, err, status in RULE_ERRORS:
        assert ns.ours(*argv) == (status, "", err), (argv, ns.ours(*argv))
    status, out, err = ns.ours("rule", "add", "help")
    assert status == 1 and "Usage: ip " in err, err
