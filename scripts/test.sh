#!/bin/sh
# Installs what the tests need, builds corvane, and runs the whole suite.
set -e
cd "$(dirname "$0")/.."
. scripts/test-deps.sh
install_test_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
cd build
ctest --output-on-failure -j"$(nproc)"
