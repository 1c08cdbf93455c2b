# crontab on a spool directory of the test's own: installing from a file or
# standard input, listing, removing, editing with scripted editors, and the
# reload request it leaves for the daemon.
import os
import shutil
import subprocess
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re

USAGE = Re(r"Corvane .*Usage: crontab .*")
TABLE = "*/5 * * * * echo hi\n"
APPEND = ("mode", 0o755, "#!/bin/sh\necho '1 2 3 4 5 edited' >> \"$1\"\n")
FAIL = ("mode", 0o755, "#!/bin/sh\necho '1 2 3 4 5 lost?' >> \"$1\"\nexit 3\n")


def only_fixtures(*names):
    """No edit file is left beside the spool directory."""
    def check(scratch, result):
        extra = sorted(set(os.listdir(scratch)) - set(names))
        return f"left behind: {extra}" if extra else None
    return check


def kept_edit(scratch, result):
    kept = [n for n in os.listdir(scratch) if n.startswith("sp.")]
    if len(kept) != 1:
        return f"edit files: {kept}"
    path = os.path.join(scratch, kept[0])
    if f"your edits are in '{path}'" not in result.stderr:
        return "the message does not name the kept file"
    with open(path) as f:
        text = f.read()
    return None if text == TABLE + "1 2 3 4 5 lost?\n" else f"kept file holds {text!r}"


def owned_by_root(path):
    def check(scratch, result):
        st = os.stat(os.path.join(scratch, path))
        return None if st.st_uid == 0 and st.st_mode & 0o777 == 0o600 else f"{path}: {st}"
    return check


CASES = [
    Case("install from a file", ["crontab", "-c", "sp", "t"], files={"sp/": "", "t": TABLE},
         expect_files={"sp/root": TABLE, "sp/cron.update": "root\n", "sp/root.new": None},
         check=owned_by_root("sp/root")),
    Case("install from standard input, appending the request", ["crontab", "-c", "sp", "-"],
         stdin="1 2 3 4 5 x\n", files={"sp/cron.update": "nobody\n", "sp/root": TABLE},
         expect_files={"sp/root": "1 2 3 4 5 x\n", "sp/cron.update": "nobody\nroot\n"}),
    Case("install for another user", ["crontab", "-c", "sp", "-u", "nobody", "-"], stdin=TABLE,
         files={"sp/": ""}, expect_files={"sp/nobody": TABLE, "sp/cron.update": "nobody\n"},
         check=owned_by_root("sp/nobody")),
    Case("list", ["crontab", "-c", "sp", "-l"], files={"sp/root": TABLE}, stdout=TABLE,
         expect_files={"sp/cron.update": None}),
    Case("list without a table", ["crontab", "-c", "sp", "-l"], files={"sp/": ""},
         stderr="crontab: can't open 'root': No such file or directory\n", status=1),
    Case("remove", ["crontab", "-c", "sp", "-r"], files={"sp/root": TABLE},
         expect_files={"sp/root": None, "sp/cron.update": "root\n"}),
    Case("-d removes too", ["crontab", "-c", "sp", "-d", "-u", "nobody"],
         files={"sp/nobody": TABLE, "sp/root": TABLE},
         expect_files={"sp/nobody": None, "sp/root": TABLE, "sp/cron.update": "nobody\n"}),
    Case("remove without a table still asks for a reload", ["crontab", "-c", "sp", "-r"],
         files={"sp/": ""}, expect_files={"sp/cron.update": "root\n"}),
    # The editor runs in the user's home: the scripts are named by full path.
    Case("edit with EDITOR", sh='EDITOR="$PWD/ed.sh" crontab -c sp -e',
         files={"sp/root": TABLE, "ed.sh": APPEND},
         expect_files={"sp/root": TABLE + "1 2 3 4 5 edited\n", "sp/cron.update": "root\n"},
         check=only_fixtures("sp", "ed.sh")),
    Case("edit a new table, VISUAL before EDITOR", sh='VISUAL="$PWD/ed.sh" EDITOR="$PWD/bad.sh" crontab -c sp -e',
         files={"sp/": "", "ed.sh": APPEND, "bad.sh": FAIL},
         expect_files={"sp/root": "1 2 3 4 5 edited\n"}, check=only_fixtures("sp", "ed.sh", "bad.sh")),
    # An applet name runs the program itself, even off PATH.
    Case("an applet as the editor", sh='c=$(command -v crontab); PATH=/cvnone EDITOR=touch "$c" -c sp -e',
         files={"sp/root": TABLE}, expect_files={"sp/root": TABLE, "sp/cron.update": "root\n"},
         check=only_fixtures("sp")),
    Case("a failing editor installs nothing and keeps the edits", sh='EDITOR="$PWD/bad.sh" crontab -c sp -e',
         files={"sp/root": TABLE, "bad.sh": FAIL},
         stderr=Re(r"crontab: crontab not installed, your edits are in '.*/sp\.\d+'\n"), status=1,
         expect_files={"sp/root": TABLE, "sp/cron.update": None}, check=kept_edit),
    # Another user's edit: the editor runs as that user, and what it leaves is
    # read with that user's rights, so a link to a file only root may read
    # installs nothing.
    Case("the editor runs as the user", sh='chmod 755 .; EDITOR="$PWD/id.sh" crontab -c sp -u nobody -e',
         files={"sp/": "", "id.sh": ("mode", 0o755, '#!/bin/sh\necho "1 2 3 4 5 $(id -u) $HOME" >> "$1"\n')},
         expect_files={"sp/nobody": "1 2 3 4 5 65534 /nonexistent\n", "sp/cron.update": "nobody\n"},
         stderr="crontab: can't change directory to '/nonexistent'\n", native_only=h.SECOND_USER),
    Case("an edit replaced by a link is not followed", sh='chmod 777 .; EDITOR="$PWD/ln.sh" crontab -c sp -u nobody -e',
         files={"sp/": "", "secret": ("mode", 0o600, "* * * * * secret\n"),
                "ln.sh": ("mode", 0o755, '#!/bin/sh\nrm -f "$1"; ln -s "$(dirname "$1")/secret" "$1"\n')},
         status=1, expect_files={"sp/nobody": None, "sp/cron.update": None}, native_only=h.SECOND_USER,
         stderr=Re(r"crontab: can't change directory to '/nonexistent'\n"
                   r"crontab: can't open '.*/sp\.\d+': Too many levels of symbolic links\n"
                   r"crontab: crontab not installed, your edits are in '.*/sp\.\d+'\n")),
    Case("an editor that cannot be run", ["crontab", "-c", "sp", "-e"], env={"EDITOR": "cv-no-such-editor"},
         files={"sp/": ""}, status=1,
         stderr=Re(r"crontab: can't execute 'cv-no-such-editor': No such file or directory\n"
                   r"crontab: crontab not installed, your edits are in '.*/sp\.\d+'\n")),
    Case("a spool that refuses the new file installs nothing", ["crontab", "-c", "sp", "-"], stdin=TABLE,
         files={"sp/root.new/": ""}, status=1,
         stderr="crontab: can't create sp/root.new: Is a directory\n",
         expect_files={"sp/root": None, "sp/cron.update": None}),
    Case("missing file operand", ["crontab", "-c", "sp", "nofile"], files={"sp/": ""},
         stderr="crontab: can't open 'nofile': No such file or directory\n", status=1),
    Case("missing spool directory", ["crontab", "-c", "nodir", "-l"],
         stderr="crontab: can't change directory to 'nodir': No such file or directory\n", status=1),
    Case("unknown user", ["crontab", "-c", "sp", "-u", "cvnosuchuser", "-l"], files={"sp/": ""},
         stderr="crontab: unknown user cvnosuchuser\n", status=1),
    Case("-l and -e together", ["crontab", "-l", "-e"], stderr=USAGE, status=1),
    Case("-l and -r together", ["crontab", "-l", "-r"], stderr=USAGE, status=1),
    Case("no action and no file", ["crontab", "-c", "sp"], stderr=USAGE, status=1),
    Case("two files", ["crontab", "a", "b"], stderr=USAGE, status=1),
]


def test_set_user_id_install_refuses_other_users():
    if h.TARGET:
        return "skip"   # a second user
    work = tempfile.mkdtemp(prefix="corvane-crontab-")
    try:
        os.chmod(work, 0o755)
        exe = os.path.join(work, "crontab")
        shutil.copy(os.path.realpath(os.path.join(h.LINKS, "corvane")), exe)
        os.chmod(exe, 0o4755)
        for argv in (["crontab", "-u", "root", "-l"], ["crontab", "-c", work, "-l"]):
            p = subprocess.run(argv, executable=exe, capture_output=True, text=True, user=65534,
                               timeout=20, env={"PATH": "/usr/bin:/bin"})
            assert (p.returncode, p.stdout, p.stderr) == (1, "", "crontab: you must be root\n"), (argv, p)
    finally:
        shutil.rmtree(work)
