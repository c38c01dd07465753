#!/usr/bin/env bash
# Runs the benchmarks: ours, direct and nginx side by side on loopback; prints the table.
# Run as root from anywhere: bench/run.sh   (BENCH_REPS, BENCH_SECONDS tune the run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
command -v python3 >/dev/null || missing+=(python3)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
[ -d /usr/include/boost/beast ] || missing+=(libboost-all-dev)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
export PATH="$PATH:/usr/sbin"

# The proxy in Release, without window or tests; then our stub and load clients.
cmake -S "$root" -B "$build/proxy" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUIBEL_TESTS=OFF -DQUIBEL_WINDOW=OFF >/dev/null
cmake --build "$build/proxy" -j2 --target quibel-proxy
cmake -S "$root/bench" -B "$build/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/tools" -j2

# 5,000 relay sessions take 10,000 descriptors in a proxy.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# bench.py ends every process it starts, also on Ctrl-C.
exec python3 "$root/bench/bench.py"
