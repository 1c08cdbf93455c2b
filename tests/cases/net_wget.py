# wget against peers on loopback that these tests start on free ports:
# python's http.server for plain files, small scripted servers (HTTP, TLS
# through python's ssl module, FTP, a CONNECT proxy) that record what wget
# sent, and openssl s_server with a throw-away CA. Every download is
# compared byte for byte with what was served.
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import corvane_harness as h

BLOB = bytes((i * 7 + i // 251) & 0xFF for i in range(100000))


def run(args, cwd, env=None, timeout=30):
    """Runs wget as a real process; (status, stdout bytes, stderr text)."""
    environment = h.base_env(cwd)
    environment.update(env or {})
    p = subprocess.run(["wget", *args], executable=h.applet_path("wget"), cwd=cwd, env=environment,
                       capture_output=True, timeout=timeout * h.SLOWDOWN)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


class Scratch:
    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-wget-")
        return self.dir

    def __exit__(self, *exception):
        subprocess.run(["rm", "-rf", self.dir])


# ---- peers ----------------------------------------------------------------------------

class Loopback:
    """A listening socket on a free loopback port; each connection is
    handled in its own thread by the subclass's handle()."""

    def __init__(self, family=socket.AF_INET):
        self.listener = socket.socket(family)
        self.listener.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(connection,), daemon=True).start()

    def close(self):
        # shutdown wakes the thread blocked in accept; close alone does not.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


class Scripted(Loopback):
    """A loopback server: each connection's request (head and any
    Content-Length body) is recorded, then answer(request, connection) sends
    the reply. tls: an ssl.SSLContext to speak TLS."""

    def __init__(self, answer, tls=None, family=socket.AF_INET):
        self.answer = answer
        self.tls = tls
        self.requests = []
        self.release = threading.Event()   # lets a stalled answer finish
        super().__init__(family)
        host = "[::1]" if family == socket.AF_INET6 else "127.0.0.1"
        self.url = f"http{'s' if tls else ''}://{host}:{self.port}"

    def handle(self, connection):
        try:
            if self.tls:
                connection = self.tls.wrap_socket(connection, server_side=True)
            request = read_request(connection)
            self.requests.append(request)
            self.answer(request, connection)
        except (OSError, ssl.SSLError):
            pass
        finally:
            connection.close()

    def close(self):
        self.release.set()
        super().close()


def read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
    while length and len(body) < int(length.group(1)):
        body += connection.recv(65536)
    return head + b"\r\n\r\n" + body


def reply(head, body=b""):
    """An answer sending head (lines joined with CRLF) and body."""
    def answer(request, connection):
        connection.sendall(head.encode("latin-1") + b"\r\n\r\n" + body)
    return answer


def ok(body, extra=""):
    return reply(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}{extra}", body)


def ranged(data):
    """200 with the data, or 206 with the rest when a Range asks for it."""
    def answer(request, connection):
        wanted = re.search(rb"\r\nRange: bytes=(\d+)-", request)
        if wanted:
            start = int(wanted.group(1))
            connection.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
                               b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (len(data) - start, start,
                                                                          len(data) - 1, len(data)) + data[start:])
        else:
            ok(data)(request, connection)
    return answer


class FileServer:
    """python's http.server over a directory, in its own process on a port
    the kernel picks; the port is read from its first line."""

    def __init__(self, directory):
        self.process = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                         "--directory", directory], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        port = re.match(r"Serving HTTP on 127\.0\.0\.1 port (\d+) ", line)
        assert port, line
        self.url = f"http://127.0.0.1:{port.group(1)}"

    def close(self):
        self.process.kill()
        self.process.wait()


def first_line(request):
    return request.split(b"\r\n", 1)[0].decode()


# ---- plain files ------------------------------------------------------------------------

def test_plain_files_naming_and_output():
    with Scratch() as d:
        root = os.path.join(d, "root")
        os.makedirs(os.path.join(root, "dir"))
        h.write_bytes(os.path.join(root, "b.tar.gz"), BLOB)
        h.write_bytes(os.path.join(root, "index.html"), b"top\n")
        h.write_bytes(os.path.join(root, "dir", "index.html"), b"inner\n")
        os.makedirs(os.path.join(d, "work", "sub"))
        work = os.path.join(d, "work")
        server = FileServer(root)
        host = server.url[len("http://"):]
        try:
            # (arguments, file written, its content)
            for args, name, want in (
                    ([server.url + "/b.tar.gz", "-t", "3", "-nv"], "b.tar.gz", BLOB),   # -t, -n: ignored
                    ([host + "/b.tar.gz", "-P", "sub/"], "sub/b.tar.gz", BLOB),   # no scheme: http
                    ([server.url], "index.html", b"top\n"),
                    ([server.url + "/dir/", "-P", "sub"], "sub/index.html", b"inner\n"),
                    (["-O", "named", server.url + "/dir/"], "named", b"inner\n")):
                status, out, err = run(["-q", *args], work)
                assert (status, out, err) == (0, b"", ""), (args, status, err)
                assert h.read_bytes(os.path.join(work, name)) == want, args
            # An existing file is not overwritten without -c or -O.
            status, _, err = run(["-q", server.url + "/b.tar.gz"], work)
            assert status == 1 and err.startswith("wget: can't open 'b.tar.gz'"), err
            # -O names one file for all URLs; -O - is standard output.
            status, _, _ = run(["-q", "-O", "both", server.url + "/dir/", server.url + "/"], work)
            assert status == 0 and h.read_bytes(os.path.join(work, "both")) == b"inner\ntop\n"
            status, out, err = run(["-O", "-", server.url + "/b.tar.gz"], work)
            assert status == 0 and out == BLOB
            assert err.startswith(f"Connecting to {host} ({host})\n-         "), err
        finally:
            server.close()


def test_progress_lines_when_not_a_terminal():
    with Scratch() as d:
        server = Scripted(ok(b"x" * 5000))
        try:
            status, _, err = run([server.url + "/some/file.txt"], d)
            host = f"127.0.0.1:{server.port}"
            bar = "|" + " " * 31 + "|"
            assert status == 0
            assert err == (f"Connecting to {host} ({host})\n"
                           f"file.txt               0% {bar}     0  --:--:-- ETA\n"
                           f"file.txt             100% |{'*' * 31}|  5000   0:00:00 ETA\n"), err
        finally:
            server.close()


def test_progress_bar_on_a_terminal():
    with Scratch() as d:
        server = Scripted(ok(b"y" * 250000))
        try:
            pty = h.Pty(["wget", server.url + "/big.bin"], cwd=d, cols=60)
            try:
                assert pty.wait(20) == 0
                pty.expect(r"\rbig\.bin              100% \|\*{11}\|   244k  0:00:00 ETA\r?\n")
            finally:
                pty.close()
            assert h.read_bytes(os.path.join(d, "big.bin")) == b"y" * 250000
        finally:
            server.close()


def test_a_stall_shows_in_the_progress_line():
    def answer(request, connection):
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BLOB) + BLOB[:1000])
        server.release.wait(60)
        connection.sendall(BLOB[1000:])

    with Scratch() as d:
        server = Scripted(answer)
        try:
            # -T bounds the test should the stall never be shown.
            p = subprocess.Popen(["wget", "-T", "30", server.url + "/s"], executable=h.applet_path("wget"), cwd=d,
                                 env=h.base_env(d), stderr=subprocess.PIPE)
            lines = []
            for line in p.stderr:
                lines.append(line.decode())
                if line.endswith(b"  - stalled -\n"):
                    break
            assert lines[-1] == "s                      1% |" + " " * 31 + "|  1000   - stalled -\n", lines
            server.release.set()
            rest = p.stderr.read().decode()
            assert p.wait() == 0 and rest.endswith("100% |" + "*" * 31 + "|    97k  0:00:00 ETA\n"), rest
            assert h.read_bytes(os.path.join(d, "s")) == BLOB
        finally:
            server.close()


# ---- requests ----------------------------------------------------------------------------

def test_request_headers():
    cases = [
        # (URL, more arguments, expected request); {h} is the server's host:port
        ("http://{h}/a/b?q=1", [],
         "GET /a/b?q=1 HTTP/1.1\r\nHost: {h}\r\nUser-Agent: Wget\r\nConnection: close\r\n\r\n"),
        ("{h}?x", [], "GET /?x HTTP/1.1\r\nHost: {h}\r\nUser-Agent: Wget\r\nConnection: close\r\n\r\n"),
        # User information: percent-decoded, "+" a blank, sent as Basic.
        ("http://us%20er+x:p%41ss@{h}/f", [],
         "GET /f HTTP/1.1\r\nHost: {h}\r\nUser-Agent: Wget\r\nConnection: close\r\n"
         "Authorization: Basic dXMgZXIgeDpwQXNz\r\n\r\n"),
        # Only an exact "User-Agent:" replaces the built-in line.
        ("http://{h}/f", ["--header", "User-Agent: mine", "--header", "X-One: 1"],
         "GET /f HTTP/1.1\r\nHost: {h}\r\nConnection: close\r\nUser-Agent: mine\r\nX-One: 1\r\n\r\n"),
        ("http://{h}/f", ["--header", "user-agent: low", "-U", "agent/2"],
         "GET /f HTTP/1.1\r\nHost: {h}\r\nUser-Agent: agent/2\r\nConnection: close\r\nuser-agent: low\r\n\r\n"),
        ("http://{h}/form", ["--post-data", "a=1&b=2"],
         "POST /form HTTP/1.1\r\nHost: {h}\r\nUser-Agent: Wget\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2"),
    ]
    with Scratch() as d:
        server = Scripted(ok(b"body"))
        try:
            host = f"127.0.0.1:{server.port}"
            for url, args, want in cases:
                status, out, err = run(["-q", "-O", "-", url.format(h=host), *args], d)
                assert (status, out, err) == (0, b"body", ""), (url, args, status, err)
                assert server.requests[-1].decode() == want.format(h=host), (url, args, server.requests[-1])
        finally:
            server.close()


def test_ipv6_hosts_and_spider_mode():
    with Scratch() as d:
        server = Scripted(lambda request, connection: (ok(b"six") if b"/here" in request else
                                                       reply("HTTP/1.1 404 Not Found"))(request, connection),
                          family=socket.AF_INET6)
        try:
            status, out, err = run(["-O", "-", server.url + "/here"], d)
            assert (status, out) == (0, b"six")
            assert err.startswith(f"Connecting to [::1]:{server.port} ([::1]:{server.port})\n"), err
            assert b"\r\nHost: [::1]:%d\r\n" % server.port in server.requests[-1]
            # -s asks and checks the answer but writes nothing.
            status, _, err = run(["-q", "-s", server.url + "/here"], d)
            assert (status, err, os.listdir(d)) == (0, "", [])
            status, _, err = run(["-q", "-s", server.url + "/gone"], d)
            assert (status, err) == (1, "wget: server returned error: HTTP/1.1 404 Not Found\n")
        finally:
            server.close()


# ---- status, resumption, bodies -----------------------------------------------------------

def test_resume_with_206_and_restart_on_200():
    with Scratch() as d:
        server = Scripted(ranged(BLOB))
        plain = Scripted(ok(BLOB))
        try:
            h.write_bytes(os.path.join(d, "f"), BLOB[:1000])
            status, _, err = run(["-q", "-c", server.url + "/f"], d)
            assert (status, err) == (0, "")
            assert b"\r\nRange: bytes=1000-\r\n" in server.requests[-1]
            assert h.read_bytes(os.path.join(d, "f")) == BLOB
            # A server that ignores the range sends everything again.
            h.write_bytes(os.path.join(d, "f"), b"z" * 200000)
            status, _, err = run(["-q", "-c", plain.url + "/f"], d)
            assert (status, err) == (0, "wget: restart failed\n"), err
            assert h.read_bytes(os.path.join(d, "f")) == BLOB
            # -c without a partial file is a plain download.
            status, _, _ = run(["-q", "-c", server.url + "/g"], d)
            assert status == 0 and h.read_bytes(os.path.join(d, "g")) == BLOB
            assert b"Range" not in server.requests[-1]
        finally:
            server.close()
            plain.close()


def test_resume_after_a_killed_download():
    half = len(BLOB) // 2

    def answer(request, connection):
        if b"Range:" in request:
            ranged(BLOB)(request, connection)
            return
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BLOB) + BLOB[:half])
        server.release.wait(60)

    with Scratch() as d:
        server = Scripted(answer)
        try:
            path = os.path.join(d, "blob")
            first = subprocess.Popen(["wget", "-q", server.url + "/blob"], executable=h.applet_path("wget"),
                                     cwd=d, env=h.base_env(d))
            h.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) == half, "the first half", timeout=10)
            first.kill()
            first.wait()
            status, _, err = run(["-q", "-c", server.url + "/blob"], d)
            assert (status, err) == (0, "")
            assert h.read_bytes(path) == BLOB
        finally:
            server.close()


def test_chunked_and_broken_bodies():
    cases = [
        # (reply, status, message, file content)
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, "", b"hello"),
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n0004\r\ndefg\r\n0\r\n\r\n",
         0, "", b"abcdefg"),
        # 100 Continue before the real status; the length ends the body.
        ("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 0, "", b"abc"),
        ("HTTP/1.1 204 No Content\r\n\r\n", 0, "", b""),
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore", 1,
         "wget: bad chunk length 'zz'\n", b"hello"),
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello", 1,
         "wget: bad chunk length '-5'\n", b""),
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhalf", 1,
         "wget: connection closed before the end of the data\n", b"half"),
        ("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", 1,
         "wget: connection closed before the end of the data\n", b"12345"),
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 1,
         "wget: transfer encoding 'gzip' is not supported\n", None),
        ("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 1, "wget: content-length -1 is garbage\n", None),
        ("HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", 1, "wget: content-length 12x is garbage\n", None),
        ("HTTP/1.1 200 OK\r\nBad Header: 1\r\n\r\n", 1, "wget: bad header line: Bad Header: 1\n", None),
        # Server text reaches the terminal without its control characters.
        ("HTTP/1.1 404 Not \x1b[2JFound\x07\r\n\r\n", 1, "wget: server returned error: HTTP/1.1 404 Not [2JFound\n",
         None),
        ("HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n\r\nx", 1,
         "wget: server returned error: HTTP/1.1 206 Partial Content\n", None),
        ("", 1, "wget: error getting response\n", None),
    ]
    with Scratch() as d:
        for number, (text, want_status, want_err, want_file) in enumerate(cases):
            raw = text.encode("latin-1")
            server = Scripted(lambda request, connection, raw=raw: connection.sendall(raw))
            try:
                name = f"out{number}"
                status, _, err = run(["-q", server.url + "/" + name], d)
                assert (status, err) == (want_status, want_err), (text, status, err)
                path = os.path.join(d, name)
                if want_file is None:
                    assert not os.path.exists(path), text
                else:
                    assert h.read_bytes(path) == want_file, (text, h.read_bytes(path))
            finally:
                server.close()


def test_truncated_download_is_completed_with_continue():
    cut = Scripted(reply("HTTP/1.1 200 OK\r\nContent-Length: %d" % len(BLOB), BLOB[:30000]))
    full = Scripted(ranged(BLOB))
    with Scratch() as d:
        try:
            status, _, err = run(["-q", cut.url + "/x"], d)
            assert (status, err) == (1, "wget: connection closed before the end of the data\n")
            assert h.read_bytes(os.path.join(d, "x")) == BLOB[:30000]
            status, _, _ = run(["-q", "-c", full.url + "/x"], d)
            assert status == 0 and h.read_bytes(os.path.join(d, "x")) == BLOB
            # A restart that breaks off leaves only the new bytes.
            h.write_bytes(os.path.join(d, "x"), b"z" * 200000)
            status, _, err = run(["-q", "-c", cut.url + "/x"], d)
            assert (status, err) == (1, "wget: restart failed\nwget: connection closed before the end of the data\n")
            assert h.read_bytes(os.path.join(d, "x")) == BLOB[:30000]
            status, _, _ = run(["-q", "-c", full.url + "/x"], d)
            assert status == 0 and h.read_bytes(os.path.join(d, "x")) == BLOB
        finally:
            cut.close()
            full.close()


def test_huge_header_lines_are_skipped():
    huge = "X-Filler: " + "f" * 100000
    with Scratch() as d:
        server = Scripted(reply(f"HTTP/1.1 200 OK\r\n{huge}\r\nContent-Length: 4", b"data"))
        try:
            status, out, err = run(["-q", "-O", "-", server.url + "/"], d)
            assert (status, out, err) == (0, b"data", "")
        finally:
            server.close()


def test_stalls_end_with_a_timeout():
    def stall_in_body(request, connection):
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")
        servers[0].release.wait(60)

    def stall_in_headers(request, connection):
        connection.sendall(b"HTTP/1.1 200 OK\r\n")
        servers[1].release.wait(60)

    servers = [Scripted(stall_in_body), Scripted(stall_in_headers)]
    with Scratch() as d:
        try:
            for server, name, content in ((servers[0], "body", b"part"), (servers[1], "head", None)):
                status, _, err = run(["-q", "-T", "1", server.url + "/" + name], d)
                assert (status, err) == (1, "wget: download timed out\n"), (name, err)
                if content is not None:
                    assert h.read_bytes(os.path.join(d, name)) == content
            # A listener whose accept queue is full drops new connection
            # requests: the connect itself hangs until -T ends it.
            full = socket.socket()
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            fillers = []
            for _ in range(3):
                filler = socket.socket()
                filler.setblocking(False)
                filler.connect_ex(full.getsockname())
                fillers.append(filler)
            try:
                status, _, err = run(["-q", "-T", "1", "http://127.0.0.1:%d/" % full.getsockname()[1]], d)
                assert (status, err) == (1, "wget: download timed out\n"), err
            finally:
                for filler in fillers:
                    filler.close()
                full.close()
        finally:
            for server in servers:
                server.close()


def test_bad_urls_and_refused_connections():
    with Scratch() as d:
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        for url, want in (("gopher://x/\x01y", "wget: not an http or ftp url: gopher://x/\n"),
                          (f"http://127.0.0.1:{port}/",
                           f"wget: can't connect to remote host (127.0.0.1): Connection refused\n"),
                          ("http://127.0.0.1:99999/", "wget: bad port spec '127.0.0.1:99999'\n")):
            status, _, err = run(["-q", url], d)
            assert (status, err) == (1, want), (url, err)
        status, _, err = run([], d)
        assert status == 1 and "Usage: wget" in err


# ---- redirections --------------------------------------------------------------------------

def test_redirection_chains():
    def answer(request, connection):
        path = first_line(request).split()[1]
        hops = int(path.strip("/").split("/")[0]) if path.strip("/").split("/")[0].isdigit() else None
        if path == "/rel/start":
            connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: next?x=1\r\n\r\n")
        elif path == "/rel/next?x=1":
            ok(b"relative")(request, connection)
        elif hops:
            connection.sendall(b"HTTP/1.1 301 Moved\r\nLocation: /%d\r\n\r\n" % (hops - 1))
        elif hops == 0:
            ok(b"arrived")(request, connection)
        elif path == "/escape":
            connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/\x1b[2J\tplain\r\n\r\n"
                               % server.port)
        elif path == "/[2Jplain":
            ok(b"clean")(request, connection)
    with Scratch() as d:
        server = Scripted(answer)
        try:
            status, out, err = run(["-q", "-O", "-", server.url + "/4"], d)
            assert (status, out, err) == (0, b"arrived", "")
            status, _, err = run(["-q", "-O", "-", server.url + "/5"], d)
            assert (status, err) == (1, "wget: too many redirections\n")
            status, out, _ = run(["-q", "-O", "-", server.url + "/rel/start"], d)
            assert (status, out) == (0, b"relative")
            # Control characters in a location are dropped before it is used.
            status, out, _ = run(["-q", "-O", "-", server.url + "/escape"], d)
            assert (status, out) == (0, b"clean")
            # The file is named after the URL asked for.
            status, _, _ = run(["-q", server.url + "/2"], d)
            assert status == 0 and h.read_bytes(os.path.join(d, "2")) == b"arrived"
        finally:
            server.close()


def test_credentials_stay_with_their_host():
    other = Scripted(ok(b"other"))
    same = Scripted(lambda request, connection: (
        ok(b"same")(request, connection) if b"/here" in request.split(b"\r\n")[0] else
        connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: /here\r\n\r\n" if b"/local" in request else
                           b"HTTP/1.1 302 Found\r\nLocation: %s/there\r\n\r\n" % other.url.encode())))
    secrets = ["--header", "Cookie: id=42", "--header", "authorization: Bearer t", "--header", "X-Keep: 1"]
    with Scratch() as d:
        try:
            status, out, _ = run(["-q", "-O", "-", f"http://u:p@127.0.0.1:{same.port}/away", *secrets], d)
            assert (status, out) == (0, b"other")
            sent = other.requests[-1].decode()
            assert "X-Keep: 1\r\n" in sent and "Cookie" not in sent and "uthorization" not in sent, sent
            status, out, _ = run(["-q", "-O", "-", f"http://u:p@127.0.0.1:{same.port}/local", *secrets], d)
            assert (status, out) == (0, b"same")
            sent = same.requests[-1].decode()
            for line in ("Cookie: id=42", "authorization: Bearer t", "Authorization: Basic dTpw"):
                assert line + "\r\n" in sent, sent
        finally:
            other.close()
            same.close()


# ---- proxies ---------------------------------------------------------------------------------

def test_proxy_from_the_environment():
    with Scratch() as d:
        proxy = Scripted(ok(b"proxied"))
        try:
            env = {"http_proxy": f"http://pu:pp@127.0.0.1:{proxy.port}", "ftp_proxy": f"127.0.0.1:{proxy.port}"}
            status, out, err = run(["-O", "-", "http://192.0.2.7/a/b"], d, env)
            assert (status, out) == (0, b"proxied")
            assert err.startswith(f"Connecting to 127.0.0.1:{proxy.port} (127.0.0.1:{proxy.port})\n"), err
            assert proxy.requests[-1].decode() == (
                "GET http://192.0.2.7/a/b HTTP/1.1\r\nHost: 192.0.2.7\r\nUser-Agent: Wget\r\nConnection: close\r\n"
                "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n")
            status, out, _ = run(["-q", "-O", "-", "ftp://192.0.2.7/pub/f"], d, env)
            assert (status, out) == (0, b"proxied")
            assert first_line(proxy.requests[-1]) == "GET ftp://192.0.2.7/pub/f HTTP/1.1"
            # Post data goes as a POST through the proxy too.
            status, out, _ = run(["-q", "-O", "-", "--post-data", "k=v", "http://192.0.2.7/p"], d, env)
            assert status == 0 and proxy.requests[-1].startswith(b"POST http://192.0.2.7/p HTTP/1.1\r\n")
            assert proxy.requests[-1].endswith(b"\r\n\r\nk=v")
            # -Y off, no_proxy and an empty variable go direct.
            target = Scripted(ok(b"direct"))
            try:
                count = len(proxy.requests)
                for extra, environment in ((["-Y", "off"], env),
                                           ([], dict(env, no_proxy="example.org,127.0.0.1")),
                                           ([], {"http_proxy": ""})):
                    status, out, _ = run(["-q", "-O", "-", *extra, target.url + "/"], d, environment)
                    assert (status, out) == (0, b"direct"), (extra, environment)
                assert len(proxy.requests) == count
            finally:
                target.close()
        finally:
            proxy.close()


# ---- FTP -----------------------------------------------------------------------------------------

class FtpServer(Loopback):
    """A scripted FTP server: one user, files from a dict, passive mode only.
    The PASV reply names 127.0.0.2, where nothing listens: wget must use the
    control connection's address."""

    def __init__(self, files, user="anonymous", password="corvane@", final="226 Transfer complete"):
        self.files, self.user, self.password, self.final = files, user, password, final
        self.log = []
        super().__init__()

    def handle(self, connection):
        lines = connection.makefile("rb")
        send = lambda text: connection.sendall(text.encode() + b"\r\n")
        send("220-welcome\r\n220 ready")
        data_listener, offset = None, 0
        try:
            for raw in lines:
                command = raw.decode().rstrip("\r\n")
                self.log.append(command)
                verb, _, argument = command.partition(" ")
                if verb == "USER":
                    send("331 password please" if argument == self.user else "530 no such user")
                elif verb == "PASS":
                    send("230 logged in" if argument == self.password else "530 wrong password")
                elif verb == "TYPE":
                    send("200 binary")
                elif verb == "SIZE":
                    send(f"213 {len(self.files[argument])}" if argument in self.files else "550 no file")
                elif verb == "PASV":
                    data_listener = socket.socket()
                    data_listener.bind(("127.0.0.1", 0))
                    data_listener.listen(1)
                    port = data_listener.getsockname()[1]
                    send(f"227 Entering Passive Mode (127,0,0,2,{port >> 8},{port & 255}).")
                elif verb == "REST":
                    offset = int(argument)
                    send("350 restarting")
                elif verb == "RETR":
                    if argument not in self.files:
                        send("550 no such file")
                        continue
                    data, _ = data_listener.accept()
                    send("150 opening")
                    data.sendall(self.files[argument][offset:])
                    data.close()
                    send(self.final)
                else:
                    send("502 no")
        except OSError:
            pass
        finally:
            connection.close()


def test_ftp_downloads():
    server = FtpServer({"pub/f.bin": BLOB, "empty": b""})
    url = f"ftp://127.0.0.1:{server.port}"
    with Scratch() as d:
        try:
            status, _, err = run(["-q", url + "/pub/f.bin"], d)
            assert (status, err) == (0, "")
            assert h.read_bytes(os.path.join(d, "f.bin")) == BLOB
            assert server.log == ["USER anonymous", "PASS corvane@", "TYPE I", "SIZE pub/f.bin", "PASV",
                                  "RETR pub/f.bin"], server.log
            status, _, _ = run(["-q", url + "/empty"], d)
            assert status == 0 and h.read_bytes(os.path.join(d, "empty")) == b""
            # Resumption through REST.
            h.write_bytes(os.path.join(d, "f.bin"), BLOB[:4321])
            del server.log[:]
            status, _, err = run(["-q", "-c", url + "/pub/f.bin"], d)
            assert (status, err) == (0, "")
            assert "REST 4321" in server.log and h.read_bytes(os.path.join(d, "f.bin")) == BLOB
            status, _, err = run(["-q", url + "/missing"], d)
            assert (status, err) == (1, "wget: bad response to RETR: 550 no such file\n")
        finally:
            server.close()


def test_ftp_login_and_final_reply():
    with Scratch() as d:
        private = FtpServer({"f": b"secret"}, user="me", password="pw word")
        failing = FtpServer({"f": b"abc"}, final="451 disk\x1b]0;x\x07 error")
        try:
            status, out, _ = run(["-q", "-O", "-", f"ftp://me:pw%20word@127.0.0.1:{private.port}/f"], d)
            assert (status, out) == (0, b"secret")
            status, _, err = run(["-q", "-O", "-", f"ftp://127.0.0.1:{private.port}/f"], d)
            assert (status, err) == (1, "wget: ftp login: 530 no such user\n")
            status, out, err = run(["-q", "-O", "-", f"ftp://127.0.0.1:{failing.port}/f"], d)
            assert (status, out, err) == (1, b"abc", "wget: ftp error: 451 disk]0;x error\n")
        finally:
            private.close()
            failing.close()


VSFTPD = """listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=NO
anon_root={root}
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=40000
pasv_max_port=60000
secure_chroot_dir={empty}
xferlog_enable=NO
vsftpd_log_file={log}
"""


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def start_on_free_port(start, ready, attempts=5):
    """start(port) -> process; ready(process, port) -> bool, polled until
    true. A port that another program took in the meantime makes the peer
    end at once: then another port is tried."""
    for _ in range(attempts):
        port = free_port()
        server = start(port)
        end = time.time() + 10 * h.SLOWDOWN
        while server.poll() is None and time.time() < end:
            if ready(server, port):
                return server, port
            time.sleep(0.01)
        server.kill()
        server.wait()
    raise AssertionError("the peer would not start")


def test_ftp_from_vsftpd():
    # vsftpd drops to the ftp user for anonymous sessions, which the qemu
    # test's user namespace does not map.
    if os.geteuid() != 0 or h.TARGET:
        return "skip"
    with Scratch() as d:
        # vsftpd serves anonymous users from a root-owned tree they can read.
        os.chmod(d, 0o755)
        root, empty = os.path.join(d, "root"), os.path.join(d, "empty")
        os.makedirs(os.path.join(root, "pub"), 0o755)
        os.makedirs(empty, 0o755)
        big = BLOB * 3
        h.write_bytes(os.path.join(root, "pub", "f.bin"), big)
        os.chmod(os.path.join(root, "pub", "f.bin"), 0o644)
        config = os.path.join(d, "vsftpd.conf")

        def start(port):
            h.write_bytes(config, VSFTPD.format(port=port, root=root, empty=empty, log=os.path.join(d, "log")).encode())
            return subprocess.Popen(["vsftpd", config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

        def listening(server, port):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                return True
            except OSError:
                return False

        server, port = start_on_free_port(start, listening)
        try:
            work = os.path.join(d, "work")
            os.makedirs(work)
            url = f"ftp://127.0.0.1:{port}/pub/f.bin"
            status, _, err = run(["-q", url], work)
            assert (status, err) == (0, "")
            assert h.read_bytes(os.path.join(work, "f.bin")) == big
            h.write_bytes(os.path.join(work, "f.bin"), big[:12345])
            status, _, err = run(["-q", "-c", url], work)
            assert (status, err) == (0, "") and h.read_bytes(os.path.join(work, "f.bin")) == big
            status, _, err = run(["-q", "-O", "-", f"ftp://127.0.0.1:{port}/pub/none"], work)
            assert (status, err) == (1, "wget: bad response to RETR: 550 Failed to open file.\n"), err
        finally:
            server.kill()
            server.wait()


# ---- HTTPS -------------------------------------------------------------------------------------

CERTS = {}


def certificates():
    """A throw-away CA and two server certificates it signed: one for
    127.0.0.1 and localhost, one for another name only."""
    if CERTS:
        return CERTS
    directory = tempfile.mkdtemp(prefix="corvane-wget-ca-")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=wget test CA")
    for name, names in (("good", "IP:127.0.0.1,DNS:localhost"), ("wrong", "DNS:other.invalid")):
        openssl("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=server")
        h.write_bytes(os.path.join(directory, f"{name}.ext"), f"subjectAltName={names}\n".encode())
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
    CERTS.update({n: os.path.join(directory, n) for n in
                  ("ca.pem", "good.pem", "good.key", "wrong.pem", "wrong.key")})
    CERTS["dir"] = directory
    return CERTS


def tls_context(name):
    c = certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(c[f"{name}.pem"], c[f"{name}.key"])
    return context


def trusting():
    return {"SSL_CERT_FILE": certificates()["ca.pem"]}


def test_https_with_openssl_s_server():
    c = certificates()
    with Scratch() as d:
        root = os.path.join(d, "root")
        os.makedirs(root)
        h.write_bytes(os.path.join(root, "f.bin"), BLOB)

        def start(port):
            return subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", c["good.pem"],
                                     "-key", c["good.key"], "-WWW"], cwd=root, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def accepting(server, port):
            line = server.stdout.readline()   # ends at once when s_server could not bind
            return line == b"ACCEPT\n"

        server, port = start_on_free_port(start, accepting)
        try:
            url = f"https://127.0.0.1:{port}/f.bin"
            status, _, _ = run(["-q", url], d, trusting())
            assert status == 0 and h.read_bytes(os.path.join(d, "f.bin")) == BLOB
            # Unknown CA: refused, and nothing is written.
            status, out, err = run(["-q", "-O", "-", url], d)
            assert (status, out, err) == (1, b"", "wget: can't make a TLS connection\n")
            status, out, _ = run(["-q", "-O", "-", "--no-check-certificate", url], d)
            assert (status, out) == (0, BLOB)
        finally:
            server.kill()
            server.wait()


def test_https_checks_the_name_and_refuses_downgrades():
    with Scratch() as d:
        wrong = Scripted(ok(b"wrong"), tls=tls_context("wrong"))
        plain = Scripted(ok(b"plain"))
        downgrade = Scripted(reply(f"HTTP/1.1 302 Found\r\nLocation: {plain.url}/x"), tls=tls_context("good"))
        upgrade = Scripted(reply(f"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:{downgrade.port}/y"))
        good = Scripted(ok(b"good"), tls=tls_context("good"))
        try:
            status, out, err = run(["-q", "-O", "-", wrong.url + "/"], d, trusting())
            assert (status, out, err) == (1, b"", "wget: can't make a TLS connection\n")
            status, out, _ = run(["-q", "-O", "-", "--no-check-certificate", wrong.url + "/"], d, trusting())
            assert (status, out) == (0, b"wrong")
            status, out, err = run(["-q", "-O", "-", downgrade.url + "/"], d, trusting())
            assert (status, out, err) == (1, b"", "wget: refusing redirection from https to http\n")
            assert plain.requests == []
            status, out, err = run(["-q", "-O", "-", upgrade.url + "/"], d, trusting())
            assert (status, err) == (1, "wget: refusing redirection from https to http\n")
            status, out, _ = run(["-q", "-O", "-", good.url + "/"], d, trusting())
            assert (status, out) == (0, b"good")
            assert good.requests[-1].startswith(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % good.port)
        finally:
            for server in (wrong, plain, downgrade, upgrade, good):
                server.close()


def test_https_without_openssl():
    with Scratch() as d:
        server = Scripted(ok(b"x"), tls=tls_context("good"))
        try:
            status, out, err = run(["-q", "-O", "-", server.url + "/"], d, {"PATH": h.LINKS})
            assert (status, out) == (1, b"")
            assert err == ("wget: can't execute 'openssl': No such file or directory\n"
                           "wget: can't make a TLS connection\n"), err
        finally:
            server.close()


class ConnectProxy(Loopback):
    """A CONNECT proxy that records each request head and what the client
    sent through the tunnel, and relays to the asked address on loopback."""

    def __init__(self):
        self.heads, self.tunneled = [], []
        super().__init__()

    def handle(self, client):
        head = read_request(client)
        self.heads.append(head.decode("latin-1"))
        host, port = first_line(head).split()[1].rsplit(":", 1)
        assert host in ("127.0.0.1", "localhost"), host   # never looked up: loopback only
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        # Filled as it arrives: wget may be gone before this relay ends.
        sent = bytearray()
        self.tunneled.append(sent)
        try:
            while True:
                ready, _, _ = select.select([client, upstream], [], [], 30)
                if not ready:
                    break
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        break
                    sent += data
                    upstream.sendall(data)
                if upstream in ready:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    client.sendall(data)
        finally:
            upstream.close()
            client.close()


def test_https_through_a_connect_proxy():
    with Scratch() as d:
        target = Scripted(ok(BLOB), tls=tls_context("good"))
        proxy = ConnectProxy()
        try:
            env = dict(trusting(), http_proxy=f"http://pu:pp@127.0.0.1:{proxy.port}")
            for host in ("127.0.0.1", "localhost"):
                status, out, _ = run(["-q", "-O", "-", f"https://{host}:{target.port}/t"], d, env)
                assert (status, out) == (0, BLOB)
                head = proxy.heads[-1]
                assert re.match(rf"CONNECT {host}:{target.port} HTTP/1\.[01]\r\n", head), head
                assert "Proxy-Authorization: Basic cHU6cHA=\r\n" in head, head
                # The tunnel carried TLS only; the server saw a direct request
                # without the proxy's credentials.
                assert proxy.tunneled[-1][:1] == b"\x16" and b"GET" not in proxy.tunneled[-1]
                assert target.requests[-1].decode() == (
                    f"GET /t HTTP/1.1\r\nHost: {host}:{target.port}\r\nUser-Agent: Wget\r\n"
                    "Connection: close\r\n\r\n")
            # The name is checked through the proxy too.
            wrong = Scripted(ok(b"wrong"), tls=tls_context("wrong"))
            try:
                status, out, err = run(["-q", "-O", "-", f"https://localhost:{wrong.port}/"], d, env)
                assert (status, out, err) == (1, b"", "wget: can't make a TLS connection\n")
            finally:
                wrong.close()
        finally:
            target.close()
            proxy.close()
