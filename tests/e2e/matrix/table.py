"""Prints the whole matrix from the matrix-<input>.json files that the tests wrote.
usage: /usr/bin/python3 table.py FOLDER   (the build folder's tests/e2e/matrix)"""
import glob
import json
import os
import sys

SHORT = {"pass": "ok", "FAIL": "FAIL", "not carried": "n/c"}


def main():
    runs = [json.load(open(p, encoding="utf-8")) for p in sorted(glob.glob(os.path.join(sys.argv[1], "matrix-*.json")))]
    if not runs:
        print("no matrix-*.json in", sys.argv[1])
        return 1
    cells = list(runs[0]["cells"])
    w = max(len(c) for c in cells)
    print(" " * w + "".join(f" {r['input']:>10}" for r in runs))
    for c in cells:
        print(f"{c:<{w}}" + "".join(f" {SHORT.get(r['cells'].get(c, ['-'])[0], '-'):>10}" for r in runs))
    print()
    for r in runs:
        for c, (status, why) in r["cells"].items():
            if status != "pass" or why:
                print(f"{r['input']} {c}: {status} {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
