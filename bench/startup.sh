#!/usr/bin/env bash
# Measures the window's start-up under Xvfb: server listening, window mapped, card painted,
# each the median of 5 launches (STARTUP_LAUNCHES). Not part of the tests; run on demand:
#   bench/startup.sh [quibel-proxy ...]   (default: a Release build in build-bench/window;
#   several executables take turns, to compare them)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exes=("$@")
if [ ${#exes[@]} -eq 0 ]; then
    "$root/scripts/setup.sh" test
    build="$root/build-bench/window"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUIBEL_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target quibel-proxy
    exes=("$build/quibel-proxy")
fi
# A session bus of its own when there is one to start, as on a desktop.
bus=()
command -v dbus-run-session >/dev/null && bus=(dbus-run-session --)
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" "${bus[@]}" \
    python3 "$root/bench/startup.py" "${exes[@]}"
