#!/usr/bin/env python3
"""The firmware's coverage by a fuzzing campaign, per folder.

    coverage.py COVERAGE.json SOURCE_ROOT
    coverage.py --edges SOURCE_ROOT TARGET=LOG...

COVERAGE.json is llvm-cov's export (text format) of the coverage build's
runs. Prints, for each firmware folder, the functions, lines, regions and
branches reached, then every function never reached with the reason on
record in unreached.txt (beside this script) for it.

With --edges: the edges (the fuzzer's own coverage points) per folder
that each target's corpus reached, from the output of the coverage build
of a target run with -runs=0 -print_coverage=1 over its corpus (LOG).
Only the inputs count there, not the start-up before the first one.
"""
import json
import os
import subprocess
import sys

FOLDERS = ["services", "console", "switch", "i2c", "board", "uip"]


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def reasons():
    table = {}
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unreached.txt")
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, _, why = line.rstrip("\n").partition("\t")
                table[name.strip()] = why.strip()
    return table


def main():
    data = json.load(open(sys.argv[1]))["data"][0]
    root = os.path.abspath(sys.argv[2]) + os.sep

    def folder(path):
        rel = os.path.abspath(path)[len(root):] if os.path.abspath(path).startswith(root) else ""
        top = rel.split(os.sep)[0]
        return top if top in FOLDERS else None

    totals = {f: {k: [0, 0] for k in ("functions", "lines", "regions", "branches")} for f in FOLDERS}
    for entry in data["files"]:
        f = folder(entry["filename"])
        if not f:
            continue
        for k in totals[f]:
            s = entry["summary"].get(k, {"count": 0, "covered": 0})
            totals[f][k][0] += s["covered"]
            totals[f][k][1] += s["count"]

    print("%-9s %18s %18s %18s %18s" % ("folder", "functions", "lines", "regions", "branches"))
    for f in FOLDERS:
        cells = []
        for k in ("functions", "lines", "regions", "branches"):
            got, of = totals[f][k]
            cells.append("%5d/%-5d %5.1f%%" % (got, of, 100.0 * got / of if of else 100.0))
        print("%-9s %s" % (f, " ".join("%18s" % c for c in cells)))
    print("(branches: the true and the false outcome of each condition, that is each edge leaving a\n"
          " decision; an edge out of a block without one runs whenever its region does)")

    unreached = {}
    for fn in data["functions"]:
        f = folder(fn["filenames"][0])
        if f and fn["count"] == 0:
            name = fn["name"].split(":", 1)[-1]  # static functions: "file.cpp:name"
            line = fn["regions"][0][0] if fn["regions"] else 0
            unreached.setdefault(f, []).append((name, os.path.relpath(fn["filenames"][0], root), line))
    names = demangle([n for items in unreached.values() for n, _, _ in items])
    why = reasons()
    print("\nfunctions never reached:")
    missing = 0
    for f in FOLDERS:
        for name, path, line in sorted(unreached.get(f, []), key=lambda x: (x[1], x[2])):
            pretty = names.get(name, name)
            reason = why.get(pretty.replace("(anonymous namespace)::", "").split("(")[0])
            if reason is None:
                missing += 1
                reason = "(no reason on record)"
            print("  %s:%d %s: %s" % (path, line, pretty, reason))
    if not unreached:
        print("  none")
    if missing:
        print("\n%d never reached without a reason in tests/fuzz/unreached.txt" % missing)


def edges(root, logs):
    root = os.path.abspath(root) + os.sep
    print("edges reached by each target's corpus (inputs only, start-up not counted):")
    print("%-9s" % "folder" + "".join("%20s" % name for name, _ in logs))
    table = {}
    for name, log in logs:
        for line in open(log, errors="replace"):
            if not line.startswith(("COVERED_FUNC:", "UNCOVERED_FUNC:")):
                continue
            words = line.split()
            got, of = (int(x) for x in words[4].split("/"))
            path = words[-1].rsplit(":", 1)[0]
            rel = path[len(root):] if path.startswith(root) else ""
            top = rel.split(os.sep)[0]
            if top in FOLDERS:
                cell = table.setdefault(top, {}).setdefault(name, [0, 0])
                cell[0] += got
                cell[1] += of
    for f in FOLDERS:
        row = "%-9s" % f
        for name, _ in logs:
            got, of = table.get(f, {}).get(name, [0, 0])
            row += "%20s" % ("%d/%d %.1f%%" % (got, of, 100.0 * got / of if of else 0))
        print(row)


if __name__ == "__main__":
    if sys.argv[1] == "--edges":
        edges(sys.argv[2], [a.split("=", 1) for a in sys.argv[3:]])
    else:
        main()
