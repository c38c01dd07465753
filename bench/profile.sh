#!/usr/bin/env bash
# Counts per operation for engineers hunting cost: system calls per small GET and per 64 B
# WebSocket round trip (strace), and user-space instructions with the costliest functions
# (callgrind, ours only). Run as root from anywhere:
#   bench/profile.sh [ours|base|nginx|haproxy|direct ...]      (default: ours)
# PROFILE_STRACE_OPS (20000), PROFILE_CALLGRIND_OPS (5000) set the counts;
# PROFILE_CALLGRIND=0 skips callgrind; BENCH_BASELINE=<git revision> makes "base" that
# revision of ours.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
BENCH_EXTRA_TOOLS=(strace:strace valgrind:valgrind callgrind_annotate:valgrind)
# shellcheck source=prepare.sh
source "$root/bench/prepare.sh"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# profile.py ends every process it starts, also on Ctrl-C.
exec python3 "$root/bench/profile.py" "$@"
