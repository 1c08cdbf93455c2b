# Throw-away VMs for the tests: an initramfs holding the built executable and
# its applet links, booted in qemu-system (software emulation; a Malta board
# for the router's mipsel build) with a Debian kernel, the serial console
# read back by the test.
import glob
import gzip
import os
import re
import shutil
import subprocess
import threading

import corvane_harness as h

# scripts/test-deps.sh unpacks Debian kernels here: a cloud kernel for the
# native run, a Malta one for the router's mipsel.
KERNELS = os.environ.get("CORVANE_VM_KERNELS", "/var/cache/corvane")
MACHINES = {
    None: {"kernel": "vm-kernel", "compiler": "gcc",
           "qemu": ["qemu-system-x86_64", "-accel", "tcg"]},
    "mipsel": {"kernel": "vm-kernel-mipsel", "compiler": "mipsel-linux-gnu-gcc",
               "qemu": ["qemu-system-mipsel", "-M", "malta", "-cpu", "24Kc"]},
}


def machine():
    return MACHINES.get(h.TARGET)


def find_kernel():
    kernels = glob.glob(os.path.join(KERNELS, machine()["kernel"], "boot", "vmlinuz-*"))
    return kernels[0] if kernels else None


def find_module(path):
    """The module at PATH below the kernel's kernel/ directory ("drivers/net/dummy.ko"), or None."""
    found = glob.glob(os.path.join(KERNELS, machine()["kernel"], "lib", "modules", "*", "kernel", path))
    return found[0] if found else None


def unusable(*programs):
    """Why this machine cannot boot the VM (with PROGRAMS on the host side), or None."""
    m = machine()
    if not m:
        return f"no VM for the target {h.TARGET}"
    if os.geteuid() != 0:
        return "needs root"
    for program in (m["qemu"][0], "cpio") + programs:
        if not shutil.which(program):
            return f"{program} is not installed (scripts/test-deps.sh installs it)"
    if not find_kernel():
        return f"no kernel in {KERNELS}/{m['kernel']} (scripts/test-deps.sh unpacks it)"
    return None


def usable(*programs):
    return unusable(*programs) is None


ON_FIRST_USE = ("libm.so.6", "libresolv.so.2", "libcrypt.so.1")


def make_root(scratch, applets):
    """A root directory holding corvane as /bin/corvane, a link per applet
    named, and the C libraries of a dynamically linked executable."""
    root = os.path.join(scratch, "root")
    for d in ("bin", "proc", "sys", "dev", "tmp", "etc", "m"):
        os.makedirs(os.path.join(root, d))
    exe = os.path.realpath(os.path.join(h.LINKS, "corvane"))
    shutil.copy(exe, os.path.join(root, "bin", "corvane"))
    for name in applets:
        if name != "corvane":
            os.symlink("corvane", os.path.join(root, "bin", name))
    # The mipsel build is static.
    libraries = "" if h.TARGET else subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
    found = re.findall(r"(/\S+) \(0x", libraries)
    # The libraries the executable opens on first use sit beside libc.
    for lib in list(found):
        if os.path.basename(lib).startswith("libc.so"):
            found += [path for path in (os.path.join(os.path.dirname(lib), name) for name in ON_FIRST_USE)
                      if os.path.exists(path)]
    for lib in found:
        target = os.path.join(root, lib.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(lib, target)
    return root


def pack(root, image):
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
    archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files, capture_output=True,
                             check=True).stdout
    with open(image, "wb") as f:
        f.write(gzip.compress(archive, 1))


def boot(image, until, start="BEGIN\n", qemu_args=("-nic", "none"), prefix=(), append="", memory=256):
    """Boots the image; returns the console text from START up to the text
    UNTIL, when qemu is stopped (a halted or, on some boards, a powered-off
    VM does not end by itself). PREFIX runs qemu (in a network namespace)."""
    qemu = subprocess.Popen(list(prefix) + machine()["qemu"] + [
        "-m", str(memory), "-nographic", "-no-reboot", *qemu_args, "-rtc", "base=2001-02-03T04:05:06",
        "-kernel", find_kernel(), "-initrd", image, "-append", f"console=ttyS0 quiet panic=-1 {append}".strip()],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # Only a VM that never boots meets this.
    guard = threading.Timer(300 * h.SLOWDOWN, qemu.kill)
    guard.start()
    output = b""
    try:
        # A script that goes wrong ends process 1, and the panic that follows
        # restarts the VM, which ends qemu: this never waits for ever.
        while until.encode() not in output:
            chunk = qemu.stdout.read1(65536)
            if not chunk:
                break
            output += chunk
    finally:
        guard.cancel()
        qemu.kill()
        qemu.wait(timeout=60)
    console = output.decode(errors="replace").replace("\r\n", "\n")
    return console[console.find(start):]
