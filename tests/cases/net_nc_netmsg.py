# nc against a loopback listener of the test's own; netmsg to a UDP
# listener on port 4919 of loopback.
import socket
import subprocess
import threading

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("nc with one operand shows the usage", ["nc", "127.0.0.1"],
         stderr=Re(r".*\nUsage: nc \[IPADDR PORT\]\n\nOpen a pipe to IP:PORT\n"), status=1),
    Case("netmsg with one operand", ["netmsg", "127.0.0.1"], stderr='usage: netmsg <ip> "<message>"\n',
         status=1, root=True),
    Case("netmsg refuses text that is no address", ["netmsg", "127.0.0.300", "hi"],
         stderr="netmsg: bad address '127.0.0.300'\n", status=1, root=True),
]


def serve_once(listener, reply, got):
    connection, _ = listener.accept()
    with connection:
        data = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            data += chunk
        got.append(data)
        # The reply goes out only after nc has shut down its sending side.
        connection.sendall(reply)


def test_nc_pipes_both_ways():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    got = []
    reply = bytes(range(256)) * 40
    server = threading.Thread(target=serve_once, args=(listener, reply, got))
    server.start()
    sent = b"line one\nline two\n" * 500
    p = subprocess.run(["nc", "127.0.0.1", str(port)], executable=h.applet_path("nc"), input=sent,
                       capture_output=True, timeout=20 * h.SLOWDOWN)
    server.join()
    listener.close()
    assert p.returncode == 0, p
    assert got == [sent], got
    assert p.stdout == reply, len(p.stdout)


def test_nc_refused_connection():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    p = subprocess.run(["nc", "127.0.0.1", str(port)], executable=h.applet_path("nc"), capture_output=True,
                       timeout=20 * h.SLOWDOWN)
    probe.close()
    assert p.returncode == 1, p
    assert p.stderr == b"nc: can't connect to remote host (127.0.0.1): Connection refused\n", p.stderr


def test_netmsg_datagram():
    import os
    if os.geteuid() != 0:
        return "skip"
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 4919))
    listener.settimeout(10 * h.SLOWDOWN)
    try:
        for text, want in ((b"hello router", b"hello router"), (b"x" * 1200, b"x" * 998)):
            p = subprocess.run(["netmsg", "127.0.0.1", text], executable=h.applet_path("netmsg"),
                               capture_output=True, timeout=20 * h.SLOWDOWN)
            assert (p.returncode, p.stderr) == (0, b""), p
            data = listener.recv(4096)
            assert data == b"\xde\xad" + want + bytes(998 - len(want) + 1), data[:20]
    finally:
        listener.close()
