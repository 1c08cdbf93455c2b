#!/usr/bin/env python3
"""Checks the include layering of the source tree.

multicall/ is the bottom layer, common/ sits on it, and the applet areas sit
on common/. A file may include headers of its own directory and of the layers
below it; any other include is a crossing and must be in ALLOWED with its
reason. The units of common/ must also form no include cycle, so that they
layer from the bottom up.

Usage: check_layers.py [SOURCE_DIR]. Exit status 1 and one line per fault
when a rule is broken.
"""
import pathlib
import re
import sys

# generated/ holds what the build makes from multicall/'s applet list.
LAYERS = {'multicall': 0, 'generated': 0, 'common': 1}
AREAS = ('command_shell', 'text_tools', 'net_tools', 'system_tools', 'archives', 'file_tools')

# (including file, included header): why the crossing is right.
ALLOWED = {
    ('multicall/dispatch.cpp', 'archives/bzip2_decoder.h'):
        'the usage store is packed with bzip2; the decoder is a pure library',
    ('multicall/dispatch.cpp', 'common/options.h'):
        'an applet run inside another gets the option state saved and restored around it',
    ('system_tools/modules.cpp', 'archives/unpack.h'):
        'insmod loads gzip-compressed modules through the decompressor',
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(directory):
    return LAYERS.get(directory, 2 if directory in AREAS else None)


def check(root):
    faults = []
    used = set()
    common_edges = {}
    for directory in list(LAYERS) + list(AREAS):
        if not (root / directory).is_dir():
            continue
        for path in sorted((root / directory).glob('*.[ch]*')):
            if path.suffix not in ('.h', '.cpp'):
                continue
            name = f'{directory}/{path.name}'
            for header in INCLUDE.findall(path.read_text(errors='replace')):
                target = header.split('/')[0] if '/' in header else directory
                if directory == 'common' and target == 'common':
                    common_edges.setdefault(pathlib.Path(path.name).stem, set()).add(
                        pathlib.Path(header).stem)
                if target == directory:
                    continue
                own, other = layer(directory), layer(target)
                if other is not None and own is not None and other < own:
                    continue
                if (name, header) in ALLOWED:
                    used.add((name, header))
                    continue
                faults.append(f'{name}: includes "{header}" across the layers')
    for entry in sorted(set(ALLOWED) - used):
        faults.append(f'{entry[0]}: allowed crossing to "{entry[1]}" is no longer made; drop it')
    faults.extend(cycles(common_edges))
    return faults


def cycles(edges):
    """One fault per include cycle among the units of common/."""
    faults, done, path = [], set(), []

    def visit(unit):
        if unit in path:
            faults.append('common: include cycle ' + ' -> '.join(path[path.index(unit):] + [unit]))
            return
        if unit in done:
            return
        path.append(unit)
        for other in sorted(edges.get(unit, ())):
            if other != unit:
                visit(other)
        path.pop()
        done.add(unit)

    for unit in sorted(edges):
        visit(unit)
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f'check_layers: {len(faults)} layering fault(s)')
        return 1
    print('check_layers: include layering holds')
    return 0


if __name__ == '__main__':
    sys.exit(main())
