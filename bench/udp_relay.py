#!/usr/bin/python3
"""UDP relay benchmark: datagrams per second and throughput through the agent's HTTPS listener
(UDP half, QUIC flows) against the direct path without a relay, in one interleaved run inside a
lab of network namespaces (tests/system/lab.py: client 203.0.113.10 -> node 203.0.113.1 /
10.0.0.1 -> upstream 10.0.0.5). The load generator and sink is bench/udp_relay_load.cpp.

    sudo bench/udp_relay.py                 # about 2 minutes

Each flow opens with a QUIC Initial packet naming bench.example, which the agent routes by an
"https" rule to the sink on the upstream host, dialled from the client's own address and port;
on the direct path the same datagrams go straight to the sink, forwarded by the node's kernel.
Workloads, each per path and round (the table shows medians of the rounds):
  one-way   --flows flows send datagrams of each --sizes size for --seconds, paced to each
            offered rate of --rates (datagrams/s in all; 0: as fast as the sockets take them);
            the sink counts what arrives: datagrams/s, Gbit/s, and the share of the datagrams
            sent that arrived.
  echo      the same at --echo-rates with the sink sending every datagram back; the client
            counts the returns (each datagram crosses the relay twice).
For the agent, its CPU time (user + system, /proc/<pid>/stat) per second of load is given too.
Sender, relay and sink share the machine's cores: an unpaced sender takes a core of its own
from the relay, so the paced rates are the fairer comparison.

Output: a markdown report printed at the end and written to bench/results/udp-relay-<date>.md
(the raw numbers beside it as .json). Needs root, `ip netns`, and the agent and udp_relay_load
built (done here: cmake + ninja in --build, Release)."""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))

from common import add_build_args, build, log, require_lab  # noqa: E402
from peers import cpu_seconds  # noqa: E402

SINK_PORT = 9000
NAME = "bench.example"


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    add_build_args(ap)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--flows", type=int, default=4)
    ap.add_argument("--sizes", default="1200,8000", help="datagram sizes of the one-way runs")
    ap.add_argument("--rates", default="20000,50000,100000", help="offered datagrams/s of the one-way runs")
    ap.add_argument("--echo-size", type=int, default=1200, help="datagram size of the echo runs (0: skip)")
    ap.add_argument("--echo-rates", default="20000,50000", help="offered datagrams/s of the echo runs")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    a = ap.parse_args()
    if not 1 <= a.rounds <= 20:
        ap.error("--rounds must be in 1..20")
    if not 0 < a.seconds <= 60:
        ap.error("--seconds must be in (0, 60]")
    if not 1 <= a.flows <= 256:
        ap.error("--flows must be in 1..256")
    a.build = os.path.abspath(a.build)
    a.sizes = [int(s) for s in a.sizes.split(",") if s]
    if not a.sizes or any(not 1 <= s <= 65507 for s in a.sizes):
        ap.error("--sizes must list sizes in 1..65507")
    a.rates = [int(r) for r in a.rates.split(",") if r]
    a.echo_rates = [int(r) for r in a.echo_rates.split(",") if r]
    if not a.rates or any(not 0 <= r <= 10_000_000 for r in a.rates + a.echo_rates):
        ap.error("--rates and --echo-rates must list rates in 0..10000000")
    if not 0 <= a.echo_size <= 65507:
        ap.error("--echo-size must be in 0..65507")
    return a


class Bench:
    def __init__(self, a, lab):
        self.a = a
        self.lab = lab
        self.load = os.path.join(a.build, "udp_relay_load")
        self.agent = None

    def start_agent(self):
        lab = self.lab
        lab.panel.set("GetConfig", 200, {"NAT": {"lan": {"Cidr": "10.0.0.0/24", "IP": lab.NODE_PUB_IP}},
                                         "Listen": [{"Type": "https", "Address": ":443"}],
                                         "PostUp": [], "PostDown": []})
        lab.panel.set("GetRules", 200, {"1": {"NAT": "lan", "Protocol": "https", "Listen": NAME,
                                              "Forward": f"{lab.UPSTREAM_IP}:{SINK_PORT}"}})
        self.agent = lab.start_agent()
        if not self.agent.wait_for_log("[HTTPS UDP] Listening :443", timeout=20):
            sys.exit("udp_relay: the agent did not open its UDP listener:\n" + self.agent.log())

    def run(self, path, size, rate, echo):
        """One run: the sink on the upstream host, the sender on the client host."""
        lab, a = self.lab, self.a
        sink_cmd = [self.load, "sink", "--bind", f"{lab.UPSTREAM_IP}:{SINK_PORT}", "--seconds", str(a.seconds + 10)]
        if echo:
            sink_cmd.append("--echo")
        sink = lab.popen(lab.upstream, sink_cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sink.stderr.readline()  # "sink ready"
        to = f"{lab.NODE_PUB_IP}:443" if path == "agent" else f"{lab.UPSTREAM_IP}:{SINK_PORT}"
        send_cmd = [self.load, "send", "--to", to, "--from", lab.CLIENT_IP, "--flows", str(a.flows),
                    "--size", str(size), "--seconds", str(a.seconds), "--name", NAME, "--rate", str(rate)]
        if echo:
            send_cmd.append("--echo")
        cpu0 = cpu_seconds([self.agent.pid]) if path == "agent" else 0.0
        sent = json.loads(lab.run(lab.client, send_cmd, timeout=a.seconds + 30).stdout)
        cpu1 = cpu_seconds([self.agent.pid]) if path == "agent" else 0.0
        out, _ = sink.communicate(timeout=a.seconds + 30)
        got = json.loads(out)
        seconds = sent["seconds"]
        delivered = sent["received"] if echo else got["datagrams"]
        delivered_bytes = sent["received_bytes"] if echo else got["bytes"]
        return {
            "path": path, "size": size, "rate": rate, "echo": echo, "sent": sent["sent"], "delivered": delivered,
            "datagrams_per_s": delivered / seconds, "gbit_per_s": delivered_bytes * 8 / seconds / 1e9,
            "delivered_share": delivered / sent["sent"] if sent["sent"] else 0.0,
            "agent_cpu_per_s": (cpu1 - cpu0) / seconds if path == "agent" else None,
        }


def median(rows, key):
    values = [r[key] for r in rows if r[key] is not None]
    return statistics.median(values) if values else None


def report(a, results, started, loads):
    lines = [f"# UDP relay benchmark, {started:%Y-%m-%d %H:%M}", "",
             f"{platform.node()}, {os.cpu_count()} CPUs, kernel {platform.release()}; {a.flows} flows, "
             f"{a.seconds:g} s per run, median of {a.rounds} rounds; load average (1 min) "
             f"{loads[0]:.1f} before the run, {loads[1]:.1f} after it.", "",
             "| workload | offered/s | path | datagrams/s | Gbit/s | arrived | agent CPU (cores) |",
             "|---|---:|---|---:|---:|---:|---:|"]
    workloads = sorted({(r["echo"], r["size"], r["rate"]) for r in results},
                       key=lambda w: (w[0], w[1], w[2] if w[2] else float("inf")))
    for echo, size, rate in workloads:
        for path in ("direct", "agent"):
            rows = [r for r in results if (r["echo"], r["size"], r["rate"], r["path"]) == (echo, size, rate, path)]
            if not rows:
                continue
            cpu = median(rows, "agent_cpu_per_s")
            lines.append(f"| {'echo' if echo else 'one-way'} {size} B | {f'{rate:,}' if rate else 'unpaced'} | {path} | "
                         f"{median(rows, 'datagrams_per_s'):,.0f} | {median(rows, 'gbit_per_s'):.2f} | "
                         f"{median(rows, 'delivered_share') * 100:.1f}% | {'' if cpu is None else f'{cpu:.2f}'} |")
    return "\n".join(lines) + "\n"


def main():
    a = parse_args()
    require_lab("udp_relay")
    import lab as lab_module
    build(a, ["ferrygate", "udp_relay_load"])
    os.environ["FERRYGATE_BIN"] = os.path.join(a.build, "ferrygate")
    started = datetime.datetime.now()
    load_before = os.getloadavg()[0]
    lab = lab_module.Lab()
    results = []
    try:
        bench = Bench(a, lab)
        bench.start_agent()
        workloads = [(s, r, False) for s in a.sizes for r in a.rates]
        if a.echo_size:
            workloads += [(a.echo_size, r, True) for r in a.echo_rates]
        for round_ in range(a.rounds):
            for size, rate, echo in workloads:
                for path in ("direct", "agent"):
                    r = bench.run(path, size, rate, echo)
                    r["round"] = round_
                    results.append(r)
                    log(f"round {round_ + 1} {'echo' if echo else 'one-way'} {size} B at {rate or 'unpaced'}/s {path}: "
                        f"{r['datagrams_per_s']:,.0f} datagrams/s, {r['gbit_per_s']:.2f} Gbit/s, "
                        f"{r['delivered_share'] * 100:.0f}% arrived")
    finally:
        lab.close()
    loads = (load_before, os.getloadavg()[0])
    text = report(a, results, started, loads)
    print(text)
    os.makedirs(a.out, exist_ok=True)
    stem = os.path.join(a.out, f"udp-relay-{started:%Y-%m-%d}")
    with open(stem + ".md", "w") as f:
        f.write(text)
    with open(stem + ".json", "w") as f:
        json.dump({"args": vars(a), "load_average": loads, "results": results}, f, indent=1)
    log(f"written {stem}.md and .json")


if __name__ == "__main__":
    main()
