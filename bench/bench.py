#!/usr/bin/env python3
"""Measures ours, direct, nginx and HAProxy side by side on loopback; started by bench/run.sh.

With BENCH_BASELINE_PROXY (run.sh sets it from BENCH_BASELINE) another build of ours is
measured in the same interleaved rounds, as the column BENCH_BASELINE_NAME.

Every process it starts is ended on exit; all traffic goes to 127.0.0.1 and every load
is bounded in time.
"""

import atexit
import ctypes
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
PROXY = os.path.join(BUILD, "proxy", "quibel-proxy")
TOOL = os.path.join(BUILD, "tools", "bench-tool")
HERE = os.path.dirname(os.path.abspath(__file__))

REPS = int(os.environ.get("BENCH_REPS", "3"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "10"))
CORES = os.cpu_count() or 1
ORIGIN = "http://localhost:8080"
BASELINE_PROXY = os.environ.get("BENCH_BASELINE_PROXY", "")
BASELINE_NAME = os.environ.get("BENCH_BASELINE_NAME", "ours@baseline")
# "base" is the other build of ours, when there is one.
TARGETS = ["ours"] + (["base"] if BASELINE_PROXY else []) + ["direct", "nginx", "haproxy"]
NAMES = {"ours": "ours", "base": BASELINE_NAME, "direct": "direct", "nginx": "nginx",
         "haproxy": "HAProxy"}
OURS = [t for t in TARGETS if t in ("ours", "base")]

TMP = tempfile.mkdtemp(prefix="quibel-bench-")
STARTED = []  # every Popen we made, ended in cleanup()


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def cleanup():
    for p in reversed(STARTED):
        if p.poll() is None:
            try:
                p.terminate()
            except ProcessLookupError:
                pass
    deadline = time.time() + 3
    for p in STARTED:
        try:
            p.wait(max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    STARTED.clear()
    shutil.rmtree(TMP, ignore_errors=True)


def on_signal(signum, _frame):
    cleanup()
    sys.exit(128 + signum)


atexit.register(cleanup)
signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)


def die_with_parent():
    # Even a killed bench leaves nothing running.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def spawn(args, **kw):
    p = subprocess.Popen(args, preexec_fn=die_with_parent, **kw)
    STARTED.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(3)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p in STARTED:
        STARTED.remove(p)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10, proc=None, log_path=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            detail = ""
            if log_path:
                with open(log_path) as f:
                    detail = ": " + f.read().strip()[-2000:]
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode}{detail}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                kids.append(int(entry))
        except (OSError, IndexError):
            pass
    return kids


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / tick


# ------------------------------------------------------------------ the servers


class Stub:
    def __init__(self):
        self.p = spawn([TOOL, "stub", "--port", "0", "--threads", str(max(2, CORES))],
                       stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            raise RuntimeError("the robot stub did not start")
        self.port = int(line[1])

    def pids(self):
        return [self.p.pid]

    def close(self):
        stop(self.p)


class Nginx:
    def __init__(self, stub_port):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=TMP)
        os.chmod(TMP, 0o755)
        os.chmod(self.dir, 0o755)
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read()
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        for key, value in {"PREFIX": self.dir, "PORT": self.port, "STUB_PORT": stub_port,
                           "WORKERS": CORES, "NOFILE": nofile,
                           "CONNECTIONS": min(16384, nofile - 100)}.items():
            conf = conf.replace(f"@{key}@", str(value))
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        err = os.path.join(self.dir, "stderr")
        self.p = spawn(["nginx", "-p", self.dir, "-c", path, "-g", "daemon off;"],
                       stdout=subprocess.DEVNULL, stderr=open(err, "w"))
        wait_port(self.port, proc=self.p, log_path=err)
        deadline = time.time() + 5
        while len(children(self.p.pid)) < CORES and time.time() < deadline:
            time.sleep(0.02)

    def pids(self):
        return [self.p.pid] + children(self.p.pid)

    def close(self):
        stop(self.p)


class Haproxy:
    def __init__(self, stub_port):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="haproxy-", dir=TMP)
        with open(os.path.join(HERE, "haproxy.cfg.in")) as f:
            conf = f.read()
        # Each connection takes two descriptors, one to the page and one to the robot.
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        for key, value in {"PREFIX": self.dir, "PORT": self.port, "STUB_PORT": stub_port,
                           "THREADS": CORES, "MAXCONN": min(20000, (nofile - 200) // 2)}.items():
            conf = conf.replace(f"@{key}@", str(value))
        path = os.path.join(self.dir, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(conf)
        err = os.path.join(self.dir, "stderr")
        # -db: foreground, no daemon; it ends on SIGTERM or SIGINT.
        self.p = spawn(["haproxy", "-db", "-f", path], stdout=subprocess.DEVNULL,
                       stderr=open(err, "w"))
        wait_port(self.port, proc=self.p, log_path=err)

    def pids(self):
        return [self.p.pid] + children(self.p.pid)

    def close(self):
        stop(self.p)


class Ours:
    def __init__(self, stub_port, switch_on=True, exe=PROXY, wrapper=(), start_timeout=10):
        self.port = free_port()
        env = dict(os.environ, QUIBEL_PROXY_PORT=str(self.port), ROBOT_PORT_LOCALHOST=str(stub_port))
        self.out_path = os.path.join(TMP, f"ours-{self.port}.out")
        err = os.path.join(TMP, f"ours-{self.port}.err")
        self.p = spawn([*wrapper, exe, "--headless"], env=env, stdin=subprocess.PIPE,
                       stdout=open(self.out_path, "w"), stderr=open(err, "w"))
        wait_port(self.port, timeout=start_timeout, proc=self.p, log_path=err)
        if switch_on:
            run([TOOL, "set-ip", "--port", str(self.port), "--ip", "127.0.0.1"], timeout=15)
            self.command("start_proxy")

    def command(self, name):
        self.p.stdin.write(f"{name}\n".encode())
        self.p.stdin.flush()
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(self.out_path) as f:
                if f'"command":"{name}"' in f.read():
                    return
            time.sleep(0.02)
        raise RuntimeError(f"no answer to {name}")

    def pids(self):
        return [self.p.pid]

    def close(self):
        stop(self.p)


def run(args, timeout):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=timeout).stdout


def make_server(target, stub_port, switch_on=True):
    """A fresh server of the target's kind; for direct, a stub of its own."""
    if target == "ours":
        return Ours(stub_port, switch_on)
    if target == "base":
        return Ours(stub_port, switch_on, exe=BASELINE_PROXY)
    if target == "nginx":
        return Nginx(stub_port)
    if target == "haproxy":
        return Haproxy(stub_port)
    return Stub()


# ------------------------------------------------------------------ load


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


def wrk(port, path, connections, script=None, seconds=None, threads=2):
    seconds = seconds or SECONDS
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds:g}s", "--latency", "-H",
            f"Origin: {ORIGIN}"]
    if script:
        args += ["-s", os.path.join(HERE, script)]
    args.append(f"http://127.0.0.1:{port}{path}")
    out = run(args, timeout=seconds + 30)
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
              "ops": int(re.search(r"(\d+) requests in", out).group(1))}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        result[f"p{pct}"] = to_ms(m.group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errs = re.search(r"Socket errors: (.*)", out)
    if bad or errs:
        result["errors"] = (bad.group(0) if bad else "") + " " + (errs.group(0) if errs else "")
    return result


def ws_echo(port, size, seconds=None, sessions=64, threads=2):
    seconds = seconds or SECONDS
    out = run([TOOL, "ws-echo", "--port", str(port), "--path", "/ws", "--sessions",
               str(sessions), "--size", str(size), "--seconds", f"{seconds:g}", "--threads",
               str(threads)], timeout=seconds + 30)
    r = json.loads(out)
    result = {"rps": r["round_trips_per_s"], "ops": r["total_round_trips"],
              "p50": r["p50_us"] / 1000.0, "p99": r["p99_us"] / 1000.0}
    if r["errors"]:
        result["errors"] = f'{r["errors"]} WebSocket session errors'
    return result


class Hold:
    """A bench-tool hold process keeping sessions open against one port."""

    def __init__(self, port, sessions, mode="relay"):
        path = "/proxy/status" if mode == "control" else "/ws"
        self.p = spawn([TOOL, "hold", "--port", str(port), "--path", path, "--sessions",
                        str(sessions), "--mode", mode, "--threads", "2"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline().split()
        if not line or line[0] != "ready":
            raise RuntimeError("hold did not start")
        self.ok, self.failed = int(line[1]), int(line[2])

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
            self.p.wait(10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            pass
        stop(self.p)


# ------------------------------------------------------------------ measurements


def throughput(servers, order, results, warnings):
    tests = [
        ("small", lambda port: wrk(port, "/small", 64)),
        ("large", lambda port: wrk(port, "/large", 16)),
        ("post", lambda port: wrk(port, "/echo", 64, "post4k.lua")),
        ("ws64", lambda port: ws_echo(port, 64)),
        ("ws16k", lambda port: ws_echo(port, 16 * 1024)),
        # One request or message in flight: the latency a lone page sees.
        ("small1", lambda port: wrk(port, "/small", 1, threads=1)),
        ("ws64_1", lambda port: ws_echo(port, 64, sessions=1, threads=1)),
    ]
    for name, test in tests:
        for target in order:
            # The server's own CPU time per operation: steadier than throughput when the
            # load generator and the stub share the cores. For direct it is the stub's.
            pids = servers[target].pids()
            cpu_before = cpu_seconds(pids)
            r = test(servers[target].port)
            # Every operation served counts, warm-up included, as the CPU time does.
            if r.get("ops"):
                r["cpu_us"] = (cpu_seconds(pids) - cpu_before) / r["ops"] * 1e6
            r.pop("ops", None)
            log(f"  {name:6} {target:7} {r}")
            if "errors" in r:
                warnings.append(f"{name} {target}: {r['errors']}")
            for key, value in r.items():
                if key != "errors":
                    results.setdefault((name, key, target), []).append(value)


def scale_relay(target, stub_port, results, warnings):
    """RSS per idle relay session at 1,000 and 5,000, on a fresh server."""
    server = make_server(target, stub_port)
    holds = []
    try:
        time.sleep(0.2)
        base = rss_kib(server.pids())
        holds.append(Hold(server.port, 1000))
        rss1 = rss_kib(server.pids())
        holds.append(Hold(server.port, 4000))
        rss5 = rss_kib(server.pids())
        alive = sum(int(h.ask("check")[1]) for h in holds)
        failed = sum(h.failed for h in holds)
        if failed or alive != 5000:
            warnings.append(f"relay scale {target}: {failed} failed to open, {alive}/5000 alive")
        per1 = (rss1 - base) / 1000
        per5 = (rss5 - base) / 5000
        log(f"  scale  {target:7} base {base} KiB, {per1:.1f} KiB @1k, {per5:.1f} KiB @5k, "
            f"alive {alive}")
        results.setdefault(("relay_rss", "1k", target), []).append(per1)
        results.setdefault(("relay_rss", "5k", target), []).append(per5)
        results.setdefault(("relay_alive", "n", target), []).append(alive)
    finally:
        for h in holds:
            h.close()
        server.close()


def scale_control(target, stub_port, results, warnings):
    """RSS per idle control-plane session and the fan-out of one event to 1,000 clients."""
    server = make_server(target, stub_port, switch_on=False)
    holds = []
    try:
        time.sleep(0.2)
        base = rss_kib(server.pids())
        holds.append(Hold(server.port, 1000, "control"))
        rss1 = rss_kib(server.pids())
        fanouts = []
        for _ in range(3):
            got, micros = holds[0].ask("fanout 127.0.0.1")[1:3]
            if int(got) != 1000:
                warnings.append(f"fan-out reached {got}/1000")
            fanouts.append(float(micros) / 1000)
            time.sleep(0.1)
        holds.append(Hold(server.port, 4000, "control"))
        rss5 = rss_kib(server.pids())
        alive = sum(int(h.ask("check")[1]) for h in holds)
        failed = sum(h.failed for h in holds)
        if failed or alive != 5000:
            warnings.append(f"control scale {target}: {failed} failed to open, {alive}/5000 alive")
        per1 = (rss1 - base) / 1000
        per5 = (rss5 - base) / 5000
        log(f"  control {target} base {base} KiB, {per1:.1f} KiB @1k, {per5:.1f} KiB @5k, alive {alive}, "
            f"fan-out {fanouts} ms")
        results.setdefault(("control_rss", "1k", target), []).append(per1)
        results.setdefault(("control_rss", "5k", target), []).append(per5)
        results.setdefault(("control_alive", "n", target), []).append(alive)
        results.setdefault(("fanout", "ms", target), []).append(statistics.median(fanouts))
    finally:
        for h in holds:
            h.close()
        server.close()


def idle(servers, results, warnings):
    """CPU used in IDLE_SECONDS by each server holding 100 idle sessions, all at once."""
    holds = {t: Hold(servers[t].port, 100) for t in TARGETS}
    control = [Hold(servers[t].port, 100, "control") for t in OURS]
    try:
        time.sleep(1)
        before = {t: cpu_seconds(servers[t].pids()) for t in TARGETS}
        time.sleep(IDLE_SECONDS)
        after = {t: cpu_seconds(servers[t].pids()) for t in TARGETS}
        for t in TARGETS:
            alive = int(holds[t].ask("check")[1])
            if alive != 100:
                warnings.append(f"idle {t}: {alive}/100 sessions alive")
            ms = (after[t] - before[t]) * 1000
            results.setdefault(("idle_cpu", "ms", t), []).append(ms)
        log("  idle   " + ", ".join(f"{NAMES[t]} {results[('idle_cpu', 'ms', t)][-1]:.0f} ms"
                                    for t in TARGETS))
    finally:
        for h in list(holds.values()) + control:
            h.close()


# ------------------------------------------------------------------ report

ROWS = [
    # label, (test, key), unit, decimals
    ("Small GET, 64 conns: requests/s", ("small", "rps"), "", 0),
    ("Small GET: p50 latency", ("small", "p50"), "ms", 2),
    ("Small GET: p99 latency", ("small", "p99"), "ms", 2),
    ("Small GET: server CPU per request†", ("small", "cpu_us"), "µs", 1),
    ("Small GET, 1 conn, unloaded: p50 latency", ("small1", "p50"), "ms", 3),
    ("1 MiB GET, 16 conns: requests/s", ("large", "rps"), "", 0),
    ("4 KiB POST echo, 64 conns: requests/s", ("post", "rps"), "", 0),
    ("WS echo 64 B, 64 sessions: round trips/s", ("ws64", "rps"), "", 0),
    ("WS echo 64 B: p99", ("ws64", "p99"), "ms", 2),
    ("WS echo 64 B: server CPU per round trip†", ("ws64", "cpu_us"), "µs", 1),
    ("WS echo 64 B, 1 session, unloaded: p50 round trip", ("ws64_1", "p50"), "ms", 3),
    ("WS echo 16 KiB, 64 sessions: round trips/s", ("ws16k", "rps"), "", 0),
    ("WS echo 16 KiB: p99", ("ws16k", "p99"), "ms", 2),
    ("RSS per idle relay session @1,000", ("relay_rss", "1k"), "KiB", 1),
    ("RSS per idle relay session @5,000", ("relay_rss", "5k"), "KiB", 1),
    ("Relay sessions alive of 5,000", ("relay_alive", "n"), "", 0),
    ("RSS per idle control-plane session @1,000", ("control_rss", "1k"), "KiB", 1),
    ("RSS per idle control-plane session @5,000", ("control_rss", "5k"), "KiB", 1),
    ("Control-plane sessions alive of 5,000", ("control_alive", "n"), "", 0),
    ("Fan-out of one event to 1,000 clients", ("fanout", "ms"), "ms", 2),
    (f"CPU in {IDLE_SECONDS:g} s, 100 idle relay sessions*", ("idle_cpu", "ms"), "ms", 0),
]


def table(results):
    med = {}
    for (test, key, target), values in results.items():
        med[(test, key, target)] = statistics.median(values)

    def cell(value, unit, decimals):
        if value is None:
            return "n/a"
        return f"{value:,.{decimals}f}" + (f" {unit}" if unit else "")

    def ratio(a, b):
        if a is None or b is None or b == 0:
            return "n/a"
        return f"{a / b:.2f}"

    # ours against each peer, and against its own baseline when there is one.
    against = ["nginx", "haproxy"] + (["base"] if "base" in TARGETS else [])
    heads = [NAMES[t] for t in TARGETS] + [f"ours÷{NAMES[t]}" for t in against]
    lines = ["| figure | " + " | ".join(heads) + " |", "|---|" + "---:|" * len(heads)]
    for label, (test, key), unit, decimals in ROWS:
        v = {t: med.get((test, key, t)) for t in TARGETS}
        cells = [cell(v[t], unit, decimals) for t in TARGETS]
        cells += [ratio(v["ours"], v[t]) for t in against]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    for exe in (PROXY, TOOL) + ((BASELINE_PROXY,) if BASELINE_PROXY else ()):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: run bench/run.sh")
    started = datetime.datetime.now().astimezone()
    log(f"bench: {REPS} repetitions, {SECONDS:g} s per load, {CORES} cores, temp {TMP}")
    results, warnings = {}, []

    stub = Stub()
    servers = {t: stub if t == "direct" else make_server(t, stub.port) for t in TARGETS}
    # Every path must answer, and every proxy do the CORS work, before anything is timed.
    for t in TARGETS:
        req = urllib.request.Request(f"http://127.0.0.1:{servers[t].port}/small",
                                     headers={"Origin": ORIGIN})
        with urllib.request.urlopen(req, timeout=5) as r:
            if r.status != 200:
                sys.exit(f"{NAMES[t]}: GET /small answered {r.status}")
            if t != "direct" and r.headers.get("Access-Control-Allow-Origin") != ORIGIN:
                sys.exit(f"{NAMES[t]}: GET /small came back without the CORS headers")
    log("warm-up")
    for t in TARGETS:
        wrk(servers[t].port, "/small", 64, seconds=1)
        ws_echo(servers[t].port, 64, seconds=1)

    for rep in range(REPS):
        order = TARGETS[rep % len(TARGETS):] + TARGETS[:rep % len(TARGETS)]
        log(f"repetition {rep + 1}/{REPS}, order {order}")
        throughput(servers, order, results, warnings)
        for target in order:
            scale_relay(target, stub.port, results, warnings)
        for target in [t for t in order if t in OURS]:
            scale_control(target, stub.port, results, warnings)
        idle(servers, results, warnings)

    out = [f"Run {started:%Y-%m-%d %H:%M %Z}, {CORES} cores, {REPS} interleaved repetitions "
           f"(medians), {SECONDS:g} s per load.", "", table(results), "",
           "\\* ours also holds 100 idle control-plane sessions during the idle window. Direct "
           "holds one WebSocket per session, the proxies two.",
           "",
           "† CPU time (user + system) of the server itself per operation; for direct, the "
           "stub's."]
    if warnings:
        out += ["", "Warnings:"] + [f"- {w}" for w in warnings]
    text = "\n".join(out)
    print(text)
    with open(os.path.join(BUILD, "bench-results.md"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
