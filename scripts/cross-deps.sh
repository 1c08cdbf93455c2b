# The mipsel cross toolchain, qemu-user, and a private copy of the mipsel
# libcrypt (the cross toolchain has none, and installing foreign-architecture
# packages would fight the host's libc). Sourced by the test scripts.
install_cross_deps()
{
    missing=
    for p in g++-mipsel-linux-gnu qemu-user; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
    fi
    sysroot=$1
    [ -e "$sysroot/usr/lib/mipsel-linux-gnu/libcrypt.a" ] && return 0
    mkdir -p "$sysroot/debs"
    if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
        dpkg --add-architecture mipsel
        added_arch=1
    fi
    apt-get update >/dev/null
    (cd "$sysroot/debs" && apt-get download libcrypt-dev:mipsel libcrypt1:mipsel)
    status=$?
    if [ -n "${added_arch:-}" ]; then
        dpkg --remove-architecture mipsel
        apt-get update >/dev/null
    fi
    [ $status -eq 0 ] || return $status
    for f in "$sysroot"/debs/*.deb; do dpkg-deb -x "$f" "$sysroot"; done
}
