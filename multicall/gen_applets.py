#!/usr/bin/env python3
# Build-time generator: turns applets.list and usage/*.txt into the applet
# table and the packed usage store, so the executable carries no start-up work,
# and into the header that declares every built applet entry once. An
# optional selection file (names separated by blanks, lines or ';'; lines
# starting with '#' are comments)
# limits the build to those applets.
import subprocess
import sys
from pathlib import Path

PRIVILEGE = {"drop": 0, "keep": 1, "root": 2}
FLAGS = {"-": 0, "nofork,noexec": 3, "noexec": 2}


def read_list(path):
    rows = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != 4 or fields[2] not in PRIVILEGE or fields[3] not in FLAGS:
            sys.exit(f"{path}:{number}: bad applet row: {line!r}")
        rows.append((fields[0], fields[1], PRIVILEGE[fields[2]], FLAGS[fields[3]]))
    rows.sort(key=lambda r: r[0].encode())
    names = [r[0] for r in rows]
    if len(set(names)) != len(names):
        sys.exit(f"{path}: an applet is listed twice")
    return rows


def select(rows, listing, selection):
    wanted = [name for line in selection.read_text().splitlines() if not line.startswith("#")
              for name in line.replace(";", " ").split()]
    if not wanted:
        sys.exit(f"{selection}: no applets selected")
    built = {r[0] for r in rows}
    known = set(built)
    for line in listing.read_text().splitlines():
        if line[:1] == "#" and line[1:2].strip() and len(line.split()) == 4:
            known.add(line[1:].split()[0])
    for name in wanted:
        if name not in known:
            sys.exit(f"{selection}: unknown applet '{name}'")
        if name not in built:
            sys.exit(f"{selection}: applet '{name}' is not built yet")
    return [r for r in rows if r[0] in wanted]


def usage_texts(rows, usage_dir):
    texts = []
    for name, *_ in rows:
        f = usage_dir / (name + ".txt")
        if not f.exists():
            sys.exit(f"missing usage text {f}")
        data = f.read_bytes()
        # Files end with a newline for editors; the stored text does not.
        if data.endswith(b"\n"):
            data = data[:-1]
        if b"\0" in data:
            sys.exit(f"{f}: NUL byte in usage text")
        texts.append(data)
    return texts


def c_bytes(data):
    out = []
    for i in range(0, len(data), 16):
        out.append("    " + "".join(f"{b},".ljust(5) for b in data[i:i + 16]).rstrip())
    return "\n".join(out)


def write_if_changed(path, text):
    # An unchanged output keeps its time stamp, so nothing that uses it rebuilds.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def entries_header(entries):
    # APPLET_BUILT_NAME_main lets code that runs another applet in-process
    # (the shell's built-ins) exist only when that applet is built.
    lines = ["// Generated from applets.list by gen_applets.py; do not edit.",
             "// Every built applet entry, declared once.", "#pragma once", ""]
    lines += [f"int {e}(int argc, char **argv);" for e in entries]
    lines += [""] + [f"#define APPLET_BUILT_{e} 1" for e in entries] + [""]
    return "\n".join(lines)


def main():
    listing, usage_dir, out_cpp, out_names, out_header = map(Path, sys.argv[1:6])
    rows = read_list(listing)
    if len(sys.argv) > 6:
        rows = select(rows, listing, Path(sys.argv[6]))
    if not rows:
        sys.exit("no applets")
    texts = usage_texts(rows, usage_dir)
    plain = b"".join(t + b"\0" for t in texts)
    packed = subprocess.run(["bzip2", "-1", "-c"], input=plain, check=True,
                            stdout=subprocess.PIPE).stdout
    if not packed.startswith(b"BZh1"):
        sys.exit("bzip2 produced an unexpected stream")
    packed = packed[2:]

    block = b"".join(r[0].encode() + b"\0" for r in rows) + b"\0"
    offsets = []
    pos = 0
    for r in rows:
        offsets.append(pos)
        pos += len(r[0]) + 1
    samples = [offsets[k] for k in range(16, len(rows), 16)]

    priv = bytearray((len(rows) + 3) // 4)
    flags = bytearray((len(rows) + 3) // 4)
    for i, r in enumerate(rows):
        priv[i // 4] |= r[2] << (2 * (i % 4))
        flags[i // 4] |= r[3] << (2 * (i % 4))

    entries = sorted(set(r[1] for r in rows))
    lines = ["// Generated from applets.list and usage/ by gen_applets.py; do not edit.",
             '#include "multicall/applet_table.h"', '#include "generated/applet_entries.h"', ""]
    lines += [f"const unsigned applet_count = {len(rows)};",
              f"const char applet_names[{len(block)}] = {{",
              c_bytes(block), "};",
              f"const unsigned short applet_samples[{max(len(samples), 1)}] = {{"
              + ", ".join(str(s) for s in samples) + "};",
              f"const unsigned applet_sample_count = {len(samples)};",
              "applet_entry const applet_entries[] = {"]
    lines += [f"    {r[1]}," for r in rows]
    lines += ["};",
              f"const unsigned char applet_privileges[{len(priv)}] = {{" + ", ".join(map(str, priv)) + "};",
              f"const unsigned char applet_run_flags[{len(flags)}] = {{" + ", ".join(map(str, flags)) + "};",
              "", f"const unsigned usage_packed_size = {len(packed)};",
              f"const unsigned usage_unpacked_size = {len(plain) + 1};",
              f"const unsigned usage_longest_text = {max(len(t) for t in texts)};",
              f"const unsigned char usage_store[{len(packed)}] = {{",
              c_bytes(packed), "};", ""]
    write_if_changed(out_cpp, "\n".join(lines))
    write_if_changed(out_names, "".join(r[0] + "\n" for r in rows))
    write_if_changed(out_header, entries_header(entries))


main()
