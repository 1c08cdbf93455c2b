#!/bin/sh
# router-vm.sh [mipsel|x86_64]: builds corvane (statically for the router's
# mipsel), makes an initramfs of it, its applet links and the boot scripts,
# boots it in qemu-system (a Malta board for mipsel) with its NIC on a
# dnsmasq and HTTP server in a network namespace of its own, and checks the
# console. The test suite runs the same case file in its native and mipsel steps.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
target=${1:-mipsel}
. scripts/test-deps.sh
install_test_deps || exit 1
case $target in
mipsel)
    . scripts/cross-deps.sh
    install_cross_deps "$root/build-mipsel-sysroot" || exit 1
    cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
        -DCORVANE_STATIC=ON -DCORVANE_CRYPT_SYSROOT="$root/build-mipsel-sysroot" >/dev/null &&
    cmake --build build-mipsel --target corvane || exit 1
    CORVANE_TARGET=mipsel exec python3 tests/harness/run_cases.py --links build-mipsel/links \
        tests/cases/system_router_boot.py ;;
x86_64)
    cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target corvane || exit 1
    exec python3 tests/harness/run_cases.py --links build/links tests/cases/system_router_boot.py ;;
*)
    echo "router-vm.sh: unknown target '$target'; the targets are: mipsel x86_64" >&2
    exit 2 ;;
esac
