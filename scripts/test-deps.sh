# The packages the test suite needs; sourced by the test scripts.
TEST_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev bzip2 gzip tar python3 libgtest-dev googletest file patch iproute2 strace openssl vsftpd"

install_test_deps()
{
    missing=
    for p in $TEST_PACKAGES; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
}
