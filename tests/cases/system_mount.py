# mount, umount, pivot_root and switch_root against the real kernel, always
# inside private mount namespaces (and a pid namespace for switch_root), with
# tmpfs, bind and loop mounts, fstab files and helper programs of the test's own.
import fcntl
import os
import shutil
import subprocess
import tempfile

import corvane_harness as h
from corvane_harness import Case, Re

LOOP_CLR_FD = 0x4C01

CASES = [
    Case("mount takes at most two operands", ["mount", "a", "b", "c"],
         stderr=Re(r"Corvane .*Usage: mount .*"), status=1),
    Case("umount needs an operand or -a", ["umount"], stderr=Re(r"Corvane .*Usage: umount .*"), status=1),
    Case("umount -t alone unmounts nothing unnamed", ["umount", "-t", "tmpfs"],
         stderr=Re(r"Corvane .*Usage: umount .*"), status=1),
    Case("pivot_root needs two operands", ["pivot_root", "new"],
         stderr=Re(r"Corvane .*Usage: pivot_root .*"), status=1),
    Case("switch_root needs a root and an init", ["switch_root", "new"],
         stderr=Re(r"Corvane .*Usage: switch_root .*"), status=1),
    Case("mount lists by exact type only", ["mount", "-t", "cvt-no-such-type"]),
    Case("mount with a type list of no type", ["mount", "-t", ",", "src", "d"], files={"d/": ""},
         stderr="mount: mounting src on d failed: Invalid argument\n", status=1),
]


def usable():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


def in_namespace(script, scratch, pid=False, path_first=None, timeout=60):
    """Runs script with /bin/sh in a new private mount namespace (and pid
    namespace with pid=True, where the shell is process 1)."""
    env = h.base_env(scratch)
    env["S"] = scratch
    if path_first:
        env["PATH"] = path_first + ":" + env["PATH"]
    cmd = ["unshare", "-m", "--propagation", "private"]
    if pid:
        cmd += ["-pf", "--mount-proc"]
    p = subprocess.run(cmd + ["/bin/sh", "-c", script], cwd=scratch, env=env, capture_output=True,
                       text=True, timeout=timeout * h.SLOWDOWN)
    return p.stdout, p.stderr, p.returncode


def scratch_dir():
    return os.path.realpath(tempfile.mkdtemp(prefix="corvane-mount-"))


def loops_of(scratch):
    found = []
    for name in os.listdir("/sys/block"):
        try:
            with open(f"/sys/block/{name}/loop/backing_file") as f:
                if f.read().startswith(scratch):
                    found.append("/dev/" + name)
        except OSError:
            pass
    return found


def clean_up(scratch):
    # Loop devices are global: whatever the test left attached goes here.
    for device in loops_of(scratch):
        fd = os.open(device, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, LOOP_CLR_FD, 0)
        except OSError:
            pass
        os.close(fd)
    shutil.rmtree(scratch, ignore_errors=True)


def write(path, text, mode=None):
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def make_image(scratch, size="8M"):
    image = os.path.join(scratch, "img")
    subprocess.run(["truncate", "-s", size, image], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
    return image


def test_mount_tmpfs_bind_move_remount_and_umount():
    if not usable():
        return "skip"
    s = scratch_dir()
    try:
        out, err, status = in_namespace(r"""
            cd $S; mkdir m b mv src src/d p
            echo hi > src/d/f
            mount -t tmpfs -o size=1m,mode=711 -o nosuid cvtone m; echo "mounted $?"
            mount -t tmpfs | grep cvtone
            mount -t tmpf | grep -c cvtone
            mount -o remount,ro m; touch m/x 2>/dev/null || echo "remounted read-only"
            mount -o remount,rw $S/m && touch m/x && echo "remounted read-write"
            mount -r -t tmpfs cvtro p; grep "^cvtro " /proc/mounts | cut -d' ' -f4 | cut -d, -f1
            umount p; mount -w -o ro -t tmpfs cvtro p; grep "^cvtro " /proc/mounts | cut -d' ' -f4 | cut -d, -f1
            mount src b; cat b/d/f
            mount -o remount,bind,ro b; touch b/y 2>/dev/null || echo "bind read-only"; touch src/y && echo "source writable"
            mount --move b mv; cat mv/d/f; grep -c " $S/b " /proc/mounts
            mount --bind src/d b; cat b/f
            mount --make-shared m; grep " $S/m " /proc/self/mountinfo | grep -c shared:
            mount --make-private src; echo "status $?"
            umount m; echo "umount $?"; umount m; echo "again $?"
            """, s)
        assert out == ("mounted 0\n"
                       f"cvtone on {s}/m type tmpfs (rw,nosuid,relatime,size=1024k,mode=711)\n"
                       "0\nremounted read-only\nremounted read-write\nro\nrw\nhi\n"
                       "bind read-only\nsource writable\nhi\n0\nhi\n1\nstatus 1\numount 0\nagain 1\n"), out
        assert err == ("mount: src: Invalid argument\n"
                       f"umount: can't unmount {s}/m: Invalid argument\n"), err
    finally:
        clean_up(s)


def trace(scratch, command):
    return (f"strace -f -qq -e trace=mount,umount2 -e signal=none -o $S/trace {command}; "
            "cut -d' ' -f2- $S/trace | sed 's/^ *//'; rm $S/trace")


def test_mount_options_reach_the_kernel_as_flags_and_data():
    if not usable() or h.TARGET or not shutil.which("strace"):
        return "skip"   # qemu-user's own system calls would show in the trace
    s = scratch_dir()
    cases = [
        ("-i -t cvtnone -o ro,noatime,foo=1 src $S/t",
         '"src", "$S/t", "cvtnone", MS_RDONLY|MS_NOATIME|MS_SILENT, "foo=1"'),
        ("-i -t cvtnone -o NOSUID,Exec,loud,noexec,sync,async,dirsync,Mode=1 src $S/t",
         '"src", "$S/t", "cvtnone", MS_NOSUID|MS_NOEXEC|MS_DIRSYNC, "Mode=1"'),
        ("-i -t cvtnone -o defaults,noauto,sw,_netdev,loop,relatime,strictatime -o nodev src $S/t",
         '"src", "$S/t", "cvtnone", MS_NODEV|MS_SILENT|MS_RELATIME|MS_STRICTATIME, NULL'),
        ("-i -t cvtnone -o rw,suid,nodev,dev -r src $S/t",
         '"src", "$S/t", "cvtnone", MS_RDONLY|MS_SILENT, NULL'),
        ("-i --rbind cvtsrc $S/t", '"cvtsrc", "$S/t", NULL, MS_BIND|MS_REC|MS_SILENT, NULL'),
        ("-i -t cvta,cvtb src $S/t",
         '"src", "$S/t", "cvta", MS_SILENT, NULL) = -1 ENODEV (No such device)\n'
         'mount("src", "$S/t", "cvtb", MS_SILENT, NULL'),
    ]
    try:
        script = "mkdir $S/t\n"
        for args, _ in cases:
            script += trace(s, f"mount {args} 2>/dev/null") + "\n"
        script += trace(s, "umount -f -l $S/t 2>/dev/null") + "\n"
        out, err, status = in_namespace(script, s)
        want = "".join("mount(" + call.replace("$S", s) + ") = -1 " +
                       ("ENOENT (No such file or directory)" if "cvtsrc" in call else "ENODEV (No such device)")
                       + "\n" for _, call in cases)
        want += f'umount2("{s}/t", MNT_FORCE|MNT_DETACH) = -1 EINVAL (Invalid argument)\n'
        assert out == want, out
    finally:
        clean_up(s)


def test_mount_loop_images_detection_detach_and_read_only_retry():
    if not usable() or h.TARGET or not shutil.which("mkfs.ext4"):
        return "skip"   # loop devices need the privileges of the machine's own root
    s = scratch_dir()
    try:
        make_image(s)
        os.makedirs(f"{s}/etc")
        write(f"{s}/etc/filesystems", "# tried first\n\n   cvtauto\nnodev\ttmpfs\n*\next4\n")
        out, err, status = in_namespace(r"""
            cd $S; mkdir m m2 ro
            attached() { for b in /sys/block/loop*/loop/backing_file; do cat $b 2>/dev/null; done | grep -c "^$S/"; }
            # A detach asked for while something else (a probe of the new
            # device) still has it open happens when that one closes it.
            detached() { i=0; while [ $(attached) != 0 ] && [ $i -lt 20 ]; do sleep 1; i=$((i+1)); done; attached; }
            mount img m; echo "mounted $?"
            dev=$(grep " $S/m " /proc/mounts | cut -d' ' -f1,3); echo "$dev" | sed 's/loop[0-9]*/loopN/'
            dev=${dev% *}
            echo data > m/file; umount m; echo "after umount $(detached)"
            mount -t xfs img m; echo "wrong type $? $(detached)"
            # The device kept attached is ours alone; the first one may have
            # gone to another mount in the meantime.
            mount img m; dev=$(grep " $S/m " /proc/mounts | cut -d' ' -f1); umount -D m; echo "kept $(attached)"
            mount $dev m; mount $dev m2; umount $dev; echo "device $? $(detached) $(grep -c "^$dev " /proc/mounts)"
            mount -t tmpfs cvtro ro; cp img ro/img; mount -o remount,ro ro
            mount ro/img m; grep " $S/m " /proc/mounts | cut -d' ' -f4 | cut -d, -f1; cat m/file; umount m
            mount -t ext4 -o loud ro/img m 2>&1 | sed 's/loop[0-9]*/loopN/'; umount m
            mount --bind $S/etc /etc
            strace -f -qq -e trace=mount -e signal=none -o $S/trace mount img m
            cut -d'"' -f6 $S/trace; umount m; echo "end $(detached)"
            """, s)
        assert out == ("mounted 0\n/dev/loopN ext4\nafter umount 0\nwrong type 1 0\nkept 1\n"
                       "device 0 0 0\nro\ndata\n"
                       "mount: /dev/loopN is write-protected, mounting read-only\n"
                       "cvtauto\next4\nend 0\n"), out
        assert Re(rf"mount: mounting /dev/loop\d+ on m failed: Invalid argument\n").matches(err), err
    finally:
        clean_up(s)


def test_mount_all_from_fstab_and_one_entry_by_name():
    if not usable():
        return "skip"
    s = scratch_dir()
    try:
        os.makedirs(f"{s}/etc")
        os.makedirs(f"{s}/bin")
        write(f"{s}/bin/mount.cvthelp", '#!/bin/sh\nprintf "%s\\n" "${0##*/} $*" >> $S/log\n', 0o755)
        write(f"{s}/etc/fstab", f"""# the test's own table
cvta {s}/a tmpfs defaults,mode=701 0 0
cvtb {s}/b tmpfs noauto 0 0
/dev/cvtswap none swap sw 0 0
cvtsw {s}/sw tmpfs swap 0 0
cvtc {s}/c tmpfs defaults 0 0
cvtd {s}/d cvtbad defaults 0 0
cvte {s}/e cvthelp rw,x=1 0 0
cvtf {s}/nosuch tmpfs defaults 0 0
cvth {s}/h tmpfs _netdev 0 0
cvtg1 {s}/g tmpfs noauto,mode=701 0 0
cvtg2 {s}/g tmpfs noauto,mode=705 0 0
""")
        out, err, status = in_namespace(r"""
            cd $S; mkdir a b c d e g h sw
            mount -t tmpfs cvtpre c
            mount --bind $S/etc /etc
            mount -a -O no_netdev; echo "all $?"
            grep -o '^cvt[a-z0-9]* [^ ]*' /proc/mounts; cat log
            mount -a -t tmpfs,cvtbad -O _netdev; echo "netdev $?"; grep -c "^cvth " /proc/mounts
            mount -a -t notmpfs; echo "not tmpfs $?"; cat log
            mount $S/g; grep "^cvtg" /proc/mounts | cut -d' ' -f1,4
            umount g; mount cvtg1; grep "^cvtg" /proc/mounts | cut -d' ' -f1,4
            mount $S/zzz; echo "missing $?"
            seq 256 | sed "s|.*|cvtz& $S/d cvtbad defaults 0 0|" > $S/etc/fstab
            mount -a 2>/dev/null; echo "many failures $?"
            """, s, path_first=f"{s}/bin")
        assert out == ("all 2\ncvtpre S/c\ncvta S/a\nmount.cvthelp cvte S/e -o x=1\n"
                       "netdev 0\n1\nnot tmpfs 1\nmount.cvthelp cvte S/e -o x=1\nmount.cvthelp cvte S/e -o x=1\n"
                       "cvtg2 rw,relatime,mode=705\ncvtg1 rw,relatime,mode=701\nmissing 1\n"
                       "many failures 255\n").replace("S/", s + "/"), out
        assert err == (f"mount: mounting cvtd on {s}/d failed: No such device\n"
                       f"mount: mounting cvtf on {s}/nosuch failed: No such file or directory\n"
                       f"mount: mounting cvtd on {s}/d failed: No such device\n"
                       f"mount: can't find {s}/zzz in /etc/fstab\n"), err
    finally:
        clean_up(s)


def test_mount_helpers_network_sources_and_plain_helper_names():
    if not usable():
        return "skip"
    s = scratch_dir()
    try:
        os.makedirs(f"{s}/bin")
        os.makedirs(f"{s}/mount.")
        helper = '#!/bin/sh\nprintf "%s\\n" "${0##*/} $*" >> $S/log\nexit ${CVT_STATUS:-0}\n'
        for name in ("mount.nfs", "mount.nfs4", "mount.cifs", "mount.cvtfs", "cvtcmd"):
            write(f"{s}/bin/{name}", helper, 0o755)
        # What a type with a slash would run if the type were taken as a path.
        write(f"{s}/mount./evil", "#!/bin/sh\necho ran > $S/evil-ran\n", 0o755)
        write(f"{s}/bin/mount.a b", helper, 0o755)
        out, err, status = in_namespace(r"""
            cd $S; mkdir m
            mount 127.0.0.1:/export m; echo "nfs $?"
            mount -t nfs4 -o vers=4,ro '[::1]:/srv' m; echo "nfs4 $?"
            mount //127.0.0.1/share/sub/dir m; echo "cifs $?"
            mount -o user=x '\\127.0.0.1\share' m; echo "cifs backslash $?"
            mount //127.0.0.1 m; echo "no share $?"
            CVT_STATUS=3 mount -t cvtfs src m; echo "helper fails $?"
            mount -i -t cvtfs src m; echo "no helper $?"
            mount -t /evil src m; mount -t ../mount./evil src m; mount -t 'a b' src m; echo "crafted $?"
            ls evil-ran 2>/dev/null
            mount 'cvtcmd#one##two#three' m; echo "command $?"
            cat log
            """, s, path_first=f"{s}/bin")
        assert out == ("nfs 0\nnfs4 0\ncifs 0\ncifs backslash 0\nno share 1\nhelper fails 1\n"
                       "no helper 1\ncrafted 1\ncommand 0\n"
                       "mount.nfs 127.0.0.1:/export m -o addr=127.0.0.1\n"
                       "mount.nfs4 [::1]:/srv m -o vers=4,addr=::1\n"
                       "mount.cifs //127.0.0.1/share/sub/dir m -o unc=\\\\127.0.0.1\\share,prefixpath=sub/dir,"
                       "ip=127.0.0.1\n"
                       "mount.cifs \\\\127.0.0.1\\share m -o user=x,unc=\\\\127.0.0.1\\share,ip=127.0.0.1\n"
                       "mount.cvtfs src m\n"
                       "cvtcmd one#two three m\n"), out
        assert err == ("mount: mounting //127.0.0.1 on m failed: Invalid argument\n"
                       "mount: mounting src on m failed: No such device\n"
                       "mount: mounting src on m failed: No such device\n"
                       "mount: mounting src on m failed: No such device\n"
                       "mount: mounting src on m failed: No such device\n"
                       "mount: mounting src on m failed: No such device\n"), err
    finally:
        clean_up(s)


def test_umount_busy_lazy_all_and_names():
    if not usable():
        return "skip"
    s = scratch_dir()
    try:
        out, err, status = in_namespace(r"""
            cd $S; mkdir m1 m2 m3 r1 r2 m4
            mounted() { grep -c "^$1 " /proc/mounts; }
            mount -t tmpfs cvtsame m1; mount -t tmpfs cvtsame m2
            umount m1; echo "same source left $(mounted cvtsame)"
            mount -t tmpfs cvtbusy m3
            (cd m3 && umount $S/m3); echo "busy $? $(mounted cvtbusy)"
            (cd m3 && umount -r $S/m3); echo "busy -r $? $(grep '^cvtbusy ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
            (cd m3 && umount -l $S/m3; echo "lazy $? $(mounted cvtbusy)")
            mount -t ramfs cvtr1 r1; mount -t ramfs cvtr2 r2
            umount -a -t ramfs; echo "ramfs $? $(mounted cvtr1) $(mounted cvtr2)"
            mkfifo cvtfifo; mount -t tmpfs cvtfifo m4; umount m4; echo "fifo $?"
            """, s)
        assert out == ("same source left 1\nbusy 1 1\nbusy -r 0 ro\nlazy 0 0\nramfs 0 0 0\nfifo 0\n"), out
        assert err == (f"umount: can't unmount {s}/m3: Device or resource busy\n"
                       "umount: cvtbusy busy - remounted read-only\n"), err
    finally:
        clean_up(s)


def copy_with_libraries(exe):
    """The shell lines that put the executable, the applet links the new
    roots use and the libraries it loads into the directory $1."""
    libraries = []
    for line in subprocess.run(["ldd", exe], capture_output=True, text=True).stdout.splitlines():
        for word in line.split():
            if word.startswith("/"):
                libraries.append(word)
    lines = ['mkdir -p "$1/bin"', f'cp {exe} "$1/bin/corvane"']
    for applet in ("sh", "ls", "cat", "echo", "umount", "mount", "pivot_root", "switch_root"):
        lines.append(f'ln -s corvane "$1/bin/{applet}"')
    for library in libraries:
        lines.append(f'mkdir -p "$1{os.path.dirname(library)}"; cp {library} "$1{library}"')
    return "\n".join(lines)


def test_pivot_root_and_switch_root_as_process_one():
    if not usable() or h.TARGET:
        return "skip"   # after the pivot the emulator and its files are gone from the root
    s = scratch_dir()
    exe = os.path.realpath(os.path.join(h.LINKS, "corvane"))
    try:
        write(f"{s}/populate", copy_with_libraries(exe) + "\n")
        write(f"{s}/stage2", r"""
PATH=/bin
echo "pid $$"
umount -l /old; echo "old root gone $? $(ls /old)"
pivot_root /new; echo "one operand $?"
pivot_root /junk /junk/deep; echo "root's own mount $?"
switch_root /new /bin/sh -c 'echo replaced'; echo "not process 1 $?"
cat /junk/deep/file
exec 3>&1
exec switch_root -c /console /new /bin/sh -c '
    read line; echo "init $$ read $line" >&3; echo written
    cat /console >&3; ls -a /oldview >&3; cat /keepview/file >&3'
""")
        out, err, status = in_namespace(r"""
            set -e
            R=$S/root; mkdir $R
            mount -t tmpfs cvtroot $R
            mkdir $R/old $R/new $R/keep $R/proc $R/junk $R/junk/deep
            sh $S/populate $R; cp $S/stage2 $R/stage2
            echo init > $R/init; echo x > $R/junk/deep/file; ln -s /keep $R/junk/keeplink
            mount -t tmpfs cvtkeep $R/keep; echo kept > $R/keep/file
            mount -t proc proc $R/proc
            mount -t tmpfs cvtnew $R/new
            sh $S/populate $R/new; mkdir $R/new/oldview $R/new/keepview $R/new/proc
            echo "from the console" > $R/new/console
            mount --bind $R $R/new/oldview; mount --bind $R/keep $R/new/keepview
            mount -t proc proc $R/new/proc
            cd $R; pivot_root . old
            exec /bin/sh /stage2
            """, s, pid=True)
        assert out == ("pid 1\nold root gone 0 \none operand 1\nroot's own mount 1\nnot process 1 1\nx\n"
                       "init 1 read from the console\nfrom the console\nwritten\n"
                       ".\n..\nkeep\nnew\nproc\nkept\n"), out
        assert Re(r"Corvane .*Usage: pivot_root .*pivot_root: Device or resource busy\n"
                  r"Corvane .*Usage: switch_root .*").matches(err), err
        assert status == 0
    finally:
        clean_up(s)


def test_switch_root_checks_its_root_before_deleting_anything():
    if not usable() or h.TARGET or not shutil.which("mkfs.ext4"):
        return "skip"   # the ext4 root is a loop image, which needs the machine's own root
    exe = os.path.realpath(os.path.join(h.LINKS, "corvane"))
    for kind, want in (("tmpfs", "/init is not a regular file"), ("ext4", "root filesystem is not ramfs/tmpfs")):
        s = scratch_dir()
        try:
            make_image(s, "96M")   # room for a sanitized executable and its libraries
            write(f"{s}/populate", copy_with_libraries(exe) + "\n")
            out, err, status = in_namespace(r"""
                set -e
                R=$S/root; mkdir $R
                if [ $KIND = ext4 ]; then mount -t ext4 $S/img $R; echo > $R/init
                else mount -t tmpfs cvtroot $R; mkdir $R/init; fi
                mkdir $R/old $R/new $R/proc; sh $S/populate $R
                mount -t proc proc $R/proc   # the sanitizers read /proc/self
                mount -t tmpfs cvtnew $R/new; sh $S/populate $R/new
                cd $R; pivot_root . old
                exec /bin/sh -c 'PATH=/bin; umount -l /old; exec switch_root /new /bin/sh -c "echo switched"'
                """.replace("$KIND", kind), s, pid=True)
            assert (out, err, status) == ("", f"switch_root: {want}\n", 1), (kind, out, err, status)
        finally:
            clean_up(s)
