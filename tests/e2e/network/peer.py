#!/usr/bin/python3
"""The Linux side of the card's network tests: finds the card's service with python zeroconf and
talks to it. Prints one JSON object per line."""
import json
import socket
import sys
import time

from zeroconf import ServiceBrowser, ServiceListener, Zeroconf, IPVersion

SERVICE = "_tesral._tcp.local."


def out(**kw):
    print(json.dumps(kw), flush=True)


def txt_entries(raw):
    entries, i = [], 0
    while i < len(raw):
        n = raw[i]
        entries.append(raw[i + 1:i + 1 + n].decode("latin-1"))
        i += 1 + n
    return entries


def discover(interface_address, timeout):
    class Found(ServiceListener):
        names = []

        def add_service(self, zc, type_, name):
            self.names.append(name)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            pass

    zc = Zeroconf(interfaces=[interface_address], ip_version=IPVersion.V4Only)
    try:
        found = Found()
        ServiceBrowser(zc, SERVICE, found)
        end = time.time() + timeout
        while time.time() < end and not found.names:
            time.sleep(0.1)
        if not found.names:
            out(event="notfound")
            return None
        name = found.names[0]
        info = zc.get_service_info(SERVICE, name, timeout=5000)
        if info is None or not info.addresses:
            out(event="unresolved", name=name)
            return None
        address = socket.inet_ntoa(info.addresses[0])
        out(event="found", name=name, address=address, port=info.port, server=info.server,
            txt=txt_entries(info.text or b""))
        return address
    finally:
        zc.close()


def echo(address, port, size):
    data = bytes((i * 7) & 0xFF for i in range(size))
    with socket.create_connection((address, port), timeout=10) as s:
        s.sendall(data)
        got = b""
        while len(got) < size:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    out(event="echo", sent=size, same=(got == data))


def main():
    command, own = sys.argv[1], sys.argv[2]
    if command == "discover-echo":
        address = discover(own, float(sys.argv[3]))
        if address:
            echo(address, 2020, int(sys.argv[4]))
    elif command == "echo":
        echo(sys.argv[3], 2020, int(sys.argv[4]))
    elif command == "bootack":
        # Variants the card must not take first, then the acknowledgement itself.
        group = ("239.1.1.25", 30201)
        for source, dest, payload in ((30201, 30202, b"BOOTACK!"), (30200, 30201, b"BOOTACK!"),
                                      (30201, 30201, b"BOOTACK")):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
                s.bind((own, source))
                s.sendto(payload, (group[0], dest))
        time.sleep(float(sys.argv[3]))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
            s.bind((own, 30201))
            s.sendto(b"BOOTACK!", group)
        out(event="bootack")


if __name__ == "__main__":
    main()
