# shellcheck shell=bash disable=SC2154
# Shared by run.sh and profile.sh (sourced, with $root set): installs what is missing,
# builds the proxy in Release and the bench's own programs, and with BENCH_BASELINE also
# that revision of the proxy. BENCH_EXTRA_TOOLS lists more "command:package" pairs.
build="$root/build-bench"

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
command -v wrk >/dev/null || missing+=(wrk)
command -v python3 >/dev/null || missing+=(python3)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
[ -d /usr/include/boost/beast ] || missing+=(libboost-all-dev)
for tool in "${BENCH_EXTRA_TOOLS[@]}"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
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
    # Laid out as the worktree is, so that the compiler cache finds what the two share.
    CCACHE_BASEDIR="$src" cmake -S "$src" -B "$src/build-bench/proxy" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DQUIBEL_TESTS=OFF -DQUIBEL_WINDOW=OFF \
        "${launcher[@]}" >/dev/null
    CCACHE_BASEDIR="$src" cmake --build "$src/build-bench/proxy" -j2 --target quibel-proxy
    export BENCH_BASELINE_PROXY="$src/build-bench/proxy/quibel-proxy"
    export BENCH_BASELINE_NAME="ours@$short"
fi

