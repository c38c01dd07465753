#!/usr/bin/env bash
# Runs the benchmarks: ours, direct, nginx and HAProxy side by side on loopback; prints the
# table. Run as root from anywhere: bench/run.sh   (BENCH_REPS, BENCH_SECONDS tune the run;
# BENCH_BASELINE=<git revision> adds that revision of ours as a column, measured alongside)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
BENCH_EXTRA_TOOLS=()
# shellcheck source=prepare.sh
source "$root/bench/prepare.sh"

# 5,000 relay sessions take 10,000 descriptors in a proxy.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# bench.py ends every process it starts, also on Ctrl-C.
exec python3 "$root/bench/bench.py"
