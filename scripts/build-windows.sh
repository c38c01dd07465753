#!/usr/bin/env bash
# Cross-builds quibel-proxy.exe for 64-bit Windows with mingw-w64: the core and headless
# mode, without a window. One file, with its C++ runtime linked in.
# Usage: scripts/build-windows.sh [BUILD_DIR] [--tests] [CMAKE_OPTION...]
#   --tests  also builds unit_tests.exe, the core tests (scripts/test-windows.sh runs them)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-windows}
shift || true
targets=(quibel-proxy)
tests=OFF
if [ "${1:-}" = "--tests" ]; then
    targets+=(unit_tests)
    tests=ON
    shift
fi
scripts/setup.sh windows
source scripts/build-env.sh

# -O2: -O3 costs the cross build far more time than it gains here.
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "${cache_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DQUIBEL_TESTS=$tests \
    -DQUIBEL_FUZZ=OFF -DSANITIZE= "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
echo "Built $dir/quibel-proxy.exe"
