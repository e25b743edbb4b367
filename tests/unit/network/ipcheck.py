"""Reference answers for address texts, from Python's ipaddress module.

Reads lines "text prefix" on standard input and prints, for each, one line
"text prefix packed netmask network broadcast exploded" (byte values as hex),
then the same for COUNT random texts written in the forms the card accepts:
groups with or without leading zeros, mixed case, any one run of zero groups
written as "::", IPv4 parts with a leading zero where two digits allow it.
"""
import ipaddress
import random
import sys


def normalise_v4(text):
    # The card reads each part as decimal; Python refuses leading zeros.
    return ".".join(str(int(part, 10)) for part in text.split("."))


def answer(text, prefix):
    source = text if ":" in text else normalise_v4(text)
    net = ipaddress.ip_interface(f"{source}/{prefix}").network
    addr = ipaddress.ip_address(source)
    return " ".join([text, str(prefix), addr.packed.hex(), net.netmask.packed.hex(),
                     net.network_address.packed.hex(), net.broadcast_address.packed.hex(),
                     addr.exploded])


def random_v6(rng):
    groups = [0 if rng.random() < 0.4 else rng.randrange(0x10000) for _ in range(8)]
    digits = [format(g, "x") for g in groups]
    digits = [d.rjust(rng.randint(len(d), 4), "0") for d in digits]
    digits = [d.upper() if rng.random() < 0.3 else d for d in digits]
    runs = [(i, j) for i in range(8) for j in range(i + 1, 9) if all(g == 0 for g in groups[i:j])]
    if runs and rng.random() < 0.8:
        i, j = rng.choice(runs)
        text = ":".join(digits[:i]) + "::" + ":".join(digits[j:])
    else:
        text = ":".join(digits)
    return text, rng.randint(1, 128)


def random_v4(rng):
    parts = []
    for _ in range(4):
        value = rng.choice([rng.randrange(256), rng.randrange(10), 255, 0])
        parts.append(("0" + str(value)) if value < 10 and rng.random() < 0.3 else str(value))
    return ".".join(parts), rng.randint(1, 32)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    for line in sys.stdin:
        if line.strip():
            text, prefix = line.split()
            print(answer(text, int(prefix)))
    rng = random.Random(20260211)
    for n in range(count):
        print(answer(*(random_v6(rng) if n % 2 else random_v4(rng))))


main()
