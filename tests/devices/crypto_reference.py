#!/usr/bin/env python3
"""Independent decryption of one block of the encrypted device formats, straight
from the bytes of an image file, for the device tests.

  gcm IMAGE SLOT_OFFSET KEY_HEX BLOCK OUT
  xts IMAGE UNIT_OFFSET MASTER_HEX SALT_HEX LABEL_HEX UNIT OUT

Writes the 4096 plaintext bytes to OUT; exits 1 when authentication fails.
"""
import hashlib
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def read(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    if len(data) != size:
        sys.exit("short read")
    return data


def gcm(image, slot_offset, key_hex, block, out):
    slot = read(image, int(slot_offset), 8192)
    nonce, ciphertext, tag = slot[:12], slot[12:4108], slot[4108:4124]
    if any(slot[4124:]):
        sys.exit("slot tail not zero")
    try:
        plain = AESGCM(bytes.fromhex(key_hex)).decrypt(
            nonce, ciphertext + tag, struct.pack("<Q", int(block)))
    except InvalidTag:
        sys.exit(1)
    open(out, "wb").write(plain)


def xts(image, unit_offset, master_hex, salt_hex, label_hex, unit, out):
    master, salt = bytes.fromhex(master_hex), bytes.fromhex(salt_hex)
    key = master + hashlib.sha256(master + salt + bytes.fromhex(label_hex)).digest()
    tweak = hashlib.sha256(salt + struct.pack("<Q", int(unit))).digest()[:16]
    data = read(image, int(unit_offset), 4096)
    decryptor = Cipher(algorithms.AES(key), modes.XTS(tweak)).decryptor()
    open(out, "wb").write(decryptor.update(data) + decryptor.finalize())


if __name__ == "__main__":
    {"gcm": gcm, "xts": xts}[sys.argv[1]](*sys.argv[2:])
