# The line editor as the interactive shell uses it, on a pseudo-terminal:
# editing, history, completion, and the terminal back in its normal mode
# whenever a command runs.
import os
import re
import shutil
import tempfile

import corvane_harness as h
from corvane_harness import Pty


def shell(directory=None, path=None):
    env = {"PS1": "\\$ ", "ENV": ""}
    if path:
        env["PATH"] = path
    return Pty(["sh", "-i"], env=env, cwd=directory)


def prompt():
    return rb"[#$] $"


def test_editing_history_and_the_history_built_in():
    t = shell()
    try:
        t.expect(prompt())
        t.send("echo ab\x1b[DX\r")
        t.expect(rb"\r\naXb\r\n[#$] ")
        t.send("echo one\r")
        t.expect(rb"\r\none\r\n[#$] ")
        # Up twice brings back the first line; change it and run it.
        t.send("\x1b[A\x1b[A\x05Y\r")
        t.expect(rb"\r\naXbY\r\n[#$] ")
        t.output = b""
        t.send("history\r")
        t.expect(rb"   0 echo aXb\r\n   1 echo one\r\n   2 echo aXbY\r\n   3 history\r\n[#$] ")
        t.send("exit\r")
        assert t.wait() == 0
    finally:
        t.close()


def test_commands_run_with_the_terminal_in_normal_mode():
    t = shell()
    try:
        t.expect(prompt())
        t.output = b""
        t.send("stty -a\r")
        t.expect(rb"[#$] $")
        text = t.output.decode(errors="replace")
        for flag in ("icanon", "echo", "isig"):
            assert re.search(rf"(?<![-\w]){flag}(?!\w)", text), (flag, text)
        # Interrupt at the prompt: a fresh line, the shell goes on.
        t.send("abc\x03")
        t.expect(rb"abc\r\n[#$] $")
        t.send("echo fresh\r")
        t.expect(rb"\r\nfresh\r\n[#$] $")
        # End of input on an empty line ends the shell; typed at the prompt,
        # where the line editor reads keys, not while the command runs.
        t.send("\x04")
        assert t.wait() == 0
    finally:
        t.close()


def test_completion_of_commands_and_files():
    scratch = tempfile.mkdtemp(prefix="corvane-complete-")
    try:
        bin_dir = os.path.join(scratch, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(h.LINKS, "echo"), os.path.join(bin_dir, "echo"))
        os.symlink(os.path.join(h.LINKS, "cat"), os.path.join(bin_dir, "cat"))
        with open(os.path.join(scratch, "my notes"), "w") as f:
            f.write("inside\n")
        os.mkdir(os.path.join(scratch, "sub"))
        t = shell(scratch, bin_dir)
        try:
            t.expect(prompt())
            t.send("ec\t")
            t.expect(rb"echo ")
            t.send("hi\r")
            t.expect(rb"\r\nhi\r\n[#$] ")
            t.send("cat my\t\r")
            t.expect(rb"\r\ninside\r\n[#$] ")
            t.send("cd s\t\r")
            t.expect(rb"cd sub/")
            t.send("echo $PWD\r")
            t.expect(rb"\r\n[^\r]*/sub\r\n")
            t.send("exit\r")
            assert t.wait() == 0
        finally:
            t.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# Commands that need more than one line at the prompt: each line after the
# first gets PS2, the command runs whole, and history keeps it as one entry.
CONTINUED = [
    (["echo 'a", "b'"], "a\r\nb"),
    (["echo x\\", "y"], "xy"),
    (['echo "p', "q$(echo r", 'echo s)"'], "p\r\nqr\r\ns"),
    (["echo `echo t", "echo u`"], "t u"),
    (["if true", "then echo T", "fi"], "T"),
    (["case a in", "a) echo A;;", "esac"], "A"),
    (["{ echo B", "}"], "B"),
    (["for i in 1 2", "do echo n$i", "done"], "n1\r\nn2"),
    (["cat <<E", "body $HOME", "", "E"], "body /\r\n"),
]


def test_continued_commands_at_the_prompt():
    t = Pty(["sh", "-i"], env={"PS1": "% ", "PS2": "+$X> ", "X": "v", "ENV": "", "HOME": "/"})
    try:
        t.expect(rb"% $")
        for lines, shown in CONTINUED:
            t.output = b""
            for i, line in enumerate(lines):
                t.send(line + "\r")
                if i + 1 < len(lines):
                    t.expect(re.escape(line.encode()) + rb"\r\n\+v> $")
            t.expect(re.escape(lines[-1].encode()) + rb"\r\n" + re.escape(shown.encode()) + rb"\r\n% $")
        t.output = b""
        t.send("history\r")
        t.expect(rb"history\r\n(.*)% $")
        listed = t.output.decode().split("history\r\n", 1)[1].rsplit("% ", 1)[0]
        want = "".join("%4d %s\r\n" % (i, "\r\n".join(lines)) for i, (lines, _) in enumerate(CONTINUED))
        assert listed == want + "%4d history\r\n" % len(CONTINUED), listed
        # A recalled entry runs whole again: Up twice brings the here-document.
        t.output = b""
        t.send("\x1b[A\x1b[A\r")
        t.expect(rb"\r\nbody /\r\n\r\n% $")
        t.send("exit\r")
        assert t.wait() == 0
    finally:
        t.close()
