"""Expected number texts: Python's shortest repr, laid out by the data model's rules.

Writes one line per case, "<16 hex digits of the double's bits> <text>", for a seeded random
sample: arbitrary bit patterns, values around the fixed/scientific boundaries, integers beyond 2^53.
"""
import random
import struct
import sys
from decimal import Decimal


def layout(x):
    if x != x:
        return "nan"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    if x == 0.0:
        return "-0.0" if struct.pack(">d", x)[0] & 0x80 else "0.0"
    sign, digits, exp = Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    text = "".join(map(str, digits))
    e = len(digits) + exp - 1  # power of ten of the first digit
    out = "-" if sign else ""
    if -12 <= e <= 12:
        if e < 0:
            return out + "0." + "0" * (-e - 1) + text
        whole = e + 1
        if len(text) <= whole:
            return out + text + "0" * (whole - len(text)) + ".0"
        return out + text[:whole] + "." + text[whole:]
    out += text[0]
    if len(text) > 1:
        out += "." + text[1:]
    return out + "e" + ("-" if e < 0 else "") + str(abs(e))


def sample(rng, count):
    for _ in range(count):
        bits = rng.getrandbits(64)
        x = struct.unpack(">d", struct.pack(">Q", bits))[0]
        if x == x and abs(x) != float("inf"):
            yield x
    for e in (-14, -13, -12, -11, 11, 12, 13, 14):
        for _ in range(count // 20):
            yield rng.choice((1, -1)) * rng.uniform(1, 10) * 10.0 ** e
        yield 10.0 ** e
        yield float("1e%d" % e)
    for _ in range(count // 20):
        yield float(rng.randrange(2 ** 53, 2 ** 63))
        yield float(rng.randrange(1, 10 ** 6)) / 2 ** rng.randrange(1, 20)
    yield 5e-324
    yield 1.7976931348623157e308
    yield 2.2250738585072014e-308


def main():
    rng = random.Random(20261226)
    with open(sys.argv[1], "w") as out:
        for x in sample(rng, 2000):
            out.write("%016x %s\n" % (struct.unpack(">Q", struct.pack(">d", x))[0], layout(x)))


if __name__ == "__main__":
    main()
