# free, uptime and lspci against fake /proc and /sys files bound in a private
# mount namespace, and uptime in a time namespace with a chosen boot time.
import os
import re
import shutil
import subprocess
import tempfile

import corvane_harness as h


def in_namespace(script, files=None, unshare=("-m", "--propagation", "private")):
    """Runs script under sh in new namespaces, with $T a scratch directory
    holding files (a tuple is a symlink, "{T}" in its target the directory);
    returns the completed process."""
    t = tempfile.mkdtemp(prefix="corvane-sysinfo-")
    try:
        for path, content in (files or {}).items():
            full = os.path.join(t, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if isinstance(content, tuple):
                os.symlink(content[1].format(T=t), full)
            else:
                with open(full, "w") as f:
                    f.write(content)
        return subprocess.run(["unshare", *unshare, "sh", "-c", script], capture_output=True, text=True,
                              timeout=30 * h.SLOWDOWN,
                              env={"PATH": f"{h.LINKS}:/usr/bin:/bin:/usr/sbin:/sbin", "T": t, "TZ": "UTC"})
    finally:
        shutil.rmtree(t, ignore_errors=True)


def meminfo_total():
    with open("/proc/meminfo") as f:
        return int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1))


def free_rows(out):
    lines = out.split("\n")
    assert lines[0] == "             total       used       free     shared    buffers     cached", lines
    assert lines[4] == "" and len(lines) == 5, lines
    assert lines[1].startswith("Mem:   ") and lines[2].startswith("-/+ buffers/cache:"), lines
    assert lines[3].startswith("Swap:  "), lines
    for line, width in ((lines[1], 7 + 66), (lines[2], 18 + 22), (lines[3], 7 + 33)):
        assert len(line) == width, (line, width)
    return [int(v) for v in lines[1][7:].split()], [int(v) for v in lines[2][18:].split()], \
        [int(v) for v in lines[3][7:].split()]


def test_free_columns_and_cached_from_meminfo():
    # qemu-user cuts the memory totals to 32 bits.
    if os.geteuid() != 0 or h.TARGET:
        return "skip"
    fake = "MemTotal:  1 kB\nSwapCached:     777 kB\nCached:          12345 kB\nActive: 5 kB\n"
    r = in_namespace('mount --bind "$T/meminfo" /proc/meminfo && free', {"meminfo": fake})
    assert r.returncode == 0 and r.stderr == "", r
    mem, cache, swap = free_rows(r.stdout)
    total, used, free, shared, buffers, cached = mem
    # The totals come from the kernel, the cached figure from the file.
    assert total == meminfo_total() and cached == 12345, mem
    assert used == total - free, mem
    assert cache == [total - (cached + buffers + free), cached + buffers + free], (mem, cache)
    assert swap[1] == swap[0] - swap[2], swap

    r = in_namespace('mount --bind "$T/meminfo" /proc/meminfo && free', {"meminfo": "MemTotal: 1 kB\n"})
    assert r.returncode == 0 and free_rows(r.stdout)[0][5] == 0, r.stdout

    r = in_namespace('mount --bind "$T/none" /proc && free', {"none/x": ""})
    assert r.returncode == 1 and r.stdout == "", r
    # A sanitized build warns first that it cannot find its own executable.
    assert r.stderr.endswith("free: can't open '/proc/meminfo': No such file or directory\n"), r.stderr
    assert h.sanitized() or r.stderr.count("\n") == 1, r.stderr


def current_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def test_uptime_in_a_time_namespace():
    if os.geteuid() != 0:
        return "skip"
    load = r",  load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d\n"
    # Twenty seconds past the wanted minute keep the figure stable while the
    # namespace is made.
    for seconds, shown in ((86400 + 30 * 60, "1 day, 30 min"), (3 * 3600 + 5 * 60, " 3:05"),
                           (2 * 86400 + 23 * 3600 + 59 * 60, "2 days, 23:59"), (47 * 60, "47 min"),
                           (5 * 86400 + 60, "5 days, 1 min")):
        offset = int(seconds + 20 - current_uptime())
        r = in_namespace("uptime", unshare=("-T", "--boottime", str(offset)))
        assert r.returncode == 0 and r.stderr == "", r
        assert re.fullmatch(r" \d\d:\d\d:\d\d up " + re.escape(shown) + load, r.stdout), (shown, r.stdout)


LSPCI_TREE = {
    "devices/0000:00:03.0/uevent": "DRIVER=virtio-pci\nPCI_CLASS=20000\nPCI_ID=1AF4:1041\n"
                                   "PCI_SUBSYS_ID=1AF4:1100\nPCI_SLOT_NAME=0000:00:03.0\nMODALIAS=pci:v00001AF4\n",
    "real/0001:02:1f.7/uevent": "PCI_CLASS=c0330\nPCI_ID=8086:A36D\nPCI_SUBSYS_ID=0:0\nPCI_SLOT_NAME=0001:02:1f.7\n",
    "devices/0001:02:1f.7": ("symlink", "{T}/real/0001:02:1f.7"),
}


def test_lspci_over_a_fake_device_tree():
    if os.geteuid() != 0:
        return "skip"
    r = in_namespace('mount --bind "$T/devices" /sys/bus/pci/devices && for o in "" -m -k -mk -nv; do '
                     'lspci $o | sort; echo; done', LSPCI_TREE)
    assert r.returncode == 0 and r.stderr == "", r
    assert r.stdout.split("\n\n")[:5] == [
        "00:03.0 Class 0200: 1af4:1041\n02:1f.7 Class 0c03: 8086:a36d",
        '00:03.0 "Class 0200" "1af4" "1041" "1af4" "1100"\n02:1f.7 "Class 0c03" "8086" "a36d" "0000" "0000"',
        "00:03.0 Class 0200: 1af4:1041 virtio-pci\n02:1f.7 Class 0c03: 8086:a36d",
        '00:03.0 "Class 0200" "1af4" "1041" "1af4" "1100" "virtio-pci"\n'
        '02:1f.7 "Class 0c03" "8086" "a36d" "0000" "0000"',
        "00:03.0 Class 0200: 1af4:1041\n02:1f.7 Class 0c03: 8086:a36d"], r.stdout
    assert r.stdout.endswith("a36d\n\n") and r.stdout.count("\n") == 15, r.stdout
