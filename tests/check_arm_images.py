#!/usr/bin/python3
"""Checks the two ARM images in a build folder (build/arm by default):

- firmware and debug each exist as .elf, .bin, .hex and .map;
- the eight vector words sum to zero mod 2^32 (the boot loader's rule) in
  the .bin, and the .hex and the ELF hold the same bytes as the .bin;
- the IRQ vector is `ldr pc, [pc, #-0xFF0]` (through VICVectAddr);
- each image fits: firmware flash below the non-volatile store's sectors
  (0x78000), debug below the boot loader (0x7D000), and data, bss, heap and
  all stacks of each within 32 KB of SRAM less the boot ROM's top 32 bytes;
- debug shares nothing with firmware but the start-up code;
- in firmware, the interrupt routines, the CPSR guards, the switch bus and
  the ROM call are ARM code (the modules around them may be Thumb code).

usage: check_arm_images.py [BUILD_DIR]
"""

import os
import struct
import sys

MASK = 0xFFFFFFFF
IRQ_VECTOR = 0xE51FFFF0
RAM_BASE = 0x40000000
RAM_LIMIT = RAM_BASE + 32 * 1024 - 32
FLASH_LIMIT = {"firmware": 0x78000, "debug": 0x7D000}
SHF_ALLOC = 0x2
SHT_NOBITS = 8
PT_LOAD = 1
STT_OBJECT, STT_FUNC = 1, 2
SHN_UNDEF = 0

# Symbols of the start-up code, which both images carry.
STARTUP = {"_start", "_vectors", "main", "mainReturned", "undefinedHandler", "swiHandler",
           "prefetchAbortHandler", "dataAbortHandler", "fiqHandler", "unusedVectorHandler",
           "velmorSpin"}
# Functions of the firmware that must be ARM code whatever state the modules
# are built in: the core enters interrupt routines in ARM state, Thumb code
# has no MRS/MSR for the CPSR guards, the bus's instruction figures are
# those of ARM code, and the ROM call sets the CPSR too.
ARM_STATE = ("zarlinkIsr", "uart0Isr", "netTimerIsr", "unassignedVectorIsr",
             "disableIRQ", "enableIRQ", "restoreIRQ",
             "zarlinkIndexedRead", "zarlinkIndexedWrite", "zarlinkFrameWriteBurst",
             "zarlinkFrameReadBurst", "zarlinkFrameReadBlocks",
             "prepareSectors", "copyRamToFlash", "eraseSectors", "blankCheckSectors")
# Names that must never appear in the pin test image.
FIRMWARE_ONLY = ("clicharInit", "uart0TxOne", "uart0Init", "cliDoCommand", "eventq",
                 "armvicInit", "velmorInit", "lpcClockInit", "snprintf", "_write", "_sbrk")


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print(f"PASS: {what}")
        else:
            self.failed += 1
            print(f"FAIL: {what}")
        return ok


def read_elf(path):
    """Sections, load segments and defined symbols of a little-endian ELF32."""
    with open(path, "rb") as f:
        d = f.read()
    if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
        raise ValueError("not a little-endian ELF32 file")
    phoff, shoff = struct.unpack_from("<II", d, 28)
    phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", d, 42)
    shdrs = [struct.unpack_from("<10I", d, shoff + i * shentsize) for i in range(shnum)]
    shstr = shdrs[shstrndx]

    def cstr(table_off, off):
        end = d.index(b"\0", table_off + off)
        return d[table_off + off:end].decode()

    sections = []
    for s in shdrs:
        sections.append({"name": cstr(shstr[4], s[0]), "type": s[1], "flags": s[2],
                         "addr": s[3], "offset": s[4], "size": s[5]})
    segments = []
    for i in range(phnum):
        p = struct.unpack_from("<8I", d, phoff + i * phentsize)
        if p[0] == PT_LOAD:
            segments.append({"offset": p[1], "vaddr": p[2], "paddr": p[3], "filesz": p[4],
                             "memsz": p[5]})
    symbols = {}
    listed = []
    for s in shdrs:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = shdrs[s[6]][4]
        for off in range(s[4], s[4] + s[5], 16):
            name, value, size, info, _other, shndx = struct.unpack_from("<IIIBBH", d, off)
            if name and shndx != SHN_UNDEF:
                # A Thumb function's value has bit 0 set.
                symbols[cstr(strtab, name)] = (value, info & 0xF)
                listed.append((cstr(strtab, name), value, size, info & 0xF))
    return d, sections, segments, symbols, listed


def read_word(elf, sections, addr):
    """The word at a loaded address (a RAM address reads the section's file copy)."""
    for s in sections:
        if s["flags"] & SHF_ALLOC and s["type"] != SHT_NOBITS and s["addr"] <= addr < s["addr"] + s["size"]:
            return struct.unpack_from("<I", elf, s["offset"] + addr - s["addr"])[0]
    return None


def thumb_returns_without_bx(elf, sections, listed, fn):
    """Offsets of the returns in Thumb function fn (value with bit 0, size)
    that do not switch state: pop {.., pc} and mov pc, rN, which on this
    core stay in Thumb state. Literal pools ($d) are skipped."""
    _name, value, size = fn
    start = value & ~1
    marks = sorted((v, n[:2]) for n, v, _s, _k in listed
                   if n[:2] in ("$t", "$d", "$a") and start <= v < start + size)
    bad, state, addr = [], "$t", start
    while addr < start + size:
        while marks and marks[0][0] <= addr:
            state = marks.pop(0)[1]
        if state != "$t":
            addr += 2
            continue
        h = read_word(elf, sections, addr & ~3)
        h = (h >> 16 if addr & 2 else h) & 0xFFFF
        if (h & 0xFF00) == 0xBD00 or (h & 0xFF87) == 0x4687:
            bad.append(addr - start)
        addr += 4 if (h & 0xF800) == 0xF000 else 2  # a BL is two halfwords
    return bad


def check_arm_to_thumb(r, name, elf, sections, listed):
    """ARM code reaches Thumb code through the linker's stubs
    (ldr ip, [pc]; bx ip; .word target) and the start-up code's
    constructor tables; each Thumb function entered so must return with
    bx, or it would go on in Thumb state in its ARM caller."""
    funcs = {v: (n, v, sz) for n, v, sz, k in listed if k == STT_FUNC and v & 1}
    targets = []
    for n, v, _sz, _k in listed:
        if n.startswith("__") and n.endswith("_from_arm"):
            ok = (read_word(elf, sections, v) == 0xE59FC000
                  and read_word(elf, sections, v + 4) == 0xE12FFF1C)
            r.check(ok, f"{name}: {n} is an ARM-to-Thumb stub of the expected form")
            if ok:
                targets.append((n, read_word(elf, sections, v + 8)))
    for s in sections:
        if s["name"] in (".preinit_array", ".init_array") and s["type"] != SHT_NOBITS:
            for off in range(0, s["size"], 4):
                targets.append((f"{s['name']}[{off // 4}]",
                                struct.unpack_from("<I", elf, s["offset"] + off)[0]))
    for via, target in targets:
        if not target & 1:
            continue  # ARM code: its own unit returns with bx
        fn = funcs.get(target)
        bad = thumb_returns_without_bx(elf, sections, listed, fn) if fn else None
        r.check(fn is not None and not bad,
                f"{name}: Thumb code entered from ARM code ({via}) returns with bx"
                + (" (no function there)" if fn is None else "")
                + (f" ({fn[0]} +{', +'.join(f'0x{b:X}' for b in bad)})" if bad else ""))


def read_hex(path):
    """Address -> byte of an Intel HEX file; raises on a malformed record."""
    data = {}
    base = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if not line.startswith(":"):
                raise ValueError(f"not a HEX record: {line!r}")
            rec = bytes.fromhex(line[1:])
            if len(rec) < 5 or len(rec) != rec[0] + 5 or sum(rec) & 0xFF:
                raise ValueError(f"bad record: {line}")
            n, addr, kind, payload = rec[0], (rec[1] << 8) | rec[2], rec[3], rec[4:4 + rec[0]]
            if kind == 0:
                for i in range(n):
                    data[base + addr + i] = payload[i]
            elif kind == 1:
                break
            elif kind == 2:
                base = int.from_bytes(payload, "big") << 4
            elif kind == 4:
                base = int.from_bytes(payload, "big") << 16
    return data


def vector_words(blob):
    return struct.unpack_from("<8I", blob, 0)


def check_image(r, build, name):
    paths = {ext: os.path.join(build, f"{name}.{ext}") for ext in ("elf", "bin", "hex", "map")}
    present = {ext: os.path.isfile(p) and os.path.getsize(p) > 0 for ext, p in paths.items()}
    for ext in ("elf", "bin", "hex", "map"):
        r.check(present[ext], f"{name}.{ext} exists")
    if not all(present.values()):
        return None

    with open(paths["bin"], "rb") as f:
        binary = f.read()
    if not r.check(len(binary) >= 32, f"{name}.bin holds the vector table"):
        return None
    words = vector_words(binary)
    r.check(sum(words) & MASK == 0,
            f"{name}.bin: vector words sum to 0 mod 2^32 (0x14 = 0x{words[5]:08X})")
    r.check(words[6] == IRQ_VECTOR, f"{name}.bin: IRQ vector is 0x{IRQ_VECTOR:08X} "
            f"(got 0x{words[6]:08X})")

    try:
        hexdata = read_hex(paths["hex"])
        hex_ok = True
    except ValueError as e:
        hexdata, hex_ok = {}, False
        print(f"  {name}.hex: {e}")
    r.check(hex_ok, f"{name}.hex is well-formed Intel HEX")
    head = bytes(hexdata.get(a, 0) for a in range(32))
    r.check(all(a in hexdata for a in range(32)) and sum(vector_words(head)) & MASK == 0,
            f"{name}.hex: vector words sum to 0 mod 2^32")
    # The .bin fills gaps as erased flash (0xFF); the .hex leaves them out.
    same = (max(hexdata, default=-1) + 1 == len(binary)
            and all(binary[a] == b for a, b in hexdata.items())
            and all(binary[a] == 0xFF for a in range(len(binary)) if a not in hexdata))
    r.check(same, f"{name}.hex and {name}.bin hold the same image")

    try:
        elf, sections, segments, symbols, listed = read_elf(paths["elf"])
    except (ValueError, struct.error) as e:
        r.check(False, f"{name}.elf is a readable ELF32 ({e})")
        return None
    check_arm_to_thumb(r, name, elf, sections, listed)
    vectors = [s for s in sections if s["addr"] == 0 and s["size"] >= 32
               and s["flags"] & SHF_ALLOC and s["type"] != SHT_NOBITS]
    r.check(len(vectors) == 1 and elf[vectors[0]["offset"]:vectors[0]["offset"] + 32]
            == binary[:32], f"{name}.elf carries the same vector table as {name}.bin")

    flash_end = max([len(binary)] + [p["paddr"] + p["filesz"] for p in segments
                                     if p["filesz"] and p["paddr"] < RAM_BASE])
    limit = FLASH_LIMIT[name]
    r.check(flash_end <= limit,
            f"{name}: flash ends at 0x{flash_end:05X}, limit 0x{limit:05X}")
    ram = [s for s in sections if s["flags"] & SHF_ALLOC and s["size"]
           and RAM_BASE <= s["addr"] < RAM_BASE + 0x100000]
    ram_end = max([RAM_BASE] + [s["addr"] + s["size"] for s in ram])
    r.check(bool(ram) and ram_end <= RAM_LIMIT,
            f"{name}: RAM incl. heap and stacks ends at 0x{ram_end:08X} "
            f"({ram_end - RAM_BASE} B), limit 0x{RAM_LIMIT:08X}")
    return symbols


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "arm")
    r = Results()
    syms = {name: check_image(r, build, name) for name in ("firmware", "debug")}

    debug = syms["debug"]
    if debug is not None:
        r.check("main" in debug, "debug.elf defines main")
        leaked = sorted(s for s in debug if any(f in s for f in FIRMWARE_ONLY))
        r.check(not leaked, "debug.elf has no firmware symbol"
                + (f" (found {', '.join(leaked)})" if leaked else ""))
    firmware = syms["firmware"]
    if debug is not None and firmware is not None:
        def code_and_data(table):
            return {s for s, (_v, kind) in table.items() if kind in (STT_OBJECT, STT_FUNC)}
        # The linker's ARM/Thumb interworking stubs of the start-up code's
        # calls (a Thumb build) count as start-up code.
        def veneer(s):
            return s.startswith("__") and s.endswith(("_from_arm", "_from_thumb"))
        shared = sorted(s for s in (code_and_data(debug) & code_and_data(firmware)) - STARTUP
                        if not veneer(s))
        r.check(not shared, "debug shares no function or object with firmware but the "
                "start-up code" + (f" (shared: {', '.join(shared)})" if shared else ""))

    if firmware is not None:
        # A C++ name holds each identifier as its length and its letters.
        for fn in ARM_STATE:
            found = [(s, v) for s, (v, kind) in firmware.items()
                     if kind == STT_FUNC and s.startswith("_Z") and f"{len(fn)}{fn}" in s]
            thumb = [s for s, v in found if v & 1]
            r.check(found and not thumb, f"firmware: {fn} is ARM code"
                    + (" (not found)" if not found else "")
                    + (f" (Thumb: {', '.join(thumb)})" if thumb else ""))

    print(f"{r.passed} passed, {r.failed} failed")
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
