#!/usr/bin/env python3
"""Runs each benchmark workload for corvane and for the standard tool of the
same job, alternately, several times after a warm-up, and prints per workload
the median time and peak memory of each, the median of the per-pair time
ratios, and whether the outputs differ. Usage: bench/run.py [--links DIR] [--runs N] [WORKLOAD...]"""
import argparse
import hashlib
import importlib.util
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


class Workload:
    """`ours` and `theirs` are shell command lines; {links} names the applet
    links. `prepare` makes the input files and returns a dict of names for the
    command lines. `compare` False for workloads whose outputs legitimately differ."""

    def __init__(self, name, ours, theirs, prepare=None, compare=True, stdin=None):
        self.name, self.ours, self.theirs = name, ours, theirs
        self.prepare, self.compare, self.stdin = prepare, compare, stdin


def load_workloads():
    found = []
    folder = os.path.join(HERE, "workloads")
    for f in sorted(os.listdir(folder)):
        if f.endswith(".py"):
            spec = importlib.util.spec_from_file_location(f[:-3], os.path.join(folder, f))
            module = importlib.util.module_from_spec(spec)
            module.Workload = Workload
            spec.loader.exec_module(module)
            found.extend(module.WORKLOADS)
    return found


# GNU time launches each command, so the peak memory is that of the command
# and its children alone, not of this interpreter they were forked from.
def run_once(command, stdin_path):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "/bin/sh", "-c", command],
                         stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    digest = hashlib.sha256()
    for chunk in iter(lambda: p.stdout.read(1 << 16), b""):
        digest.update(chunk)
    err = p.stderr.read().decode()
    p.wait()
    elapsed = time.perf_counter() - start
    if stdin_path:
        stdin.close()
    rss = err.strip().splitlines()[-1].split()[-1]
    return elapsed, int(rss), digest.hexdigest(), p.returncode


def stripped_size(exe):
    out = subprocess.run([sys.executable, os.path.join(HERE, "..", "scripts", "size_report.py"),
                          "--brief", exe], capture_output=True, text=True).stdout
    return out.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", default=os.path.join(HERE, "..", "build", "links"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    links = os.path.abspath(args.links)
    print(stripped_size(os.path.realpath(os.path.join(links, "corvane"))))
    print(f"{'workload':28} {'ours s':>9} {'theirs s':>9} {'ratio':>6} {'ours KiB':>9} {'theirs KiB':>10}  outputs")
    for w in load_workloads():
        if args.names and w.name not in args.names:
            continue
        needed = w.ours.split("{links}/")[1].split()[0].rstrip(";") if "{links}/" in w.ours else None
        if needed and not os.path.exists(os.path.join(links, needed)):
            print(f"{w.name:28} (skipped: {needed} is not built)")
            continue
        names = w.prepare() if w.prepare else {}
        names["links"] = links
        ours, theirs = w.ours.format(**names), w.theirs.format(**names)
        stdin = w.stdin.format(**names) if w.stdin else None
        run_once(ours, stdin)
        run_once(theirs, stdin)
        times = {"ours": [], "theirs": []}
        memory = {"ours": [], "theirs": []}
        digests = {"ours": set(), "theirs": set()}
        for _ in range(args.runs):
            for side, command in (("ours", ours), ("theirs", theirs)):
                elapsed, rss, digest, _ = run_once(command, stdin)
                times[side].append(elapsed)
                memory[side].append(rss)
                digests[side].add(digest)
        t_ours, t_theirs = statistics.median(times["ours"]), statistics.median(times["theirs"])
        # Each pair ran back to back, so the median of their ratios shrugs off
        # a load that changes between pairs better than a ratio of medians.
        ratio = statistics.median(a / b for a, b in zip(times["ours"], times["theirs"]))
        verdict = "same" if digests["ours"] == digests["theirs"] else ("DIFFER" if w.compare else "not compared")
        print(f"{w.name:28} {t_ours:9.4f} {t_theirs:9.4f} {ratio:6.2f} "
              f"{statistics.median(memory['ours']):9.0f} {statistics.median(memory['theirs']):10.0f}  {verdict}")


main()
