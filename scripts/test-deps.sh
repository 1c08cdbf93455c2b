# The packages the test suite needs; sourced by the test scripts.
TEST_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev bzip2 gzip tar python3 libgtest-dev googletest file patch iproute2 strace openssl fuse3 libfuse3-dev pkg-config dnsmasq-base ethtool e2fsprogs vsftpd tftpd-hpa"

# install_missing "APT OPTIONS" PACKAGE...: installs those not installed yet.
install_missing()
{
    options=$1
    shift
    missing=
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $options $missing
}

install_test_deps()
{
    install_missing "" $TEST_PACKAGES && install_vm_kernels
}

# The VM tests (tests/cases/system_vm.py) boot Debian kernels that are
# unpacked here, never installed: a cloud kernel for the native run and a
# Malta one for the router's mipsel.
VM_KERNELS=/var/cache/corvane
VM_PACKAGES="qemu-system-x86 qemu-system-mips cpio"

# unpack_kernel DIRECTORY META-PACKAGE: the kernel the meta-package names.
unpack_kernel()
{
    ls "$1"/boot/vmlinuz-* >/dev/null 2>&1 && return 0
    package=$(apt-cache depends "$2" | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    [ -n "$package" ] || return 1
    download=$(mktemp -d) || return 1
    chmod 755 "$download"
    (cd "$download" && apt-get download "$package") && mkdir -p "$1" && dpkg-deb -x "$download"/*.deb "$1"
    status=$?
    rm -rf "$download"
    return $status
}

install_vm_kernels()
{
    install_missing --no-install-recommends $VM_PACKAGES || return 1
    unpack_kernel "$VM_KERNELS/vm-kernel" linux-image-cloud-amd64 || return 1
    ls "$VM_KERNELS"/vm-kernel-mipsel/boot/vmlinuz-* >/dev/null 2>&1 && return 0
    # apt knows the mipsel package only while the architecture is added.
    if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
        dpkg --add-architecture mipsel
        vm_added_arch=1
    fi
    apt-get update >/dev/null
    unpack_kernel "$VM_KERNELS/vm-kernel-mipsel" linux-image-4kc-malta:mipsel
    status=$?
    if [ -n "${vm_added_arch:-}" ]; then
        dpkg --remove-architecture mipsel
        apt-get update >/dev/null
    fi
    return $status
}
