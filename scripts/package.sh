#!/usr/bin/env bash
# Sets up what is missing, makes a Release build in build-release and the Debian package
# from it, and leaves the package in the repository root:
#   ./scripts/package.sh    then    sudo apt install ./quibel-proxy_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/build-env.sh
scripts/setup.sh package
cmake -S . -B build-release "${cache_options[@]}" -DCMAKE_BUILD_TYPE=Release -DQUIBEL_TESTS=OFF \
    -DQUIBEL_WINDOW=ON -DQUIBEL_WINDOW_TESTS=OFF -DQUIBEL_WERROR=OFF -DQUIBEL_FUZZ=OFF \
    -DSANITIZE= >/dev/null
cmake --build build-release -j "$(nproc)"
rm -f build-release/quibel-proxy_*.deb
(cd build-release && cpack -G DEB >/dev/null)
cp build-release/quibel-proxy_*.deb .
ls quibel-proxy_*.deb
