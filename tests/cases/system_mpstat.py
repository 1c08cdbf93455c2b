# mpstat against fake /proc/stat, /proc/interrupts and /proc/softirqs. For
# reports at intervals the files are FIFOs that a server in the namespace
# fills with the next sample each time mpstat opens them, so every figure
# is exact however long a second takes.
import json
import os
import re
import subprocess

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("mpstat -I takes exact words", ["mpstat", "-I", "FOO"], stderr=Re(r".*Usage: mpstat .*"), status=1),
    Case("mpstat count needs an interval", ["mpstat", "0", "5"], stderr=Re(r".*Usage: mpstat .*"), status=1),
    Case("mpstat bad interval", ["mpstat", "x"], stderr="mpstat: invalid number 'x'\n", status=1),
]

# Run inside a private mount namespace: binds each fake over its /proc file
# (a list of contents makes it a FIFO served in that order), runs mpstat
# and prints its output.
SERVER = r'''
import json, os, signal, subprocess, sys, threading
links, argv, fakes = json.loads(sys.argv[1])
subprocess.run(["mount", "-t", "tmpfs", "cvt", "/tmp"], check=True)
fifos = {}
for name, content in fakes.items():
    path = "/tmp/" + name
    if isinstance(content, list):
        os.mkfifo(path)
        fifos[path] = content
    else:
        with open(path, "w") as f:
            f.write(content)
    subprocess.run(["mount", "--bind", path, "/proc/" + name], check=True)
env = {"PATH": links + ":/usr/bin:/bin", "TZ": "UTC", "LC_ALL": "C"}
p = subprocess.Popen([links + "/mpstat"] + argv, stdout=subprocess.PIPE, env=env)

def reader_has_it(path):
    want = os.stat(path)
    try:
        for fd in os.listdir(f"/proc/{p.pid}/fd"):
            try:
                st = os.stat(f"/proc/{p.pid}/fd/{fd}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                return True
    except OSError:
        pass
    return False

stopping = threading.Lock()

def stopped():
    try:
        with open(f"/proc/{p.pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] in "Tt"
    except OSError:
        return True

def serve(path, contents):
    # One content per open. The content goes to the reader whose descriptor
    # exists, and it is written and the write end closed while the reader is
    # stopped: a reader that stops reading early (at a line it needs) could
    # otherwise close and open again before this close, and its next open
    # would share this pipe and see only its end. After the close, its
    # descriptor going can only mean the reader is done; only then may the
    # next open meet the next reader.
    for content in contents:
        fd = os.open(path, os.O_WRONLY)
        while not reader_has_it(path) and p.poll() is None:
            pass
        with stopping:
            try:
                os.kill(p.pid, signal.SIGSTOP)
            except ProcessLookupError:
                return
            while not stopped():
                pass
            os.write(fd, content.encode())
            os.close(fd)
            os.kill(p.pid, signal.SIGCONT)
        while reader_has_it(path) and p.poll() is None:
            pass

for path, contents in fifos.items():
    threading.Thread(target=serve, args=(path, contents), daemon=True).start()
sys.stdout.write(p.communicate(timeout=60)[0].decode())
sys.exit(p.returncode)
'''


def mpstat(argv, fakes):
    if os.geteuid() != 0:
        return None
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "python3", "-c", SERVER,
                        json.dumps([h.LINKS, argv, fakes])], capture_output=True, text=True, timeout=90)
    assert r.returncode == 0 and r.stderr == "", r
    header, _, rest = r.stdout.partition("\n")
    assert re.fullmatch(r"Linux \S+ \(\S+\)\t\d\d/\d\d/\d\d\t_\S+_\t\(4 CPU\)", header), header
    return re.sub(r"\d\d:\d\d:\d\d", "hh:mm:ss", rest)


# Processor 2 is offline; processor 3 has only guest time, so no interval.
STAT0 = """cpu  400 20 200 1300 40 20 10 10 100
cpu0 300 20 100 500 40 20 10 10 100
cpu1 100 0 100 800 0 0 0 0 0
cpu2 0 0 0 0 0 0 0 0 0
cpu3 0 0 0 0 0 0 0 0 5
intr 12345 100 50
ctxt 999
"""
INTERRUPTS0 = """           CPU0       CPU1       CPU2       CPU3
  0:        100         50          0          0   IO-APIC   2-edge      timer
  9:         20         30          0          0   IO-APIC   9-fasteoi   acpi
NMI:          7          8          0          0   Non-maskable interrupts
ERR:          3
"""
SOFTIRQS0 = """                    CPU0       CPU1       CPU2       CPU3
          HI:          1          2          0          0
IRQ_POLL_LONGER:        500        400          0          0
      NET_RX:         10          0          0          0
"""
UPTIME = "10.00 35.00\n"

UTILISATION = "\nhh:mm:ss     CPU    %usr   %nice    %sys %iowait    %irq   %soft  %steal  %guest   %idle\n"


def test_mpstat_since_boot():
    out = mpstat(["-A"], {"stat": STAT0, "interrupts": INTERRUPTS0, "softirqs": SOFTIRQS0, "uptime": UPTIME})
    if out is None:
        return "skip"
    assert out == (
        UTILISATION +
        "hh:mm:ss     all   15.00    1.00   10.00    2.00    1.00    0.50    0.50    5.00   65.00\n"
        "hh:mm:ss       0   20.00    2.00   10.00    4.00    2.00    1.00    1.00   10.00   50.00\n"
        "hh:mm:ss       1   10.00    0.00   10.00    0.00    0.00    0.00    0.00    0.00   80.00\n"
        "hh:mm:ss       2    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00\n"
        "hh:mm:ss       3    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00  100.00\n"
        # 12345 interrupts over one processor's 1000 jiffies at 100 a second;
        # each processor's own numbered interrupts over its own time.
        "\nhh:mm:ss     CPU    intr/s\n"
        "hh:mm:ss     all   1234.50\n"
        "hh:mm:ss       0     12.00\n"
        "hh:mm:ss       1      8.00\n"
        "hh:mm:ss       2      0.00\n"
        "hh:mm:ss       3      0.00\n"
        "\nhh:mm:ss     CPU       0/s       9/s     NMI/s     ERR/s\n"
        "hh:mm:ss       0     10.00      2.00      0.70      0.30\n"
        "hh:mm:ss       1      5.00      3.00      0.80      0.00\n"
        "hh:mm:ss       2      0.00      0.00      0.00      0.00\n"
        "hh:mm:ss       3      0.00      0.00      0.00      0.00\n"
        # A long name pushes the headings after it as little as it can.
        "\nhh:mm:ss     CPU      HI/s IRQ_POLL_LONGER/s NET_RX/s\n"
        "hh:mm:ss       0      0.10     50.00      1.00\n"
        "hh:mm:ss       1      0.20     40.00      0.00\n"
        "hh:mm:ss       2      0.00      0.00      0.00\n"
        "hh:mm:ss       3      0.00      0.00      0.00\n"), out


def test_mpstat_selection():
    fakes = {"stat": STAT0, "interrupts": INTERRUPTS0, "softirqs": SOFTIRQS0, "uptime": UPTIME}
    out = mpstat([], fakes)
    if out is None:
        return "skip"
    assert out == UTILISATION + \
        "hh:mm:ss     all   15.00    1.00   10.00    2.00    1.00    0.50    0.50    5.00   65.00\n", out
    out = mpstat(["-P", "1,3", "-I", "SUM"], fakes)
    assert out == "\nhh:mm:ss     CPU    intr/s\nhh:mm:ss       1      8.00\nhh:mm:ss       3      0.00\n", out
    # Without -P the interrupt table lists every processor.
    out = mpstat(["-I", "CPU", "-u"], fakes)
    assert out.count("\n") == 9 and out.endswith("hh:mm:ss       3      0.00      0.00      0.00      0.00\n"), out
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "python3", "-c", SERVER,
                        json.dumps([h.LINKS, ["-P", "4"], {"stat": STAT0}])], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 1 and r.stderr == "mpstat: not that many processors\n" and r.stdout == "", r


STAT1 = STAT0.replace("cpu  400 20 200 1300", "cpu  450 20 230 1620").replace(
    "cpu0 300 20 100 500", "cpu0 350 20 130 620").replace("cpu1 100 0 100 800", "cpu1 100 0 100 1000").replace(
    "intr 12345", "intr 12745")
STAT2 = STAT1.replace("cpu  450 20 230 1620", "cpu  560 20 340 2000").replace(
    "cpu0 350 20 130 620", "cpu0 450 20 130 720").replace("cpu1 100 0 100 1000", "cpu1 100 0 200 1100").replace(
    "cpu2 0 0 0 0", "cpu2 10 0 10 180").replace("intr 12745", "intr 13345")
INTERRUPTS1 = INTERRUPTS0.replace("  0:        100         50", "  0:        130         60").replace(
    "  9:         20         30", "  9:         30         40")
INTERRUPTS2 = INTERRUPTS1.replace("  0:        130         60          0", "  0:        130        100         10").replace(
    "  9:         30         40", "  9:         30         60")


def utilisation(label, rows):
    return UTILISATION.replace("hh:mm:ss", label if label == "Average:" else "hh:mm:ss") + "".join(
        f"{label:<11s} {cpu:>4s}" + "".join(f"{v:8.2f}" for v in values) + "\n" for cpu, values in rows)


def interrupt_sums(label, rows):
    return f"\n{label:<11s}  CPU    intr/s\n" + "".join(f"{label:<11s} {cpu:>4s} {v:9.2f}\n" for cpu, v in rows)


def test_mpstat_intervals_and_average():
    out = mpstat(["-u", "-I", "SUM", "-P", "ALL", "1", "2"],
                 {"stat": [STAT0, STAT0, STAT1, STAT2], "interrupts": [INTERRUPTS0, INTERRUPTS0, INTERRUPTS1,
                  INTERRUPTS2], "softirqs": SOFTIRQS0, "uptime": UPTIME})
    if out is None:
        return "skip"
    zero, idle = [0] * 9, [0] * 8 + [100]
    t = "hh:mm:ss"
    want = (
        utilisation(t, [("all", [12.5, 0, 7.5, 0, 0, 0, 0, 0, 80]), ("0", [25, 0, 15, 0, 0, 0, 0, 0, 60]),
                        ("1", idle), ("2", zero), ("3", idle)]) +
        interrupt_sums(t, [("all", 200), ("0", 20), ("1", 10), ("2", 0), ("3", 0)]) +
        # Processor 2 comes online: its counters count from zero.
        utilisation(t, [("all", [18.33, 0, 18.33, 0, 0, 0, 0, 0, 63.33]), ("0", [50, 0, 0, 0, 0, 0, 0, 0, 50]),
                        ("1", [0, 0, 50, 0, 0, 0, 0, 0, 50]), ("2", [5, 0, 5, 0, 0, 0, 0, 0, 90]), ("3", idle)]) +
        interrupt_sums(t, [("all", 300), ("0", 0), ("1", 30), ("2", 5), ("3", 0)]) +
        utilisation("Average:", [("all", [16, 0, 14, 0, 0, 0, 0, 0, 70]), ("0", [37.5, 0, 7.5, 0, 0, 0, 0, 0, 55]),
                                 ("1", [0, 0, 25, 0, 0, 0, 0, 0, 75]), ("2", [5, 0, 5, 0, 0, 0, 0, 0, 90]),
                                 ("3", idle)]) +
        interrupt_sums("Average:", [("all", 250), ("0", 10), ("1", 20), ("2", 5), ("3", 0)]))
    assert out == want, "\n" + out + "\nwanted\n" + want


def test_mpstat_interrupts_that_move_or_vanish():
    moved = """           CPU0       CPU1       CPU2       CPU3
  9:         30         40          0          0   IO-APIC   9-fasteoi   acpi
  0:        130         60          0          0   IO-APIC   2-edge      timer
LOC:          5          5          0          0   Local timer interrupts
ERR:          3
"""
    out = mpstat(["-I", "CPU", "1", "1"], {"stat": [STAT0, STAT0, STAT1], "interrupts": [INTERRUPTS0, INTERRUPTS0, moved],
                                           "softirqs": SOFTIRQS0, "uptime": UPTIME})
    if out is None:
        return "skip"
    table = ("CPU       9/s       0/s     LOC/s     ERR/s\n"
             "{t}       0      5.00     15.00        N/A      0.00\n"
             "{t}       1      5.00      5.00        N/A      0.00\n"
             "{t}       2      0.00      0.00        N/A      0.00\n"
             "{t}       3      0.00      0.00        N/A      0.00\n")
    assert out == "\nhh:mm:ss     " + table.format(t="hh:mm:ss") + "\nAverage:     " + table.format(
        t="Average:"), out
