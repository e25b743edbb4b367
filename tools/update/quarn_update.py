#!/usr/bin/python3
"""Service tool for a card in fallback mode: finds it over mDNS (the "_tesral._tcp" service),
shows what it reports, and uploads a firmware set made by tools/image/image_set.py.

  quarn_update.py find    [--interface ADDRESS] [--timeout S]
  quarn_update.py info    [--address IP | --interface ADDRESS]
  quarn_update.py upload  SETDIR [--address IP | --interface ADDRESS]

The requests and replies are the card's own FlatBuffer schemas (app/*.fbs), compiled with flatc
when the tool starts."""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import cli  # noqa: E402

SCHEMAS = [os.path.join(HERE, "..", "..", "app", f) for f in ("tesral.fbs", "flash_session.fbs", "about.fbs")]
PORT = 2020
SERVICE = "_tesral._tcp.local."
UPLOAD_MODE = 0x20
CHUNK = 16 * 1024  # write data of one request; the frame stays below the card's 18432 bytes
OPEN, CLOSE, READ, WRITE = 0, 1, 2, 3


# The generated modules go when the tool ends.
SCRATCH = tempfile.TemporaryDirectory(prefix="quarn-fb-")


def load_schemas():
    out = SCRATCH.name
    subprocess.run(["flatc", "--python", "-o", out] + SCHEMAS, check=True)
    sys.path.insert(0, out)


load_schemas()
import flatbuffers  # noqa: E402
from quarn.fb import (AboutRecord, CloseRequest, HmiStatus, OpenRequest, ProtocolVersion,  # noqa: E402
                      ReadRequest, SessionReply, SessionRequest, SessionRequestItem, UpdateStatus,
                      WriteRequest)


class CardError(Exception):
    pass


def discover(interface, timeout):
    from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf
    import time

    class Found(ServiceListener):
        def __init__(self):
            self.names = []

        def add_service(self, zc, type_, name):
            self.names.append(name)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            pass

    zc = Zeroconf(interfaces=[interface] if interface else None, ip_version=IPVersion.V4Only)
    try:
        found = Found()
        ServiceBrowser(zc, SERVICE, found)
        end = time.time() + timeout
        while time.time() < end and not found.names:
            time.sleep(0.1)
        cards = []
        for name in found.names:
            info = zc.get_service_info(SERVICE, name, timeout=5000)
            if info and info.addresses:
                raw, txt, i = info.text or b"", [], 0
                while i < len(raw):
                    txt.append(raw[i + 1:i + 1 + raw[i]].decode("latin-1"))
                    i += 1 + raw[i]
                cards.append((name, socket.inet_ntoa(info.addresses[0]), info.port, txt))
        return cards
    finally:
        zc.close()


class Session:
    """One connection to the card's update session server."""

    def __init__(self, address):
        self.sock = socket.create_connection((address, PORT), timeout=30)
        # A request is one write; it leaves at once instead of waiting for the card's delayed ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.next_id = 1

    def close(self):
        self.sock.close()

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise CardError("the card closed the connection")
            data += chunk
        return data

    def request(self, build_item):
        b = flatbuffers.Builder(CHUNK + 1024)
        item = build_item(b)
        SessionRequest.SessionRequestStartItemsVector(b, 1)
        b.PrependUOffsetTRelative(item)
        items = b.EndVector()
        SessionRequest.SessionRequestStart(b)
        SessionRequest.SessionRequestAddId(b, self.next_id)
        SessionRequest.SessionRequestAddItems(b, items)
        b.Finish(SessionRequest.SessionRequestEnd(b))
        body = bytes(b.Output())
        self.sock.sendall(struct.pack("<I", len(body)) + body)
        length = struct.unpack("<I", self._recv_exact(4))[0]
        reply = SessionReply.SessionReply.GetRootAs(self._recv_exact(length), 0)
        if reply.Status() != 0:
            raise CardError("request refused (status %d)" % reply.Status())
        if reply.Id() != self.next_id or reply.ItemsLength() != 1:
            raise CardError("unexpected reply")
        self.next_id += 1
        return reply.Items(0)

    def call(self, kind, table, build):
        """One request item: the kind and its request table, filled by build(builder)."""
        def item(b):
            inner = build(b)
            SessionRequestItem.SessionRequestItemStart(b)
            SessionRequestItem.SessionRequestItemAddKind(b, kind)
            table(b, inner)
            return SessionRequestItem.SessionRequestItemEnd(b)
        return self.request(item)

    def open(self, path, mode):
        def build(b):
            p = b.CreateString(path)
            OpenRequest.OpenRequestStart(b)
            OpenRequest.OpenRequestAddPath(b, p)
            OpenRequest.OpenRequestAddMode(b, mode)
            return OpenRequest.OpenRequestEnd(b)
        result = self.call(OPEN, SessionRequestItem.SessionRequestItemAddOpen, build).Open()
        if result is None or result.Status() != 0 or result.Handle() < 1:
            raise CardError("open %s: status %d" % (path, result.Status() if result else -1))
        return result.Handle()

    def close_handle(self, handle):
        def build(b):
            CloseRequest.CloseRequestStart(b)
            CloseRequest.CloseRequestAddHandle(b, handle)
            return CloseRequest.CloseRequestEnd(b)
        result = self.call(CLOSE, SessionRequestItem.SessionRequestItemAddClose, build).Close()
        if result is None or result.Status() != 0:
            raise CardError("close: status %d" % (result.Status() if result else -1))

    def read_all(self, path):
        handle = self.open(path, 0)
        data = b""
        while True:
            def build(b, offset=len(data)):
                ReadRequest.ReadRequestStart(b)
                ReadRequest.ReadRequestAddHandle(b, handle)
                ReadRequest.ReadRequestAddLength(b, 4096)
                ReadRequest.ReadRequestAddOffset(b, offset)
                return ReadRequest.ReadRequestEnd(b)
            result = self.call(READ, SessionRequestItem.SessionRequestItemAddRead, build).Read()
            if result is None or result.Status() != 0:
                raise CardError("read %s: status %d" % (path, result.Status() if result else -1))
            if result.Count() == 0:
                break
            data += bytes(result.Data(i) for i in range(result.DataLength()))
        self.close_handle(handle)
        return data

    def write_file(self, path, content):
        handle = self.open(path, UPLOAD_MODE)
        offset = 0
        while offset < len(content):
            piece = content[offset:offset + CHUNK]

            def build(b, piece=piece, offset=offset):
                d = b.CreateByteVector(piece)
                WriteRequest.WriteRequestStart(b)
                WriteRequest.WriteRequestAddHandle(b, handle)
                WriteRequest.WriteRequestAddData(b, d)
                WriteRequest.WriteRequestAddOffset(b, offset)
                return WriteRequest.WriteRequestEnd(b)
            result = self.call(WRITE, SessionRequestItem.SessionRequestItemAddWrite, build).Write()
            if result is None or result.Status() != 0 or result.Count() != len(piece):
                raise CardError("write %s at %d: status %d" % (path, offset, result.Status() if result else -1))
            offset += len(piece)
        self.close_handle(handle)


def show_info(session):
    v = ProtocolVersion.ProtocolVersion.GetRootAs(session.read_all("/protocol/version"), 0)
    print("protocol version: %d.%d.%d \"%s\" revision %d" %
          (v.Major(), v.Minor(), v.Patch(), (v.Text() or b"").decode(), v.Revision()))
    h = HmiStatus.HmiStatus.GetRootAs(session.read_all("/hmi/status"), 0)
    print("hmi status: state %d prepared %s" % (h.State(), h.Prepared()))
    u = UpdateStatus.UpdateStatus.GetRootAs(session.read_all("/update/status"), 0)
    print("update status: state %d" % u.State())
    for path in ("/manifest/standard", "/manifest/detailed"):
        record = AboutRecord.AboutRecord.GetRootAs(session.read_all(path), 0)
        print("%s: %d items" % (path, record.ItemsLength()))
        for i in range(record.ItemsLength()):
            it = record.Items(i)
            print("  0x%08X %s = %s" % (it.Code(), (it.Name() or b"").decode(), (it.Value() or b"").decode()))


def upload(session, setdir):
    files = []
    for root, _, names in os.walk(setdir):
        for n in sorted(names):
            files.append(os.path.relpath(os.path.join(root, n), setdir))
    # The images first, the manifest and its signature last: a cut upload leaves no complete new
    # manifest behind.
    files.sort(key=lambda f: (f.upper().startswith("META" + os.sep), f))
    for rel in files:
        with open(os.path.join(setdir, rel), "rb") as f:
            content = f.read()
        card_path = "/update/files/set/" + rel.replace(os.sep, "/")
        session.write_file(card_path, content)
        print("uploaded %s (%d bytes)" % (rel, len(content)), flush=True)
    u = UpdateStatus.UpdateStatus.GetRootAs(session.read_all("/update/status"), 0)
    print("update status: state %d" % u.State())


def main():
    ap = cli.Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["find", "info", "upload"])
    ap.add_argument("setdir", nargs="?")
    ap.add_argument("--address", type=cli.ipv4, help="the card's address (no mDNS search)")
    ap.add_argument("--interface", type=cli.ipv4, help="the local address of the interface to search on")
    ap.add_argument("--timeout", type=float, default=30)
    a = ap.parse_args()
    if a.command == "upload" and not a.setdir:
        ap.error("upload needs SETDIR, the set's folder")
    if a.command == "upload" and not os.path.isdir(a.setdir):
        raise cli.Refused(f"{a.setdir}: no such set folder")
    try:
        address = a.address
        if a.command == "find" or not address:
            cards = discover(a.interface, a.timeout)
            for name, addr, port, txt in cards:
                print("card %s at %s:%d %s" % (name, addr, port, " ".join(txt)), flush=True)
            if not cards:
                print("no card found", file=sys.stderr)
                return 1
            if a.command == "find":
                return 0
            address = cards[0][1]
        session = Session(address)
        try:
            if a.command == "info":
                show_info(session)
            else:
                upload(session, a.setdir)
        finally:
            session.close()
    except (CardError, OSError) as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    cli.run(main)
