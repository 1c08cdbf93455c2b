# hwclock against a stand-in clock: a FUSE file answering RTC_RD_TIME and
# RTC_SET_TIME, whose time stands still until it is set. Nothing here may
# set the system time, which is the whole machine's: -s and -t run without
# the capability to set it, and strace answers their clock calls.
import os
import re
import shutil
import subprocess
import tempfile
import time
from datetime import datetime, timezone

import corvane_harness as h
from corvane_harness import Case, Re

CASES = [
    Case("hwclock -r -w conflict", ["hwclock", "-r", "-w"], stderr=Re(r".*Usage: hwclock .*"), status=1),
    Case("hwclock -s -t conflict", ["hwclock", "-s", "-t"], stderr=Re(r".*Usage: hwclock .*"), status=1),
    Case("hwclock device missing", ["hwclock", "-f", "missing"], stderr="hwclock: can't open 'missing': No such file "
         "or directory\n", status=1),
    Case("hwclock on a file that is no clock", ["hwclock", "-w", "-f", "plain"], files={"plain": ""},
         stderr="hwclock: RTC_SET_TIME: Inappropriate ioctl for device\n", status=1),
    Case("hwclock -s on a file that is no clock", ["hwclock", "-s", "-f", "plain"], files={"plain": ""},
         stderr="hwclock: RTC_RD_TIME: Inappropriate ioctl for device\n", status=1),
]

FAKE_RTC = r'''
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <linux/rtc.h>
#include <string.h>
#include <time.h>

static struct rtc_time clock_now = {.tm_sec = 6, .tm_min = 5, .tm_hour = 4, .tm_mday = 3, .tm_mon = 1,
                                    .tm_year = 101, .tm_wday = 6, .tm_yday = 33};

static int fake_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, "/rtc0") == 0) {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int fake_open(const char *path, struct fuse_file_info *fi)
{
    return strcmp(path, "/rtc0") == 0 ? 0 : -ENOENT;
}

static int fake_ioctl(const char *path, int cmd, void *arg, struct fuse_file_info *fi, unsigned int flags,
                      void *data)
{
    if ((unsigned)cmd == RTC_RD_TIME) {
        memcpy(data, &clock_now, sizeof clock_now);
        return 0;
    }
    if ((unsigned)cmd == RTC_SET_TIME) {
        memcpy(&clock_now, data, sizeof clock_now);
        return 0;
    }
    return -ENOTTY;
}

static const struct fuse_operations operations = {
    .getattr = fake_getattr, .open = fake_open, .ioctl = fake_ioctl};

int main(int argc, char **argv)
{
    return fuse_main(argc, argv, &operations, NULL);
}
'''


class FakeClock:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-rtc-")
        self.mount = os.path.join(self.dir, "mnt")
        self.device = os.path.join(self.mount, "rtc0")
        os.mkdir(self.mount)
        source = os.path.join(self.dir, "fake_rtc.c")
        with open(source, "w") as f:
            f.write(FAKE_RTC)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
                               check=True).stdout.split()
        program = os.path.join(self.dir, "fake_rtc")
        subprocess.run(["gcc", "-o", program, source, *flags], check=True)
        self.process = subprocess.Popen([program, "-f", "-s", self.mount], stderr=subprocess.DEVNULL)
        while not os.path.exists(self.device):
            assert self.process.poll() is None, "the fake clock did not start"
            time.sleep(0.01)

    def hwclock(self, *options, tz="UTC", wrapper=()):
        p = subprocess.run([*wrapper, h.applet_path("hwclock"), *options, "-f", self.device], capture_output=True,
                           text=True, timeout=20 * h.SLOWDOWN, env={"TZ": tz, "LC_ALL": "C"})
        return p.returncode, p.stdout, p.stderr

    def close(self):
        # A mount namespace made elsewhere while the clock was mounted (other tests run side by side) keeps a
        # copy of the mount, and the file system only ends when its last copy goes; so the clock is told to
        # stop rather than left waiting for an unmount it may never see.
        subprocess.run(["fusermount3", "-u", "-z", self.mount])
        self.process.terminate()
        self.process.wait(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


def usable():
    return os.geteuid() == 0 and os.path.exists("/dev/fuse") and shutil.which("fusermount3") and \
        subprocess.run(["pkg-config", "--exists", "fuse3"]).returncode == 0


def shown(when):
    return when.strftime("%a %b %e %H:%M:%S %Y") + "  0.000000 seconds\n"


def test_hwclock_reads_and_sets_the_clock():
    if not usable():
        return "skip"
    clock = FakeClock()
    try:
        # The clock holds 2001-02-03 04:05:06; -u reads it as UTC, -l as local time.
        assert clock.hwclock("-u") == (0, "Sat Feb  3 04:05:06 2001  0.000000 seconds\n", "")
        assert clock.hwclock("-r", "-u", tz="EST5") == (0, "Fri Feb  2 23:05:06 2001  0.000000 seconds\n", "")
        assert clock.hwclock("-l", tz="EST5") == (0, "Sat Feb  3 04:05:06 2001  0.000000 seconds\n", "")
        # No /etc/adjtime here: local time unless told otherwise.
        if not os.path.exists("/etc/adjtime"):
            assert clock.hwclock(tz="EST5") == (0, "Sat Feb  3 04:05:06 2001  0.000000 seconds\n", "")
        # /etc/adjtime saying UTC, in a private overlay of /etc.
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", r'''set -e
            mkdir "$T/ov"; mount -t tmpfs cvt "$T/ov"; mkdir "$T/ov/u" "$T/ov/w"
            mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/ov/u,workdir=$T/ov/w" /etc
            printf '0.0 0 0.0\n0\nUTC\n' > /etc/adjtime
            hwclock -f "$D"; hwclock -l -f "$D"'''], capture_output=True, text=True, timeout=20 * h.SLOWDOWN,
                           env={"PATH": f"{h.LINKS}:/usr/bin:/bin", "TZ": "EST5", "T": clock.dir, "D": clock.device})
        assert r.stdout == "Fri Feb  2 23:05:06 2001  0.000000 seconds\nSat Feb  3 04:05:06 2001  0.000000 seconds\n" \
            and r.stderr == "", r
        code, out, err = clock.hwclock("-l", "-u")
        assert code == 1 and out == "" and "Usage: hwclock" in err, err

        for options, tz, hours_behind in ((["-u"], "EST5", 0), (["-l"], "EST5", 5), (["-l"], "UTC", 0)):
            before = int(time.time())
            assert clock.hwclock("-w", *options, tz=tz) == (0, "", "")
            after = int(time.time())
            code, out, err = clock.hwclock("-u")
            assert code == 0 and err == "", err
            stored = datetime.strptime(out, "%a %b %d %H:%M:%S %Y  0.000000 seconds\n").replace(tzinfo=timezone.utc)
            # The clock got the system time, as UTC or as local time.
            assert before - hours_behind * 3600 <= stored.timestamp() <= after - hours_behind * 3600, \
                (options, out, before, after)
    finally:
        clock.close()


NO_CLOCK_SETTING = ["setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time"]
CLOCK_CALLS = "settimeofday,clock_settime"


def test_hwclock_sets_the_system_time_only_in_its_calls():
    if not usable() or h.TARGET or not shutil.which("strace") or not shutil.which("setpriv"):
        return "skip"
    clock = FakeClock()
    try:
        assert clock.hwclock("-s", wrapper=NO_CLOCK_SETTING) == \
            (1, "", "hwclock: settimeofday: Operation not permitted\n")
        traced = NO_CLOCK_SETTING + ["strace", "-qq", "-e", "trace=" + CLOCK_CALLS, "-e",
                                     f"inject={CLOCK_CALLS}:retval=0"]
        zone = "settimeofday(NULL, {tz_minuteswest=%d, tz_dsttime=0}) = 0 (INJECTED)\n"
        clock_set = "clock_settime(CLOCK_REALTIME, {tv_sec=%d, tv_nsec=0}) = 0 (INJECTED)\n"
        # 2001-02-03 04:05:06 as UTC, and as local time five hours west.
        for options, want in ((["-s", "-u"], zone % 0 + zone % 300 + clock_set % 981173106),
                              (["-s", "-l"], zone % 300 + clock_set % 981191106),
                              (["-s"], zone % 300 + clock_set % 981191106)):
            assert clock.hwclock(*options, tz="EST5", wrapper=traced) == (0, "", want), options
        # -t moves the system time by the zone (an hour less in summer time)
        # unless the clock is in UTC; this zone keeps summer time from
        # October to April.
        for options, tz, zones, shift in ((["-t", "-u"], "EST5", [0, 300], 0),
                                          (["-t", "-l"], "XST-10XDT,M10.1.0,M4.1.0", [-660], -660 * 60)):
            before = int(time.time())
            code, out, err = clock.hwclock(*options, tz=tz, wrapper=traced)
            after = int(time.time())
            assert code == 0 and out == "", err
            lines = err.split("\n")
            assert lines[:-2] == [(zone % z).rstrip("\n") for z in zones] and lines[-1] == "", (options, err)
            set_to = int(re.fullmatch(r"clock_settime\(CLOCK_REALTIME, \{tv_sec=(\d+), tv_nsec=0\}\) = 0 "
                                      r"\(INJECTED\)", lines[-2]).group(1))
            assert before + shift <= set_to <= after + shift, (options, err, before, after)
    finally:
        clock.close()
