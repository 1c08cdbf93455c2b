# wget: a 256 MiB download over loopback from a server that sends the file
# with sendfile, so the server is not what is measured. Both sides write to a
# file (the tests check the bytes); /usr/bin/wget is the peer.
import atexit
import os
import subprocess
import sys
from datagen import scratch

SERVER = r"""
import os, socket, sys, threading
path = sys.argv[1]
size = os.path.getsize(path)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
def serve(connection):
    with connection:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(4096)
            if not chunk:
                return
            data += chunk
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                offset += os.sendfile(connection.fileno(), f.fileno(), offset, size - offset)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
"""

_made = {}


def prepare():
    if _made:
        return dict(_made)
    directory = scratch("wget")
    source = os.path.join(directory, "big.bin")
    if not os.path.exists(source) or os.path.getsize(source) != 256 << 20:
        with open(source, "wb") as f:
            block = bytes(range(256)) * 4096
            for i in range(256):
                f.write(block[i:] + block[:i])
    server = subprocess.Popen([sys.executable, "-c", SERVER, source], stdout=subprocess.PIPE, text=True)
    atexit.register(server.kill)
    port = int(server.stdout.readline())
    _made.update({"url": f"http://127.0.0.1:{port}/big.bin", "dir": directory})
    return dict(_made)


WORKLOADS = [
    Workload("wget-256MiB-loopback",
             "{links}/wget -q -O {dir}/ours.bin {url}",
             "/usr/bin/wget -q -O {dir}/theirs.bin {url}",
             prepare=prepare),
]
