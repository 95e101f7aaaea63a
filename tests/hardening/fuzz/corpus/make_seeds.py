#!/usr/bin/env python3
"""Writes the seed inputs of the two fuzzers into row/ and discovery/ beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Row assembly: three bytes for the publisher's argument check, then steps. A step byte modulo 8:
# 0 write, 1 close, 2 failed read(), 3 failed wait, 4 batch of another usage, 5..7 batch of the row
# usage; a batch byte is followed by its record count and two bytes (low, high) per record.
RULE = bytes([1, 65, 64])
WRITE, CLOSE, FAILED_READ, FAILED_WAIT = 0, 1, 2, 3


def other_usage(count):
    return bytes([4, count]) + bytes(2 * count)


def batch(values, high=0):
    out = bytes([5, len(values)])
    for value in values:
        out += bytes([value & 0xFF, high])
    return out


def counting(count, first=1):
    return [(first + i) & 0xFF for i in range(count)]


ROWS = {
    "first-read-63": RULE + bytes([WRITE]) + batch(counting(63)),
    "first-read-64": RULE + bytes([WRITE]) + batch(counting(64), 0x81),
    "continued-40-23": RULE + bytes([WRITE]) + batch(counting(40)) + batch(counting(23, 41)),
    "continued-40-30-abandoned": RULE + bytes([WRITE]) + batch(counting(40)) + batch(counting(30, 41))
    + bytes([WRITE]) + batch(counting(63, 100)),
    "failed-and-foreign-reads": RULE + bytes([WRITE]) + batch(counting(40)) + other_usage(5)
    + bytes([FAILED_READ]) + batch(counting(23, 41)),
    # The second write's answer (63 records from 7) is read after it; the half row is abandoned.
    "write-during-assembly": RULE + bytes([WRITE]) + batch(counting(40)) + bytes([WRITE])
    + batch(counting(63, 7)) + bytes([WRITE]) + batch(counting(63, 90)),
    # Reads queued while the pass waits for a write are dropped by that write.
    "stale-reads-before-a-write": RULE + batch(counting(63, 50)) + other_usage(3) + bytes([WRITE])
    + batch(counting(63, 120)),
    "closed-mid-row": RULE + bytes([WRITE]) + batch(counting(20)) + bytes([CLOSE, WRITE])
    + batch(counting(64, 9)),
    "empty-and-failed-first-reads": bytes([0, 1, 2]) + bytes([WRITE, FAILED_WAIT, WRITE]) + batch([])
    + bytes([WRITE]) + batch(counting(63, 3)),
}


# Discovery record: vendor and product (little-endian signed 16 bits), a flags byte (3: the serial
# can be read), then the string descriptor's value bytes.
def device(vendor, product, flags, text):
    return struct.pack("<hhB", vendor, product, flags) + text


DEVICES = {
    "plain-serial": device(0x0B2C, 1, 3, b"SN0001\0"),
    "unterminated-256": device(0x0B2C, -0x7FFF, 3, b"A" * 256),
    "no-serial": device(0x0B2C, 0xAB, 0, b""),
    "invalid-utf8": device(0x0B2C, 1, 3, b"\xC3\x28\xE0\x80\x80\xED\xA0\x80\xF0\x9F\x98\x80\xC0\x80\xC1\x81\xFFabc\x80"),
    "valid-utf8": device(0x0B2C, 1, 3, "Ünïcødé €".encode() + b"\xED\xA0\xBD\xED\xB8\x80\0"),
    "path-cut": device(-1, -1, 3, b"9" * 250 + b"\0"),
}

for folder, seeds in (("row", ROWS), ("discovery", DEVICES)):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, folder, name), "wb") as seed:
            seed.write(data)
