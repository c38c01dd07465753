#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and
# runs each one for a bounded time; any crash, leak, hang or sanitizer report fails.
#   scripts/fuzz.sh [seconds per target]   (default 20; e.g. 600 for a longer run)
# Needs the Debian packages clang and libclang-rt-dev (the clang runtime with libFuzzer).
# The build is the one the test command makes for its sanitizer run of the tests (the same
# objects), in FUZZ_BUILD_DIR (default build-fuzz).
set -euo pipefail

seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/build-env.sh"
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(control_plane text query routes server)

cmake -S "$root" -B "$build" "${cache_options[@]}" "${clang_sanitize_options[@]}" >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

failed=0
passed=0
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    mkdir -p "$work"
    log="$build/fuzz_$target.log"
    echo "fuzz_$target: ${seconds}s"
    # New inputs go to the work corpus; the seeds in the repository stay as they are.
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
        -artifact_prefix="$build/fuzz_$target-" -print_final_stats=1 \
        "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
        echo "fuzz_$target FAILED; the input is saved as $build/fuzz_$target-*" >&2
        tail -n 60 "$log" >&2
        failed=$((failed + 1))
    else
        grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$log" || true
        passed=$((passed + 1))
    fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
