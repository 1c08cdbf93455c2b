# insmod, lsmod and rmmod. This kernel has no module support, so the real
# calls fail with ENOSYS and /proc/modules is missing; strace shows what the
# calls were given and answers them in place of the kernel where a success
# or another error is needed. lsmod reads a fake /proc in a mount namespace.
import errno
import gzip
import os
import re
import shutil
import subprocess
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("insmod without a file", ["insmod"], stderr=Re(r".*Usage: insmod .*"), status=1),
    Case("insmod of a missing file", ["insmod", "missing.ko"],
         stderr="insmod: can't insert 'missing.ko': unknown symbol in module, or unknown parameter\n", status=2),
    Case("insmod without module support", ["insmod", "m.ko", "a=1"], files={"m.ko": "\x7fELF"},
         stderr="insmod: can't insert 'm.ko': kernel does not support requested operation\n",
         status={"mipsel": 89}.get(h.TARGET, errno.ENOSYS)),   # the status is the target's error number
    Case("rmmod without a module", ["rmmod"], stderr=Re(r".*Usage: rmmod .*"), status=1),
    Case("rmmod stops at the first failure", ["rmmod", "/lib/modules/x/foo-bar.ko", "other"],
         stderr="rmmod: can't unload module 'foo_bar': Function not implemented\n", status=1),
    Case("rmmod -a without module support", ["rmmod", "-a"], stderr="rmmod: rmmod: Function not implemented\n",
         status=1),
]


def traced(call, inject, *argv, cwd=None):
    command = ["strace", "-qq", "-X", "raw", "-e", "trace=" + call]
    if inject:
        command += ["-e", f"inject={call}:{inject}"]
    r = subprocess.run(command + [h.applet_path(argv[0]), *argv[1:]], capture_output=True, text=True,
                       timeout=30, cwd=cwd)
    r.stderr = re.sub(r"\) += ", ") = ", r.stderr)   # strace pads the results into a column
    return r


def strace_usable():
    return os.geteuid() == 0 and not h.TARGET and shutil.which("strace")


def test_insmod_hands_over_the_image_and_parameters():
    if not strace_usable():
        return "skip"
    t = tempfile.mkdtemp(prefix="corvane-insmod-")
    try:
        image = bytes(range(256)) * 20
        with open(os.path.join(t, "plain.ko"), "wb") as f:
            f.write(image)
        with open(os.path.join(t, "packed.ko.gz"), "wb") as f:
            f.write(gzip.compress(image))
        for name in ("plain.ko", "packed.ko.gz"):
            r = traced("init_module", None, "insmod", name, "a=1", "b=x y", cwd=t)
            # The gzip-packed module reaches the kernel unpacked.
            assert re.match(r'init_module\(0x[0-9a-f]+, 5120, "a=1 b=x y "\) = -1 ENOSYS', r.stderr), r.stderr
            assert r.returncode == 38, r
        r = traced("init_module", None, "insmod", "plain.ko", cwd=t)
        assert re.match(r'init_module\(0x[0-9a-f]+, 5120, ""\)', r.stderr), r.stderr
        for inject, status, reason in (("retval=0", 0, None), ("error=ENOEXEC", 8, "invalid module format"),
                                       ("error=ESRCH", 3, "module has wrong symbol version"),
                                       ("error=EEXIST", 17, "File exists")):
            r = traced("init_module", inject, "insmod", "plain.ko", cwd=t)
            assert r.returncode == status, (inject, r)
            if reason:
                assert r.stderr.endswith(f"insmod: can't insert 'plain.ko': {reason}\n"), (inject, r.stderr)
    finally:
        shutil.rmtree(t, ignore_errors=True)


def test_rmmod_names_and_flags():
    if not strace_usable():
        return "skip"
    nonblock, excl, trunc = os.O_NONBLOCK, os.O_EXCL, os.O_TRUNC
    for options, flags in (([], excl | nonblock), (["-w"], excl), (["-f"], excl | nonblock | trunc),
                           (["-s", "-w", "-f"], excl | trunc)):
        r = traced("delete_module", "retval=0", "rmmod", *options, "/lib/modules/x/foo-bar.ko.gz", "snd-hda.ko")
        assert r.returncode == 0, r
        assert r.stderr == (f'delete_module("foo_bar", {flags:#x}) = 0 (INJECTED)\n'
                            f'delete_module("snd_hda", {flags:#x}) = 0 (INJECTED)\n'), (options, r.stderr)
    r = traced("delete_module", "error=EFAULT", "rmmod", "-a")
    assert r.returncode == 0 and r.stderr == f"delete_module(NULL, {excl | nonblock:#x}) = -1 EFAULT (Bad address) " \
                                             "(INJECTED)\n", r
    r = traced("delete_module", "error=EBUSY", "rmmod", "-a")
    assert r.returncode == 1 and r.stderr.endswith("rmmod: rmmod: Device or resource busy\n"), r
    long_name = "m" * 300 + ".ko"
    r = traced("delete_module", "error=EBUSY", "rmmod", long_name, "never")
    assert r.returncode == 1 and r.stderr.count("delete_module(") == 1, r
    assert r.stderr.endswith("rmmod: can't unload module '%s': Device or resource busy\n" % ("m" * 255)), r.stderr


def test_lsmod():
    code, out, err = h.run_applet("lsmod")
    if os.path.exists("/proc/modules"):
        return "skip"
    assert (code, out, err) == (1, "", "lsmod: can't open '/proc/modules': No such file or directory\n")
    # qemu-user needs the real /proc while it starts the program.
    if os.geteuid() != 0 or h.TARGET:
        return "skip"
    t = tempfile.mkdtemp(prefix="corvane-lsmod-")
    try:
        modules = "dummy 16384 0 - Live 0x0000000000000000\nstp 12288 1 bridge, Live 0x0000000000000000\n"
        with open(os.path.join(t, "modules"), "w") as f:
            f.write(modules)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            f"mount --bind {t} /proc && exec {h.applet_path('lsmod')} ignored args"],
                           capture_output=True, text=True, timeout=30)
        # A sanitized build warns that it cannot find its own executable.
        assert r.returncode == 0 and (r.stderr == "" or h.sanitized()) and r.stdout == "\n" + modules, r
    finally:
        shutil.rmtree(t, ignore_errors=True)
