# nslookup inside a network and mount namespace of its own, so no query can
# leave the machine: dnsmasq with the records the test configures, a scripted
# server for server failures, noise and malformed answers, an address where
# nothing answers, and the namespace's own resolver file.
import os
import shutil
import subprocess
import sys
import tempfile
import time

import corvane_harness as h
from corvane_harness import Re

# The scripted server on 127.0.0.2:53. The first label of the name asked
# for picks the reply; every query is logged.
STUB = r'''
import socket, struct, sys
log = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 53))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.2", 0))
open(sys.argv[2], "w").close()
seen = {}

def question_end(q):
    i = 12
    while q[i]:
        i += 1 + q[i]
    return i + 5

def reply(q, rcode=0, records=b"", count=0, aa=0):
    flags = 0x8180 | rcode | (0x400 if aa else 0)
    return q[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0) + q[12:question_end(q)] + records

def rr(rtype, rdata):
    return b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 60, len(rdata)) + rdata

A = lambda a: rr(1, socket.inet_aton(a))
while True:
    q, client = s.recvfrom(512)
    label = q[13:13 + q[12]].decode()
    log.write(label + "\n")
    seen[label] = seen.get(label, 0) + 1
    if label == "servfail":
        out = reply(q, 2)
    elif label == "flaky":
        out = reply(q, 2) if seen[label] == 1 else reply(q, 0, A("10.0.0.7"), 1)
    elif label == "noise":
        s.sendto(b"\x00\x01\x02", client)
        s.sendto(bytes([q[0] ^ 0xff, q[1]]) + reply(q, 0, A("9.9.9.1"), 1)[2:], client)
        other.sendto(reply(q, 0, A("9.9.9.2"), 1), client)
        out = reply(q, 0, A("10.0.0.9"), 1)
    elif label == "txtctl":
        out = reply(q, 0, rr(16, b"\x06a\x1bb\x07c\x7f"), 1, aa=1)
    elif label == "txtlong":
        out = reply(q, 0, rr(16, b"\xc8abcd") + A("9.9.9.3"), 2)
    elif label == "soashort":
        # Twenty data bytes, but after the two names only sixteen remain.
        out = reply(q, 0, rr(6, b"\xc0\x0c\xc0\x0c" + struct.pack("!IIII", 1, 2, 3, 4)) + A("9.9.9.4"), 2)
    elif label == "mxshort":
        out = reply(q, 0, rr(15, b"\x01"), 1)
    elif label == "zone":
        out = reply(q, 0, rr(2, b"\x02ns\xc0\x0c") + rr(2, b"\x03ns2\x00"), 2, aa=1)
    elif label == "empty":
        out = reply(q, 0)
    elif label == "refused":
        out = reply(q, 5)
    else:
        out = reply(q, 3)
    s.sendto(out, client)
'''

DNSMASQ = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           "--listen-address=127.0.0.1", "--listen-address=::1", "--bind-interfaces", "--port=5353", "--pid-file=",
           "--user=root", "--host-record=alpha.test,10.1.2.3", "--host-record=alpha.test,fd12::3",
           "--mx-host=alpha.test,mail.alpha.test,10", "--txt-record=alpha.test,hello world",
           "--cname=www.test,alpha.test", "--ptr-record=9.0.0.10.in-addr.arpa,nine.test",
           "--auth-server=ns.test", "--auth-zone=test",
           "--auth-soa=2024010101,hostmaster.test,1200,120,604800"]


class Namespace:
    """A network and mount namespace held by a `cat` that ends with our pipe;
    /etc/resolv.conf inside is a file of the test's own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-dns-")
        self.resolv = os.path.join(self.dir, "resolv.conf")
        open(self.resolv, "w").close()
        ready = os.path.join(self.dir, "ready")
        self.holder = subprocess.Popen(
            ["unshare", "-n", "-m", "sh", "-c",
             "mount --make-rprivate / && mount --bind %s /etc/resolv.conf && ip link set lo up && "
             "ip addr add 127.0.0.2/8 dev lo 2>/dev/null; touch %s; exec cat" % (self.resolv, ready)],
            stdin=subprocess.PIPE)
        self.servers = []
        h.wait_for(lambda: os.path.exists(ready), "the namespace")
        self.enter = ["nsenter", "-t", str(self.holder.pid), "-n", "-m"]
        self.dnsmasq = self.start(DNSMASQ, stderr=subprocess.DEVNULL)
        stub_ready = os.path.join(self.dir, "stub-ready")
        self.log = os.path.join(self.dir, "stub.log")
        self.start([sys.executable, "-c", STUB, self.log, stub_ready])
        h.wait_for(lambda: os.path.exists(stub_ready), "the scripted server")
        h.wait_for(lambda: self.listening(self.dnsmasq.pid, "0100007F:14E9"), "dnsmasq")

    def start(self, argv, **kw):
        p = subprocess.Popen(self.enter + argv, **kw)
        self.servers.append(p)
        return p

    def listening(self, pid, local):
        try:
            with open("/proc/%d/net/udp" % pid) as f:
                return any(line.split()[1] == local for line in f.readlines()[1:])
        except OSError:
            return False

    def nslookup(self, *args):
        p = subprocess.run(self.enter + [h.applet_path("nslookup")] + list(args), capture_output=True,
                           timeout=60 * h.SLOWDOWN)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def stub_log(self):
        with open(self.log) as f:
            return f.read().split()

    def close(self):
        for p in self.servers:
            p.kill()
            p.wait()
        self.holder.stdin.close()
        self.holder.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


HEAD = "Server:\t\t127.0.0.1#5353\nAddress:\t127.0.0.1#5353\n\n"
STUB_HEAD = "Server:\t\t127.0.0.2\nAddress:\t127.0.0.2#53\n\n"

# (arguments, status, standard output, standard error)
DNSMASQ_RUNS = [
    (["alpha.test", "127.0.0.1#5353"], 0,
     HEAD + "Name:      alpha.test\nAddress 1: 10.1.2.3\nAddress 2: fd12::3\n", ""),
    (["www.test", "nosuch.test", "127.0.0.1#5353"], 0,
     HEAD + "Name:      www.test\nwww.test\tcanonical name = alpha.test\nName:      alpha.test\n"
     "Address 1: 10.1.2.3\nwww.test\tcanonical name = alpha.test\nAddress 2: fd12::3\n"
     "** server can't find nosuch.test: NXDOMAIN\n** server can't find nosuch.test: NXDOMAIN\n", ""),
    (["-q=MX", "-query=txt", "-q", "A", "alpha.test", "127.0.0.1#5353"], 0,
     HEAD + "Non-authoritative answer:\nName:\talpha.test\nAddress: 10.1.2.3\n\n"
     "Non-authoritative answer:\nalpha.test\tmail exchanger = 10 mail.alpha.test\n\n"
     "Non-authoritative answer:\nalpha.test\ttext = \"hello world\"\n\n", ""),
    (["-q=soa", "-q=ns", "test", "127.0.0.1#5353"], 0,
     HEAD + "test\n\torigin = ns.test\n\tmail addr = hostmaster.test\n\tserial = 2024010101\n"
     "\trefresh = 1200\n\tretry = 120\n\texpire = 604800\n\tminimum = 600\n\n*** Can't find test: No answer\n\n", ""),
    (["-q=AAAA", "alpha.test", "::1#5353"], 0,
     "Server:\t\t::1#5353\nAddress:\t::1#5353\n\nNon-authoritative answer:\nalpha.test\thas AAAA address fd12::3\n\n",
     ""),
    (["10.1.2.3", "127.0.0.1#5353"], 0, HEAD + "3.2.1.10.in-addr.arpa\tname = alpha.test\n\n", ""),
    (["::ffff:10.0.0.9", "127.0.0.1#5353"], 0, HEAD + "9.0.0.10.in-addr.arpa\tname = nine.test\n\n", ""),
    (["fd12::3", "127.0.0.1#5353"], 0,
     HEAD + "3.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.1.d.f.ip6.arpa\tname = alpha.test\n\n", ""),
    # Without a server operand or resolver file lines: 127.0.0.1, at -p's port.
    (["-p", "5353", "-q=A", "alpha.test"], 0,
     "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#5353\n\nNon-authoritative answer:\nName:\talpha.test\n"
     "Address: 10.1.2.3\n\n", ""),
    (["-q=BOGUS", "alpha.test"], 1, "", "Invalid query type \"BOGUS\"\n"),
    (["-p", "65536", "alpha.test"], 1, "", "Invalid server port\n"),
    (["-r", "0", "alpha.test"], 1, "", "Invalid retry value\n"),
    (["-t", "x", "alpha.test"], 1, "", "Invalid timeout value\n"),
    (["alpha.test", "127.0.0.1#99999"], 1, "", "Invalid NS server address \"127.0.0.1#99999\": Invalid argument\n"),
    (["alpha.test", "::1%cvnosuch0"], 1, "", "Invalid NS server address \"::1%cvnosuch0\": No such device\n"),
    # Nothing listens there: the run gives up after its one-second timeout.
    (["-t", "1", "alpha.test", "127.0.0.3"], 1, "", ";; connection timed out; no servers could be reached\n\n"),
]

STUB_RUNS = [
    (["-s", "-q=A", "flaky.test", "127.0.0.2"], 0,
     Re(r"Server:\t\t127\.0\.0\.2\nAddress:\t127\.0\.0\.2#53\nReplies:\t2\nFailures:\t1\n\nQuery #0 completed in "
        r"\d+ms:\nNon-authoritative answer:\nName:\tflaky\.test\nAddress: 10\.0\.0\.7\n\n"), ""),
    (["-q=NS", "zone.test", "127.0.0.2"], 0,
     STUB_HEAD + "zone.test\tnameserver = ns.zone.test\nzone.test\tnameserver = ns2\n\n", ""),
    (["-q=A", "noise.test", "127.0.0.2"], 0,
     STUB_HEAD + "Non-authoritative answer:\nName:\tnoise.test\nAddress: 10.0.0.9\n\n", ""),
    # Control bytes come out escaped; a length byte past the record, and SOA
    # numbers past it, are parse errors rather than reads beyond it.
    (["-q=TXT", "txtctl.test", "txtlong.test", "127.0.0.2"], 0,
     STUB_HEAD + "txtctl.test\ttext = \"a\\027b\\007c\\127\"\n\nNon-authoritative answer:\n"
     "*** Can't find txtlong.test: Parse error\n\n", ""),
    (["-q=SOA", "soashort.test", "127.0.0.2"], 0,
     STUB_HEAD + "Non-authoritative answer:\n*** Can't find soashort.test: Parse error\n\n", ""),
    (["-q=MX", "mxshort.test", "127.0.0.2"], 0,
     STUB_HEAD + "Non-authoritative answer:\n*** Can't find mxshort.test: Parse error\n\n", "MX record too short\n"),
    # A refusal is no accepted answer: the run waits out its timeout, then
    # shows the code.
    (["-t", "1", "-q=A", "empty.test", "refused.test", "127.0.0.2"], 0,
     STUB_HEAD + "Non-authoritative answer:\n*** Can't find empty.test: No answer\n\n"
     "** server can't find refused.test: REFUSED\n\n", ""),
    (["-t", "1", "-q=A", "-q=PTR", "empty.test", "127.0.0.2"], 0,
     STUB_HEAD + "Non-authoritative answer:\n*** Can't find empty.test: No answer\n\n"
     "Non-authoritative answer:\n*** Can't find empty.test: No answer\n\n", ""),
]


def check_runs(ns, runs):
    problems = []
    for args, status, out, err in runs:
        got = ns.nslookup(*args)
        for label, want, value in (("status", status, got[0]), ("stdout", out, got[1]), ("stderr", err, got[2])):
            if isinstance(want, Re) and not want.matches(value) or not isinstance(want, Re) and want != value:
                problems.append("nslookup %s: %s %r, expected %r" % (" ".join(args), label, value, want))
    assert not problems, "\n".join(problems)


def test_nslookup_records_and_errors():
    if os.geteuid() != 0 or not shutil.which("dnsmasq"):
        return "skip"
    ns = Namespace()
    try:
        check_runs(ns, DNSMASQ_RUNS)
        check_runs(ns, STUB_RUNS)
    finally:
        ns.close()


def test_nslookup_server_failures_and_resolver_file():
    if os.geteuid() != 0 or not shutil.which("dnsmasq"):
        return "skip"
    ns = Namespace()
    try:
        # One regular send, then two resends at once for the one query, each
        # answered with a server failure: no server could be reached.
        got = ns.nslookup("-t", "1", "-r", "1", "-q=A", "servfail.test", "127.0.0.2")
        assert got == (1, "", ";; connection timed out; no servers could be reached\n\n"), got
        assert ns.stub_log() == ["servfail"] * 3, ns.stub_log()
        # Servers from the resolver file in order: the silent one, then the
        # scripted one; a line that cannot be used ends the list.
        with open(ns.resolv, "w") as f:
            f.write("# local\nsearch test\nnameserver 127.0.0.3\nnameserver\t127.0.0.2#53\n"
                    "nameserver bad#port\nnameserver 127.0.0.1#5353\n")
        got = ns.nslookup("-t", "1", "-q=A", "noise.test")
        assert got == (0, "Server:\t\t127.0.0.2#53\nAddress:\t127.0.0.2#53\n\nNon-authoritative answer:\n"
                          "Name:\tnoise.test\nAddress: 10.0.0.9\n\n", ""), got
        got = ns.nslookup("-t", "1", "-q=A", "alpha.test")
        assert got == (0, "Server:\t\t127.0.0.2#53\nAddress:\t127.0.0.2#53\n\n"
                          "** server can't find alpha.test: NXDOMAIN\n\n", ""), got
    finally:
        ns.close()
