#!/bin/sh
# run-under-qemu.sh LINKS COMMAND...: runs COMMAND with the applet tests pointed
# at the mipsel links, inside a user namespace whose private binfmt_misc knows
# qemu-mipsel, so a mipsel process can exec another (the shell running
# applets, re-executing /proc/self/exe) without touching the host's settings.
links=$1
shift
exec unshare --user --map-root-user --mount sh -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 1
    grep -v "^#" /usr/lib/binfmt.d/qemu-mipsel.conf > /proc/sys/fs/binfmt_misc/register || exit 1
    export CORVANE_LINKS="$0" CORVANE_TARGET=mipsel
    exec "$@"' "$links" "$@"
