"""The boot server and the service tool: each message leaves in one write on a socket with
TCP_NODELAY, so that none waits for the card's delayed ACK."""
import importlib.util
import os
import socket
import struct
import sys
import tempfile


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def nodelay(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0


class Recorder:
    """The card's side of a session: answers every message with "ok" and keeps the writes of each."""

    def __init__(self, server):
        self.server, self.pending, self.messages = server, server.frame(b"hello"), [[]]

    def sendall(self, data):
        self.messages[-1].append(bytes(data))

    def recv(self, n):
        if not self.pending:
            b = self.server.flatbuffers.Builder(64)
            status = b.CreateString("ok")
            self.server.Tftp_reply.Tftp_replyStart(b)
            self.server.Tftp_reply.Tftp_replyAddStatus(b, status)
            b.Finish(self.server.Tftp_reply.Tftp_replyEnd(b))
            self.pending = self.server.frame(bytes(b.Output()))
            self.messages.append([])
        data, self.pending = self.pending[:n], self.pending[n:]
        return data


failures = []
server = load("quarn_bootserver", sys.argv[1])
update = load("quarn_update", sys.argv[2])

with socket.socket() as listener:
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    with socket.create_connection(listener.getsockname()) as card:
        conn, _ = server.accept(listener)
        with conn:
            if not nodelay(conn):
                failures.append("boot server: the card's connection is without TCP_NODELAY")
    update.PORT = listener.getsockname()[1]
    session = update.Session("127.0.0.1")
    if not nodelay(session.sock):
        failures.append("service tool: the connection is without TCP_NODELAY")
    session.close()

with tempfile.TemporaryDirectory() as d:
    manifest = b'{"components": [{"name": "app.bin", "type": "bin"}]}'
    files = {"META/Morwen.mf": manifest.ljust(300), "app.bin": b"a" * 70000}
    for rel, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
        with open(os.path.join(d, rel), "wb") as f:
            f.write(content)
    rec = Recorder(server)
    server.CHUNK = 4096
    if not server.serve(rec, d):
        failures.append("boot server: the session failed")
    # A file's command frame leaves with the file's first bytes, never alone; the quit is one write.
    for (rel, content), writes in zip(files.items(), rec.messages):
        first = writes[0] if writes else b""
        command = 4 + struct.unpack(">I", first[:4])[0] if len(first) >= 4 else 0
        if not command or len(first) <= command or b"".join(writes)[command:] != content:
            failures.append(f"boot server: {rel} went as writes of {[len(w) for w in writes]} bytes")
    quit = rec.messages[len(files)] if len(rec.messages) > len(files) else []
    if len(quit) != 1:
        failures.append(f"boot server: the quit went as {len(quit)} writes")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
