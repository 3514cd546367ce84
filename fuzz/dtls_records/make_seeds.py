#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_dtls_records into corpus/.

Each seed is a sequence of chunks: an operation byte (bit 7: the access point receives, else the
client; low bits: 0 a datagram as given, 1 the peer's record XORed with the bytes, 2 the peer's
record intact, 3 the peer's record with the bytes after it), a 16-bit little-endian length and the
bytes. The datagrams imitate DTLS 1.3 records (the unified header with and without its length, the
plaintext header of epoch 0) around the peer's own records. The generator is seeded: run it again
after changing a seed; the files it writes are committed.
"""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
AP = 0x80
RAW, XOR, INTACT, AFTER = 0, 1, 2, 3
rng = random.Random(20261214)


def chunk(op, data):
    return bytes([op]) + struct.pack("<H", len(data)) + data


def noise(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def unified(seq, length, body):
    """A unified header with S and L set, epoch bits 3: 0x2f, 16-bit sequence, 16-bit length."""
    return bytes([0x2F]) + struct.pack(">HH", seq, length) + body


def plaintext(content_type, epoch, seq, body):
    """The DTLS 1.2-shaped header of epoch 0: type, version fe fd, epoch, 48-bit sequence, length."""
    return bytes([content_type, 0xFE, 0xFD]) + struct.pack(">H", epoch) + seq.to_bytes(6, "big") \
        + struct.pack(">H", len(body)) + body


SEEDS = {
    "intact-both-ways": chunk(INTACT, b"hello") + chunk(AP | INTACT, b"world" * 20),
    "junk-between-records": chunk(INTACT, b"a") + chunk(RAW, noise(80)) + chunk(INTACT, b"b")
        + chunk(AP | RAW, noise(120)) + chunk(AP | INTACT, b"c"),
    "unified-header-exact-length": chunk(RAW, unified(0x0100, 80, noise(80))) + chunk(INTACT, b"after"),
    "unified-header-short-length": chunk(RAW, unified(0x0101, 0x0010, noise(80))) + chunk(INTACT, b"after"),
    "unified-header-long-length": chunk(RAW, unified(0x0102, 0x0400, noise(80))) + chunk(INTACT, b"after"),
    "unified-header-no-length": chunk(RAW, bytes([0x2B]) + struct.pack(">H", 7) + noise(60))
        + chunk(AP | RAW, bytes([0x28, 0x11]) + noise(40)) + chunk(AP | INTACT, b"x"),
    "record-tag-flipped": chunk(XOR, bytes(40) + b"\x01") + chunk(INTACT, b"next")
        + chunk(AP | XOR, bytes(60) + b"\x80") + chunk(AP | INTACT, b"next"),
    "record-header-flipped": chunk(XOR, b"\x00\x00\x01") + chunk(AP | XOR, b"\x00\x00\x00\x00\x40")
        + chunk(INTACT, b"z"),
    "record-then-junk": chunk(AFTER, noise(30)) + chunk(AFTER, unified(0x0200, 40, noise(40)))
        + chunk(AP | AFTER, noise(10)) + chunk(INTACT, b"q"),
    "plaintext-alert-and-hello": chunk(RAW, plaintext(21, 0, 5, b"\x02\x28"))
        + chunk(AP | RAW, plaintext(22, 0, 9, b"\x01" + noise(50))) + chunk(INTACT, b"still")
        + chunk(AP | INTACT, b"still"),
    "short-datagrams": chunk(RAW, b"") + chunk(RAW, b"\x2f") + chunk(RAW, b"\x2f\x01") + chunk(AP | RAW, b"\x17\xfe\xfd")
        + chunk(INTACT, b"k"),
}

os.makedirs(CORPUS, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(data)
