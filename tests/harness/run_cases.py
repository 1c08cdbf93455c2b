#!/usr/bin/env python3
"""Runs one case file: its CASES table and any test_* functions it defines."""
import argparse
import importlib.util
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvane_harness as harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", required=True)
    parser.add_argument("--only", help="run only cases whose name contains this")
    parser.add_argument("casefile")
    args = parser.parse_args()
    harness.LINKS = os.path.abspath(os.environ.get("CORVANE_LINKS", args.links))
    if harness.TARGET or harness.sanitized():
        harness.SLOWDOWN = 4

    spec = importlib.util.spec_from_file_location("cases", args.casefile)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    passed = failed = skipped = 0
    names = set()
    for case in getattr(module, "CASES", []):
        if case.name in names:
            print(f"duplicate case name {case.name}")
            failed += 1
            continue
        names.add(case.name)
        if args.only and args.only not in case.name:
            continue
        outcome = harness.run_case(case)
        if outcome == "skip":
            skipped += 1
            print(f"skip {case.name} ({case.native_only or 'needs root'})")
        elif outcome:
            failed += 1
            print(f"FAIL {case.name}\n{outcome}\n")
        else:
            passed += 1
    for name in sorted(dir(module)):
        if not name.startswith("test_") or not callable(getattr(module, name)):
            continue
        if args.only and args.only not in name:
            continue
        try:
            if getattr(module, name)() == "skip":
                skipped += 1
                print(f"skip {name}")
                continue
            passed += 1
        except Exception:
            failed += 1
            print(f"FAIL {name}\n{traceback.format_exc()}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return 77 if skipped and not passed else 0


sys.exit(main())
