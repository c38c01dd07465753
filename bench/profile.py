#!/usr/bin/env python3
"""Steady per-operation counts for engineers hunting cost; started by bench/profile.sh.

For each server named (ours by default; also base, nginx, haproxy, direct) it counts the
system calls per small GET and per 64 B WebSocket round trip with `strace -c -f` attached
over a fixed number of operations; for ours (and base) it then counts user-space
instructions per operation with callgrind over a fixed number, and lists the functions
that cost most, inclusively. Counts, unlike times, hardly move with the machine's load.

Every process it starts is ended on exit; all traffic goes to 127.0.0.1; every load is a
fixed count bounded in time.
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (shares its servers, process ending and temp folder)

STRACE_OPS = int(os.environ.get("PROFILE_STRACE_OPS", "20000"))
CALLGRIND_OPS = int(os.environ.get("PROFILE_CALLGRIND_OPS", "5000"))
CALLGRIND = os.environ.get("PROFILE_CALLGRIND", "1") != "0"
TOP = 15
CONNECTIONS = 8
LIMIT_SECONDS = 300  # a fixed-count load that takes longer than this has gone wrong


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def say(text=""):
    print(text, flush=True)


def get_load(port, count):
    """`count` GET /small over 8 keep-alive connections; returns how many succeeded."""
    out = bench.run([bench.TOOL, "http-get", "--port", str(port), "--path", "/small",
                     "--origin", bench.ORIGIN, "--connections", str(CONNECTIONS),
                     "--requests", str(count), "--seconds", str(LIMIT_SECONDS)],
                    timeout=LIMIT_SECONDS + 30)
    r = bench.json.loads(out)
    if r["errors"]:
        raise RuntimeError(f"GET load: {r['errors']} connections failed")
    return r["requests"]


def ws_load(port, count):
    """`count` 64 B echo round trips over 8 sessions; returns how many completed."""
    out = bench.run([bench.TOOL, "ws-echo", "--port", str(port), "--path", "/ws",
                     "--sessions", str(CONNECTIONS), "--size", "64", "--count", str(count),
                     "--seconds", str(LIMIT_SECONDS)], timeout=LIMIT_SECONDS + 30)
    r = bench.json.loads(out)
    if r["errors"]:
        raise RuntimeError(f"WebSocket load: {r['errors']} sessions failed")
    return r["total_round_trips"]


LOADS = [("small GET", "request", get_load), ("64 B WebSocket echo", "round trip", ws_load)]


# ------------------------------------------------------------------ system calls


def strace_counts(pids, load, count):
    """Attaches `strace -c -f` to every pid, runs the load, detaches; {syscall: (calls, errors)}."""
    out = os.path.join(bench.TMP, f"strace-{time.time_ns()}.txt")
    args = ["strace", "-c", "-f", "-o", out]
    for pid in pids:
        args += ["-p", str(pid)]
    tracer = bench.spawn(args, stderr=subprocess.PIPE, text=True)
    # Attached once it has said so for every process named.
    attached, deadline = 0, time.time() + 20
    while attached < len(pids) and time.time() < deadline:
        line = tracer.stderr.readline()
        if not line:
            break
        if "attached" in line:
            attached += 1
    if attached < len(pids):
        bench.stop(tracer)
        raise RuntimeError("strace did not attach; is ptrace allowed here?")
    done = load(count)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    bench.stop(tracer)
    counts = {}
    with open(out) as f:
        for line in f:
            # % time  seconds  usecs/call  calls  [errors]  syscall
            fields = line.split()
            if len(fields) < 5 or not re.fullmatch(r"[\d.]+", fields[0]):
                continue
            name = fields[-1]
            if name == "total":
                continue
            numbers = fields[3:-1]
            calls = int(numbers[0])
            errors = int(numbers[1]) if len(numbers) > 1 else 0
            counts[name] = (calls, errors)
    return done, counts


def report_strace(target, server):
    for label, unit, load in LOADS:
        done, counts = strace_counts(server.pids(), lambda n: load(server.port, n), STRACE_OPS)
        total = sum(c for c, _ in counts.values())
        say(f"{bench.NAMES[target]}: system calls per {unit}, {label} "
            f"(strace -c -f over {done:,} {unit}s, {CONNECTIONS} connections): "
            f"{total / done:.2f}")
        for name, (calls, errors) in sorted(counts.items(), key=lambda kv: -kv[1][0]):
            if calls / done < 0.005:
                continue
            failed = f"  ({errors / done:.2f} failed)" if errors else ""
            say(f"    {name:<16} {calls / done:6.2f}{failed}")
        say()


# ------------------------------------------------------------------ instructions


def short_name(text):
    """A function as callgrind_annotate names it, made readable: without file or object,
    with template arguments below the first level and parameter lists elided."""
    text = re.sub(r"\s+\[[^\]]*\]$", "", text)
    text = re.sub(r"^[^:]*\?\?\?:", "", text)
    keep = {"(anonymous namespace)": "\x01", "operator()": "\x02"}
    for name, mark in keep.items():
        text = text.replace(name, mark)
    out, stack = [], []
    for ch in text:
        shown = not stack or stack == ["<"]
        if ch in "<(":
            if not stack:
                out.append("<" if ch == "<" else "(…")
            elif stack == ["<"]:
                out.append(ch + "…")
            stack.append(ch)
        elif ch in ">)" and stack:
            stack.pop()
            if not stack or stack == ["<"]:
                out.append(ch)
        elif shown:
            out.append(ch)
    text = "".join(out)
    for name, mark in keep.items():
        text = text.replace(mark, name)
    return text[:160]


def callgrind_control(pid, *args):
    bench.run(["callgrind_control", *args, str(pid)], timeout=120)


def newest_dump(prefix, known):
    deadline = time.time() + 60
    while time.time() < deadline:
        dumps = {os.path.join(bench.TMP, f) for f in os.listdir(bench.TMP)
                 if os.path.join(bench.TMP, f).startswith(prefix)} - known
        if dumps:
            # Written once the dump's last line is there.
            path = sorted(dumps)[-1]
            with open(path) as f:
                text = f.read()
            if re.search(r"^totals:", text, re.M):
                return path
        time.sleep(0.2)
    raise RuntimeError("callgrind wrote no dump")


def report_callgrind(target):
    exe = bench.BASELINE_PROXY if target == "base" else bench.PROXY
    stub = bench.Stub()
    prefix = os.path.join(bench.TMP, f"callgrind-{target}.out")
    server = bench.Ours(stub.port, exe=exe, start_timeout=120,
                        wrapper=["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                 f"--callgrind-out-file={prefix}"])
    try:
        # Warm: the robot connections pooled, the allocator's arenas grown.
        get_load(server.port, 200)
        ws_load(server.port, 200)
        known = set()
        callgrind_control(server.p.pid, "--instr=on")
        for label, unit, load in LOADS:
            callgrind_control(server.p.pid, "--zero")
            done = load(server.port, CALLGRIND_OPS)
            callgrind_control(server.p.pid, f"--dump={unit}")
            path = newest_dump(prefix, known)
            known.add(path)
            with open(path) as f:
                total = int(re.search(r"^totals:\s+(\d+)", f.read(), re.M).group(1))
            say(f"{bench.NAMES[target]}: user-space instructions per {unit}, {label} "
                f"(callgrind over {done:,} {unit}s, {CONNECTIONS} connections): "
                f"{total / done:,.0f}")
            annotated = bench.run(["callgrind_annotate", "--inclusive=yes", path], timeout=120)
            say(f"    top {TOP} functions by inclusive cost, instructions per {unit}:")
            shown = 0
            for line in annotated.splitlines():
                m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line)
                if not m or "PROGRAM TOTALS" in line:
                    continue
                ir = int(m.group(1).replace(",", ""))
                say(f"    {ir / done:10,.0f}  {float(m.group(2)):5.1f} %  {short_name(m.group(3))}")
                shown += 1
                if shown == TOP:
                    break
            say()
        callgrind_control(server.p.pid, "--instr=off")
    finally:
        server.close()
        stub.close()


def main():
    targets = sys.argv[1:] or ["ours"]
    for t in targets:
        if t not in bench.TARGETS:
            sys.exit(f"unknown target {t}: choose from {', '.join(bench.TARGETS)}")
    log(f"profile: {', '.join(targets)}; strace over {STRACE_OPS:,}, callgrind over "
        f"{CALLGRIND_OPS:,} operations; temp {bench.TMP}")
    stub = bench.Stub()
    try:
        for target in targets:
            server = stub if target == "direct" else bench.make_server(target, stub.port)
            try:
                get_load(server.port, 2000)
                ws_load(server.port, 2000)
                report_strace(target, server)
            finally:
                if server is not stub:
                    server.close()
    finally:
        stub.close()
    if CALLGRIND:
        for target in targets:
            if target in bench.OURS:
                report_callgrind(target)


if __name__ == "__main__":
    main()
