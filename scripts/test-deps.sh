# The packages the test suite needs; sourced by the test scripts.
TEST_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev bzip2 gzip tar python3 libgtest-dev googletest file patch strace fuse3 libfuse3-dev pkg-config"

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
    install_missing "" $TEST_PACKAGES && install_vm_kernel
}

# The VM tests (tests/cases/tools_vm.py) boot a Debian cloud kernel that is
# unpacked here, never installed.
VM_KERNEL_DIR=/var/cache/corvane/vm-kernel
VM_PACKAGES="qemu-system-x86 cpio"

install_vm_kernel()
{
    install_missing --no-install-recommends $VM_PACKAGES || return 1
    ls "$VM_KERNEL_DIR"/boot/vmlinuz-* >/dev/null 2>&1 && return 0
    package=$(apt-cache depends linux-image-cloud-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    [ -n "$package" ] || return 1
    download=$(mktemp -d) || return 1
    chmod 755 "$download"
    (cd "$download" && apt-get download "$package") && mkdir -p "$VM_KERNEL_DIR" &&
        dpkg-deb -x "$download"/*.deb "$VM_KERNEL_DIR"
    status=$?
    rm -rf "$download"
    return $status
}
