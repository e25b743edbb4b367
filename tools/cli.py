"""What the tools do with bad input: one line that names it and why, a non-zero status and no
traceback; a tool without its required arguments prints its usage. Status 2 for a bad command
line, 1 for a file or peer that cannot be used."""
import argparse
import errno
import ipaddress
import os
import subprocess
import sys


class Refused(Exception):
    """Input the tool cannot take, in words."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Parser(argparse.ArgumentParser):
    def error(self, message):
        if "required" in message:
            self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: {message}\n")


def hex_bytes(size=None):
    """An argument type: hex digits, `size` bytes of them when given."""
    def parse(text):
        try:
            value = bytes.fromhex(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not hex digits") from None
        if size is not None and len(value) != size:
            raise argparse.ArgumentTypeError(f"{size} bytes ({2 * size} hex digits), not {len(value)}")
        return value
    return parse


def ipv4(text):
    try:
        return str(ipaddress.IPv4Address(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an IPv4 address") from None


def port(text):
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"{text} is not a port (1 to 65535)")
    return int(text)


def positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a whole number of 1 or more")
    return int(text)


def number(text, what):
    """A whole number (decimal or 0x hexadecimal) of an argument's field."""
    try:
        return int(text, 0)
    except ValueError:
        raise Refused(f"{what} {text!r} is not a number", 2) from None


def require_file(path):
    """A file the tool reads, checked before the tool makes anything: `run` names it when missing."""
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)


def fields(text, option, required=()):
    """A "key=value,key=value" argument as a dict, each of `required` present."""
    out = {}
    for item in text.split(","):
        if "=" not in item:
            raise Refused(f"{option} {text}: not key=value,...", 2)
        key, value = item.split("=", 1)
        out[key] = value
    for key in required:
        if key not in out:
            raise Refused(f"{option} {text}: no {key}=", 2)
    return out


def run(main):
    """Runs a tool's main and exits with its status; bad input ends in one line."""
    prog = os.path.basename(sys.argv[0])
    try:
        status = main()
    except Refused as e:
        print(f"{prog}: {e}", file=sys.stderr)
        status = e.status
    except subprocess.CalledProcessError as e:
        status = e.returncode or 1  # the command has said why
    except OSError as e:
        where = f"{e.filename}: " if getattr(e, "filename", None) else ""
        print(f"{prog}: {where}{e.strerror or e}", file=sys.stderr)
        status = 1
    sys.exit(status)
