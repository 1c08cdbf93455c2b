#!/usr/bin/env python3
"""Prints the stripped size of an executable and its 30 largest functions."""
import os
import subprocess
import sys
import tempfile

brief = sys.argv[1] == "--brief"
exe = sys.argv[-1]
with open(exe, "rb") as f:
    header = f.read(20)
# e_machine 8 is MIPS: use the cross tools for it.
prefix = "mipsel-linux-gnu-" if header[18] == 8 else ""
with tempfile.TemporaryDirectory() as d:
    stripped = os.path.join(d, "stripped")
    subprocess.run([prefix + "strip", "-o", stripped, exe], check=True)
    size = os.path.getsize(stripped)
print(f"stripped size of {exe}: {size} bytes ({size / 1024:.1f} KiB)")
if brief:
    sys.exit(0)
nm = subprocess.run([prefix + "nm", "-S", "--size-sort", "-C", "--radix=d", exe],
                    capture_output=True, text=True).stdout.splitlines()
functions = [l.split(None, 3) for l in nm if len(l.split(None, 3)) == 4 and l.split()[2] in "tTwW"]
print("largest functions:")
for addr, length, kind, name in functions[-30:][::-1]:
    print(f"  {int(length):7d}  {name}")
