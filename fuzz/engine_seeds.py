#!/usr/bin/env python3
"""Writes seed inputs for the sorted-table and log-replay fuzz targets.

Each seed is one byte (odd: the harness re-seals checksums) followed by a
table image or a log image built here from the stored formats.
Usage: engine_seeds.py TABLE_DIR LOG_DIR
"""
import os
import struct
import sys


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1))
    return crc ^ 0xFFFFFFFF


def varint(v):
    out = bytearray()
    while v >= 128:
        out.append((v & 127) | 128)
        v >>= 7
    out.append(v)
    return bytes(out)


def bloom_hash(data, seed=0xBC9F1D34):
    m = 0xC6A4A793
    h = (seed ^ (len(data) * m)) & 0xFFFFFFFF
    i = 0
    while i + 4 <= len(data):
        h = ((h + struct.unpack_from("<I", data, i)[0]) * m) & 0xFFFFFFFF
        h ^= h >> 16
        i += 4
    signed = lambda b: (b - 256 if b >= 128 else b) & 0xFFFFFFFF
    r = len(data) - i
    if r == 3:
        h = (h + (signed(data[i + 2]) << 16)) & 0xFFFFFFFF
    if r >= 2:
        h = (h + (signed(data[i + 1]) << 8)) & 0xFFFFFFFF
    if r >= 1:
        h = ((h + signed(data[i])) * m) & 0xFFFFFFFF
        h ^= h >> 24
    return h


def block(entries, interval=16, restarts_kept=True):
    data = bytearray()
    restarts = []
    last = b""
    counter = 0
    for key, value, deleted in entries:
        if counter < interval:
            shared = 0
            while shared < min(len(last), len(key)) and last[shared] == key[shared]:
                shared += 1
            restart = shared == 0
        else:
            counter = 0
            shared = 0
            restart = True
        if restart:
            restarts.append(len(data))
        data += varint(shared) + varint(len(key) - shared)
        data += varint(0 if deleted else len(value) + 1) + key[shared:] + (b"" if deleted else value)
        last = key
        counter += 1
    if restarts_kept:
        for r in restarts:
            data += struct.pack("<I", r)
        data += struct.pack("<I", len(restarts))
    return bytes(data) + struct.pack("<II", 0, crc32c(data))


def table(entries):
    blk = block(entries)
    bits = max(64, 10 * len(entries))
    bits = (bits + 7) // 8 * 8
    filt = bytearray(bits // 8)
    for key, _, _ in entries:
        h = bloom_hash(key)
        delta = ((h >> 17) | (h << 15)) & 0xFFFFFFFF
        for _ in range(7):
            filt[(h % bits) // 8] |= 1 << ((h % bits) % 8)
            h = (h + delta) & 0xFFFFFFFF
    region = bytes(filt) + struct.pack("<II", 0, 1)
    filter_offset = len(blk)
    meta_offset = filter_offset + len(region)
    keys = sum(len(k) for k, _, _ in entries)
    values = sum(len(v) for _, v, d in entries if not d)
    meta = struct.pack("<9Q", filter_offset, 0, keys, 1, len(entries), values, len(region),
                       filter_offset, len(region))
    handle = varint(0) + varint(len(blk))
    index = block([(entries[-1][0], handle, False)], interval=1, restarts_kept=False)
    index_offset = meta_offset + len(meta)
    footer = struct.pack("<4Q", index_offset, len(index), meta_offset, len(meta))
    return blk + region + meta + index + footer + footer + b"pedobear"


def record(key, value, deleted=False):
    return varint(len(key)) + key + varint(0 if deleted else len(value) + 1) + (b"" if deleted else value)


def batch(records):
    payload = b"".join(records)
    head = b"BWL1" + struct.pack("<II", len(records), len(payload))
    crc = crc32c(head + payload)
    out = head + struct.pack("<I", crc) + payload
    return out + bytes(-len(out) % 4096)


def write(directory, name, image):
    os.makedirs(directory, exist_ok=True)
    for flag in (0, 1):
        with open(os.path.join(directory, "%s-%d" % (name, flag)), "wb") as f:
            f.write(bytes([flag]) + image)


def main():
    tables, logs = sys.argv[1], sys.argv[2]
    write(tables, "one", table([(b"only", b"value", False)]))
    many = [(b"key%03d" % i, b"v" * (i % 7), i % 9 == 4) for i in range(0, 80, 2)]
    write(tables, "forty", table([(k, b"" if d else v, d) for k, v, d in many]))
    write(tables, "high-bytes", table([(b"\x80", b"a", False), (b"\x90\xff", b"", False),
                                       (b"\xfe\x01", b"", True), (b"\xff", b"z" * 20, False)]))
    write(logs, "one", batch([record(b"k", b"v")]))
    write(logs, "three", batch([record(b"a", b"1"), record(b"a", b"2")]) +
          batch([record(b"b", b"x" * 5000)]) + batch([record(b"a", b"", True)]))
    write(logs, "torn-tail", batch([record(b"a", b"1")]) + batch([record(b"b", b"2")])[:100] +
          bytes(4096 - 100))
    write(logs, "empty", bytes(8192))


if __name__ == "__main__":
    main()
