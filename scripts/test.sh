#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the core and window tests, the
# Debian package from a Release build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent and networked tests under ThreadSanitizer, the
# page tests in headless chromium, a platform page in chromium through the proxy, and each
# fuzz target for a short bounded time. Then the Windows executable and the core tests,
# cross-built with mingw-w64 and run under Wine, with the core build's process tests run
# against the .exe.
# Five builds, all through ccache: GCC with the tests and the window; GCC Release of what the
# package ships; clang with ASan/UBSan (tests and fuzz targets from the same objects); GCC
# with TSan (only the tests it runs); mingw-w64 GCC for Windows.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test || exit 1
source scripts/build-env.sh

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0
failures=()

# Adds a suite's counts from its log; a suite that printed no count counts as one failure.
count() {
    local log=$1 status=$2 p f
    if grep -Eq '^[a-z]+: [0-9]+ passed, [0-9]+ failed' "$log"; then
        p=$(grep -E '^[a-z]+: [0-9]+ passed, ' "$log" | tail -1 | awk '{print $2}')
        f=$(grep -E '^[a-z]+: [0-9]+ passed, ' "$log" | tail -1 | awk '{print $4}')
    elif grep -q 'tests passed, ' "$log"; then
        p=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1 | awk '{print $6 - $1}')
        f=$(grep -Eo '[0-9]+ tests failed out of' "$log" | tail -1 | awk '{print $1}')
    elif grep -q '^# pass ' "$log"; then
        p=$(grep -E '^# pass ' "$log" | tail -1 | awk '{print $3}')
        f=$(grep -E '^# fail ' "$log" | tail -1 | awk '{print $3}')
    else
        p=0
        f=1
    fi
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    passed=$((passed + p))
    failed=$((failed + f))
    if [ "$f" -ne 0 ]; then failures+=("$(basename "$log" .log)"); fi
}

suite() {
    local name=$1
    shift
    echo "== $name"
    local log="$logs/$name.log"
    local start=$SECONDS
    "$@" 2>&1 | tee "$log"
    count "$log" "${PIPESTATUS[0]}"
    echo "== $name: $((SECONDS - start)) s"
}

# Configures with every option the build relies on, builds the given targets (all when
# none) and runs the tests matching the filter (all when empty).
build_and_test() {
    local dir=$1 filter=$2 targets=$3
    shift 3
    cmake -S . -B "$dir" "${cache_options[@]}" "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs" ${targets:+--target $targets} &&
        (cd "$dir" && ctest -j "$jobs" --output-on-failure --no-tests=error --timeout 120 \
            ${filter:+-R "$filter"})
}

# The core build's folder is first configured the way the run script configures its own, so
# that the two commands in either order stay part of every run.
core() {
    QUIBEL_CONFIGURE_ONLY=build-test scripts/run.sh || return 1
    build_and_test build-test "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIBEL_TESTS=ON \
        -DQUIBEL_WINDOW=ON -DQUIBEL_WINDOW_TESTS=ON -DQUIBEL_WERROR=ON -DQUIBEL_FUZZ=OFF \
        -DSANITIZE= || return 1
    if ! (cd build-test && ctest -N -R '^window_tests$' | grep -q 'Total Tests: 1'); then
        echo "the window tests are missing from the core build" >&2
        return 1
    fi
}

# A Release build as users and packagers make it (warnings as errors here), and its package.
package() {
    cmake -S . -B build-test-release "${cache_options[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DQUIBEL_TESTS=OFF -DQUIBEL_WINDOW=ON -DQUIBEL_WINDOW_TESTS=OFF -DQUIBEL_WERROR=ON \
        -DQUIBEL_FUZZ=OFF -DSANITIZE= \
        >/dev/null &&
        cmake --build build-test-release -j "$jobs" &&
        scripts/check-package.sh build-test-release
}

suite core core
suite package package
suite asan build_and_test build-clang "" unit_tests "${clang_sanitize_options[@]}"
# The suites where loops, pools and shared records meet; about 45 s on 2 cores.
tsan_tests="Broadcast|Fifo|ControlPlane|HostCommands|Relay|Forwarding|Faults|Retries|Framing"
tsan_tests+="|RouteSelection|ServerLifecycle|Preflight|Cors|BadRequests|NothingLost"
tsan_tests+="|InvalidFrames|HostHeaders|RobotHost|QueryMap"
suite tsan build_and_test build-tsan "$tsan_tests" unit_tests \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DQUIBEL_WINDOW=OFF -DQUIBEL_TESTS=ON \
    -DQUIBEL_WERROR=ON -DQUIBEL_FUZZ=OFF
suite page scripts/test-ui.sh
suite browser env QUIBEL_BUILD_DIR="$PWD/build-test" node --test tests/browser/
suite fuzz env FUZZ_BUILD_DIR="$PWD/build-clang" scripts/fuzz.sh 20
suite windows scripts/test-windows.sh build-test

# Logs scroll far; the failing tests are named again above the count.
for name in "${failures[@]}"; do
    echo
    echo "failed in ${name}:"
    grep -E '^\[  FAILED  \] [^ ]+\.|^not ok |^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess)|^(fuzz|windows): .* failed|^timed out in: |Sanitizer' \
        "$logs/$name.log" | sort -u | head -40 | grep . || tail -15 "$logs/$name.log"
done
echo
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
