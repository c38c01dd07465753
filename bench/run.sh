#!/usr/bin/env bash
# Runs the benchmarks: ours, direct, nginx and HAProxy side by side on loopback; prints the
# table. Run as root from anywhere: bench/run.sh   (BENCH_REPS, BENCH_SECONDS tune the run;
# BENCH_BASELINE=<git revision> adds a column for that revision of ours, measured alongside)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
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

# The compiler cache, when there is one, makes a rebuild of an unchanged tree cheap.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root"
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

# The proxy in Release, without window or tests; then our stub and load clients.
cmake -S "$root" -B "$build/proxy" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUIBEL_TESTS=OFF -DQUIBEL_WINDOW=OFF "${launcher[@]}" >/dev/null
cmake --build "$build/proxy" -j2 --target quibel-proxy
cmake -S "$root/bench" -B "$build/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" >/dev/null
cmake --build "$build/tools" -j2

# An earlier revision of ours, built the same way from its committed tree, so that a
# before/after comparison comes from one run on one machine state.
if [ -n "${BENCH_BASELINE:-}" ]; then
    rev="$(git -C "$root" rev-parse --verify "${BENCH_BASELINE}^{commit}")"
    short="$(git -C "$root" rev-parse --short "$rev")"
    src="$build/baseline-src"
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$root" archive "$rev" | tar -x -C "$src"
    # A different revision must not reuse the other's configuration.
    if [ "$(cat "$build/baseline/.revision" 2>/dev/null)" != "$rev" ]; then
        rm -rf "$build/baseline"
    fi
    CCACHE_BASEDIR="$src" cmake -S "$src" -B "$build/baseline" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DQUIBEL_TESTS=OFF -DQUIBEL_WINDOW=OFF \
        "${launcher[@]}" >/dev/null
    CCACHE_BASEDIR="$src" cmake --build "$build/baseline" -j2 --target quibel-proxy
    echo "$rev" >"$build/baseline/.revision"
    export BENCH_BASELINE_PROXY="$build/baseline/quibel-proxy"
    export BENCH_BASELINE_NAME="ours@$short"
fi

# 5,000 relay sessions take 10,000 descriptors in a proxy.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# bench.py ends every process it starts, also on Ctrl-C.
exec python3 "$root/bench/bench.py"
