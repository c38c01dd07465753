#!/usr/bin/env bash
# Cross-builds quibel-proxy.exe and the core tests for Windows and runs them under Wine, on
# loopback: the core suite as unit_tests.exe, then the Linux build's process tests (headless
# mode, command line) against quibel-proxy.exe, with the same assertions as on Linux.
# Usage: scripts/test-windows.sh [LINUX_BUILD_DIR]  (a build with the tests, default build-test)
set -uo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build-test}
dir=build-windows-test

scripts/build-windows.sh "$dir" --tests -DQUIBEL_WERROR=ON || exit 1
if [ ! -x "$linux/unit_tests" ]; then
    echo "no Linux test build in $linux" >&2
    exit 1
fi

wine=/usr/lib/wine/wine64
export WINEPREFIX="$PWD/$dir/wine-prefix" WINEDEBUG=-all WINELOADER=$wine
export WINEDLLOVERRIDES="mscoree,mshtml="
# A private prefix, made once (its first start takes a few seconds); the server stays up
# across the many short runs of the tests and is ended at the end.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Making the Wine prefix $WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
fi
/usr/lib/wine/wineserver64 -p30
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null' EXIT

passed=0
failed=0
# Adds a GoogleTest run's counts from its log; a run that printed no count is one failure.
add_counts() {
    local log=$1 status=$2 p f
    p=$(grep -Eo '^\[  PASSED  \] [0-9]+' "$log" | tail -1 | awk '{print $4}')
    f=$(grep -Eo '^\[  FAILED  \] [0-9]+ tests?, listed below' "$log" | tail -1 | awk '{print $4}')
    if [ -z "$p" ] && [ -z "$f" ]; then
        p=0
        f=1
    fi
    p=${p:-0}
    f=${f:-0}
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    passed=$((passed + p))
    failed=$((failed + f))
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"; /usr/lib/wine/wineserver64 -k 2>/dev/null' EXIT

echo "-- core suite: unit_tests.exe under Wine"
timeout 900 "$wine" "$dir/unit_tests.exe" 2>&1 | tee "$logs/core.log"
status=${PIPESTATUS[0]}
# A run cut short by the time limit names the test it was in.
if [ "$status" -eq 124 ]; then
    echo "timed out in: $(grep -E '^\[ RUN      \] ' "$logs/core.log" | tail -1 | cut -c14-)"
fi
add_counts "$logs/core.log" "$status"

echo "-- process tests: the Linux build's tests against quibel-proxy.exe under Wine"
QUIBEL_PROXY_EXE_UNDER_TEST="$PWD/$dir/quibel-proxy-wine" QUIBEL_PROXY_UNDER_WINE=1 \
    timeout 600 "$linux/unit_tests" --gtest_filter='Headless.*:Signals/HeadlessSignal.*:Options/CommandLine.*' \
    2>&1 | tee "$logs/process.log"
add_counts "$logs/process.log" "${PIPESTATUS[0]}"

if grep -qh '^\[  SKIPPED \] [A-Za-z]' "$logs"/*.log; then
    echo "Skipped under Wine (each one's reason is printed above it):"
    grep -h '^\[  SKIPPED \] [A-Za-z]' "$logs"/*.log | sort -u
fi
echo "windows: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
