#!/usr/bin/python3
"""Boot server of the production line: announces itself with a UDP beacon ("boot!PORT" to port
9951), takes the card's TLS connection, sends a firmware set made by tools/image/image_set.py
(the manifest, its signature, certificate and credentials, then the flat binaries and bitstreams
it lists, which are all a network boot takes) and ends the session; prints what the card answers.

  quarn_bootserver.py SETDIR --beacon-to BROADCAST [--bind ADDRESS] [--port 30002] [--sessions 1]
                      [--ciphers LIST] [--no-beacon]

The server presents a self-signed certificate named "null" (made at start with python3-cryptography),
which a card accepts outside the enforced security mode; --cert and --key give another identity."""
import argparse
import datetime
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import cli  # noqa: E402

SCHEMA = os.path.join(HERE, "..", "..", "libkesh", "schemas", "tftp.fbs")
BEACON_PORT = 9951
CHUNK = 1 << 20  # bytes of a file read and sent at a time


if __name__ == "__main__":
    # Stopped from outside, even while it starts, the server still removes its scratch folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

# The generated modules and a null identity's key live here and go when the server ends.
SCRATCH = tempfile.TemporaryDirectory(prefix="quarn-boot-")


def load_schema():
    out = os.path.join(SCRATCH.name, "fb")
    subprocess.run(["flatc", "--python", "-o", out, SCHEMA], check=True)
    sys.path.insert(0, out)


load_schema()
import flatbuffers  # noqa: E402
from Config import Tftp_cmd, Tftp_command, Tftp_file, Tftp_quit, Tftp_reply  # noqa: E402


def null_identity(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "null")])
    now = datetime.datetime(2020, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=36500))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(folder, "null.crt"), os.path.join(folder, "null.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def accept(listener):
    """The card's connection, with each write leaving at once: the card delays its ACKs, and a
    message's last small segment would wait for one."""
    conn, peer = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn, peer


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the card closed the connection")
        data += chunk
    return data


def recv_frame(conn):
    return recv_exact(conn, struct.unpack(">I", recv_exact(conn, 4))[0])


def file_command(name, size):
    b = flatbuffers.Builder(256)
    n = b.CreateString(name)
    Tftp_file.Tftp_fileStart(b)
    Tftp_file.Tftp_fileAddName(b, n)
    Tftp_file.Tftp_fileAddSize(b, size)
    f = Tftp_file.Tftp_fileEnd(b)
    Tftp_cmd.Tftp_cmdStart(b)
    Tftp_cmd.Tftp_cmdAddCommandType(b, Tftp_command.Tftp_command.Tftp_file)
    Tftp_cmd.Tftp_cmdAddCommand(b, f)
    b.Finish(Tftp_cmd.Tftp_cmdEnd(b))
    return bytes(b.Output())


def quit_command():
    b = flatbuffers.Builder(64)
    Tftp_quit.Tftp_quitStart(b)
    q = Tftp_quit.Tftp_quitEnd(b)
    Tftp_cmd.Tftp_cmdStart(b)
    Tftp_cmd.Tftp_cmdAddCommandType(b, Tftp_command.Tftp_command.Tftp_quit)
    Tftp_cmd.Tftp_cmdAddCommand(b, q)
    b.Finish(Tftp_cmd.Tftp_cmdEnd(b))
    return bytes(b.Output())


def print_reply(what, frame):
    r = Tftp_reply.Tftp_reply.GetRootAs(frame, 0)
    print("card: %s -> %s %d \"%s\"" % (what, (r.Status() or b"").decode(), r.Code(), (r.Message() or b"").decode()),
          flush=True)
    return (r.Status() or b"") == b"ok"


# What a network boot takes: the flat binaries and bitstreams; ".vecc" companions stay in flash only.
BOOT_TYPES = ("bin", "bit")
COMPANIONS = (".sig", ".crt", ".cpol")


def set_files(setdir):
    """The manifest, its companions, then the images of the types a network boot takes, in the
    manifest's order; a set without exactly one manifest raises ValueError."""
    meta = os.path.join(setdir, "META")
    manifests = sorted(n for n in os.listdir(meta) if n.endswith(".mf")) if os.path.isdir(meta) else []
    if len(manifests) != 1:
        raise ValueError("%s: META holds %d manifests, not one" % (setdir, len(manifests)))
    name = manifests[0]
    with open(os.path.join(meta, name), "rb") as f:
        components = json.load(f).get("components", [])
    files = ["META/" + name]
    files += ["META/" + name[:-3] + c for c in COMPANIONS if os.path.isfile(os.path.join(meta, name[:-3] + c))]
    files += [c["name"] for c in components if c.get("type") in BOOT_TYPES]
    return files


def serve(conn, setdir):
    hello = recv_frame(conn)
    print("card says %r" % hello.decode(errors="replace"), flush=True)
    start, sent = time.monotonic(), 0
    for rel in set_files(setdir):
        path = os.path.join(setdir, rel)
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            # The command leaves with the file's first bytes, the rest as it is read: no pause for
            # reading a large file whole.
            data = frame(file_command("/" + rel, size)) + f.read(CHUNK)
            while data:
                conn.sendall(data)
                data = f.read(CHUNK)
        sent += size
        if not print_reply(rel, recv_frame(conn)):
            return False
    conn.sendall(frame(quit_command()))
    ok = print_reply("quit", recv_frame(conn))
    print("served %d bytes in %.3f s" % (sent, time.monotonic() - start), flush=True)
    return ok


def main():
    ap = cli.Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("setdir")
    ap.add_argument("--beacon-to", required=True, type=cli.ipv4,
                    help="where the beacon goes (the link's broadcast address)")
    ap.add_argument("--bind", default="0.0.0.0", type=cli.ipv4)
    ap.add_argument("--port", type=cli.port, default=30002)
    ap.add_argument("--sessions", type=cli.positive, default=1)
    ap.add_argument("--no-beacon", action="store_true", help="send no beacon (another tool announces the server)")
    ap.add_argument("--ciphers", help="OpenSSL cipher list of the server (TLS 1.2), for line tests")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    # Every argument is checked before the server serves: a card must not wait on a server that
    # cannot announce itself.
    if not os.path.isdir(a.setdir):
        raise cli.Refused(f"{a.setdir}: no such set folder", 2)
    try:
        set_files(a.setdir)
    except (OSError, ValueError, KeyError, AttributeError, TypeError) as e:
        raise cli.Refused(f"{a.setdir}: no usable set: {e}", 2)
    if bool(a.cert) != bool(a.key):
        ap.error("--cert and --key go together")
    for path in (a.cert, a.key) if a.cert else ():
        cli.require_file(path)
    cert, key = (a.cert, a.key) if a.cert else null_identity(SCRATCH.name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if a.ciphers:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        try:
            context.set_ciphers(a.ciphers)
        except ssl.SSLError:
            raise cli.Refused(f"--ciphers {a.ciphers}: OpenSSL takes none of them", 2) from None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((a.bind, a.port))
    except OSError as e:
        raise cli.Refused(f"--bind {a.bind}:{a.port}: {e.strerror}") from None
    listener.listen(1)
    done = threading.Event()
    beacons = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def send_beacon():
        beacons.sendto(("boot!%d" % a.port).encode(), (a.beacon_to, BEACON_PORT))

    def beacon():
        with beacons:
            while not done.wait(1.0):
                try:
                    send_beacon()
                except OSError as e:
                    print("beacon to %s: %s" % (a.beacon_to, e.strerror), flush=True)

    if not a.no_beacon:
        # The first beacon goes from here: a destination it cannot reach ends the server now.
        beacons.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        try:
            if a.bind != "0.0.0.0":
                beacons.bind((a.bind, 0))
            send_beacon()
        except OSError as e:
            raise cli.Refused(f"--beacon-to {a.beacon_to}: {e.strerror}") from None
        threading.Thread(target=beacon, daemon=True).start()
    print("boot server on port %d, beacon to %s:%d" % (a.port, a.beacon_to, BEACON_PORT), flush=True)
    ok = True
    try:
        for _ in range(a.sessions):
            raw, peer = accept(listener)
            print("card connected from %s" % peer[0], flush=True)
            try:
                with context.wrap_socket(raw, server_side=True) as conn:
                    ok = serve(conn, a.setdir) and ok
            except (ssl.SSLError, ConnectionError) as e:
                print("session failed: %s" % e, flush=True)
                ok = False
    finally:
        done.set()
        listener.close()
    return 0 if ok else 1


if __name__ == "__main__":
    cli.run(main)
