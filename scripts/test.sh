#!/bin/sh
# Installs what the tests need, then builds and tests corvane four ways:
# native, under address and undefined-behaviour sanitizers, cross-built for
# the router's mipsel and run under qemu-user, and the fuzz targets' smoke runs.
# scripts/test.sh STEP... runs only the steps named; all of them by default.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
# The names a maintainer may give, in the order the steps run.
steps="native sanitizers mipsel fuzz"
for name in "$@"; do
    case " $steps " in
    *" $name "*) ;;
    *) echo "test.sh: unknown step '$name'; the steps are: $steps" >&2; exit 2 ;;
    esac
done
selected=" $* "    # "  " when no step is named: then every step runs
wanted() {
    case $selected in
    "  " | *" $1 "*) return 0 ;;
    esac
    return 1
}
# Most tests wait on terminals, timers and children rather than the CPU, so
# ctest runs more of them at once than there are cores.
jobs=$(( $(nproc) * 2 + 2 ))
. scripts/test-deps.sh
. scripts/cross-deps.sh
install_test_deps || exit 1
if wanted mipsel; then
    install_cross_deps "$root/build-mipsel-sysroot" || exit 1
fi

failed=
step() {
    name=$1
    shift
    wanted "$name" || return 0
    echo "==== $name"
    if ! "$@"; then
        failed="$failed $name"
        echo "==== $name FAILED"
    fi
}

native() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON >/dev/null &&
    cmake --build build &&
    cmake --build build --target size_report &&
    (cd build && ctest --output-on-failure -j"$jobs") &&
    structure_checks
}

# ---- structure checks (part of the native step) -----------------------------
# The include layering (multicall/, then common/, then the applet areas), and
# one definition per name across the whole program: a link-time-optimised
# build fails on any one-definition-rule violation.
structure_checks() {
    python3 scripts/check_layers.py &&
    cmake -S . -B build-odr -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_ODR_CHECK=ON -DCORVANE_WERROR=ON \
        -DCORVANE_TESTS=OFF >/dev/null &&
    cmake --build build-odr --target corvane
}

sanitized() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null &&
    cmake --build build-asan &&
    (cd build-asan && ctest --output-on-failure -j"$jobs")
}

# The applet tests are listed in the native build tree: configuring it is
# enough when the native step is not run.
mipsel() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
        -DCORVANE_STATIC=ON -DCORVANE_WERROR=ON -DCORVANE_CRYPT_SYSROOT="$root/build-mipsel-sysroot" >/dev/null &&
    cmake --build build-mipsel &&
    cmake --build build-mipsel --target size_report &&
    scripts/run-under-qemu.sh "$root/build-mipsel/links" sh -c "cd '$root/build' && ctest --output-on-failure -j$jobs -R '^applets[.]'"
}

fuzz() {
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCORVANE_FUZZ_SECONDS=10 -DCORVANE_WERROR=ON >/dev/null &&
    cmake --build build-fuzz &&
    (cd build-fuzz && ctest --output-on-failure -j"$jobs")
}

step native native
step sanitizers sanitized
step mipsel mipsel
step fuzz fuzz

if [ -n "$failed" ]; then
    echo "failed steps:$failed"
    exit 1
fi
echo "all steps passed"
