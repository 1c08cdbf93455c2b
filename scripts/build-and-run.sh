#!/bin/sh
# Builds corvane and starts its shell (or, while there is none, runs an applet).
set -e
cd "$(dirname "$0")/.."
command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null || {
    apt-get update && apt-get install -y cmake ninja-build g++ bzip2 python3
}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
if [ -e build/links/sh ]; then
    exec build/links/sh "$@"
fi
exec build/links/yes corvane is built
