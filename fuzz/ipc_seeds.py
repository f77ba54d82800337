#!/usr/bin/env python3
"""Writes seed inputs for ipc_fuzz into the folder given: a selector byte
(even: one frame body with (selector >> 1) & 3 descriptors offered; odd: a
byte stream of whole frames) followed by the bytes."""
import os
import struct
import sys

STRING, INT64, UINT64, BOOL, DATA, FD, ARRAY, DICT = range(1, 9)


def text(s):
    b = s if isinstance(s, bytes) else s.encode()
    return struct.pack("<I", len(b)) + b


def value(v):
    kind, payload = v
    if kind == STRING or kind == DATA:
        return bytes([kind]) + text(payload)
    if kind == INT64:
        return bytes([kind]) + struct.pack("<q", payload)
    if kind == UINT64:
        return bytes([kind]) + struct.pack("<Q", payload)
    if kind == BOOL:
        return bytes([kind, 1 if payload else 0])
    if kind == FD:
        return bytes([kind]) + struct.pack("<I", payload)
    if kind == ARRAY:
        return bytes([kind]) + struct.pack("<I", len(payload)) + b"".join(map(value, payload))
    return bytes([DICT]) + dict_items(payload)


def dict_items(items):
    return struct.pack("<I", len(items)) + b"".join(text(k) + value(v) for k, v in items)


def body(items, kind=1, ident=1, fds=0):
    return struct.pack("<BBHQ", 1, kind, fds, ident) + bytes([DICT]) + dict_items(items)


def frame(b):
    return struct.pack("<I", len(b)) + b


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    attrs = [("mode", (INT64, 0o755)), ("size", (UINT64, 4096))]
    bodies = {
        "ping": (0, body([("method", (STRING, "ping"))])),
        "write": (0, body([("method", (STRING, "write_file")), ("file_handle", (UINT64, 3)),
                           ("offset", (INT64, 0)), ("data", (DATA, b"x" * 64))])),
        "open_fd": (2, body([("method", (STRING, "open_volume")), ("image_fd", (FD, 0))],
                            fds=1)),
        "nested": (0, body([("targets", (ARRAY, [(DICT, [("target_name", (STRING, "iqn"))]),
                                                 (STRING, "x")])),
                            ("attrs", (DICT, attrs)), ("ok", (BOOL, True))], kind=3, ident=9)),
    }
    for name, (selector, b) in bodies.items():
        with open(os.path.join(out, "body-" + name), "wb") as f:
            f.write(bytes([selector]) + b)
    stream = b"".join(frame(b) for _, b in bodies.values() if b"image_fd" not in b)
    with open(os.path.join(out, "stream-frames"), "wb") as f:
        f.write(bytes([1]) + stream)
    with open(os.path.join(out, "stream-cut"), "wb") as f:
        f.write(bytes([1]) + stream[:-3])


if __name__ == "__main__":
    main()
