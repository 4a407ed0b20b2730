#!/usr/bin/env python3
"""An independent check of a signed loglib log with Python's own hmac module.

usage: chain_peer.py SECRET_FILE FILE...
Prints "ok", or "break FILE LINE" for the first line that does not follow the chain.
Exit 0 when the chain holds, 1 when it breaks.
"""
import gzip
import hashlib
import hmac
import re
import sys

LINE = re.compile(rb'(.*),"mac":"([0-9a-f]{64})"\}', re.S)


def read(path):
    opener = gzip.open if path.lower().endswith('.gz') else open
    with opener(path, 'rb') as f:
        return f.read()


def code(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def main():
    secret = open(sys.argv[1], 'rb').read()
    if secret.endswith(b'\n'):
        secret = secret[:-1]
    key = hashlib.sha256(secret).digest()
    files = []
    for path in sys.argv[2:]:
        data = read(path)
        if not data:
            continue
        first = data.split(b'\n', 1)[0]
        seq = re.search(rb'"chain_seq":"(\d+)"', first) if b'"chain_init":"1"' in first else None
        files.append((int(seq.group(1)) if seq else -1, path, data))
    files.sort(key=lambda f: f[0])

    prev, last_seq = None, None
    for _, path, data in files:
        lines = data.split(b'\n')
        for n, line in enumerate(lines, 1):
            if n == len(lines):
                if line:  # no line feed after the last line
                    return fail(path, n)
                break
            m = LINE.fullmatch(line)
            if not m:
                return fail(path, n)
            content, mac = m.group(1), bytes.fromhex(m.group(2).decode())
            opening = b'"chain_init":"1"' in content
            if n == 1 and not opening:
                return fail(path, n)
            if opening:
                if code(key, content + bytes(32)) != mac:
                    return fail(path, n)
                seq = int(re.search(rb'"chain_seq":"(\d+)"', content).group(1))
                prev_mac = re.search(rb'"prev_mac":"([0-9a-f]*)"', content)
                if last_seq is not None and (seq != last_seq + 1 or prev_mac is None
                                             or prev_mac.group(1).decode() != prev.hex()):
                    return fail(path, n)
                last_seq = seq
            elif code(key, content + prev) != mac:
                return fail(path, n)
            prev = mac
    print('ok')
    return 0


def fail(path, n):
    print('break', path, n)
    return 1


if __name__ == '__main__':
    sys.exit(main())
