#!/usr/bin/python3
"""Writes the fuzz targets' seeds into CORPUS/TARGET/seed-*: the tests' fixtures (FIXTURES, the
certificates, keys and signed policies a normal build makes; skipped when missing) and the tools'
files, in the framing each harness expects.

    seeds.py CORPUS FIXTURES
"""
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile

corpus, fixtures = sys.argv[1], sys.argv[2]
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
tmp = tempfile.mkdtemp()


def seed(target, name, data):
    os.makedirs(os.path.join(corpus, target), exist_ok=True)
    with open(os.path.join(corpus, target, f"seed-{name}"), "wb") as f:
        f.write(data)


def tool(script, *args):
    subprocess.run(["/usr/bin/python3", os.path.join(root, "tools", script), *args], check=True, stdout=subprocess.DEVNULL)


def payload(n, step=7):
    return bytes((i * step + (i >> 8)) & 0xFF for i in range(n))


ders = sorted(glob.glob(os.path.join(fixtures, "*.der")))[:40]
keys = sorted(glob.glob(os.path.join(fixtures, "*.key")))[:3]
pols = sorted(glob.glob(os.path.join(fixtures, "*.pol")))[:40]

# Certificates and signed policies; credentials items as type, 16-bit length, bytes.
for der in ders:
    data = open(der, "rb").read()
    name = os.path.basename(der)
    seed("kesh_fuzz_certificate", name, data)
    seed("kesh_fuzz_credentials", name, bytes([2, 1]) + struct.pack("<H", len(data)) + data)
for pol in pols:
    data = open(pol, "rb").read()
    seed("kesh_fuzz_policy", os.path.basename(pol), bytes([0]) + data)

# Keystore files, in the harness's plain framing: a choice byte (2: written by the harness with the
# software keys, 3: with the zero keys), then per item its type, name length, 16-bit data length, a
# tweak byte (0: as a writer writes it), the name and the data.
def keystore_item(type_, name, data):
    return struct.pack("<BBHB", type_, len(name), len(data), 0) + name + data


certs = [open(d, "rb").read() for d in ders[:4]]
if certs:
    seed("kesh_fuzz_keystore", "roots", bytes([2]) + b"".join(keystore_item(0, b"root%d" % i, c)
                                                              for i, c in enumerate(certs)))
    seed("kesh_fuzz_keystore", "mixed", bytes([3]) + keystore_item(0, b"root", certs[0]) +
         keystore_item(3, b"grant", b"\x01\x02") + keystore_item(5, b"aes", bytes(32)) +
         keystore_item(7, b"module", b"mod") + keystore_item(1, b"csr", b"req") +
         b"".join(keystore_item(2, b"key%d" % i, open(k, "rb").read()) for i, k in enumerate(keys)))
seed("kesh_fuzz_keystore", "empty", bytes([2]))

# Manifests from the tool, with every member the reader knows.
plain = os.path.join(tmp, "app.bin")
open(plain, "wb").write(payload(5000))
tool("image/manifest.py", os.path.join(tmp, "a.mf"), "--version", "1.0", "--enckey", "img", "--component",
     f"name=app.bin,type=bin,plain={plain},address=0x100000,encryption=aes-cbc,compression=lzma,vecc=on",
     "--component", f"name=app.bin.vecc,type=vecc,plain={plain}", "--component", f"name=fpga.bit,type=bit,plain={plain}")
seed("kesh_fuzz_manifest", "tool", open(os.path.join(tmp, "a.mf"), "rb").read())
seed("kesh_fuzz_manifest", "small", b'{"version":"v1","components":[{"name":"a","phash":"SHA256-x","type":"bin",'
     b'"size":12,"csize":3,"compression":"none","encryption":"none","vecc":"true"}]}')

# LZMA-alone data with and without an end marker.
lz_in = os.path.join(tmp, "lz.in")
open(lz_in, "wb").write(payload(3000, 3) + bytes(2000))
for name, extra in (("sized", []), ("eos", ["--eos"])):
    out = os.path.join(tmp, name + ".lzma")
    tool("image/lzma_sized.py", lz_in, out, *extra)
    seed("kesh_fuzz_lzma", name, open(out, "rb").read())

# Signed grants for the resolver (the harness signs them): a mask of the parties the record carries,
# then per grant subject, signer, type (0 trust, 2 credential, 3 group), flags, value. The parties:
ROOT, OTHER_ROOT, INTER, SIGNER, DELEGATE, EXT_CA, EXT_SIGNER, OTHER_EXT, ROGUE = range(9)
DEEP0, DEEP1, DEEP2, CYC_A, CYC_B = range(9, 14)


def grants(mask, *rows):
    out = bytes([3]) + struct.pack("<H", mask)
    for subject, signer, type_, flags, value in rows:
        out += bytes([subject, signer, type_, flags, len(value)]) + value
    return out


def bit(*parties):
    return sum(1 << p for p in parties)


seed("kesh_fuzz_credentials", "grants-root", grants(bit(INTER, SIGNER, DELEGATE), (SIGNER, ROOT, 2, 0, b"firmware"),
                                                     (DELEGATE, ROOT, 2, 0, b"*"), (SIGNER, DELEGATE, 3, 0, b"operators")))
seed("kesh_fuzz_credentials", "grants-chain", grants(bit(INTER, SIGNER), (SIGNER, INTER, 2, 0, b"x"),
                                                      (INTER, ROOT, 0, 0, b"anything"), (ROGUE, SIGNER, 2, 2, b"old")))
seed("kesh_fuzz_credentials", "grants-ext", grants(bit(EXT_CA, EXT_SIGNER, OTHER_EXT),
                                                    (SIGNER, EXT_SIGNER, 2, 0, b"fw-tools"), (SIGNER, OTHER_EXT, 2, 0, b"other"),
                                                    (SIGNER, ROOT, 2, 4, b"grant"), (DELEGATE, EXT_CA, 2, 0, b"fw-tools"),
                                                    (SIGNER, EXT_SIGNER, 2, 0, b"fw-all")))
seed("kesh_fuzz_credentials", "grants-forged", grants(bit(ROGUE, DEEP0, DEEP1, DEEP2, CYC_A, CYC_B),
                                                       (ROGUE, ROOT, 2, 1, b"*"), (SIGNER, DEEP2, 2, 0, b"deep"),
                                                       (SIGNER, CYC_A, 2, 8, b"cycle"), (ROGUE, CYC_B, 2, 0, b"cycle")))

# EEPROM images from the image tool: the demo's, and one with a journal and reverse blocks. Each also
# with one byte more, which the harness takes as the sign to make the checksums right after mutation.
journal = {"partitions": [
    {"size": 2048, "blocks": [{"tag": "qrdm", "values": [
        {"id": 1687466384, "type": 3, "u": 1000}, {"id": 273226729, "type": 16, "text": "00:0a:35:00:01:22"},
        {"id": 1562941729, "type": 21, "hex": "5155524e0000000000000001"}]}],
     "reverse": [{"tag": "qrdm", "values": [{"id": 7, "type": 4, "u": 5}, {"id": 8, "type": 21, "hex": "0102"}]},
                 {"tag": "qrdm", "text": "ab"}]},
    {"size": 4096, "blocks": [{"tag": "pinf", "json": {"Metadata": []}}, {"tag": "abcd", "hex": "0102"}]},
    {"size": 1024, "journal": [{"seq": 998, "offset": 0, "data": "first!"}, {"seq": 999, "offset": 20, "data": "second"},
                               {"seq": 0, "offset": 1010, "data": "wraps around"}]},
    {}]}
for name, desc in (("demo", json.load(open(os.path.join(root, "tools", "eeprom", "demo.json")))), ("journal", journal)):
    src, out = os.path.join(tmp, name + ".json"), os.path.join(tmp, name + ".bin")
    json.dump(desc, open(src, "w"))
    tool("eeprom/eeprom_image.py", src, out)
    image = open(out, "rb").read()
    seed("storage_fuzzer", name, image)
    seed("storage_fuzzer", name + "-resealed", image + b"\0")

# DHCP offers (a BOOTP reply, the magic cookie, options), each as its own acknowledgement with no
# change, one change, or a change in the overloaded file field.
def dhcp(options, file=b"", sname=b""):
    fixed = bytes([2, 1, 6, 0]) + bytes(40) + sname.ljust(64, b"\0") + file.ljust(128, b"\0") + bytes([99, 130, 83, 99])
    return fixed + b"".join(bytes([code, len(value)]) + value for code, value in options) + b"\xff"


full = [(53, b"\x02"), (1, bytes([255, 255, 255, 0])), (3, bytes([10, 0, 0, 1, 10, 0, 0, 2])),
        (6, bytes([10, 0, 0, 53, 10, 0, 0, 54])), (12, b"card-7"), (15, b"line.example"), (42, bytes([10, 0, 0, 9])),
        (51, struct.pack(">I", 3600)), (54, bytes([10, 0, 0, 1])), (58, struct.pack(">I", 1800)),
        (59, struct.pack(">I", 3150))]
fqdn = [(53, b"\x02"), (81, b"\x01\x00\x00card-7.line.example"), (51, struct.pack(">I", 60)), (52, b"\x03")]
for name, message in (("full", dhcp(full)), ("fqdn", dhcp(fqdn, file=bytes([15, 4]) + b"abcd", sname=bytes([12, 1]) + b"x"))):
    seed("network_dhcp_fuzzer", name, bytes([1, 0]) + message)
    seed("network_dhcp_fuzzer", name + "-changed", bytes([1, 1, 0x20, 0x01, 0x01]) + message)
    seed("network_dhcp_fuzzer", name + "-split", bytes([0]) + struct.pack(">H", len(message)) + message + message)

# Companions from the tool: three blocks of data and their companion (the harness's first byte says
# how many blocks are data), once as written and once with a flipped bit in each block; the repair
# target takes the file's length in words, the file, then the companion.
block = 4094
data3 = payload(3 * block, 5)
src, comp = os.path.join(tmp, "img.bin"), os.path.join(tmp, "img.bin.vecc")
open(src, "wb").write(data3)
tool("image/vecc.py", src, comp, "--name", "img.bin")
companion = open(comp, "rb").read()
flipped = bytearray(data3)
for k, bit in ((0, 3), (1, 4000 * 8 + 1), (2, 17)):
    flipped[k * block + bit // 8] ^= 1 << (bit % 8)
seed("kesh_fuzz_vecc", "clean", bytes([3]) + data3 + companion)
seed("kesh_fuzz_vecc", "flipped", bytes([3]) + bytes(flipped) + companion)
file_words = struct.pack("<H", len(data3) // 4)
seed("kesh_fuzz_repair", "clean", file_words + data3[:len(data3) // 4 * 4] + companion)
seed("kesh_fuzz_repair", "flipped", file_words + bytes(flipped[:len(data3) // 4 * 4]) + companion)

# Volumes the file system writes from operations (operation, argument; 0: folder, 1-2: a file written,
# 3: removed, 4: folder removed, 5: sync), then byte changes to the image.
ops = bytes([0, 0, 0, 1, 1, 0, 1 | 32, 1, 2 | 16, 3, 5, 0, 3, 1, 1 | 8, 6, 2 | 16 | 32, 7, 4, 2, 5, 0])
seed("fs_mount_fuzzer", "written", bytes([1]) + ops + b"\xff")
seed("fs_mount_fuzzer", "written-damaged", bytes([3]) + ops + b"\xff" + bytes([9, 0, 1, 200, 1, 0x80]))
seed("fs_mount_fuzzer", "many-files", bytes([1]) + bytes(b for i in range(60) for b in (1 | 16 * (i % 2), i)) + b"\xff")

# Update sessions: requests of items (kind 0 open, 1 close, 2 read, 3 write, 4-5 path requests; path
# index into the harness's table; mode index 0 read, 1 upload; handle 0 the current one).
def item(kind, path=0, mode=0, handle=0, offset=0, length=0, data=b""):
    return struct.pack("<BBBbHHB", kind, path, mode, handle, offset, length, len(data)) + data


def session_request(*items):
    return bytes([len(items) - 1]) + b"".join(items)


seed("app_session_fuzzer", "info", session_request(item(0, 0), item(2, length=100), item(2, offset=500, length=100), item(1)) +
     session_request(item(0, 5), item(2, length=200), item(1)) + session_request(item(0, 2), item(2, length=4000)))
seed("app_session_fuzzer", "upload", session_request(item(0, 8, 1), item(3, data=b"a" * 200), item(3, offset=200, data=b"b" * 100),
                                                      item(1)) +
     session_request(item(0, 9, 1), item(3, data=b'{"version":"1"}'), item(1)) +
     session_request(item(0, 10, 2), item(3, data=b"{}"), item(1), item(0, 5), item(2, length=64)))
seed("app_session_fuzzer", "access", session_request(item(0, 4), item(3, data=bytes([8, 0, 0, 0, 4, 0, 4, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                                                                   2, 0, 0, 0, 9, 0, 0, 0])), item(2, length=300)))
seed("app_session_fuzzer", "refused", session_request(item(0, 12, 1), item(0, 13, 1), item(0, 14, 1), item(0, 15, 0), item(4, 3),
                                                       item(5, 3)) + session_request(item(1, handle=9), item(2, handle=-1, length=10)))

# mDNS messages (the harness wraps each in UDP to the group, or to the card with flag 1): queries for
# the card's service, its instance, its host, with known answers, a probe, and a response.
def dns_name(name):
    return b"".join(bytes([len(p)]) + p for p in name.encode().split(b".")) + b"\0"


def dns(flags, questions=(), answers=(), authority=(), qu=False):
    out = struct.pack(">HHHHHH", 0, flags, len(questions), len(answers), len(authority), 0)
    for name, qtype in questions:
        out += dns_name(name) + struct.pack(">HH", qtype, 0x8001 if qu else 1)
    for name, rtype, rdata in list(answers) + list(authority):
        out += dns_name(name) + struct.pack(">HHIH", rtype, 1, 120, len(rdata)) + rdata
    return out


# The framing the network and TLS targets share: per item a flag byte, a 16-bit length and the bytes.
def records(*items):
    return b"".join(bytes([flag]) + struct.pack("<H", len(body)) + body for flag, body in items)


service, instance, host = "_tesral._tcp.local", "Quarn card._tesral._tcp.local", "quarn-card.local"
seed("network_mdns_fuzzer", "browse", records((0, dns(0, [(service, 12)])), (0, dns(0, [("_services._dns-sd._udp.local", 12)]))))
seed("network_mdns_fuzzer", "resolve", records((0, dns(0, [(instance, 33), (instance, 16)], qu=True)),
                                                (1, dns(0, [(host, 1), (host, 255)])), (0, dns(0, [(host, 28)]))))
seed("network_mdns_fuzzer", "known-answer", records((0, dns(0, [(service, 12)], answers=[(service, 12, dns_name(instance))]))))
seed("network_mdns_fuzzer", "probe", records((0, dns(0, [(host, 255)], authority=[(host, 1, bytes([169, 254, 9, 9]))])),
                                              (0, dns(0x8400, answers=[(host, 1, bytes([169, 254, 9, 9]))]))))
seed("network_mdns_fuzzer", "reverse", records((0, dns(0, [("20.10.254.169.in-addr.arpa", 12)]))))

# Frames for the kit (flags bit 0: a whole frame; else an IPv4 payload, bits 1-3 the protocol: 0
# ICMP, 1 IGMP, 2 TCP, 3 UDP; bit 4 to the broadcast): ARP, ping, UDP, a TCP handshake, IGMP.
card_mac, peer_mac = bytes([0, 0x0A, 0x35, 0, 1, 0x22]), bytes([2, 0, 0, 0, 0, 7])
card_ip, peer_ip = bytes([169, 254, 10, 20]), bytes([169, 254, 3, 4])
arp = b"\xff" * 6 + peer_mac + b"\x08\x06" + struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1) + peer_mac + peer_ip + bytes(6) + card_ip
ping = struct.pack(">BBHHH", 8, 0, 0, 1, 1) + b"ping" * 8
udp = struct.pack(">HHHH", 40000, 9951, 8 + 6, 0) + b"boot!1"
syn = struct.pack(">HHIIBBHHH", 40001, 2020, 1000, 0, 0x60, 0x02, 8192, 0, 0) + bytes([2, 4, 5, 0xB4])
ack = struct.pack(">HHIIBBHHH", 40001, 2020, 1001, 0, 0x50, 0x10, 8192, 0, 0)
igmp = struct.pack(">BBHI", 0x11, 100, 0, 0)
seed("network_frame_fuzzer", "arp-ping", records((1, arp), (0, ping), (2, igmp)))
seed("network_frame_fuzzer", "udp-tcp", records((6, udp), (4, syn), (4, ack), (4 | 16, syn), (6 | 16, udp)))

# Remote boot sessions: per step a kind (0 file, 1 quit, 2 other command, 3 a frame, 4 raw bytes), a
# name index (0 the manifest, 1-3 its signature, certificate and credentials, 4 "/app.bin"), flags, a
# 16-bit length and the bytes; the set from the image tool.
app = os.path.join(tmp, "boot.bin")
open(app, "wb").write(payload(3000, 11))
tool("image/image_set.py", "--out", os.path.join(tmp, "set"), "--version", "9.1", "--component",
     f"name=app.bin,type=bin,file={app},address=0x00100000")
mf = open(os.path.join(tmp, "set", "META", "Morwen.mf"), "rb").read()
img = open(os.path.join(tmp, "set", "app.bin"), "rb").read()


def boot_step(kind, name=0, flags=0, data=b""):
    return bytes([kind, name, flags]) + struct.pack("<H", len(data)) + data


seed("kesh_fuzz_remote_boot_session", "whole-set", boot_step(0, 0, 0, mf) + boot_step(0, 4, 0, img) + boot_step(1))
seed("kesh_fuzz_remote_boot_session", "companions", boot_step(0, 0, 0, mf) + boot_step(0, 1, 0, b"sig") +
     boot_step(0, 2, 0, b"crt") + boot_step(0, 3, 0, b"cpol") + boot_step(0, 4, 0, img) + boot_step(1, flags=1))
seed("kesh_fuzz_remote_boot_session", "odd", boot_step(2, flags=1, data=b"x") + boot_step(3, data=b"\x5a" * 40) +
     boot_step(4, data=bytes([0xF0, 0xFF, 0xFF, 0x7F, 1, 2])))
seed("kesh_fuzz_remote_boot_session", "lies", boot_step(0, 0, 0, mf) + boot_step(0, 4, 1, img) + boot_step(0, 6, 0, b"other"))

# A server's first flight for the card's TLS endpoint: per record a type index (0 handshake, 1 alert,
# 2 cipher change, 3 application data), a 16-bit length and the record's bytes.
def handshake(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


server_hello = handshake(2, b"\x03\x03" + bytes(range(32)) + b"\x00" + b"\xc0\x2b" + b"\x00" +
                         struct.pack(">H", 9) + b"\xff\x01\x00\x01\x00" + b"\x00\x0b\x00\x00")
chain = b"".join(len(c).to_bytes(3, "big") + c for c in certs[:2])
certificate = handshake(11, len(chain).to_bytes(3, "big") + chain)
key_exchange = handshake(12, b"\x03\x00\x17\x41\x04" + bytes(64) + b"\x04\x03\x00\x08" + bytes(8))
done = handshake(14, b"")
seed("kesh_fuzz_tls_records", "flight", records((0, server_hello), (0, certificate), (0, key_exchange),
                                                      (0, done)))
seed("kesh_fuzz_tls_records", "one-record", records((0, server_hello + certificate + key_exchange + done)))
seed("kesh_fuzz_tls_records", "alert", records((1, b"\x02\x28"), (3, b"early")))
seed("kesh_fuzz_tls_records", "raw", b"\x80" + b"\x16\x03\x03\x00\x04" + handshake(14, b""))

# The service tool's acknowledgement of the boot announcement, and frames a field short of it.
ack_frame = (bytes([1, 0, 0x5E, 1, 1, 0x19]) + peer_mac + b"\x08\x00" +
             struct.pack(">BBHHHBBH4s4s", 0x45, 0, 36, 1, 0, 64, 17, 0, peer_ip, bytes([239, 1, 1, 25])) +
             struct.pack(">HHHH", 30201, 30201, 16, 0) + b"BOOTACK!")
seed("network_boot_ack_fuzzer", "ack", ack_frame)
seed("network_boot_ack_fuzzer", "short-udp", ack_frame[:38] + b"\x00\x0d" + ack_frame[40:])
seed("network_boot_ack_fuzzer", "other-port", ack_frame[:34] + struct.pack(">H", 30202) + ack_frame[36:])

# Address texts as the EEPROM, the configuration and DHCP give them.
for i, text in enumerate([b"169.254.10.20", b"255.255.255.0", b"fe80::20a:35ff:fe00:122", b"::1", b"2001:db8::1:0:0:1",
                          b"::ffff:10.0.0.1", b"00:0a:35:00:01:22", b"00-0A-35-00-01-22", b"card-7.line.example",
                          b"1.2.3", b"1:2:3:4:5:6:7:8", b"fe80::1%eth0"]):
    seed("network_address_text_fuzzer", str(i), text)

# ENCF files from the tool under the harness's key, given as they come (flags bit 1).
for name, block in (("small-pieces", "64"), ("one-piece", "4096")):
    out = os.path.join(tmp, name + ".encf")
    tool("image/encf.py", plain, out, "--key", "42" * 32, "--block", block)
    seed("kesh_fuzz_encf", name, bytes([2]) + open(out, "rb").read())
seed("kesh_fuzz_repair", "stale", struct.pack("<H", 3069) + data3[:3069 * 4] + companion)
bit = os.path.join(tmp, "fpga.bit")
open(bit, "wb").write(payload(2048, 13))
tool("image/image_set.py", "--out", os.path.join(tmp, "set2"), "--version", "9.2", "--component",
     f"name=app.bin,type=bin,file={app},address=0x00100000", "--component", f"name=fpga.bit,type=bit,file={bit}")
mf2 = open(os.path.join(tmp, "set2", "META", "Morwen.mf"), "rb").read()
seed("kesh_fuzz_remote_boot_session", "bitstream", boot_step(0, 0, 0, mf2) + boot_step(0, 5, 0, open(os.path.join(tmp, "set2", "fpga.bit"), "rb").read()) +
     boot_step(0, 4, 0, open(os.path.join(tmp, "set2", "app.bin"), "rb").read()) + boot_step(1))
