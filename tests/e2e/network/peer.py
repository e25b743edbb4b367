#!/usr/bin/python3
"""The Linux side of the card's network tests: finds the card's service with python zeroconf and
talks to it. Prints one JSON object per line."""
import json
import os
import socket
import struct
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


def burst(address, port, count):
    """count connections at once, held for a while: how many the card reset or refused."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((address, port))
        socks.append(s)
    time.sleep(3)
    reset = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_DONTWAIT) == b"":
                reset += 1
        except BlockingIOError:
            pass  # connected, nothing to read
        except OSError:
            reset += 1
    for s in socks:
        s.close()
    out(event="burst", connections=count, reset=reset)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ipv4(src, dst, proto, payload, ihl=5, flags_frag=0, ident=1, total=None):
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total if total is not None else 20 + len(payload), ident,
                         flags_frag, 64, proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def hostile(ifname, own, card, card_mac):
    """Frames no well-behaved peer sends, straight onto the link."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    dst = bytes.fromhex(card_mac.replace(":", ""))
    src = s.getsockname()[4]
    eth = dst + src + b"\x08\x00"
    sent = 0

    def send(frame):
        nonlocal sent
        s.send(frame)
        sent += 1
    for n in range(0, 20):                       # runts: the Ethernet header and a few bytes of IP
        send(eth + b"\x45" * n)
    for ihl in (0, 1, 4, 15):                    # header lengths shorter than the header, or past the packet
        send(eth + ipv4(own, card, 17, b"x" * 8, ihl=ihl))
    send(eth + ipv4(own, card, 17, b"x" * 8, total=4000))   # total length beyond the frame
    send(eth + ipv4(own, card, 17, b"x" * 8, total=3))
    for off in range(0, 200, 8):                 # fragments that never complete, overlapping ones
        send(eth + ipv4(own, card, 17, b"F" * 64, flags_frag=0x2000 | (off // 8), ident=0x4242))
    send(eth + ipv4(own, card, 17, b"L" * 16, flags_frag=0x1FFF, ident=0x4343))
    sport = 40000
    for opts in (b"\x02\x00", b"\x03\xff" + b"\x01" * 2, b"\x08\x01", b"\x02\x04\xff"):   # TCP options that lie
        opts = opts + b"\x00" * (-len(opts) % 4)
        tcp = struct.pack("!HHIIBBHHH", sport, 2020, 1, 0, (5 + len(opts) // 4) << 4, 0x02, 8192, 0, 0) + opts
        pseudo = socket.inet_aton(own) + socket.inet_aton(card) + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        send(eth + ipv4(own, card, 6, tcp))
        sport += 1
    for i in range(3000):                        # a SYN flood from addresses that never answer
        fake = "169.254.%d.%d" % (100 + (i >> 8) % 50, i & 0xFF or 1)
        tcp = struct.pack("!HHIIBBHHH", 1024 + i, 2020, i, 0, 5 << 4, 0x02, 8192, 0, 0)
        pseudo = socket.inet_aton(fake) + socket.inet_aton(card) + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        send(eth + ipv4(fake, card, 6, tcp, ident=i))
    # mDNS queries whose names point into themselves, or past the message
    loops = (b"\xc0\x0c", b"\x07_tesral\xc0\x0c", b"\xc0\xff", b"\x3f" + b"a" * 10)
    mdns_dst = bytes.fromhex("01005e0000fb") + src + b"\x08\x00"
    for name in loops:
        dns = struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0) + name + struct.pack("!HH", 12, 1)
        udp = struct.pack("!HHHH", 5353, 5353, 8 + len(dns), 0) + dns
        send(mdns_dst + ipv4(own, "224.0.0.251", 17, udp))
    s.close()
    out(event="hostile", frames=sent)


def main():
    command, own = sys.argv[1], sys.argv[2]
    if command == "discover":
        discover(own, float(sys.argv[3]))
    elif command == "discover-echo":
        address = discover(own, float(sys.argv[3]))
        if address:
            echo(address, 2020, int(sys.argv[4]))
    elif command == "hostile-echo":
        address = discover(own, float(sys.argv[3]))
        if address:
            echo(address, 2020, 1000)
            hostile(sys.argv[4], own, address, sys.argv[5])
            # The card works off the flood first (a sanitizer's build takes its time): a minute to serve.
            for attempt in range(6):
                try:
                    echo(address, 2020, 50000)
                    break
                except OSError as e:
                    out(event="retry", error=str(e))
                    time.sleep(1)
    elif command == "burst":
        address = discover(own, float(sys.argv[3]))
        if address:
            burst(address, 2020, int(sys.argv[4]))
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
