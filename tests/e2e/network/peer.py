#!/usr/bin/python3
"""The Linux side of the card's network tests: finds the card's service with python zeroconf and
talks to it. Prints one JSON object per line."""
import json
import os
import socket
import sys
import time

# The service tool's own discovery (python zeroconf).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "update"))
import quarn_update  # noqa: E402


def out(**kw):
    print(json.dumps(kw), flush=True)


def discover(interface_address, timeout):
    cards = quarn_update.discover(interface_address, timeout)
    if not cards:
        out(event="notfound")
        return None
    name, address, port, txt = cards[0]
    out(event="found", name=name, address=address, port=port, txt=txt)
    return address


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
