#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the core and window tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, the page tests in headless chromium, a platform page in
# chromium through the proxy, and each fuzz target for a short bounded time.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test || exit 1

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0

# Adds a suite's counts from its log; a suite that printed no count counts as one failure.
count() {
    local log=$1 status=$2 p f
    if grep -Eq '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log"; then
        p=$(grep -E '^fuzz: ' "$log" | tail -1 | awk '{print $2}')
        f=$(grep -E '^fuzz: ' "$log" | tail -1 | awk '{print $4}')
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
}

suite() {
    local name=$1
    shift
    echo "== $name"
    local log="$logs/$name.log"
    "$@" 2>&1 | tee "$log"
    count "$log" "${PIPESTATUS[0]}"
}

build_and_test() {
    local dir=$1 filter=$2
    shift 2
    cmake -S . -B "$dir" "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs" &&
        (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 120 ${filter:+-R "$filter"})
}

suite core build_and_test build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite asan build_and_test build-asan "" -DCMAKE_BUILD_TYPE=Debug \
    -DSANITIZE=address,undefined -DQUIBEL_WINDOW=OFF
suite tsan build_and_test build-tsan "Broadcast|Fifo|ControlPlane|HostCommands|Relay" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DQUIBEL_WINDOW=OFF
suite page scripts/test-ui.sh
suite browser env QUIBEL_BUILD_DIR="$PWD/build" node --test tests/browser/
suite fuzz scripts/fuzz.sh 20

echo
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
