#!/usr/bin/python3
"""Checks the budget gate of the ARM build (target/size_report.py) on the
firmware image of a build folder (build/arm by default):

- the image is within its budget (32 KB of flash, 8 KB of RAM with every
  stack) and the report exits 0;
- a budget equal to the figures used still passes;
- one byte less of flash, or of RAM, and the report says "OVER BUDGET",
  names the image on stderr and exits 1, which stops the build.

usage: check_size_gate.py [BUILD_DIR]
"""

import os
import re
import subprocess
import sys

FLASH_BUDGET = 32 * 1024
RAM_BUDGET = 8 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = os.path.join(HERE, "..", "target", "size_report.py")


def report(elf, flash, ram):
    return subprocess.run([sys.executable, REPORT, elf, "--budget", str(flash), str(ram)],
                          capture_output=True, text=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "arm")
    elf = os.path.join(build, "firmware.elf")
    if not os.path.isfile(elf):
        print(f"FAIL: {elf} exists")
        return 1
    failed = 0

    def check(ok, what):
        nonlocal failed
        print(f"{'PASS' if ok else 'FAIL'}: {what}")
        failed += not ok

    real = report(elf, FLASH_BUDGET, RAM_BUDGET)
    print(real.stdout, end="")
    flash = re.search(r"flash used\s+(\d+) B", real.stdout)
    ram = re.search(r"RAM used\s+(\d+) B", real.stdout)
    if not (flash and ram):
        print("FAIL: the report gives the flash and RAM used")
        return 1
    flash, ram = int(flash.group(1)), int(ram.group(1))
    check(real.returncode == 0 and "within budget" in real.stdout,
          f"firmware within {FLASH_BUDGET} B of flash and {RAM_BUDGET} B of RAM "
          f"(uses {flash} B and {ram} B)")

    cases = [
        ("a budget of exactly the figures used", flash, ram, 0),
        ("flash one byte over its budget", flash - 1, ram, 1),
        ("RAM one byte over its budget", flash, ram - 1, 1),
    ]
    for what, bflash, bram, rc in cases:
        r = report(elf, bflash, bram)
        verdict = "OVER BUDGET" if rc else "within budget"
        ok = r.returncode == rc and verdict in r.stdout
        if rc:
            ok = ok and "firmware: over budget" in r.stderr
        check(ok, f"{what}: exit {r.returncode} (wants {rc}), report says {verdict!r}")

    print(f"{len(cases) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
