#!/bin/sh
# Runs one fuzz target for longer by hand: scripts/fuzz.sh NAME [SECONDS]
# (NAME as in tests/fuzz/NAME_fuzz.cpp). Findings land in build-fuzz/.
set -e
cd "$(dirname "$0")/.."
name=$1 seconds=${2:-600}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON >/dev/null
cmake --build build-fuzz --target "${name}_fuzz"
mkdir -p "build-fuzz/fuzz-corpus/$name"
cd build-fuzz
exec "./tests/fuzz/${name}_fuzz" -max_total_time="$seconds" "fuzz-corpus/$name" "../tests/fuzz/corpus/$name"
