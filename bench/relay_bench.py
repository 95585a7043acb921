#!/usr/bin/python3
"""Data-plane benchmark: the agent's HTTPS (server-name) TCP relay against the relays an operator
would pick instead (HAProxy, nginx stream, sniproxy; installed by bench/setup) and against the
direct path without a relay, in one interleaved run inside a lab of network namespaces
(tests/system/lab.py: client 203.0.113.10 -> node 203.0.113.1 / 10.0.0.1 -> upstream 10.0.0.5).
All relays run in the node namespace, one at a time, each started fresh for each round, and dial
the upstream from the client's address. The load generator is bench/loadgen.cpp.

    sudo bench/setup && sudo bench/relay_bench.py            # about 8 minutes

Workloads, each run per relay and round (the table shows medians of the rounds):
  bulk   one connection: TLS ClientHello, then a byte stream for --bulk-seconds; Gbit/s and the
         relay's CPU seconds (user + system, from /proc/<pid>/stat) per GB relayed.
  rate   short connections, --concurrency at a time, for --rate-seconds: hello, a 32-byte answer,
         the upstream closes; connections/s, p50/p99 latency, failures.
  idle   --idle connections held open: the relay's resident memory (VmRSS) and the kernel's slab
         (Slab: of /proc/meminfo) per connection, and the pipes the relay holds meanwhile.
Then once, port reuse: --reuse-seconds of short connections through the agent from source ports
cycling through --reuse-ports (each port back no sooner than --reuse-gap-ms after its previous
connection ended), the three ways of ending a connection in turn (upstream closes first, client
closes first, client resets); failures are classified, with the sockets' states, the kernel's TCP
counters and (under strace) the agent's failed bind/connect calls as evidence. The peers and the
direct path get the same for --reuse-peer-seconds as a reference.

Output: a markdown report printed at the end and written to bench/results/relay-<date>.md (the raw
numbers beside it as .json). Needs root, `ip netns`, and the agent and loadgen built (done here:
cmake + ninja in --build, Release)."""

import argparse
import datetime
import json
import os
import platform
import queue
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))

from common import REPO, add_build_args, build, log, require_lab  # noqa: E402
import peers  # noqa: E402
from peers import ROUTES  # noqa: E402

FD_CAP = 20000


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    add_build_args(ap)
    ap.add_argument("--relays", default="direct,ferrygate,haproxy,nginx,sniproxy")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bulk-seconds", type=float, default=5)
    ap.add_argument("--rate-seconds", type=float, default=5)
    ap.add_argument("--concurrency", type=int, default=64)
    ap.add_argument("--idle", type=int, default=9000, help="idle connections held at once")
    ap.add_argument("--reuse-seconds", type=float, default=60, help="port-reuse run through the agent")
    ap.add_argument("--reuse-peer-seconds", type=float, default=20, help="the same for the others (0: skip)")
    ap.add_argument("--reuse-ports", default="20000-21999")
    ap.add_argument("--reuse-gap-ms", type=int, default=1100)
    ap.add_argument("--reuse-concurrency", type=int, default=32)
    ap.add_argument("--no-strace", action="store_true", help="run the agent's reuse run without strace")
    ap.add_argument("--census", type=int, default=2000,
                    help="idle connections of the agent's heap census run (0: skip)")
    ap.add_argument("--no-perf", action="store_true",
                    help="skip the profiles (strace -c, perf) of the agent, HAProxy and nginx")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--report", metavar="JSON", help="only render the report of an earlier run's .json again")
    a = ap.parse_args()
    for n in ("rounds", "concurrency"):
        if getattr(a, n) < 1:
            ap.error(f"--{n} must be at least 1")
    if not 0 < a.idle <= 9500:
        ap.error("--idle must be in 1..9500 (a process may hold at most 20,000 descriptors here)")
    for n in ("bulk_seconds", "rate_seconds", "reuse_seconds"):
        if not 0 < getattr(a, n) <= 600:
            ap.error(f"--{n.replace('_', '-')} must be in (0, 600]")
    return a


def check_prerequisites(a, relay_names):
    require_lab("relay_bench")
    tools = {"haproxy": "haproxy", "nginx": "nginx", "sniproxy": "sniproxy"}
    missing = [t for n, t in tools.items() if n in relay_names and not shutil.which(t)]
    if "nginx" in relay_names and not os.path.exists("/usr/lib/nginx/modules/ngx_stream_module.so"):
        missing.append("libnginx-mod-stream")
    if missing:
        sys.exit(f"relay_bench: missing {', '.join(missing)}: run bench/setup first")


class Bench:
    def __init__(self, a, lab):
        self.a = a
        self.lab = lab
        self.loadgen = os.path.join(a.build, "loadgen")
        self.server = None
        self.server_lines = queue.Queue()

    # --- the upstream ---
    def start_upstream(self):
        argv = [self.loadgen, "server", "--threads", "2"]
        for port, mode in ROUTES.values():
            argv += ["--listen", f"{self.lab.UPSTREAM_IP}:{port}={mode}"]
        self.server = self.lab.popen(self.lab.upstream, argv, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_server, daemon=True).start()
        line = self.server_lines.get(timeout=10)
        if line.strip() != "READY":
            raise RuntimeError(f"upstream server: {line}")

    def _read_server(self):
        for line in self.server.stdout:
            self.server_lines.put(line)

    def upstream_stats(self):
        os.kill(self.server.pid, 10)  # SIGUSR1
        return json.loads(self.server_lines.get(timeout=5))

    # --- load generator runs ---
    def loadgen_run(self, args, timeout):
        r = self.lab.run(self.lab.client, [self.loadgen, *args], check=False, timeout=timeout)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        if not lines:
            raise RuntimeError(f"loadgen {args[0]} failed: {r.stderr.strip()} {r.stdout.strip()}")
        return json.loads(lines[-1])

    def warm_up(self, relay):
        res = self.loadgen_run(["rate", "--connect", relay.target("close.bench.test"), "--sni", "close.bench.test",
                                "--bind", relay.client_ip, "--seconds", "0.5", "--concurrency", "8", "--max", "400"],
                               timeout=30)
        if res["ok"] == 0:
            raise RuntimeError(f"{relay.name}: no connection got through ({res['classes']}); {relay.log_tail()}")
        return res

    def bulk(self, relay):
        pids = relay.pids()
        cpu0 = peers.cpu_seconds(pids)
        res = self.loadgen_run(["bulk", "--connect", relay.target("bulk.bench.test"), "--sni", "bulk.bench.test",
                                "--bind", relay.client_ip, "--seconds", str(self.a.bulk_seconds)],
                               timeout=self.a.bulk_seconds + 30)
        cpu = peers.cpu_seconds(relay.pids()) - cpu0
        out = {"gbit_per_s": res.get("gbit_per_s", 0.0), "bytes": res.get("bytes", 0), "error": res.get("error")}
        if relay.measured and res.get("bytes"):
            out["cpu_s"] = cpu
            out["cpu_s_per_gb"] = cpu / (res["bytes"] / 1e9)
        return out

    def rate(self, relay):
        pids = relay.pids()
        cpu0 = peers.cpu_seconds(pids)
        res = self.loadgen_run(["rate", "--connect", relay.target("close.bench.test"), "--sni", "close.bench.test",
                                "--bind", relay.client_ip, "--seconds", str(self.a.rate_seconds),
                                "--concurrency", str(self.a.concurrency)], timeout=self.a.rate_seconds + 60)
        cpu = peers.cpu_seconds(relay.pids()) - cpu0
        out = {k: res[k] for k in ("conn_per_s", "p50_ms", "p99_ms", "ok", "failed", "classes", "same_port")}
        if relay.measured and res["ok"]:
            out["cpu_ms_per_kconn"] = cpu * 1000 / (res["ok"] / 1000)
        return out

    def idle(self, relay):
        n = self.a.idle
        time.sleep(0.5)
        pids = relay.pids()
        rss0, pipes0, slab0 = peers.rss_kib(pids), peers.pipe_count(pids), peers.slab_kib()
        p = self.lab.popen(self.lab.client, [self.loadgen, "idle", "--connect", relay.target("idle.bench.test"),
                                             "--sni", "idle.bench.test", "--bind", relay.client_ip,
                                             "--count", str(n), "--open", "256",
                                             "--seconds", "90", "--timeout-ms", "10000", "--hold", "120"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in p.stdout], daemon=True).start()
        try:
            opened = json.loads(lines.get(timeout=120))
            time.sleep(1.0)  # let every relay finish its dial and settle
            pids = relay.pids()
            rss1, pipes1, slab1 = peers.rss_kib(pids), peers.pipe_count(pids), peers.slab_kib()
            p.stdin.write("\n")
            p.stdin.flush()
            closed = json.loads(lines.get(timeout=60))
        finally:
            try:
                p.stdin.close()
            except OSError:
                pass
            p.wait(timeout=30)
        ready = max(opened["ready"], 1)
        out = {"ready": opened["ready"], "failed": opened["failed"], "classes": opened["classes"],
               "open_s": opened["seconds"], "lost_while_held": closed["lost_while_held"],
               "slab_b_per_conn": (slab1 - slab0) * 1024 / ready}
        if relay.measured:
            out.update({"rss_b_per_conn": (rss1 - rss0) * 1024 / ready, "rss_kib_base": rss0,
                        "pipes_base": pipes0, "pipes_idle": pipes1})
        time.sleep(1.0)  # the aborted connections drain
        return out

    def reuse(self, relay, seconds, strace_file=None):
        lab = self.lab
        nodes_before = peers.tcp_counters(lab, lab.node)
        client_before = peers.tcp_counters(lab, lab.client)
        up_before = peers.tcp_counters(lab, lab.upstream)
        ct_before = peers.conntrack(lab, lab.node)
        stats_before = self.upstream_stats()
        samples = []
        stop = threading.Event()

        def sample():
            t0 = time.monotonic()
            while not stop.wait(5):
                samples.append({"t": round(time.monotonic() - t0),
                                "node": peers.socket_states(lab, lab.node),
                                "node_upstream_side": peers.socket_states(lab, lab.node, relay.client_ip + ":"),
                                "upstream": peers.socket_states(lab, lab.upstream),
                                "client": peers.socket_states(lab, lab.client)})

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            res = self.loadgen_run(["reuse", "--connect", relay.target("close.bench.test"),
                                    "--connect2", relay.target("wait.bench.test"),
                                    "--sni", "close.bench.test,wait.bench.test", "--bind", relay.client_ip,
                                    "--ports", self.a.reuse_ports, "--gap-ms", str(self.a.reuse_gap_ms),
                                    "--concurrency", str(self.a.reuse_concurrency), "--close", "mix",
                                    "--seconds", str(seconds)], timeout=seconds + 60)
        finally:
            stop.set()
            sampler.join(timeout=30)
        stats_after = self.upstream_stats()
        accepted = {l["listen"]: l["accepted"] for l in stats_after["listeners"]}
        for l in stats_before["listeners"]:
            accepted[l["listen"]] -= l["accepted"]
        out = {"seconds": seconds, "started": res["started"], "ok": res["ok"], "failed": res["failed"],
               "conn_per_s": res["conn_per_s"], "classes": res["classes"], "samples": res["samples"][:12],
               "fail_per_second": res["fail_per_second"], "same_port": res["same_port"],
               "upstream_accepted": sum(v for k, v in accepted.items() if ":9001=" in k or ":9003=" in k),
               "node_counters": peers.counter_delta(nodes_before, peers.tcp_counters(lab, lab.node)),
               "client_counters": peers.counter_delta(client_before, peers.tcp_counters(lab, lab.client)),
               "upstream_counters": peers.counter_delta(up_before, peers.tcp_counters(lab, lab.upstream)),
               "conntrack_before": ct_before, "conntrack_after": peers.conntrack(lab, lab.node),
               "socket_samples": samples}
        if strace_file:
            out["dial_errors"] = strace_errors(strace_file)
        return out


def census(bench, agent, n):
    """The heap allocations the agent makes for n idle relayed connections and keeps while they
    are open, by allocation site (bench/malloc_census.cpp preloaded into the agent)."""
    lab = bench.lab
    shim = os.path.join(bench.a.build, "libmalloc_census.so")
    out = os.path.join(agent.dir, "census.txt")
    agent.env = {"LD_PRELOAD": shim, "MALLOC_CENSUS_OUT": out}
    try:
        agent.start()
        bench.warm_up(agent)
        time.sleep(0.5)
        pid = agent.agent_pid()
        os.kill(pid, 10)  # SIGUSR1: start recording
        time.sleep(0.3)
        p = lab.popen(lab.client, [bench.loadgen, "idle", "--connect", agent.target("idle.bench.test"),
                                   "--sni", "idle.bench.test", "--bind", agent.client_ip, "--count", str(n),
                                   "--open", "256", "--seconds", "60", "--hold", "120"],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        opened = json.loads(p.stdout.readline())
        time.sleep(1.0)
        if os.path.exists(out):
            os.unlink(out)
        os.kill(pid, 12)  # SIGUSR2: write what is live
        deadline = time.monotonic() + 20
        while not os.path.exists(out) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        p.stdin.write("\n")
        p.stdin.flush()
        p.stdin.close()
        p.wait(timeout=60)
    finally:
        agent.stop()
        agent.env = None
    ready = opened["ready"]
    sites = []
    with open(out) as f:
        for line in f:
            parts = line.split()
            sites.append((int(parts[0]), int(parts[1]), parts[2:]))
    sites.sort(key=lambda s: -s[1])
    names = symbolise({fr for _, _, frames in sites for fr in frames})
    rows = []
    for count, size, frames in sites:
        if count < ready // 2:  # not per connection
            continue
        where = [names.get(fr, fr) for fr in frames]
        rows.append({"per_conn": count / ready, "bytes_per_conn": size / ready, "each": size / count,
                     "stack": where})
    total = sum(s[1] for s in sites) / max(ready, 1)
    return {"ready": ready, "failed": opened["failed"], "heap_bytes_per_conn": total, "sites": rows}


def symbolise(frames):
    """module+offset -> function name (addr2line), agent frames only; others keep the module."""
    by_module = {}
    for fr in frames:
        mod, _, off = fr.rpartition("+")
        by_module.setdefault(mod, []).append(off)
    names = {}
    for mod, offs in by_module.items():
        if not mod.endswith("ferrygate") and "libstdc++" not in mod:
            for off in offs:
                names[f"{mod}+{off}"] = os.path.basename(mod)
            continue
        r = subprocess.run(["addr2line", "-f", "-C", "-e", mod, *offs], capture_output=True, text=True, timeout=60)
        lines = r.stdout.splitlines()
        for i, off in enumerate(offs):
            fn = lines[2 * i] if 2 * i < len(lines) else "?"
            names[f"{mod}+{off}"] = short_name(fn) if fn != "??" else os.path.basename(mod)
    return names


def short_name(fn):
    """A C++ function name without template arguments and parameter lists."""
    out, depth = [], 0
    for ch in fn:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    text = "".join(out).replace(" const", "")
    return text.split(" ")[-1][-80:] if text else fn[:80]


def profile(bench, relay, workload):
    """Where a relay's work goes during a workload: its system calls per connection (rate) or
    per GB (bulk), counted by strace -c in one run (which slows the relay down, so only the counts
    are used), and perf's split of its CPU samples between the kernel and user space in another."""
    out = {}
    pids = relay.pids()
    if shutil.which("strace"):
        path = os.path.join(relay.dir, f"syscalls-{workload}.txt")
        argv = ["strace", "-c", "-f", "-o", path]
        for p in pids:
            argv += ["-p", str(p)]
        st = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        res = bench.bulk(relay) if workload == "bulk" else bench.rate(relay)
        st.terminate()
        st.wait(timeout=30)
        units = res.get("bytes", 0) / 1e9 if workload == "bulk" else res.get("ok", 0)
        calls = {}
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[-1] != "total" and parts[3].isdigit():
                    calls[parts[-1]] = int(parts[3])
        if units:
            out["syscalls_per_unit"] = {k: v / units for k, v in sorted(calls.items(), key=lambda kv: -kv[1])}
            out["unit"] = "GB" if workload == "bulk" else "connection"
    if shutil.which("perf"):
        data = os.path.join(relay.dir, f"perf-{workload}.data")
        secs = bench.a.bulk_seconds if workload == "bulk" else bench.a.rate_seconds
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "-p", ",".join(str(p) for p in relay.pids()),
                                "-o", data, "--", "sleep", str(secs)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        res = bench.bulk(relay) if workload == "bulk" else bench.rate(relay)
        rec.wait(timeout=secs + 60)
        out["result"] = res
        r = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso", "--stdio", "-q"],
                           capture_output=True, text=True, timeout=120)
        dsos = {}
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith("%"):
                dsos[parts[1]] = float(parts[0].rstrip("%"))
        out["dso_share"] = dsos
    return out


def strace_errors(path):
    """Failed bind/connect calls of the agent, by call and error name (in-progress connects are
    the normal start of a non-blocking connect and are left out)."""
    counts, examples = {}, []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if "= -1 " not in line or "EINPROGRESS" in line:
                    continue
                call = line.split("(", 1)[0].split()[-1]
                err = line.rsplit("= -1 ", 1)[1].split()[0]
                key = f"{call} {err}"
                counts[key] = counts.get(key, 0) + 1
                if len(examples) < 5:
                    examples.append(line.strip()[:220])
    except OSError:
        return {"error": f"no strace output at {path}"}
    return {"counts": counts, "examples": examples}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# Each relay's clients come from an address of their own (added to the client namespace), so that
# the sockets one relay leaves behind on the node (TIME_WAIT on the client's address and port, from
# transparent dialling) never stand in the way of the next relay's dials.
CLIENT_HOST = {"direct": 20, "ferrygate": 21, "haproxy": 22, "nginx": 23, "sniproxy": 24}


def make_relays(names, lab, workdir, agent_bin):
    classes = {"direct": peers.Direct, "haproxy": peers.HAProxy, "nginx": peers.Nginx, "sniproxy": peers.Sniproxy}
    out = []
    for n in names:
        if n == "ferrygate":
            r = peers.Agent(lab, workdir, agent_bin)
        elif n in classes:
            r = classes[n](lab, workdir)
        else:
            sys.exit(f"relay_bench: unknown relay {n} (known: direct, ferrygate, haproxy, nginx, sniproxy)")
        r.client_ip = lab.CLIENT_IP.rsplit(".", 1)[0] + f".{CLIENT_HOST[n]}"
        lab.run(lab.client, ["ip", "addr", "add", f"{r.client_ip}/24", "dev", lab.client_if])
        out.append(r)
    return out


def run(a):
    relay_names = [n.strip() for n in a.relays.split(",") if n.strip()]
    check_prerequisites(a, relay_names)
    build(a, ["ferrygate", "loadgen", "malloc_census"])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    cap = min(hard, FD_CAP)
    resource.setrlimit(resource.RLIMIT_NOFILE, (cap, hard))
    if cap < 2 * a.idle + 200:
        sys.exit(f"relay_bench: {a.idle} idle connections need {2 * a.idle + 200} descriptors per relay; "
                 f"the limit here is {cap}")
    agent_bin = os.path.join(a.build, "ferrygate")
    os.environ["FERRYGATE_BIN"] = agent_bin
    import lab as lab_module

    started = datetime.datetime.now()
    load0 = os.getloadavg()
    t_start = time.monotonic()
    results = {"rounds": [], "reuse": {}}
    lab = lab_module.Lab()
    workdir = tempfile.mkdtemp(prefix="relay-bench-", dir=lab.tmpdir)
    relays = make_relays(relay_names, lab, workdir, agent_bin)
    versions = {}
    try:
        # A client that reuses its ports: it may take a port of its own TIME_WAIT back after 1 s.
        lab.run(lab.client, ["sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=1"])
        bench = Bench(a, lab)
        bench.start_upstream()
        for r in relays:
            versions[r.name] = r.version()
        for rnd in range(a.rounds):
            order = relays[rnd % len(relays):] + relays[:rnd % len(relays)]
            for relay in order:
                log(f"round {rnd + 1}/{a.rounds}: {relay.name}")
                entry = {"round": rnd + 1, "relay": relay.name}
                try:
                    relay.start()
                    bench.warm_up(relay)
                    entry["idle"] = bench.idle(relay)
                    entry["bulk"] = bench.bulk(relay)
                    entry["rate"] = bench.rate(relay)
                    if relay.measured and not relay.alive():
                        entry["error"] = f"{relay.name} exited during the round"
                except Exception as e:  # recorded in the report; the other relays go on
                    entry["error"] = f"{type(e).__name__}: {e}"
                    log(f"  {relay.name}: {entry['error'][:300]}")
                finally:
                    relay.stop()
                log("  " + summary_line(entry))
                results["rounds"].append(entry)
        # Port reuse: the agent for the full time, the others as a reference.
        for relay in relays:
            seconds = a.reuse_seconds if isinstance(relay, peers.Agent) else a.reuse_peer_seconds
            if seconds <= 0:
                continue
            log(f"port reuse: {relay.name} for {seconds:g} s")
            strace_file = None
            try:
                if isinstance(relay, peers.Agent) and not a.no_strace and shutil.which("strace"):
                    strace_file = os.path.join(relay.dir, "agent.strace")
                    relay.wrapper = ["strace", "-f", "-qq", "--seccomp-bpf", "-Z", "-e", "trace=bind,connect",
                                     "-o", strace_file]
                relay.start()
                bench.warm_up(relay)
                time.sleep(1.2)  # the warm-up's ports are free again
                results["reuse"][relay.name] = bench.reuse(relay, seconds, strace_file)
            except Exception as e:
                results["reuse"][relay.name] = {"error": f"{type(e).__name__}: {e}"}
            finally:
                relay.stop()
                if isinstance(relay, peers.Agent):
                    relay.wrapper = None
            rr = results["reuse"][relay.name]
            log(f"  {relay.name}: {rr.get('ok')} ok, {rr.get('failed')} failed {rr.get('classes', rr.get('error'))}")
        agent = next((r for r in relays if isinstance(r, peers.Agent)), None)
        if agent and a.census > 0:
            log(f"heap census of the agent with {a.census} idle connections")
            try:
                results["census"] = census(bench, agent, a.census)
            except Exception as e:
                results["census"] = {"error": f"{type(e).__name__}: {e}"}
        if not a.no_perf:
            for relay in relays:
                if not relay.measured or relay.name == "sniproxy":
                    continue
                for workload in ("rate", "bulk"):
                    log(f"profile: {relay.name}, {workload}")
                    try:
                        relay.start()
                        bench.warm_up(relay)
                        results.setdefault("profiles", {})[f"{relay.name} {workload}"] = profile(
                            bench, relay, workload)
                    except Exception as e:
                        results.setdefault("profiles", {})[f"{relay.name} {workload}"] = {
                            "error": f"{type(e).__name__}: {e}"}
                    finally:
                        relay.stop()
    finally:
        for r in relays:
            try:
                r.stop()
            except Exception:
                pass
        problems = lab.close()
        if problems:
            log(f"lab teardown problems: {problems!r}")
    meta = {"date": started.strftime("%Y-%m-%d %H:%M"), "kernel": platform.release(), "cpus": os.cpu_count(),
            "cpu_model": cpu_model(), "load_before": [round(x, 2) for x in load0],
            "load_after": [round(x, 2) for x in os.getloadavg()], "minutes": round((time.monotonic() - t_start) / 60, 1),
            "versions": versions, "args": vars(a), "commit": agent_commit()}
    results["meta"] = meta
    return results


def agent_commit():
    """The commit the agent was built from (with "+changes" for a modified work tree)."""
    r = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    if r.returncode != 0:
        return "unknown"
    dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src"], capture_output=True, text=True)
    return r.stdout.strip() + ("+changes" if dirty.stdout.strip() else "")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def summary_line(e):
    if "error" in e and "rate" not in e:
        return f"{e['relay']}: ERROR"
    b, r, i = e.get("bulk", {}), e.get("rate", {}), e.get("idle", {})
    parts = [f"bulk {b.get('gbit_per_s', 0):.2f} Gbit/s" + (f" ({b['error']})" if b.get("error") else "")]
    if "cpu_s_per_gb" in b:
        parts.append(f"{b['cpu_s_per_gb']:.3f} CPU s/GB")
    parts.append(f"rate {r.get('conn_per_s', 0):.0f}/s p99 {r.get('p99_ms', 0):.1f} ms failed {r.get('failed')}")
    if "rss_b_per_conn" in i:
        parts.append(f"idle {i['rss_b_per_conn']:.0f} B/conn user, {i['slab_b_per_conn']:.0f} B/conn slab, "
                     f"pipes {i['pipes_base']}->{i['pipes_idle']}")
    return f"{e['relay']}: " + ", ".join(parts)


# --- the report --------------------------------------------------------------------------------

def aggregate(results, names):
    agg = {}
    for n in names:
        rows = [e for e in results["rounds"] if e["relay"] == n]
        # A bulk run that ended in an error (the relay reset the stream) has no throughput to count.
        get = lambda sect, key: median([e.get(sect, {}).get(key) for e in rows  # noqa: E731
                                        if not (sect == "bulk" and e.get("bulk", {}).get("error"))])
        agg[n] = {
            "rounds": len(rows), "errors": [e["error"] for e in rows if "error" in e],
            "bulk_errors": [e["bulk"]["error"] for e in rows if e.get("bulk", {}).get("error")],
            "gbit": get("bulk", "gbit_per_s"), "cpu_s_per_gb": get("bulk", "cpu_s_per_gb"),
            "cps": get("rate", "conn_per_s"), "p50": get("rate", "p50_ms"), "p99": get("rate", "p99_ms"),
            "rate_failed": sum(e.get("rate", {}).get("failed", 0) for e in rows),
            "rate_classes": merge_classes(e.get("rate", {}).get("classes", {}) for e in rows),
            "cpu_ms_per_kconn": get("rate", "cpu_ms_per_kconn"),
            "rss": get("idle", "rss_b_per_conn"), "slab": get("idle", "slab_b_per_conn"),
            "idle_ready": get("idle", "ready"),
            "idle_failed": sum(e.get("idle", {}).get("failed", 0) for e in rows),
            "pipes_base": get("idle", "pipes_base"), "pipes_idle": get("idle", "pipes_idle"),
        }
    return agg


def merge_classes(dicts):
    out = {}
    for d in dicts:
        for k, v in d.items():
            out[k] = out.get(k, 0) + v
    return out


def fmt(v, form, none="–"):
    return none if v is None else format(v, form)


def ratio(v, base):
    return None if v is None or not base else v / base


def classes_text(c):
    return ", ".join(f"{k} {v}" for k, v in sorted(c.items())) if c else "none"


def report(results):
    meta = results["meta"]
    names = []
    for e in results["rounds"]:
        if e["relay"] not in names:
            names.append(e["relay"])
    agg = aggregate(results, names)
    direct = agg.get("direct", {})
    peer_names = [n for n in names if n not in ("direct", "ferrygate")]
    best_cpu = min((agg[n]["cpu_s_per_gb"] for n in peer_names if agg[n]["cpu_s_per_gb"]), default=None)
    best_cps = max((agg[n]["cps"] for n in peer_names if agg[n]["cps"]), default=None)
    L = []
    L.append(f"# Relay benchmark, {meta['date']}")
    L.append("")
    L.append(f"Command: `sudo bench/setup && sudo bench/relay_bench.py` ({meta['minutes']} min, agent built from "
             f"{meta.get('commit', '?')}). "
             f"Kernel {meta['kernel']}, {meta['cpus']} CPUs ({meta['cpu_model']}), load average "
             f"{meta['load_before'][0]} before, {meta['load_after'][0]} after. Versions: "
             + ", ".join(f"{k} {v}" for k, v in meta["versions"].items() if v) + ".")
    args = meta["args"]
    L.append("")
    L.append(f"Medians of {args['rounds']} interleaved rounds; each relay started fresh per round in the node "
             f"namespace and dialling upstreams from the client's address. Bulk: one server-name-routed "
             f"connection for {args['bulk_seconds']:g} s. Rate: {args['concurrency']} concurrent short "
             f"connections for {args['rate_seconds']:g} s (hello, 32-byte answer, upstream closes). Idle: "
             f"{args['idle']} connections held; user memory is the relay's VmRSS growth, slab the growth of "
             f"the machine's Slab (it includes the client's and upstream's sockets; the relay's own share is the "
             f"growth beyond direct's). Each relay's clients use a source address of their own, so that sockets "
             f"one relay leaves on the client's address and port never meet the next relay's dials.")
    L.append("")
    L.append("| Relay | Bulk Gbit/s | × direct | CPU s/GB | Conn/s | × direct | p50 ms | p99 ms | Failed | "
             "CPU ms/1k conn | Idle user B/conn | Idle slab B/conn | Slab beyond direct | Pipes idle (base) |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for n in names:
        g = agg[n]
        pipes = "–" if g["pipes_idle"] is None else f"{g['pipes_idle']:.0f} ({g['pipes_base']:.0f})"
        L.append(f"| {n} | {fmt(g['gbit'], '.2f')} | {fmt(ratio(g['gbit'], direct.get('gbit')), '.2f')} | "
                 f"{fmt(g['cpu_s_per_gb'], '.3f')} | {fmt(g['cps'], '.0f')} | "
                 f"{fmt(ratio(g['cps'], direct.get('cps')), '.2f')} | {fmt(g['p50'], '.2f')} | {fmt(g['p99'], '.2f')} | "
                 f"{g['rate_failed'] + g['idle_failed']} | {fmt(g['cpu_ms_per_kconn'], '.0f')} | "
                 f"{fmt(g['rss'], '.0f')} | {fmt(g['slab'], '.0f')} | "
                 f"{fmt(None if g['slab'] is None or n == 'direct' or direct.get('slab') is None else g['slab'] - direct['slab'], '.0f')} | "
                 f"{pipes} |")
    L.append("")
    L.append("Per round (in run order) — bulk Gbit/s; conn/s; idle user B/conn:")
    L.append("")
    for n in names:
        rows = [e for e in results["rounds"] if e["relay"] == n]
        seq = lambda sect, key, f: ", ".join(  # noqa: E731
            "–" if e.get(sect, {}).get(key) is None else
            format(e[sect][key], f) + (" (reset)" if e[sect].get("error") else "") for e in rows)
        L.append(f"- {n}: {seq('bulk', 'gbit_per_s', '.2f')}; {seq('rate', 'conn_per_s', '.0f')}; "
                 f"{seq('idle', 'rss_b_per_conn', '.0f')}")
    errs = [(n, e) for n in names for e in agg[n]["errors"]]
    fails = [(n, agg[n]["rate_classes"]) for n in names if agg[n]["rate_classes"]]
    bulk_errs = [(n, agg[n]["bulk_errors"]) for n in names if agg[n]["bulk_errors"]]
    if errs or fails or bulk_errs:
        L.append("")
        for n, e in errs:
            L.append(f"- {n}: round error: {e[:300]}")
        for n, e in bulk_errs:
            L.append(f"- {n}: bulk stream ended by the relay in {len(e)} round(s) ({'; '.join(e)}); "
                     f"those rounds are left out of its bulk median")
        for n, c in fails:
            L.append(f"- {n}: rate failures by class (all rounds): {classes_text(c)}")
    # Targets
    ag = agg.get("ferrygate")
    if ag:
        L.append("")
        L.append("## Targets (the agent)")
        L.append("")
        L.append("| Target | Wanted | Measured | Verdict |")
        L.append("|---|---|---|---|")
        rows = []
        rb = ratio(ag["gbit"], direct.get("gbit"))
        rows.append(("bulk vs direct", "≥ 0.60", fmt(rb, ".2f"), verdict(rb, 0.6, True)))
        rc = ratio(ag["cpu_s_per_gb"], best_cpu)
        rows.append(("CPU s/GB vs best peer", "≤ 0.50", fmt(rc, ".2f") + f" ({fmt(ag['cpu_s_per_gb'], '.3f')} vs "
                     f"{fmt(best_cpu, '.3f')})", verdict(rc, 0.5, False)))
        rr = ratio(ag["cps"], best_cps)
        rows.append(("conn/s vs best peer", "≥ 1.20", fmt(rr, ".2f") + f" ({fmt(ag['cps'], '.0f')} vs "
                     f"{fmt(best_cps, '.0f')})", verdict(rr, 1.2, True)))
        rows.append(("idle user memory per connection", "≤ 2048 B", fmt(ag["rss"], ".0f") + " B",
                     verdict(ag["rss"], 2048, False)))
        held = None if ag["pipes_idle"] is None else ag["pipes_idle"] - ag["pipes_base"]
        rows.append(("pipes held by idle connections", "0 per connection",
                     "–" if held is None else f"{ag['pipes_idle']:.0f} with {ag['idle_ready']:.0f} open "
                     f"({ag['pipes_base']:.0f} before)", verdict(None if held is None else held / max(ag["idle_ready"] or 1, 1),
                                                                  0.01, False)))
        ru = results["reuse"].get("ferrygate", {})
        if "failed" in ru:
            rows.append(("port reuse failures", "0", f"{ru['failed']} of {ru['started']}",
                         verdict(ru["failed"], 0, False)))
        for r in rows:
            L.append("| " + " | ".join(r) + " |")
    # Reuse
    if results["reuse"]:
        L.append("")
        L.append("## Port reuse")
        L.append("")
        L.append(f"Source ports {args['reuse_ports']} of the client, each back no sooner than "
                 f"{args['reuse_gap_ms']} ms after its previous connection ended, {args['reuse_concurrency']} at "
                 f"a time; in turn: the upstream closes first, the client closes first (client ns "
                 f"tcp_tw_reuse=1), the client resets after the answer.")
        L.append("")
        L.append("| Relay | Seconds | Connections | OK | Failed | Conn/s | Same source port | Failure classes |")
        L.append("|---|---|---|---|---|---|---|---|")
        for n, r in results["reuse"].items():
            if "error" in r:
                L.append(f"| {n} | – | – | – | – | – | – | error: {r['error'][:200]} |")
                continue
            L.append(f"| {n} | {r['seconds']:g} | {r['started']} | {r['ok']} | {r['failed']} | {r['conn_per_s']:.0f} | "
                     f"{r['same_port']} | {classes_text(r['classes'])} |")
        ru = results["reuse"].get("ferrygate")
        if ru and "error" not in ru:
            L.append("")
            L.append("Evidence of the agent's run:")
            L.append("")
            if "dial_errors" in ru:
                de = ru["dial_errors"]
                L.append(f"- failed bind/connect calls of the agent (strace): {classes_text(de.get('counts', {}))}")
                for ex in de.get("examples", [])[:3]:
                    L.append(f"  - `{ex}`")
            L.append(f"- upstream accepted {ru['upstream_accepted']} of {ru['started']} connections")
            L.append(f"- node TCP counters: {classes_text(ru['node_counters'])}")
            L.append(f"- client TCP counters: {classes_text(ru['client_counters'])}")
            L.append(f"- upstream TCP counters: {classes_text(ru['upstream_counters'])}")
            L.append(f"- node connection tracking before/after: {ru['conntrack_before']} / {ru['conntrack_after']}")
            if ru["socket_samples"]:
                last = ru["socket_samples"][-1]
                peak = max(ru["socket_samples"], key=lambda s: s["node_upstream_side"].get("TIME-WAIT", 0))
                L.append(f"- sockets at {last['t']} s: node {last['node']}; node, upstream side (local address "
                         f"= the client's) {last['node_upstream_side']}; upstream {last['upstream']}; "
                         f"client {last['client']}")
                L.append(f"- most TIME-WAIT on the node's upstream side: {peak['node_upstream_side'].get('TIME-WAIT', 0)} "
                         f"at {peak['t']} s")
            if ru["samples"]:
                L.append("- first failures: " + "; ".join(f"`{s}`" for s in ru["samples"][:6]))
    cz = results.get("census")
    if cz:
        L.append("")
        L.append("## The agent's heap per idle connection")
        L.append("")
        if "error" in cz:
            L.append(f"Census failed: {cz['error'][:300]}")
        else:
            L.append(f"Allocations made while {cz['ready']} idle connections were opened and still live with all "
                     f"of them open (bench/malloc_census.cpp preloaded): {cz['heap_bytes_per_conn']:.0f} B of heap "
                     f"per connection (usable sizes, without the allocator's chunk headers). Sites holding at "
                     f"least one allocation per two connections. A site is where a block was first allocated: "
                     f"asio recycles freed handler and coroutine blocks per thread, so a block first allocated "
                     f"for the ClientHello read may hold a relay wait operation by now.")
            L.append("")
            L.append("| Per conn | Bytes each | Bytes per conn | Allocated in (innermost first) |")
            L.append("|---|---|---|---|")
            for site in cz["sites"][:12]:
                stack = [f for f in site["stack"] if f not in ("libc.so.6", "libmalloc_census.so")]
                shown = " ← ".join(dict.fromkeys(stack[:6]))
                L.append(f"| {site['per_conn']:.2f} | {site['each']:.0f} | {site['bytes_per_conn']:.0f} | {shown} |")
    prof = results.get("profiles")
    if prof:
        L.append("")
        L.append("## Where the work goes")
        L.append("")
        L.append("System calls per connection (rate) and per GB (bulk), counted with strace -c in a run of "
                 "their own, and the split of the relay's CPU samples (perf, another run) between the kernel "
                 "and user space.")
        L.append("")
        L.append("| Relay, workload | Calls per unit | Most frequent calls | Kernel share | User share |")
        L.append("|---|---|---|---|---|")
        for key, p in prof.items():
            if "error" in p:
                L.append(f"| {key} | error: {p['error'][:150]} | | | |")
                continue
            per = p.get("syscalls_per_unit", {})
            total = sum(per.values())
            top = ", ".join(f"{k} {v:.1f}" if v < 100 else f"{k} {v:.0f}" for k, v in list(per.items())[:8])
            dso = p.get("dso_share", {})
            kernel = sum(v for k, v in dso.items() if "kernel" in k)
            user = sum(v for k, v in dso.items() if "kernel" not in k)
            unit = p.get("unit", "?")
            L.append(f"| {key} | {total:.1f} per {unit} | {top} | {kernel:.0f}% | {user:.0f}% |")
    return "\n".join(L) + "\n"


def verdict(value, limit, higher_is_better):
    if value is None:
        return "not measured"
    ok = value >= limit if higher_is_better else value <= limit
    return "met" if ok else "MISSED"


def main():
    a = parse_args()
    if a.report:
        with open(a.report) as f:
            results = json.load(f)
        text = report(results)
        md = os.path.splitext(a.report)[0] + ".md"
        with open(md, "w") as f:
            f.write(text)
        print(text)
        log(f"written to {md}")
        return
    results = run(a)
    text = report(results)
    os.makedirs(a.out, exist_ok=True)
    day = datetime.date.today().isoformat()
    md = os.path.join(a.out, f"relay-{day}.md")
    with open(md, "w") as f:
        f.write(text)
    with open(os.path.join(a.out, f"relay-{day}.json"), "w") as f:
        json.dump(results, f, indent=1)
    print()
    print(text)
    log(f"written to {md}")


if __name__ == "__main__":
    main()
