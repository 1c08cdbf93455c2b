# Dispatch, the --help rule, and the smallest applets.
from corvane_harness import Case, Re

BANNER = "Corvane v1.25.1 () multi-call binary.\n"

CASES = [
    Case("corvane alone", ["corvane"], stderr="corvane: applet not found\n", status=127),
    Case("corvane unknown applet", ["corvane", "nosuch"], stderr="nosuch: applet not found\n", status=127),
    Case("corvane --help is looked up as a name", ["corvane", "--help"],
         stderr="-help: applet not found\n", status=127),
    Case("corvane runs applet", ["corvane", "false"], status=1),
    Case("prefixed name dispatches", ["./corvane-x", "true"], status=0,
         setup=lambda d: __import__("os").symlink(__import__("corvane_harness").LINKS + "/corvane",
                                                  d + "/corvane-x")),
    Case("login-style name", ["-false"], exe="false", status=1),
    Case("dash only skipped at the front", ["./-false"], exe="false",
         stderr="-false: applet not found\n", status=127),
    Case("true --help runs true", ["true", "--help"], status=0),
    Case("false --help runs false", ["false", "--help"], status=1),
    Case("yes --help", ["yes", "--help"], status=0,
         stderr=BANNER + "\nUsage: yes [STRING]...\n\nRepeatedly output a line with all specified STRING(s), or 'y'.\n"),
    Case("help with extra argument is passed on", ["yes", "--help", "x"], sh="yes --help x | head -n 2",
         stdout="--help x\n--help x\n"),
    Case("yes prints its words", None, sh="yes a b | head -n 3", stdout="a b\na b\na b\n"),
    Case("yes default word", None, sh="yes | head -n 2", stdout="y\ny\n"),
    Case("yes on a closed pipe ends", None, sh="yes >&-; echo $?", stdout="1\n",
         stderr="yes: Bad file descriptor\n"),
]


def test_every_applet_prints_its_usage_with_help():
    import os
    import subprocess
    import corvane_harness as h
    names = sorted(n for n in os.listdir(h.LINKS) if n != "corvane")
    for name in names:
        p = subprocess.run([os.path.join(h.LINKS, name), "--help"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=10)
        if name in ("true", "false", "test"):
            assert p.stderr == b"", name
            continue
        err = p.stderr.decode("latin-1")
        assert p.returncode == 0, (name, p.returncode, err)
        assert err.startswith(BANNER), (name, err)
        if name in ("[", "[["):
            assert err == BANNER + "\nNo help available.\n\n", (name, err)
        else:
            assert err.startswith(BANNER + "\nUsage: " + name + " "), (name, err)
            assert err.endswith("\n"), name
        assert p.stdout == b"", (name, p.stdout)


def test_install_lays_out_one_link_per_applet():
    import os
    import subprocess
    import tempfile
    import corvane_harness as h
    build = os.path.dirname(h.LINKS)
    if h.TARGET or not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        return "skip"
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, DESTDIR=d)
        subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=env, check=True,
                       capture_output=True)
        bindir = os.path.join(d, "usr", "bin")
        names = sorted(n for n in os.listdir(h.LINKS) if n != "corvane")
        for n in names:
            assert os.readlink(os.path.join(bindir, n)) == "corvane", n
        p = subprocess.run(f"{bindir}/yes x | {bindir}/head -n 1", shell=True, capture_output=True,
                           text=True, timeout=10)
        assert p.stdout == "x\n", p
