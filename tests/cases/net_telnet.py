# telnet on a pseudo-terminal against a scripted peer on loopback that
# negotiates options and checks every byte the client answers.
import re
import socket

import corvane_harness as h
from corvane_harness import Case, Pty, Re

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
ECHO, SGA, TTYPE, NAWS, NEW_ENVIRON = 1, 3, 24, 31, 39

CASES = [
    Case("telnet with too many operands", ["telnet", "127.0.0.1", "23", "x"], stderr=Re(r".*Usage: telnet .*"),
         status=1),
]


def cmd(*values):
    return bytes(values)


class Peer:
    def __init__(self, argv, **pty_args):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10 * h.SLOWDOWN)
        self.pty = Pty(list(argv) + ["127.0.0.1", str(self.listener.getsockname()[1])], **pty_args)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(10 * h.SLOWDOWN)

    def receive(self, want):
        """Reads exactly as many bytes as `want` holds and compares them."""
        got = b""
        while len(got) < len(want):
            chunk = self.conn.recv(len(want) - len(got))
            assert chunk, "connection closed after %r" % got
            got += chunk
        assert got == want, (got, want)

    def screen(self, text):
        """Waits for text on the terminal after what was seen so far; a line
        end printed before the terminal went raw gains the tty's CR."""
        pattern = b"\r+\n".join(re.escape(part) for part in text.split(b"\r\n"))
        self.pty.expect(pattern)
        self.pty.output = self.pty.output[re.search(pattern, self.pty.output).end():]

    def close(self):
        self.conn.close()
        self.listener.close()
        self.pty.close()


MENU = b"\r\nConsole escape. Commands are:\r\n\n l\tgo to line mode\r\n c\tgo to character mode\r\n" \
       b" z\tsuspend telnet\r\n e\texit telnet\r\n"


def test_telnet_negotiation_and_data():
    # A 255-column terminal and a TERM longer than one negotiation buffer.
    peer = Peer(["telnet", "-l", "bob"], env={"TERM": "v" * 300}, cols=255, rows=24)
    try:
        peer.conn.sendall(cmd(IAC, DO, ECHO, IAC, DO, NAWS, IAC, WILL, 99, IAC, WONT, 98, IAC, DO, TTYPE,
                              IAC, DO, NEW_ENVIRON, IAC, SB, TTYPE, 1, IAC, SE, IAC, SB, NEW_ENVIRON, 1, IAC, SE)
                          + b"hello\r\0world" + cmd(IAC, IAC) + b"!\r\0")
        peer.receive(cmd(IAC, WONT, ECHO, IAC, WILL, NAWS, IAC, SB, NAWS, 0, 255, 255, 0, 24, IAC, SE,
                         IAC, DONT, 99, IAC, WILL, TTYPE, IAC, WILL, NEW_ENVIRON)
                     + cmd(IAC, SB, TTYPE, 0) + b"v" * 122 + cmd(IAC, SE)
                     + cmd(IAC, SB, NEW_ENVIRON, 0, 0) + b"USER" + cmd(1) + b"bob" + cmd(IAC, SE))
        peer.screen(b"hello\rworld\xff!\r")
        # CR NUL split over two reads still loses the NUL.
        peer.conn.sendall(b"\0tail")
        peer.screen(b"tail")
        assert b"\0" not in peer.pty.output
        peer.conn.sendall(cmd(IAC, WILL, ECHO))
        peer.receive(cmd(IAC, DO, ECHO))
        peer.screen(b"\r\nEntering character mode\r\nEscape character is '^]'.\r\n")
        # A raw terminal: Enter and LF each go out as CR LF, 255 doubled.
        peer.pty.send(b"ab\r\xff\n")
        peer.receive(b"ab\r\n\xff\xff\r\n")
        # Reads that double every byte fit in the output.
        peer.pty.send(b"\xff" * 200 + b"\n" * 200)
        peer.receive(b"\xff" * 400 + b"\r\n" * 200)
        peer.pty.send(b"x\x1d")
        peer.receive(b"x")
        peer.screen(MENU)
        peer.pty.send(b"l")
        peer.receive(cmd(IAC, DONT, ECHO, IAC, DONT, SGA))
        peer.screen(b"\r\nEntering line mode\r\nEscape character is '^C'.\r\n")
        peer.conn.close()
        peer.screen(b"Connection closed by foreign host\r\n")
        assert peer.pty.wait() == 1
    finally:
        peer.close()


def test_telnet_line_mode_interrupt_and_escape():
    peer = Peer(["telnet"], env={"TERM": "xterm"})
    try:
        peer.conn.sendall(cmd(IAC, WILL, SGA, IAC, WONT, 98))
        peer.receive(cmd(IAC, DO, SGA))
        peer.pty.send(b"hi\r")
        peer.receive(b"hi\r\n")
        # Ctrl-C on the terminal opens the menu; only there does c apply.
        peer.pty.send(b"\x03")
        peer.screen(MENU)
        peer.pty.send(b"c")
        peer.receive(cmd(IAC, DO, ECHO, IAC, DO, SGA))
        peer.screen(b"\r\nEntering character mode\r\nEscape character is '^]'.\r\n")
        peer.pty.send(b"\x1d")
        peer.screen(MENU)
        peer.pty.send(b"c")
        peer.screen(b"continuing...\r\n")
        peer.pty.send(b"\x1d")
        peer.screen(MENU)
        peer.pty.send(b"e")
        assert peer.pty.wait() == 0
    finally:
        peer.close()
