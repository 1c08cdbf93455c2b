#!/bin/sh
# Builds corvane and starts its shell with the build's applet links first in
# PATH, so that `ls` or `type ls` finds corvane's own and not the host's.
set -e
cd "$(dirname "$0")/.."

# What the build runs, as COMMAND:PACKAGE.
missing=
for tool in cmake:cmake ninja:ninja-build g++:g++ python3:python3 bzip2:bzip2; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || missing="$missing ${tool#*:}"
done
# The executable links libcrypt, whose link-time name only its -dev package has.
if ! command -v g++ >/dev/null 2>&1 || [ "$(g++ -print-file-name=libcrypt.so)" = libcrypt.so ]; then
    missing="$missing libcrypt-dev"
fi
if [ -n "$missing" ]; then
    echo "build-and-run.sh: installing$missing" >&2
    as_root=
    [ "$(id -u)" -eq 0 ] || as_root=sudo
    $as_root apt-get update
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y $missing
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
links=$(pwd)/build/links
if [ ! -x "$links/sh" ]; then
    echo "build-and-run.sh: the build has no shell ($links/sh)" >&2
    exit 1
fi
PATH="$links:$PATH" exec "$links/sh" "$@"
