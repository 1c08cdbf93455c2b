# tftp against tftpd-hpa (gets and puts, a file past block 65535, the empty
# final block, the server's new port) and a scripted server on loopback for
# errors, stray senders and a server that never answers.
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("tftp needs one of -g and -p", ["tftp", "-l", "x", "127.0.0.1"], stderr=Re(r".*Usage: tftp .*"), status=1),
    Case("tftp refuses both -g and -p", ["tftp", "-g", "-p", "-l", "x", "127.0.0.1"], stderr=Re(r".*Usage: tftp .*"),
         status=1),
    Case("tftp without a file name", ["tftp", "-g", "127.0.0.1"], stderr=Re(r".*Usage: tftp .*"), status=1),
    Case("tftp remote name too long for a request", ["tftp", "-g", "-l", "out", "-r", "n" * 507, "127.0.0.1"],
         stderr="tftp: remote filename is too long\n", status=1, expect_files={"out": None}),
]


def run_tftp(*args, cwd):
    return subprocess.run(["tftp"] + list(args), executable=h.applet_path("tftp"), cwd=cwd, capture_output=True,
                          timeout=120 * h.SLOWDOWN)


class Tftpd:
    """tftpd-hpa in inetd mode on a socket the test bound, so no port is guessed."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-tftp-")
        self.root = os.path.join(self.dir, "srv")
        os.makedirs(os.path.join(self.root, "dir"))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        self.port = str(s.getsockname()[1])
        self.server = subprocess.Popen(["in.tftpd", "-c", "-p", "-u", "root", "-s", self.root], stdin=s.fileno(),
                                       stderr=subprocess.DEVNULL)
        s.close()

    def close(self):
        self.server.kill()
        self.server.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def test_tftp_against_tftpd():
    # tftpd-hpa serves nothing inside the user namespace of the qemu-user
    # run (it cannot change to its user there), even for a native client.
    if os.geteuid() != 0 or not shutil.which("in.tftpd") or h.TARGET:
        return "skip"
    d = Tftpd()
    try:
        work = os.path.join(d.dir, "work")
        os.mkdir(work)
        # Exactly two blocks: the transfer ends on an empty third one. The
        # local name is the remote name's last component.
        two_blocks = os.urandom(1024)
        h.write_bytes(os.path.join(d.root, "dir", "k1024"), two_blocks)
        p = run_tftp("-g", "-r", "dir/k1024", "127.0.0.1", d.port, cwd=work)
        assert (p.returncode, p.stderr) == (0, b""), p
        assert h.read_bytes(os.path.join(work, "k1024")) == two_blocks
        # Past block 65535 in both directions, ending on an empty block.
        big = os.urandom(65536 * 512)
        h.write_bytes(os.path.join(work, "big"), big)
        p = run_tftp("-p", "-l", "big", "-r", "dir/big", "127.0.0.1", d.port, cwd=work)
        assert (p.returncode, p.stderr) == (0, b""), p
        assert h.read_bytes(os.path.join(d.root, "dir", "big")) == big
        odd = big + b"tail"
        h.write_bytes(os.path.join(d.root, "odd"), odd)
        p = run_tftp("-g", "-r", "odd", "-l", "copy", "127.0.0.1", d.port, cwd=work)
        assert (p.returncode, p.stderr) == (0, b""), p
        assert h.read_bytes(os.path.join(work, "copy")) == odd
        # Standard input and output.
        p = subprocess.run(["tftp", "-p", "-l", "-", "-r", "fromstdin", "127.0.0.1", d.port],
                           executable=h.applet_path("tftp"), input=b"piped\n", capture_output=True, cwd=work,
                           timeout=60 * h.SLOWDOWN)
        assert (p.returncode, p.stderr) == (0, b""), p
        p = run_tftp("-g", "-l", "-", "-r", "fromstdin", "127.0.0.1", d.port, cwd=work)
        assert (p.returncode, p.stdout, p.stderr) == (0, b"piped\n", b""), p
        # A missing file: the server's own text, and no local file left.
        p = run_tftp("-g", "-r", "nosuch", "127.0.0.1", d.port, cwd=work)
        assert (p.returncode, p.stderr) == (1, b"tftp: server error: (1) File not found\n"), p
        assert not os.path.exists(os.path.join(work, "nosuch"))
    finally:
        d.close()


def scripted_get(ending):
    """Serves a get: a datagram from another host first, then block 1 from a
    new port, a stray block 2 from a third port (which must get error 5),
    then `ending` from the transfer port. Returns the packets the client
    sent to each socket and tftp's result."""
    main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main.bind(("127.0.0.1", 0))
    transfer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    transfer.bind(("127.0.0.1", 0))
    stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stray.bind(("127.0.0.1", 0))
    other_host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_host.bind(("127.0.0.2", 0))
    for s in (main, transfer, stray):
        s.settimeout(20 * h.SLOWDOWN)
    seen = {}

    def serve():
        request, client = main.recvfrom(1024)
        seen["request"] = request
        other_host.sendto(struct.pack("!HH", 3, 1) + b"X" * 20, client)
        transfer.sendto(struct.pack("!HH", 3, 1) + b"A" * 512, client)
        seen["ack1"] = transfer.recv(1024)
        stray.sendto(struct.pack("!HH", 3, 2) + b"evil", client)
        seen["stray"] = stray.recv(1024)
        transfer.sendto(ending, client)
        if ending[:2] == b"\x00\x03":
            seen["ack2"] = transfer.recv(1024)

    work = tempfile.mkdtemp(prefix="corvane-tftp-")
    server = threading.Thread(target=serve)
    server.start()
    try:
        p = run_tftp("-g", "-r", "some/file", "127.0.0.1", str(main.getsockname()[1]), cwd=work)
        server.join()
        content = h.read_bytes(os.path.join(work, "file")) if os.path.exists(os.path.join(work, "file")) else None
    finally:
        for s in (main, transfer, stray, other_host):
            s.close()
        shutil.rmtree(work, ignore_errors=True)
    return seen, p, content


def test_tftp_transfer_port_and_strays():
    seen, p, content = scripted_get(struct.pack("!HH", 3, 2) + b"end")
    assert (p.returncode, p.stderr) == (0, b""), p
    assert seen["request"] == b"\x00\x01some/file\x00octet\x00", seen
    assert seen["ack1"] == struct.pack("!HH", 4, 1), seen
    assert seen["stray"] == struct.pack("!HH", 5, 5) + b"unknown transfer id\x00", seen
    assert seen["ack2"] == struct.pack("!HH", 4, 2), seen
    assert content == b"A" * 512 + b"end"


def test_tftp_server_errors():
    # Code 1 without text takes the standard text, and the partly written
    # file goes; a text without its NUL ends where the datagram ends.
    for packet, message in ((struct.pack("!HH", 5, 1) + b"\x00", b"server error: (1) file not found"),
                            (struct.pack("!HH", 5, 2) + b"denied", b"server error: (2) denied"),
                            (struct.pack("!HH", 5, 42) + b"\x00", b"server error: (42) ")):
        seen, p, content = scripted_get(packet)
        assert (p.returncode, p.stderr) == (1, b"tftp: " + message + b"\n"), p
        assert content is None


def test_tftp_gives_up_on_a_silent_server():
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    work = tempfile.mkdtemp(prefix="corvane-tftp-")
    try:
        p = run_tftp("-p", "-l", "/dev/null", "-r", "x", "127.0.0.1", str(silent.getsockname()[1]), cwd=work)
        assert (p.returncode, p.stderr) == (1, b"tftp: timeout\n"), p
        silent.setblocking(False)
        requests = []
        while True:
            try:
                requests.append(silent.recv(1024))
            except BlockingIOError:
                break
        assert requests == [b"\x00\x02x\x00octet\x00"] * 12, requests
    finally:
        silent.close()
        shutil.rmtree(work, ignore_errors=True)


def test_tftp_against_dnsmasq():
    # dnsmasq's server answers gets on port 69 of loopback in a network
    # namespace of the test's own, where that port is certainly free.
    if os.geteuid() != 0 or not shutil.which("dnsmasq"):
        return "skip"
    d = tempfile.mkdtemp(prefix="corvane-tftp-")
    holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "ip link set lo up && echo ready; exec cat"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server = None
    try:
        assert holder.stdout.readline() == b"ready\n"
        enter = ["nsenter", "-t", str(holder.pid), "-n"]
        root = os.path.join(d, "srv")
        os.mkdir(root)
        content = os.urandom(512 * 3 + 17)
        h.write_bytes(os.path.join(root, "image.bin"), content)
        server = subprocess.Popen(enter + ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                                           "--listen-address=127.0.0.1", "--bind-interfaces", "--enable-tftp",
                                           "--tftp-root=" + root, "--pid-file=", "--user=root"],
                                  stderr=subprocess.PIPE)
        # It names its TFTP root once its sockets are open.
        for line in server.stderr:
            if b"TFTP root is" in line:
                break
        else:
            raise AssertionError("dnsmasq ended before serving")
        work = os.path.join(d, "work")
        os.mkdir(work)
        p = subprocess.run(enter + [h.applet_path("tftp"), "-g", "-r", "image.bin", "127.0.0.1"], cwd=work,
                           capture_output=True, timeout=60 * h.SLOWDOWN)
        assert (p.returncode, p.stderr) == (0, b""), p
        assert h.read_bytes(os.path.join(work, "image.bin")) == content
        p = subprocess.run(enter + [h.applet_path("tftp"), "-g", "-r", "missing", "127.0.0.1"], cwd=work,
                           capture_output=True, timeout=60 * h.SLOWDOWN)
        want = "tftp: server error: (1) file %s/missing not found for 127.0.0.1\n" % root
        assert (p.returncode, p.stderr) == (1, want.encode()), p
        assert not os.path.exists(os.path.join(work, "missing"))
    finally:
        if server:
            server.kill()
            server.wait()
        holder.stdin.close()
        holder.wait()
        shutil.rmtree(d, ignore_errors=True)

