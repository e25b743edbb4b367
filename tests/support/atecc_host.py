#!/usr/bin/python3
"""Host side of the ATECC command set, written from the data sheets: the CRC-16, command packets,
the Nonce, GenDig and CheckMac digests, the 608's I/O-protected ECDH output, and P-256 checks with
python3-cryptography. Every result is printed as hex on one line."""
import hashlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

SN8, SN01 = b"\xee", b"\x01\x23"


def crc16(data):
    crc = 0
    for byte in data:
        for bit in range(8):
            data_bit = (byte >> bit) & 1
            crc_bit = (crc >> 15) & 1
            crc = (crc << 1) & 0xFFFF
            if data_bit != crc_bit:
                crc ^= 0x8005
    return crc.to_bytes(2, "little")


def packet(opcode, p1, p2, data):
    body = bytes([len(data) + 7, opcode, p1]) + p2.to_bytes(2, "little") + data
    return b"\x03" + body + crc16(body)


def response(data):
    body = bytes([len(data) + 3]) + data
    return body + crc16(body)


def nonce_tempkey(randout, numin, mode):
    return hashlib.sha256(randout + numin + bytes([0x16, mode, 0])).digest()


def gendig(key, keyid, tempkey):
    head = bytes([0x15, 0x02]) + keyid.to_bytes(2, "little") + SN8 + SN01
    return hashlib.sha256(key + head + bytes(25) + tempkey).digest()


def checkmac(first, second, other=bytes(13)):
    msg = first + second + other[0:4] + bytes(8) + other[4:7] + SN8 + other[7:11] + SN01 + other[11:13]
    return hashlib.sha256(msg).digest()


def public_key(xy):
    return ec.EllipticCurvePublicNumbers(int.from_bytes(xy[:32], "big"), int.from_bytes(xy[32:], "big"),
                                         ec.SECP256R1()).public_key()


def main(argv):
    op = argv[1]
    args = [] if op == "packet" else [bytes.fromhex(a) for a in argv[2:]]
    if op == "crc":
        out = crc16(args[0])
    elif op == "packet":  # opcode p1 p2 data (numbers in hex)
        out = packet(int(argv[2], 16), int(argv[3], 16), int(argv[4], 16), bytes.fromhex(argv[5]))
    elif op == "response":
        out = response(args[0])
    elif op == "nonce":  # randout numin -> TempKey of mode 0
        out = nonce_tempkey(args[0], args[1], 0)
    elif op == "gendig":  # key keyid(2 bytes LE) tempkey
        out = gendig(args[0], int.from_bytes(args[1], "little"), args[2])
    elif op == "checkmac":  # key tempkey -> mode 1 response
        out = checkmac(args[0], args[1])
    elif op == "sha256":
        out = hashlib.sha256(args[0]).digest()
    elif op == "xor":
        out = bytes(a ^ b for a, b in zip(args[0], args[1]))
    elif op == "ecdh":  # peer private scalar, chip public X||Y -> shared X
        peer = ec.derive_private_key(int.from_bytes(args[0], "big"), ec.SECP256R1())
        out = peer.exchange(ec.ECDH(), public_key(args[1]))
    elif op == "pub":  # private scalar -> X||Y
        nums = ec.derive_private_key(int.from_bytes(args[0], "big"), ec.SECP256R1()).public_key().public_numbers()
        out = nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")
    elif op == "verify":  # X||Y message R||S
        sig = encode_dss_signature(int.from_bytes(args[2][:32], "big"), int.from_bytes(args[2][32:], "big"))
        try:
            public_key(args[0]).verify(sig, args[1], ec.ECDSA(hashes.SHA256()))
            out = b"\x01"
        except Exception:  # noqa: BLE001 - any failure is a bad signature
            out = b"\x00"
    elif op == "iodecrypt":  # io key, 48 bytes of output after the count -> secret
        mask = hashlib.sha256(args[0] + args[1][32:48]).digest()
        out = bytes(a ^ b for a, b in zip(args[1][:32], mask))
    else:
        raise SystemExit("unknown operation " + op)
    print(out.hex())


if __name__ == "__main__":
    main(sys.argv)
