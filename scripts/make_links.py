#!/usr/bin/env python3
"""make_links.py NAMES TARGET DIR [--fresh]: one symlink per applet name in DIR
pointing at TARGET. Done here rather than in CMake, whose lists mangle the
names "[" and "[["."""
import os
import shutil
import sys

names_file, target, directory = sys.argv[1:4]
fresh = "--fresh" in sys.argv
if fresh and os.path.isdir(directory):
    shutil.rmtree(directory)
os.makedirs(directory, exist_ok=True)
with open(names_file) as f:
    names = [line.rstrip("\n") for line in f if line.strip()]
if fresh:
    names.append("corvane")
for name in names:
    path = os.path.join(directory, name)
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(target, path)
