#!/usr/bin/env bash
# Sets up what is missing, builds the application and runs it. Arguments are passed on
# (for example --headless).
# QUIBEL_CONFIGURE_ONLY=<folder> configures that folder as this script would and stops: the
# test command uses it to check that its own configuration wins over this one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/build-env.sh
scripts/setup.sh run
build=${QUIBEL_CONFIGURE_ONLY:-build}
# Every option this build relies on is given, whatever the folder's cache holds.
cmake -S . -B "$build" "${cache_options[@]}" -DCMAKE_BUILD_TYPE=Release -DQUIBEL_TESTS=OFF \
    -DQUIBEL_WINDOW=ON -DQUIBEL_WINDOW_TESTS=OFF -DQUIBEL_WERROR=OFF -DQUIBEL_FUZZ=OFF \
    -DSANITIZE= >/dev/null
[ -z "${QUIBEL_CONFIGURE_ONLY:-}" ] || exit 0
cmake --build build --target quibel-proxy -j "$(nproc)"
exec build/quibel-proxy "$@"
