# ls: long format field by field on files with known modes, sizes and times,
# sorting, column layout at several widths, and behaviour on a terminal.
import os
import time

import corvane_harness as harness
from corvane_harness import Case, Re

OLD = 1000000000            # Sun Sep  9 01:46:40 2001 UTC


def times(table):
    """setup: set mtimes (and atimes) of paths relative to the scratch dir."""
    def setup(d):
        for path, (atime, mtime) in table.items():
            os.utime(os.path.join(d, path), (atime, mtime), follow_symlinks=False)
    return setup


def chmods(table):
    def setup(d):
        for path, mode in table.items():
            os.chmod(os.path.join(d, path), mode)
    return setup


def both(*setups):
    def setup(d):
        for s in setups:
            s(d)
    return setup


NAMES = {f"n{i:02d}": "" for i in range(12)}
UID, GID = os.getuid(), os.getgid()

CASES = [
    Case("ls one per line to a pipe", ["ls"], files={"b": "", "a": "", "c/": None}, stdout="a\nb\nc\n"),
    Case("ls -a and -A", None, sh="ls -a; echo; ls -A", files={".h": "", "f": ""},
         stdout=".\n..\n.h\nf\n\n.h\nf\n"),
    Case("ls -d", ["ls", "-d", "dir"], files={"dir/x": ""}, stdout="dir\n"),
    Case("ls files before directories", ["ls", "dir", "f"], files={"dir/x": "", "f": ""},
         stdout="f\n\ndir:\nx\n"),
    Case("ls -R", ["ls", "-R", "t"], files={"t/a/b": "", "t/c": ""},
         stdout="t:\na\nc\n\nt/a:\nb\n"),
    Case("ls -p and -F", None, sh="ls -p; ls -F",
         files={"d/": None, "x": ("mode", 0o755, ""), "f": "", "l": ("symlink", "f"), "p": ("fifo",)},
         stdout="d/\nf\nl\np\nx\nd/\nf\nl@\np|\nx*\n"),
    Case("ls missing operand", ["ls", "nosuch", "f"], files={"f": ""}, stdout="f\n",
         stderr="ls: nosuch: No such file or directory\n", status=1),
    Case("ls newline in name stays raw in a pipe", ["ls"], files={"a\nb": ""}, stdout="a\nb\n"),
    Case("ls -i", ["ls", "-i", "f"], files={"f": ""}, stdout=Re(r" *\d+ f\n")),
    Case("ls -s", ["ls", "-s", "f"], files={"f": "x" * 5000}, stdout=Re(r" +(8|12|16) f\n")),
    Case("ls -Q", ["ls", "-Q"], files={'a"b': "", "c\\d": ""}, stdout='"a\\"b"\n"c\\\\d"\n'),

    # Long format: mode, links, numeric owner, size, date, name, link target.
    Case("ls -ln fields", ["ls", "-ln"],
         files={"file": "12345", "dir/": None, "link": ("symlink", "file")},
         setup=both(chmods({"file": 0o4751, "dir": 0o1777}),
                    times({"file": (OLD, OLD), "dir": (OLD, OLD), "link": (OLD, OLD)})),
         stdout=f"drwxrwxrwt    2 {UID:<8} {GID:<8}      4096 Sep  9  2001 dir\n"
                f"-rwsr-x--x    1 {UID:<8} {GID:<8}         5 Sep  9  2001 file\n"
                f"lrwxrwxrwx    1 {UID:<8} {GID:<8}         4 Sep  9  2001 link -> file\n"),
    Case("ls -l set-id bits without execute", ["ls", "-ln", "f"], files={"f": ""},
         setup=both(chmods({"f": 0o7644}), times({"f": (OLD, OLD)})),
         stdout=f"-rwSr-Sr-T    1 {UID:<8} {GID:<8}         0 Sep  9  2001 f\n"),
    Case("ls -l names", ["ls", "-l", "f"], files={"f": ""}, setup=times({"f": (OLD, OLD)}),
         stdout=Re(r"-rw-r--r--    1 \S{1,8} +\S{1,8} +0 Sep  9  2001 f\n")),
    Case("ls -g leaves out the owner", ["ls", "-gn", "f"], files={"f": "ab"}, setup=times({"f": (OLD, OLD)}),
         stdout=f"-rw-r--r--    1 {GID:<8}         2 Sep  9  2001 f\n"),
    Case("ls -l time zone", ["ls", "-ln", "f"], files={"f": ""}, env={"TZ": "America/New_York"},
         setup=times({"f": (OLD, OLD)}), stdout=f"-rw-r--r--    1 {UID:<8} {GID:<8}         0 Sep  8  2001 f\n"),
    Case("ls -e full time", ["ls", "-ln", "-e", "f"], files={"f": ""}, env={"TZ": "Asia/Tokyo"},
         setup=times({"f": (OLD, OLD)}),
         stdout=f"-rw-r--r--    1 {UID:<8} {GID:<8}         0 Sun Sep  9 10:46:40 2001 f\n"),
    Case("ls -l recent shows time of day", ["ls", "-ln", "f"], files={"f": ""},
         setup=lambda d: os.utime(os.path.join(d, "f"), (time.time() - 3600,) * 2),
         stdout=Re(rf"-rw-r--r--    1 {UID:<8} {GID:<8}         0 [A-Z][a-z][a-z] [ 1-3]\d \d\d:\d\d f\n")),
    Case("ls -l far future shows the year", ["ls", "-ln", "f"], files={"f": ""},
         setup=times({"f": (4102444800, 4102444800)}),      # 2100-01-01
         stdout=f"-rw-r--r--    1 {UID:<8} {GID:<8}         0 Jan  1  2100 f\n"),
    Case("ls -lh", ["ls", "-lnh", "f"], files={"f": "x" * 3000}, setup=times({"f": (OLD, OLD)}),
         stdout=Re(rf"-rw-r--r--    1 {UID:<8} {GID:<8} +\S+ Sep  9  2001 f\n")),
    Case("ls -l device", ["ls", "-ln", "/dev/null"],
         stdout=Re(r"crw-rw-rw-    1 0        0           1,   3 .{12} /dev/null\n")),
    Case("ls -lL follows", ["ls", "-lnL", "l"], files={"f": "abc", "l": ("symlink", "f")},
         setup=times({"f": (OLD, OLD)}), stdout=f"-rw-r--r--    1 {UID:<8} {GID:<8}         3 Sep  9  2001 l\n"),

    Case("ls -l shows a link to a directory as a link", ["ls", "-ln", "l"],
         files={"d/x": "", "l": ("symlink", "d")}, setup=times({"l": (OLD, OLD)}),
         stdout=f"lrwxrwxrwx    1 {UID:<8} {GID:<8}         1 Sep  9  2001 l -> d\n"),
    Case("ls -lH follows an operand link", ["ls", "-lnH", "l"], files={"d/x": "", "l": ("symlink", "d")},
         setup=times({"d/x": (OLD, OLD)}), stdout=f"-rw-r--r--    1 {UID:<8} {GID:<8}         0 Sep  9  2001 x\n"),
    Case("ls -lH does not follow links inside", ["ls", "-lnH", "d"], files={"d/l": ("symlink", "/")},
         setup=times({"d/l": (OLD, OLD)}),
         stdout=f"lrwxrwxrwx    1 {UID:<8} {GID:<8}         1 Sep  9  2001 l -> /\n"),
    Case("ls -dR does not recurse", ["ls", "-dR", "t"], files={"t/a/b": ""}, stdout="t\n"),
    Case("ls -lF marks by the link target", ["ls", "-lnF", "l"], files={"d/": None, "l": ("symlink", "d")},
         setup=times({"l": (OLD, OLD)}),
         stdout=f"lrwxrwxrwx    1 {UID:<8} {GID:<8}         1 Sep  9  2001 l -> d/\n"),
    Case("ls -h sizes", None, sh="ls -lnh a b c | cut -c 34-42",
         files={"a": "x" * 500, "b": "x" * 2048, "c": "x" * (3 * 1048576)}, stdout=Re(r" +500 \n +2\.0K \n +3\.0M \n")),

    # Sorting.
    Case("ls -S largest first", ["ls", "-S"], files={"a": "x", "b": "xxx", "c": "xx"}, stdout="b\nc\na\n"),
    Case("ls -r", ["ls", "-r"], files={"a": "", "b": ""}, stdout="b\na\n"),
    Case("ls -t newest first", ["ls", "-t"], files={"a": "", "b": "", "c": ""},
         setup=times({"a": (OLD, OLD + 10), "b": (OLD, OLD + 30), "c": (OLD, OLD + 20)}), stdout="b\nc\na\n"),
    Case("ls -t then -S: the last wins", ["ls", "-t", "-S"], files={"a": "xx", "b": "x"},
         setup=times({"a": (OLD, OLD), "b": (OLD, OLD + 5)}), stdout="a\nb\n"),
    Case("ls -S then -t: the last wins", ["ls", "-S", "-t"], files={"a": "xx", "b": "x"},
         setup=times({"a": (OLD, OLD), "b": (OLD, OLD + 5)}), stdout="b\na\n"),
    Case("ls -u sorts by access time", ["ls", "-u"], files={"a": "", "b": ""},
         setup=times({"a": (OLD + 9, OLD), "b": (OLD, OLD + 9)}), stdout="a\nb\n"),
    Case("ls -X", ["ls", "-X"], files={"b.a": "", "a.c": "", "c": "", "a.b": ""}, stdout="c\nb.a\na.b\na.c\n"),
    Case("ls -v", ["ls", "-v"], files={"f10": "", "f9": "", "f1": ""}, stdout="f1\nf9\nf10\n"),
    Case("ls equal sizes by name", ["ls", "-S"], files={"b": "x", "a": "x"}, stdout="a\nb\n"),

    # Columns: 12 names of 3 characters, column width 5.
    Case("ls -C width 80", ["ls", "-C", "-w", "80"], files=NAMES,
         stdout="n00  n01  n02  n03  n04  n05  n06  n07  n08  n09  n10  n11\n"),
    Case("ls -C width 24", ["ls", "-C", "-w", "24"], files=NAMES,
         stdout="n00  n03  n06  n09\nn01  n04  n07  n10\nn02  n05  n08  n11\n"),
    Case("ls -x width 24", ["ls", "-x", "-w", "24"], files=NAMES,
         stdout="n00  n01  n02  n03\nn04  n05  n06  n07\nn08  n09  n10  n11\n"),
    # Without -w the width is the terminal's, else COLUMNS, less one.
    Case("ls -C COLUMNS 25", ["ls", "-C"], files=NAMES, env={"COLUMNS": "25"},
         stdout="n00  n03  n06  n09\nn01  n04  n07  n10\nn02  n05  n08  n11\n"),
    Case("ls -C COLUMNS 20", ["ls", "-C"], files=NAMES, env={"COLUMNS": "20"},
         stdout="n00  n04  n08\nn01  n05  n09\nn02  n06  n10\nn03  n07  n11\n"),
    Case("ls -C COLUMNS 31 has six columns", ["ls", "-C"], files=NAMES, env={"COLUMNS": "31"},
         stdout="n00  n02  n04  n06  n08  n10\nn01  n03  n05  n07  n09  n11\n"),
    Case("ls -C without COLUMNS is 79 wide", ["ls", "-C"], files=NAMES,
         stdout="n00  n01  n02  n03  n04  n05  n06  n07  n08  n09  n10  n11\n"),
    Case("ls -C width 9 is one column", ["ls", "-C", "-w", "9"], files={"aaa": "", "bbb": ""},
         stdout="aaa\nbbb\n"),
    Case("ls -C uneven last column", ["ls", "-C", "-w", "6"], files={"a": "", "b": "", "c": ""},
         stdout="a  c\nb\n"),
    Case("ls -C with -F pads past indicators", ["ls", "-CF", "-w", "20"], files={"d/": None, "e": "", "f": ""},
         stdout="d/ e  f\n"),
    Case("ls -Ci widens columns", ["ls", "-Ci", "-w", "40"], files={"a": "", "b": ""},
         stdout=Re(r" *\d+ a +\d+ b\n")),
    Case("ls --color=always in a pipe", ["ls", "--color=always", "d", "f"], files={"d/": None, "f": ""},
         stdout="\33[0;0mf\33[0m\n\nd:\n"),
    Case("ls --color=never", ["ls", "--color=never"], files={"f": ""}, stdout="f\n"),
    Case("ls --color bad word", ["ls", "--color=maybe"], stderr=Re(r".*Usage: ls.*"), status=1),
    Case("ls -w not a number", ["ls", "-w", "x"], stderr="ls: invalid number 'x'\n", status=1),
]


def test_ls_on_a_terminal_columns_colours_and_question_marks():
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        for name in ("dir", "exe", "plain", "bad\x01name"):
            path = os.path.join(d, name)
            if name == "dir":
                os.mkdir(path)
            else:
                open(path, "w").close()
        os.chmod(os.path.join(d, "exe"), 0o755)
        os.symlink("bad\x01name", os.path.join(d, "link"))
        t = harness.Pty(["ls", "-C"], cwd=d, cols=80)
        t.wait()
        out = t.output.decode("latin-1")
        assert "\x01" not in out, out
        assert "\33[1;31mbad?name\33[0m" not in out and "bad?name" in out, out
        assert "\33[1;34mdir\33[0m" in out and "\33[1;32mexe\33[0m" in out, out
        assert "\r\n" in out and out.count("\r\n") == 1, out      # one row
        t = harness.Pty(["ls", "-l", "link"], cwd=d, cols=80)
        t.wait()
        out = t.output.decode("latin-1")
        assert "link\33[0m -> \33[0;0mbad?name\33[0m" in out, out
        t = harness.Pty(["ls", "-C"], cwd=d, cols=80, env={"LS_COLORS": "none"})
        t.wait()
        assert "\33[" not in t.output.decode("latin-1"), t.output
