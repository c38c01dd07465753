#!/usr/bin/env bash
# Installs what building and testing need, once: safe to run again.
# Usage: scripts/setup.sh [run|package|windows|test]
set -euo pipefail

need=(cmake g++ make pkg-config ccache libboost1.81-dev libgtest-dev libwebkit2gtk-4.1-dev)
case "${1:-run}" in
    run) ;;
    # cpack computes the package's dependencies with dpkg-shlibdeps, and finds binaries with file.
    package) need+=(dpkg-dev file) ;;
    # The Windows cross build: mingw-w64's GCC with POSIX threads (std::thread).
    windows) need+=(g++-mingw-w64-x86-64-posix) ;;
    test)
        need+=(dpkg-dev file xvfb xauth imagemagick webkit2gtk-driver libxtst-dev dbus clang libclang-rt-14-dev
               appstream desktop-file-utils
               g++-mingw-w64-x86-64-posix googletest wine64)
        ;;
    *)
        echo "usage: scripts/setup.sh [run|package|windows|test]" >&2
        exit 2
        ;;
esac

# The window's build computes the page's policy with node; any node on the PATH will do.
command -v node >/dev/null || command -v nodejs >/dev/null || need+=(nodejs)

missing=()
for pkg in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
