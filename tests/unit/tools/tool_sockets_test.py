"""The boot server and the service tool: each message leaves in one write on a socket with
TCP_NODELAY, so that none waits for the card's delayed ACK."""
import importlib.util
import os
import socket
import struct
import sys
import tempfile


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def nodelay(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0


class Recorder:
    """The card's side of a session: answers every file and the quit with "ok" and keeps each write."""

    def __init__(self, server):
        self.server, self.writes, self.pending = server, [], []

    def sendall(self, data):
        self.writes.append(bytes(data))
        self.pending.append(self.reply())

    def reply(self):
        b = self.server.flatbuffers.Builder(64)
        status = b.CreateString("ok")
        self.server.Tftp_reply.Tftp_replyStart(b)
        self.server.Tftp_reply.Tftp_replyAddStatus(b, status)
        b.Finish(self.server.Tftp_reply.Tftp_replyEnd(b))
        return self.server.frame(bytes(b.Output()))

    def recv(self, n):
        data = self.pending[0][:n]
        self.pending[0] = self.pending[0][n:]
        if not self.pending[0]:
            self.pending.pop(0)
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
    files = {"META/Morwen.mf": b"m" * 300, "app.bin": b"a" * 70000}
    for rel, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
        with open(os.path.join(d, rel), "wb") as f:
            f.write(content)
    rec = Recorder(server)
    rec.pending.append(server.frame(b"hello"))
    if not server.serve(rec, d):
        failures.append("boot server: the session failed")
    # One write per file (its command frame and its bytes), then the quit.
    sizes = [len(w) for w in rec.writes]
    for (rel, content), write in zip(files.items(), rec.writes):
        command = write[4:4 + struct.unpack(">I", write[:4])[0]]
        if not write.endswith(content) or len(write) != 4 + len(command) + len(content):
            failures.append(f"boot server: {rel} is not one write of its command and bytes (writes {sizes})")
    if len(rec.writes) != len(files) + 1:
        failures.append(f"boot server: {len(rec.writes)} writes for {len(files)} files and the quit")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
