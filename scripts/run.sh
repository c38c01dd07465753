#!/usr/bin/env bash
# Sets up what is missing, builds the application and runs it. Arguments are passed on
# (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIBEL_TESTS=OFF >/dev/null
cmake --build build --target quibel-proxy -j "$(nproc)"
exec build/quibel-proxy "$@"
