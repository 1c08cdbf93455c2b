# The kernel interfaces this machine lacks, for real in a throw-away x86-64
# VM (qemu, software emulation; a Malta board for the router's mipsel
# build): module loading and unloading, the RTC, /dev/mem, clearing the
# kernel ring, and powering off and restarting. The VM runs a script of applet
# calls from an initramfs and reports on its serial console.
import gzip
import os
import re
import shutil
import subprocess
import tempfile

import corvane_harness as h
import corvane_vm as vm

# Case files that boot this VM with a script of their own load this file
# and find the kernel through these.
KERNELS = vm.KERNELS
machine = vm.machine

# Process 1 of the VM: the file systems the applets need, then the script.
INIT = r'''
#include <sys/mount.h>
#include <unistd.h>
int main(void)
{
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mount("devtmpfs", "/dev", "devtmpfs", 0, 0);
    execl("/bin/sh", "sh", "/test.sh", (char *)0);
    return 127;
}
'''

APPLETS = ("sh", "insmod", "lsmod", "rmmod", "devmem", "hwclock", "poweroff", "reboot", "halt", "dmesg", "echo",
           "cat", "grep", "date")


def usable():
    return vm.usable(vm.machine()["compiler"]) and vm.find_module("drivers/net/dummy.ko")


def boot(script, scratch, until):
    """Boots the VM with script as /test.sh; returns the console text from
    the script's start up to the text until."""
    os.makedirs(scratch, exist_ok=True)
    root = vm.make_root(scratch, APPLETS)
    subprocess.run([vm.machine()["compiler"], "-static", "-Os", "-o", os.path.join(root, "init"), "-x", "c", "-"],
                   input=INIT.encode(), check=True)
    dummy = vm.find_module("drivers/net/dummy.ko")
    shutil.copy(dummy, os.path.join(root, "m", "dummy.ko"))
    with open(dummy, "rb") as f, open(os.path.join(root, "m", "dummy.ko.gz"), "wb") as out:
        out.write(gzip.compress(f.read()))
    with open(os.path.join(root, "test.sh"), "w") as f:
        f.write("export PATH=/bin TZ=UTC\necho BEGIN\n" + script)
    image = os.path.join(scratch, "initrd.gz")
    vm.pack(root, image)
    return vm.boot(image, until)


SCRIPT = r'''
insmod /m/dummy.ko.gz numdummies=3; echo "insmod $?"
lsmod | grep -c '^dummy '; cat /sys/class/net/dummy2/type
insmod /m/dummy.ko; echo "again $?"
rmmod dummy; echo "rmmod $?"; lsmod | grep -c '^dummy '
rmmod -w dummy.ko; echo "rmmod again $?"
devmem 0x7000 32 0x12345678; devmem 0x7000; devmem 0x7002 16; devmem 0x7003 b
devmem 0x6ffc 64 0x0123456789ABCDEF; devmem 0x6ffc 64; devmem 0x7000 w
hwclock -u -f /dev/rtc0
hwclock -s -u; date +%Y-%m-%d
TZ=EST5 hwclock -t -l; date +%Y-%m-%dT%H
hwclock -w -u; hwclock -r -u
echo "<6>cvt-ring-marker" > /dev/kmsg; dmesg -n 1; echo "console level $?"
dmesg -c | grep -c cvt-ring-marker; dmesg | grep -c cvt-ring-marker
echo END
'''


def test_modules_clock_memory_and_power_off_in_a_vm():
    if not usable():
        return "skip"
    scratch = tempfile.mkdtemp(prefix="corvane-vm-")
    try:
        console = boot(SCRIPT + "poweroff -f\necho not reached\n", scratch, until="reboot: Power down")
        lines = console.split("\n")
        body = lines[1:lines.index("END")] if "END" in lines else lines
        want = [
            "insmod 0", "1", "1",
            "insmod: can't insert '/m/dummy.ko': File exists", "again 17",
            "rmmod 0", "0",
            "rmmod: can't unload module 'dummy': No such file or directory", "rmmod again 1",
            "0x12345678", "0x1234", "0x12",
            "0x0123456789ABCDEF", "0x01234567",
        ]
        assert body[:len(want)] == want, console
        rest = body[len(want):]
        # The clock started at 2001-02-03 04:05:06 UTC; -t moves the system
        # time five hours on, and -w writes that back to the clock.
        assert len(rest) == 7 and re.fullmatch(r"Sat Feb  3 04:0\d:\d\d 2001  0\.000000 seconds", rest[0]), console
        assert rest[1:3] == ["2001-02-03", "2001-02-03T09"], console
        assert re.fullmatch(r"Sat Feb  3 09:0\d:\d\d 2001  0\.000000 seconds", rest[3]), console
        # This ring is the VM's own: -c really clears it.
        assert rest[4:] == ["console level 0", "1", "0"], console
        assert "reboot: Power down" in console and "not reached" not in console, console
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_reboot_and_halt_in_a_vm():
    if not usable():
        return "skip"
    scratch = tempfile.mkdtemp(prefix="corvane-vm-")
    try:
        console = boot("reboot -f -n\necho not reached\n", scratch, until="reboot: Restarting system")
        assert "reboot: Restarting system" in console and "not reached" not in console, console
        console = boot("halt -f\necho not reached\n", scratch + "/halt", until="reboot: System halted")
        assert "reboot: System halted" in console and "not reached" not in console, console
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
