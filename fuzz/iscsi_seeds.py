#!/usr/bin/env python3
"""Writes seed inputs for iscsi_fuzz into the folder given: one per surface,
each a selector byte followed by what a target would send."""
import os
import struct
import sys


def text(*entries):
    return b"".join(k.encode() + b"=" + v.encode() + b"\0" for k, v in entries)


def pdu(opcode, flags, data=b"", itt=0, ttt=0xFFFFFFFF, statsn=1, expcmdsn=1, maxcmdsn=8,
        byte36=0, tsih=0):
    header = bytearray(48)
    header[0] = opcode
    header[1] = flags
    header[5:8] = len(data).to_bytes(3, "big")
    header[14:16] = struct.pack(">H", tsih)
    header[16:20] = struct.pack(">I", itt)
    header[20:24] = struct.pack(">I", ttt)
    header[24:28] = struct.pack(">I", statsn)
    header[28:32] = struct.pack(">I", expcmdsn)
    header[32:36] = struct.pack(">I", maxcmdsn)
    header[36] = byte36
    return bytes(header) + data + b"\0" * ((4 - len(data) % 4) % 4)


def login(flags, data=b"", status=0):
    return pdu(0x23, flags, data, byte36=status, tsih=7)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    targets = text(("TargetName", "iqn.a"), ("TargetAddress", "10.0.0.1:3260,1"),
                   ("TargetName", "iqn.b"))
    seeds = {
        "pdus": bytes([0]) + pdu(0x20, 0x80, b"ping", itt=0xFFFFFFFF, ttt=5)
        + pdu(0x32, 0x80) + pdu(0x00, 0x80, b"x") + pdu(0x3F, 0x80, bytes(48)),
        "send_targets": bytes([1]) + targets,
        "discovery": bytes([2 | (4 << 2)])
        + login(0x81, text(("AuthMethod", "None")))
        + login(0x87, text(("InitialR2T", "Irrelevant"), ("MaxRecvDataSegmentLength", "65536")))
        + pdu(0x24, 0x00, targets[:10]) + pdu(0x24, 0x80, targets[10:]),
        "chap_logout": bytes([2 | (7 << 2)])
        + login(0x00, text(("AuthMethod", "CHAP")))
        + login(0x00, text(("CHAP_A", "5"), ("CHAP_I", "9"), ("CHAP_C", "0x0102030405")))
        + login(0x81)
        + login(0x87, text(("ImmediateData", "No"), ("FirstBurstLength", "8192")))
        + pdu(0x20, 0x80, itt=0xFFFFFFFF, ttt=3) + pdu(0x26, 0x80),
        "refused": bytes([2 | (1 << 2)]) + login(0x00, status=2),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
