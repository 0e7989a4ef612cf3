#!/usr/bin/python3
"""Post-link step of each ARM image.

The boot loader starts an image only when its eight vector words (0x00 to
0x1C) sum to zero mod 2^32; word 0x14, the reserved vector, carries the
balancing value. It is computed from the linked image and patched into the
ELF itself, so that the .elf (for JTAG), the .bin and the .hex (for the
serial boot loader) are the same bytes; the latter two are then made from
the patched ELF and checked. On any failure the outputs are removed, so a
bad image is never left behind to be flashed (and the next build relinks).

usage: vector_checksum.py --objcopy OBJCOPY IMAGE.elf IMAGE.bin IMAGE.hex
"""

import argparse
import os
import struct
import subprocess
import sys

# Keep the source tree free of __pycache__.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf32  # noqa: E402

VECTOR_WORDS = 8
CHECKSUM_ADDR = 0x14
MASK = 0xFFFFFFFF


def vector_sum(blob):
    return sum(struct.unpack_from(f"<{VECTOR_WORDS}I", blob, 0)) & MASK


def hex_bytes(path, first, count):
    """Bytes first..first+count-1 of an Intel HEX file (None where absent)."""
    out = [None] * count
    base = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            rec = bytes.fromhex(line[1:])
            if sum(rec) & 0xFF:
                raise ValueError(f"{path}: bad record checksum in {line}")
            n, addr, kind = rec[0], (rec[1] << 8) | rec[2], rec[3]
            payload = rec[4:4 + n]
            if kind == 0:
                for i, b in enumerate(payload):
                    a = base + addr + i
                    if first <= a < first + count:
                        out[a - first] = b
            elif kind == 2:
                base = int.from_bytes(payload, "big") << 4
            elif kind == 4:
                base = int.from_bytes(payload, "big") << 16
            elif kind == 1:
                break
    return out


def patch(image, elf_path):
    if image.e_machine != 40:
        raise ValueError(f"{elf_path}: not an ARM image")
    offset = image.file_offset(0, VECTOR_WORDS * 4)
    words = list(struct.unpack_from(f"<{VECTOR_WORDS}I", image.data, offset))
    slot = CHECKSUM_ADDR // 4
    words[slot] = 0
    words[slot] = (-sum(words)) & MASK
    with open(elf_path, "r+b") as f:
        f.seek(offset + CHECKSUM_ADDR)
        f.write(struct.pack("<I", words[slot]))
    return words[slot]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objcopy", required=True)
    ap.add_argument("elf")
    ap.add_argument("bin")
    ap.add_argument("hex")
    args = ap.parse_args()
    name = os.path.splitext(os.path.basename(args.elf))[0]
    try:
        image = elf32.Elf32(args.elf)
        value = patch(image, args.elf)
        # Gaps between sections read as erased flash.
        subprocess.run([args.objcopy, "-O", "binary", "--gap-fill", "0xff", args.elf, args.bin],
                       check=True)
        subprocess.run([args.objcopy, "-O", "ihex", args.elf, args.hex], check=True)
        # The .bin runs from 0 to the end of the data's copy in flash; any
        # other size means a section landed somewhere the loader would
        # write (or pad) to.
        flash_end = image.symbol("__flash_end")
        size = os.path.getsize(args.bin)
        if size != flash_end:
            raise ValueError(f"{args.bin}: {size} bytes, but the image ends at 0x{flash_end:X}")
        with open(args.bin, "rb") as f:
            head = f.read(VECTOR_WORDS * 4)
        if len(head) != VECTOR_WORDS * 4 or vector_sum(head) != 0:
            raise ValueError(f"{args.bin}: vector words do not sum to zero")
        from_hex = hex_bytes(args.hex, 0, VECTOR_WORDS * 4)
        if None in from_hex or bytes(from_hex) != head:
            raise ValueError(f"{args.hex}: vector table differs from {args.bin}")
    except (OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
        for path in (args.elf, args.bin, args.hex):
            if os.path.exists(path):
                os.remove(path)
        print(f"{name}: vector checksum step failed: {e}", file=sys.stderr)
        return 1
    print(f"{name}: vector checksum 0x{value:08X} at 0x{CHECKSUM_ADDR:02X}, "
          f"{os.path.basename(args.bin)} and {os.path.basename(args.hex)} verified")
    return 0


if __name__ == "__main__":
    sys.exit(main())
