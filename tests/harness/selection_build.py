#!/usr/bin/env python3
"""Builds corvane with only some applets, checks that exactly those are in
the executable (its links, its table, and no entry function of any other
applet in the symbol table), then runs the case files of those applets
against that build."""
import argparse
import os
import re
import subprocess
import sys


def entries(listing):
    """name -> entry function, for every row of the applet list, built or not."""
    rows = {}
    for line in open(listing):
        if line.startswith("# ") or line.startswith("#\t") or not line.strip():
            continue
        fields = line.lstrip("#").split()
        if len(fields) == 4:
            rows[fields[0]] = fields[1]
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("selection", help="a file of applet names")
    parser.add_argument("casefiles", nargs="*")
    args = parser.parse_args()
    selection = [name for line in open(args.selection) if not line.startswith("#")
                 for name in line.replace(";", " ").split()]

    subprocess.run(["cmake", "-S", args.source, "-B", args.build, "-G", "Ninja", "-DCORVANE_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_CXX_COMPILER={args.compiler}",
                    f"-DCORVANE_APPLETS={os.path.abspath(args.selection)}"], check=True, stdout=subprocess.DEVNULL)
    # Two jobs, as ctest is told: the suite's timing-sensitive tests run beside it.
    subprocess.run(["cmake", "--build", args.build, "--target", "corvane", "-j", "2"], check=True,
                   stdout=subprocess.DEVNULL)

    links = os.path.join(args.build, "links")
    failures = []
    made = sorted(n for n in os.listdir(links) if n != "corvane")
    if made != sorted(selection):
        failures.append(f"links {made}, wanted {sorted(selection)}")
    exe = os.path.join(links, "corvane")
    for name in selection:
        if name in ("true", "false", "test", "[", "[["):
            continue
        shown = subprocess.run([exe, name, "--help"], capture_output=True)
        if shown.returncode != 0 or f"Usage: {name}".encode() not in shown.stderr:
            failures.append(f"{name} --help shows no usage: {shown.stderr!r}")
    missing = subprocess.run([exe, "awk" if "awk" not in selection else "tar", "--help"], capture_output=True)
    if missing.returncode != 127 or b"applet not found" not in missing.stderr:
        failures.append(f"an unselected applet answered: {missing.returncode} {missing.stderr!r}")

    symbols = subprocess.run([args.nm, "-C", exe], capture_output=True, text=True, check=True).stdout
    defined = set(re.findall(r" [Tt] (\w+)\(int, char\*\*\)$", symbols, re.M))
    rows = entries(os.path.join(args.source, "multicall", "applets.list"))
    wanted = {rows[n] for n in selection}
    extra = sorted(e for e in set(rows.values()) - wanted if e in defined)
    if extra:
        failures.append(f"entries of unselected applets linked: {extra}")
    if not wanted <= defined:
        failures.append(f"selected entries missing: {sorted(wanted - defined)}")
    if failures:
        print("\n".join(failures))
        return 1

    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_cases.py")
    status = 0
    for casefile in args.casefiles:
        print(f"== {os.path.basename(casefile)}", flush=True)
        code = subprocess.run([sys.executable, runner, "--links", links, casefile]).returncode
        if code not in (0, 77):
            status = 1
    return status


sys.exit(main())
