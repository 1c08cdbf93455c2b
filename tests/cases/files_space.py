# df and du on a tmpfs the test mounts in a private mount namespace.
import os
import subprocess

import corvane_harness as h

SCRIPT = r'''
set -e
mount -t tmpfs -o size=4m corvanetest "$T"
mkdir -p "$T/tree/sub"
head -c 100000 /dev/zero > "$T/tree/sub/big"
ln "$T/tree/sub/big" "$T/tree/twin"
printf x > "$T/tree/small"
'''


def run(script):
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                          env={"PATH": f"{h.LINKS}:/usr/bin:/bin:/usr/sbin:/sbin", "T": "/tmp/corvane-space-mnt"},
                          capture_output=True, text=True, timeout=30)


def setup():
    os.makedirs("/tmp/corvane-space-mnt", exist_ok=True)


def test_df_on_tmpfs():
    if os.geteuid() != 0:
        return "skip"
    setup()
    r = run(SCRIPT + 'df "$T"; df -P "$T"; df -h "$T"; df -T -i "$T"; set +e; df /nonexistent; echo "status $?"')
    lines = r.stdout.splitlines()
    assert lines[0] == "Filesystem           1K-blocks      Used Available Use% Mounted on", lines
    fields = lines[1].split()
    assert fields[0] == "corvanetest" and fields[1] == "4096" and fields[-1] == "/tmp/corvane-space-mnt", lines
    assert int(fields[2]) + int(fields[3]) == 4096 and fields[4].endswith("%"), fields
    assert lines[2] == "Filesystem           1024-blocks    Used Available Capacity Mounted on", lines
    assert lines[4] == "Filesystem                Size      Used Available Use% Mounted on", lines
    assert lines[5].split()[1] == "4.0M", lines
    assert lines[6].startswith("Filesystem           Type          Inodes      Used Available Use% Mounted on"), lines
    assert lines[7].split()[1] == "tmpfs", lines
    assert lines[-1] == "status 1" and "df: /nonexistent: can't find mount point" in r.stderr, r


def test_df_names_an_empty_file_system():
    # A file system of 0 blocks (an unlimited tmpfs) is left out of the full
    # listing only: named, it has its row (before, df printed the header alone).
    if os.geteuid() != 0:
        return "skip"
    setup()
    r = run('set -e; mount -t tmpfs -o size=0 corvanezero "$T"; df | grep -c corvanezero || true; '
            'df "$T"; df -T "$T"; df -P "$T"; df -a | grep -c corvanezero')
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert lines[0] == "0", lines
    row = "corvanezero                  0         0         0   0% /tmp/corvane-space-mnt"
    assert lines[1:3] == ["Filesystem           1K-blocks      Used Available Use% Mounted on", row], lines
    assert lines[4] == "corvanezero          tmpfs              0         0         0   0% /tmp/corvane-space-mnt", lines
    assert lines[5:7] == ["Filesystem           1024-blocks    Used Available Capacity Mounted on", row], lines
    assert lines[7] == "1", lines


def test_du_on_tmpfs():
    if os.geteuid() != 0:
        return "skip"
    setup()
    r = run(SCRIPT + 'cd "$T"; du tree; echo ---; du -s tree; echo ---; du -a tree | sort -k2; echo ---; '
            'du -l -s tree; echo ---; du -c -s tree tree/small; echo ---; du -d 1 tree; echo ---; du -h -s tree')
    parts = r.stdout.split("---\n")
    assert r.returncode == 0, r
    plain = parts[0].splitlines()
    assert [l.split("\t")[1] for l in plain] == ["tree/sub", "tree"], plain
    total = int(plain[-1].split("\t")[0])
    sub = int(plain[0].split("\t")[0])
    assert parts[1] == f"{total}\ttree\n", parts[1]
    listed = [l.split("\t")[1] for l in parts[2].splitlines()]
    # the hard link is counted (and listed) once
    assert sorted(listed) == sorted(["tree", "tree/small", "tree/sub", "tree/sub/big"]) or \
        sorted(listed) == sorted(["tree", "tree/small", "tree/sub", "tree/twin"]), listed
    linked = int(parts[3].split("\t")[0])
    assert linked == total + 100, (linked, total)  # 100000 bytes are 100 1K blocks on tmpfs
    c = parts[4].splitlines()
    assert c[-1] == f"{total + 4}\ttotal" and c[1] == "4\ttree/small", c
    assert [l.split("\t")[1] for l in parts[5].splitlines()] == ["tree/sub", "tree"], parts[5]
    assert parts[6].endswith("\ttree\n") and parts[6].split("\t")[0].endswith("K"), parts[6]
    assert sub in (0, 100), sub  # big counts under sub or under twin, whichever is met first


def test_du_missing_and_unreadable():
    r = subprocess.run([os.path.join(h.LINKS, "du"), "/nonexistent/x"], capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr == "du: /nonexistent/x: No such file or directory\n", r
