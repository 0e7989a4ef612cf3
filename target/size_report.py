#!/usr/bin/python3
"""Prints how much of the chip an ARM image uses, from the linked ELF.

The link itself fails when an image does not fit the chip (MEMORY regions
and ASSERTs in the linker scripts). With --budget the report is also the
gate of the image's budget: it exits 1 when the flash used (code, constants
and the .data image) or the RAM used (data, bss, heap and every stack) is
above its figure, and the build stops there.

usage: size_report.py IMAGE.elf [--budget FLASH_BYTES RAM_BYTES]
"""

import argparse
import os
import sys

# Keep the source tree free of __pycache__.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf32  # noqa: E402

FLASH_SIZE = 512 * 1024
RAM_BASE = 0x40000000
RAM_SIZE = 32 * 1024
STACKS = ("usr", "irq", "fiq", "svc", "abt", "und")
STACK_NAMES = {"usr": "User/System", "irq": "IRQ", "fiq": "FIQ",
               "svc": "Supervisor", "abt": "Abort", "und": "Undefined"}


def kb(n):
    return f"{n / 1024:.1f} KB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("elf")
    ap.add_argument("--budget", nargs=2, type=int, metavar=("FLASH", "RAM"))
    args = ap.parse_args()
    image = elf32.Elf32(args.elf)
    sym = image.symbol
    name = os.path.splitext(os.path.basename(args.elf))[0]

    data = sym("__data_end") - sym("__data_start")
    text = sum(s.size for s in image.sections
               if s.alloc and s.kind == elf32.SHT_PROGBITS and s.addr < RAM_BASE)
    bss = sym("__bss_end") - sym("__bss_start")
    heap = sym("__heap_end") - sym("__heap_start")
    stacks = {k: sym(f"__stack_{k}_size") for k in STACKS}
    flash_used = sym("__flash_end")
    ram_used = sym("__ram_end") - RAM_BASE

    rows = [("text", text, "code and constants, in flash"),
            ("data", data, "in flash, copied to RAM"),
            ("bss", bss, "RAM, zeroed"),
            ("heap", heap, "RAM")]
    rows += [(f"stack {k}", stacks[k], STACK_NAMES[k]) for k in STACKS]
    print(f"{name}: memory use")
    for label, size, note in rows:
        print(f"  {label:<10}{size:>8} B   {note}")
    print(f"  flash used {flash_used:>7} B = {kb(flash_used)} / 512 KB "
          f"({100.0 * flash_used / FLASH_SIZE:.1f}%)")
    print(f"  RAM used {ram_used:>9} B = {kb(ram_used)} / 32 KB (including stacks) "
          f"({100.0 * ram_used / RAM_SIZE:.1f}%)")
    if not args.budget:
        return 0
    bflash, bram = args.budget
    over = flash_used > bflash or ram_used > bram
    print(f"  budget: flash {flash_used} B / {bflash // 1024} KB, "
          f"RAM {ram_used} B / {bram // 1024} KB: "
          f"{'OVER BUDGET' if over else 'within budget'}")
    print(f"  headroom: flash {bflash - flash_used} B, RAM {bram - ram_used} B")
    if over:
        print(f"{name}: over budget (flash {flash_used} B of {bflash} B, "
              f"RAM {ram_used} B of {bram} B)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
