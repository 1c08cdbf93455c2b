# date and touch with fixed times in a few zones. The clock is never set:
# the one case that asks for it runs as an unprivileged user, with the time
# it already is, and checks the refusal.
import os
import shutil
import time

import corvane_harness as harness
from corvane_harness import Case, Re

USAGE = Re(r"Corvane v1\.25\.1 \(\) multi-call binary\.\n\nUsage: .*")


def mtime_is(path, seconds):
    def check(d, result):
        st = os.stat(os.path.join(d, path))
        if st.st_mtime != seconds or st.st_atime != seconds:
            return f"{path}: times {st.st_atime}/{st.st_mtime}, wanted {seconds}"
    return check


REF = 1000000000   # Sun Sep  9 01:46:40 2001 UTC
JAN_2020_NOON_UTC = 1577880000

CASES = [
    Case("date epoch seconds", ["date", "-d", "@0", "+%s"], stdout="0\n"),
    # -1 seconds is a time like any other, not a failed conversion
    Case("date of negative seconds", ["date", "-d", "@-1"], stdout="Wed Dec 31 23:59:59 UTC 1969\n"),
    Case("date whose seconds are -1", None,
         sh="date -d '1969-12-31 23:59:59' +%s; TZ=Asia/Tokyo date -d '1970-01-01 08:59:59' +%s; date -d @-2 +%s",
         stdout="-1\n-1\n-2\n"),
    Case("date epoch in local time", ["date", "-d", "@0"], env={"TZ": "Asia/Tokyo"},
         stdout="Thu Jan  1 09:00:00 JST 1970\n"),
    Case("date day at midnight", ["date", "-d", "2020-01-01"], env={"TZ": "Europe/Berlin"},
         stdout="Wed Jan  1 00:00:00 CET 2020\n"),
    Case("date summer time decided by mktime", ["date", "-d", "2020-07-01 12:00", "+%H:%M %Z"],
         env={"TZ": "Europe/Berlin"}, stdout="12:00 CEST\n"),
    Case("date digits form", ["date", "-d", "202001011200.30", "+%F %T"], stdout="2020-01-01 12:00:30\n"),
    Case("date RFC 2822 numeric zone", ["date", "-R", "-d", "@1000000000"], env={"TZ": "America/New_York"},
         stdout="Sat, 08 Sep 2001 21:46:40 -0400\n"),
    Case("date -u -R names the zone", ["date", "-u", "-R", "-d", "@1000000000"], env={"TZ": "Asia/Tokyo"},
         stdout="Sun, 09 Sep 2001 01:46:40 UTC\n"),
    Case("date -I", ["date", "-I", "-d", "@1000000000"], stdout="2001-09-09\n"),
    Case("date -Iminutes", ["date", "-Iminutes", "-d", "@1000000000"], env={"TZ": "Asia/Kolkata"},
         stdout="2001-09-09T07:16+0530\n"),
    Case("date -Ihours -u", ["date", "-Ih", "-u", "-d", "@1000000000"], stdout="2001-09-09T01UTC\n"),
    Case("date -Iseconds", ["date", "-Is", "-d", "@1000000000"], stdout="2001-09-09T01:46:40+0000\n"),
    Case("date -I bad precision", ["date", "-Ix"], stderr=USAGE, status=1),
    Case("date -I and -R conflict", ["date", "-I", "-R"], stderr=USAGE, status=1),
    Case("date -s and -d conflict", ["date", "-s", "1", "-d", "2"], stderr=USAGE, status=1),
    Case("date %f format", ["date", "-d", "@0", "+%f"], stdout="1970.01.01-00:00:00\n"),
    Case("date empty format", ["date", "+"], stdout="\n"),
    Case("date -r file", ["date", "-r", "f", "+%s"], files={"f": ""},
         setup=lambda d: os.utime(os.path.join(d, "f"), (REF, REF)), stdout=f"{REF}\n"),
    Case("date -r missing", ["date", "-r", "nosuch"],
         stderr="date: can't stat 'nosuch': No such file or directory\n", status=1),
    Case("date -D format", ["date", "-D", "%d/%m/%Y", "-d", "05/06/2021", "+%F"], stdout="2021-06-05\n"),
    Case("date -D mismatch", ["date", "-D", "%d/%m", "-d", "x"], stderr="date: invalid date 'x'\n", status=1),
    Case("date invalid texts", None,
         sh="date -d 12:30x; date -d 123; date -d @x; echo done",
         stdout="done\n",
         stderr="date: invalid date '12:30x'\ndate: invalid date '123'\ndate: invalid date '@x'\n"),
    Case("date extra operand", ["date", "+%s", "0101", "x"], stderr=USAGE, status=1),
    Case("date long options", ["date", "--utc", "--date=@86400", "--rfc-2822"],
         stdout="Fri, 02 Jan 1970 00:00:00 UTC\n"),

    Case("touch creates", ["touch", "new"], expect_files={"new": ""}),
    Case("touch -c does not create", ["touch", "-c", "new"], expect_files={"new": None}),
    Case("touch -d sets both times", ["touch", "-d", "202001011200", "f"], files={"f": "x"},
         check=mtime_is("f", JAN_2020_NOON_UTC)),
    Case("touch -t in a zone", ["touch", "-t", "2020-01-01 21:00:00", "f"], env={"TZ": "Asia/Tokyo"},
         check=mtime_is("f", JAN_2020_NOON_UTC)),
    Case("touch -d creates with the time", ["touch", "-d", "@1000000000", "new"], check=mtime_is("new", REF)),
    Case("touch -d of the second before the epoch", ["touch", "-d", "@-1", "f"], files={"f": ""},
         check=mtime_is("f", -1)),
    Case("touch -r", ["touch", "-r", "ref", "f"], files={"ref": "", "f": ""},
         setup=lambda d: os.utime(os.path.join(d, "ref"), (5, REF)), check=mtime_is("f", REF)),
    Case("touch -d wins over -r", ["touch", "-r", "ref", "-d", "@0", "f"], files={"ref": "", "f": ""},
         setup=lambda d: os.utime(os.path.join(d, "ref"), (REF, REF)), check=mtime_is("f", 0)),
    Case("touch now", ["touch", "f"], files={"f": ""}, setup=lambda d: os.utime(os.path.join(d, "f"), (0, 0)),
         check=lambda d, r: None if abs(os.stat(os.path.join(d, "f")).st_mtime - time.time()) < 60 else "not now"),
    Case("touch bad date", ["touch", "-d", "2020-02-30x", "f"], stderr="touch: invalid date '2020-02-30x'\n",
         status=1, expect_files={"f": None}),
    Case("touch unreachable path goes on", ["touch", "no/such", "f"],
         stderr="touch: no/such: No such file or directory\n", status=1, expect_files={"f": ""}),
    Case("touch missing reference", ["touch", "-r", "nosuch", "f"],
         stderr="touch: can't stat 'nosuch': No such file or directory\n", status=1),
    Case("touch ignored options", ["touch", "-f", "-m", "-a", "f"], expect_files={"f": ""}),
    Case("touch without operands", ["touch"], stderr=USAGE, status=1),
]


def test_date_set_refused_for_unprivileged_user():
    import subprocess
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or not setpriv or harness.TARGET:   # a second user: not mapped under qemu
        return "skip"
    now = str(int(time.time()))
    p = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                        os.path.join(harness.LINKS, "date"), "-s", "@" + now, "+%s"],
                       capture_output=True, env={"TZ": "UTC"})
    assert p.returncode == 0, p
    assert p.stderr == b"date: can't set date: Operation not permitted\n", p
    assert p.stdout == (now + "\n").encode(), p
    p = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                        os.path.join(harness.LINKS, "date"), "-k"], capture_output=True)
    assert p.returncode == 1 and p.stderr == b"date: can't set kernel time zone: Operation not permitted\n", p
