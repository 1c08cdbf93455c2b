# find and xargs on scratch trees: primaries, operators, -exec, word reading and statuses.
import os
import subprocess
import tempfile

import corvane_harness as harness
from corvane_harness import Case, Re

TREE = {
    "d/a.c": "hi\n",
    "d/b512": ("mode", 0o600, b"\0" * 512),
    "d/one": ("mode", 0o755, "1"),
    "d/k1023": ("mode", 0o644, b"k" * 1023),
    "d/sub/x": ("mode", 0o644, "x\n"),
    "d/skip/in/f": "",
    "d/link": ("symlink", "a.c"),
    "d/dangling": ("symlink", "nowhere"),
}


def prepare(scratch):
    os.chmod(os.path.join(scratch, "d/a.c"), 0o644)
    for sub in ("d", "d/sub", "d/skip", "d/skip/in"):
        os.chmod(os.path.join(scratch, sub), 0o755)
    os.utime(os.path.join(scratch, "d/one"), (0, 0))


ALL = ["d", "d/a.c", "d/b512", "d/dangling", "d/k1023", "d/link", "d/one", "d/skip", "d/skip/in",
       "d/skip/in/f", "d/sub", "d/sub/x"]


def lines(paths):
    return "".join(p + "\n" for p in paths)


def find_case(args, want, status=0, stderr=""):
    # readdir order is not fixed: the output is sorted.
    quoted = " ".join("'" + a + "'" for a in args)
    return Case("find " + " ".join(args), None, sh=f"find {quoted} | sort; exit $(( $? ))",
                files=TREE, setup=prepare, stdout=want if isinstance(want, str) else lines(want),
                stderr=stderr, status=status)


FIND = [
    (["d"], ALL),
    (["d", "-maxdepth", "0"], ["d"]),
    (["d", "-mindepth", "1", "-maxdepth", "1", "-type", "d"], ["d/skip", "d/sub"]),
    (["d", "-mindepth", "3"], ["d/skip/in/f"]),
    (["d", "-name", "x", "-o", "-print"], [p for p in ALL if p != "d/sub/x"]),
    (["d", "-name", "skip", "-prune", "-o", "-print"], [p for p in ALL if "skip" not in p]),
    (["d", "!", "-name", "*.c"], [p for p in ALL if p != "d/a.c"]),
    (["d", "!", "!", "-name", "*.c"], ["d/a.c"]),
    (["d", "-size", "1"], ["d/b512"]),
    (["d", "-size", "1c"], ["d/one"]),
    (["d", "-size", "-1k", "-type", "f"], ["d/a.c", "d/b512", "d/k1023", "d/one", "d/skip/in/f", "d/sub/x"]),
    (["d", "-size", "+1022c", "-type", "f"], ["d/k1023"]),
    (["d", "-size", "2w"], []),
    (["d", "-perm", "644", "-type", "f"], ["d/a.c", "d/k1023", "d/skip/in/f", "d/sub/x"]),
    (["d", "-perm", "-644", "-type", "f"], ["d/a.c", "d/k1023", "d/one", "d/skip/in/f", "d/sub/x"]),
    (["d", "-perm", "/111", "-type", "f"], ["d/one"]),
    (["d", "-perm", "+111", "-type", "f"], ["d/one"]),
    (["d", "-perm", "/0"], []),
    (["d", "-perm", "u=rw", "-type", "f"], ["d/b512"]),
    (["d", "-type", "l"], ["d/dangling", "d/link"]),
    (["d", "-type", "d"], ["d", "d/skip", "d/skip/in", "d/sub"]),
    (["d", "-o", "-name", "x"], ALL),
    (["d", "-iname", "A.C"], ["d/a.c"]),
    (["d", "-path", "*sub*"], ["d/sub", "d/sub/x"]),
    (["d", "-ipath", "D/SUB"], ["d/sub"]),
    (["d", "-regex", "d/.\\.c"], ["d/a.c"]),
    (["d", "-regex", "a\\.c"], []),                  # the whole path must match
    (["d", "-mtime", "+1000"], ["d/one"]),
    (["d", "-mtime", "-1", "-name", "one"], []),
    (["d", "-mtime", "0", "-name", "a.c"], ["d/a.c"]),
    (["d", "(", "-name", "a.c", "-o", "-name", "x", ")", "-print"], ["d/a.c", "d/sub/x"]),
    (["d", "!", "(", "-type", "d", "-o", "-type", "l", ")"],
     ["d/a.c", "d/b512", "d/k1023", "d/one", "d/skip/in/f", "d/sub/x"]),
    (["d", "-type", "d", "-name", "skip", "-prune"], ["d/skip"]),
    (["d", "-user", "0", "-name", "a.c"], ["d/a.c"]),
    (["d", "-user", "root", "-name", "a.c"], ["d/a.c"]),
    (["d", "-group", "0", "-name", "a.c"], ["d/a.c"]),
    (["-L", "d", "-type", "f", "-name", "link"], ["d/link"]),
    (["-L", "d", "-name", "dangling"], ["d/dangling"]),
    (["d", "-follow", "-type", "f", "-name", "link"], ["d/link"]),
    (["d/link", "-type", "f"], []),
    (["-H", "d/link", "-type", "f"], ["d/link"]),
    (["d", "-name", "f", "-exec", "echo", "{}", "{}.bak", ";"], "d/skip/in/f d/skip/in/f.bak\n"),
    (["d", "-name", "f", "-exec", "echo", "[{}{}]", "+"], "[d/skip/in/fd/skip/in/f]\n"),
    (["d", "-name", "*.c", "-exec", "true", ";", "-o", "-print"], [p for p in ALL if p != "d/a.c"]),
    (["d", "-name", "*.c", "-exec", "false", ";", "-o", "-print"], ALL),
    (["d", "-type", "f", "-exec", "test", "-s", "{}", ";", "-name", "o*", "-print"], ["d/one"]),
    (["d/", "-maxdepth", "0", "-name", "d/"], ["d/"]),
]

ERRORS = [
    (["d", "-type", "dd"], "find: invalid argument 'dd' to '-type'\n"),
    (["d", "-type", "x"], "find: invalid argument 'x' to '-type'\n"),
    (["d", "-name"], "find: -name requires an argument\n"),
    (["d", "-exec"], "find: -exec requires an argument\n"),
    (["d", "-exec", ";"], "find: -exec requires an argument\n"),
    (["d", "-exec", "echo"], "find: -exec requires an argument\n"),
    (["d", "("], "find: unpaired '('\n"),
    (["d", "-perm", "x"], "find: invalid mode 'x'\n"),
    (["d", "-size", "1q"], "find: invalid number '1q'\n"),
    (["d", "-user", "nosuchuser"], Re(r"find: unknown user nosuchuser\n")),
    (["d", "-maxdepth", "-1"], Re(r"find: .*'-1'.*\n")),
    (["d", "-regex", "\\("], Re(r"find: bad regex '\\\(': .*\n")),
]

CASES = (
    [find_case(a, w) for a, w in FIND]
    + [Case("find error " + " ".join(a), ["find", *a], files=TREE, setup=prepare, stderr=e, status=1)
       for a, e in ERRORS]
    + [
        Case("find with no arguments", None, sh="mkdir t && cd t && touch f && find",
             stdout=".\n./f\n"),
        Case("directories come before their contents", ["find", "d/sub"], files=TREE, setup=prepare,
             stdout="d/sub\nd/sub/x\n"),
        Case("-depth puts them after", ["find", "d/sub", "-depth"], files=TREE, setup=prepare,
             stdout="d/sub/x\nd/sub\n"),
        Case("-print0", ["find", "d/sub", "-print0"], files=TREE, setup=prepare, stdout="d/sub\0d/sub/x\0"),
        Case("unknown primary", ["find", "d", "-bogus"], files=TREE,
             stderr=Re(r"find: unrecognized: -bogus\n.*Usage: find .*"), status=1),
        Case("missing start path", ["find", "nosuch", "d/sub"], files=TREE, setup=prepare,
             stdout="d/sub\nd/sub/x\n", stderr="find: nosuch: No such file or directory\n", status=1),
        Case("dangling link under -L is no error", None, sh="find -L d/dangling; echo $?",
             files=TREE, stdout="d/dangling\n0\n"),
        Case("exec of a missing program", ["find", "d/sub/x", "-exec", "/nonexistent", ";"], files=TREE,
             stderr="find: /nonexistent: No such file or directory\n"),
        Case("exec output keeps its place", ["find", "d/sub", "-print", "-exec", "/bin/echo", "run", "{}", ";"],
             files=TREE, setup=prepare, stdout="d/sub\nrun d/sub\nd/sub/x\nrun d/sub/x\n"),
        Case("nesting has a limit", ["find", "d", *(["("] * 70), "-print", *([")"] * 70)], files=TREE,
             stderr="find: too many nested '('\n", status=1),
        Case("-user and -group by name and number", None, root=True, native_only=harness.SECOND_USER,
             sh="mkdir o && touch o/mine o/theirs && chown 65534:65534 o/theirs && "
                "find o -user 65534; find o -group 65534; find o -type f ! -user nobody; "
                "find o -user $(getent passwd 65534 | cut -d: -f1) -group $(getent group 65534 | cut -d: -f1)",
             stdout="o/theirs\no/theirs\no/mine\no/theirs\n"),
        Case("-mtime with times set by touch", None,
             sh="mkdir t && /usr/bin/touch -d '-3 days -1 hour' t/a && /usr/bin/touch -d '-1 hour' t/b && /usr/bin/touch -d '-10 days' t/c && "
                "find t -type f -mtime 3; find t -type f -mtime -1; find t -type f -mtime +4",
             stdout="t/a\nt/b\nt/c\n"),
        Case("-xdev stays on one file system", None, root=True,
             sh="mkdir -p m/in && unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs x m/in && "
                "touch m/in/hidden m/top && find m -xdev | sort'",
             stdout="m\nm/in\nm/top\n"),
    ]
)

XARGS = [
    # (argv, stdin, stdout, stderr, status)
    (["xargs", "-n", "2"], "a b c\n", "a b\nc\n", "", 0),
    (["xargs", "-n1"], '"a b" c\n', "a b\nc\n", "", 0),
    (["xargs", "-n1"], "'it''s' \"x\"'y'\n", "its\nxy\n", "", 0),
    (["xargs", "-n1"], "a\\ b\\\nc d\n", "a b\nc\nd\n", "", 0),
    (["xargs"], "a\t\n\v\f\rb  \n\n", "a b\n", "", 0),
    (["xargs", "-n1"], "'' x\n", "x\n", "", 0),               # a quoted empty string alone is no word
    (["xargs"], 'a "b', "", "xargs: unmatched double quote\n", 1),
    (["xargs"], "a 'b", "", "xargs: unmatched single quote\n", 1),
    (["xargs", "-E", "STOP"], "a b STOP c d\n", "a b\n", "", 0),
    (["xargs", "-eSTOP"], "a STOP c\n", "a\n", "", 0),
    (["xargs", "-e"], "a STOP c\n", "a STOP c\n", "", 0),
    (["xargs", "-E", ""], "a STOP c\n", "a STOP c\n", "", 0),
    (["xargs", "-r", "echo", "X"], "", "", "", 0),
    (["xargs", "-r", "echo", "X"], " \n\n", "", "", 0),
    (["xargs", "echo", "X"], "", "X\n", "", 0),
    (["xargs", "-0", "-n1"], "a\0b c\0\0d", "a\nb c\n\nd\n", "", 0),
    (["xargs", "-0"], "'q' \\\n", "'q' \\\n\n", "", 0),
    (["xargs", "-t", "echo"], "a b\n", "a b\n", "echo a b\n", 0),
    (["xargs", "-s", "12", "-t", "echo"], "a b c d e", "a b c\nd e\n", "echo a b c\necho d e\n", 0),
    (["xargs", "-s", "5"], "x\n", "", "xargs: can't fit single argument within argument list size limit\n", 1),
    (["xargs", "-s", "9"], "abcd\n", "", "xargs: argument line too long\n", 1),
    (["xargs", "-s", "9"], "ab abc\n", "ab\nabc\n", "", 0),
    (["xargs", "-s", "0"], "x\n", "", Re(r"xargs: number 0 is not in 1\.\.2147483647 range\n"), 1),
    (["xargs", "-n", "x"], "x\n", "", "xargs: invalid number 'x'\n", 1),
    (["xargs", "-x", "-n", "3"], "1 2 3 4\n", "1 2 3\n4\n", "", 0),
    (["xargs", "sh", "-c", "exit 255"], "a\n", "", "xargs: sh: exited with status 255; aborting\n", 124),
    (["xargs", "sh", "-c", "kill -9 $$"], "a\n", "", "xargs: 'sh' terminated by signal 9\n", 125),
    (["xargs", "/nonexistent/prog"], "a\n", "", "xargs: /nonexistent/prog: No such file or directory\n", 127),
    (["xargs", "./noexec"], "a\n", "", "xargs: ./noexec: Permission denied\n", 126),
    (["xargs", "-n1", "sh", "-c", "exit $0"], "1\n0\n", "", "", 123),   # a later success does not hide a failure
    (["xargs", "-n1", "sh", "-c", "exit $0"], "0\n0\n", "", "", 0),
    (["xargs", "-n1", "sh", "-c", "echo $0; exit 255"], "1\n2\n", "1\n", "xargs: sh: exited with status 255; aborting\n", 124),
    (["xargs", "-n", "2", "echo", "-"], "a b c\n", "- a b\n- c\n", "", 0),
    (["xargs", "ls", "-d"], "d\n", "d\n", "", 0),             # the command's own options are left alone
]

CASES += [Case(f"xargs {' '.join(a[1:])} <<{i!r}", a, stdin=i, stdout=o, stderr=e, status=s,
               files={"noexec": "x", "d/": ""})
          for a, i, o, e, s in XARGS]


def test_xargs_batches_respect_the_size_limit():
    # Many words: every command line fits the limit and no word is lost or split.
    words = [f"w{i}" * (1 + i % 7) for i in range(5000)]
    data = "\n".join(words) + "\n"
    out = subprocess.run([os.path.join(harness.LINKS, "xargs"), "-s", "200", "echo"], input=data.encode(),
                         capture_output=True, check=True).stdout.decode()
    got_lines = out.splitlines()
    assert [w for line in got_lines for w in line.split()] == words
    for line in got_lines:
        assert len("echo") + 1 + sum(len(w) + 1 for w in line.split()) <= 200, line
    assert len(got_lines) > 100


def test_xargs_very_long_line_default_limit():
    word = "y" * 20000
    out = subprocess.run([os.path.join(harness.LINKS, "xargs")], input=(word + " z\n").encode(),
                         capture_output=True, check=True).stdout.decode()
    assert out == word + " z\n"
    r = subprocess.run([os.path.join(harness.LINKS, "xargs")], input=("y" * 40000).encode(), capture_output=True)
    assert r.returncode == 1 and r.stderr == b"xargs: argument line too long\n", r


def test_find_exec_runs_an_applet_and_xargs_feeds_find():
    d = tempfile.mkdtemp(prefix="corvane-find-")
    for name in ("a", "b", "c"):
        with open(os.path.join(d, name), "w") as f:
            f.write(name * 3 + "\n")
    env = dict(os.environ, PATH=harness.LINKS + ":/usr/bin:/bin")
    out = subprocess.run(["find", ".", "-type", "f", "-exec", "grep", "-H", "bb", "{}", ";"], cwd=d, env=env,
                         capture_output=True, check=True, executable=os.path.join(harness.LINKS, "find"))
    assert out.stdout == b"./b:bbb\n", out
    out = subprocess.run("find . -type f -print0 | xargs -0 grep -c . | sort", shell=True, cwd=d, env=env,
                         capture_output=True, check=True)
    assert out.stdout == b"./a:1\n./b:1\n./c:1\n", out


def test_xargs_p_asks_on_the_terminal():
    from corvane_harness import Pty
    for answer, ran in (("y", True), ("n", False)):
        term = Pty(["/bin/sh", "-c", "echo a b | xargs -p echo ran; echo status=$?"],
                   env={"PATH": harness.LINKS + ":/usr/bin:/bin"})
        try:
            term.expect(r"echo ran a b \?\.\.\.")
            term.send(answer + "\n")
            term.expect(r"status=0")
            assert (b"ran a b\r\n" in term.output) == ran, term.output
        finally:
            term.close()

# -regex groups nesting past the bound are refused before regcomp recurses.
CASES += [
    Case("-regex nested too deeply", ["find", ".", "-regex", "\\(" * 60000],
         stderr=Re(r"find: bad regex '(\\\()+': nested too deeply\n"), status=1),
]
