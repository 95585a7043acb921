"""The relays the data-plane benchmark compares, run inside the node namespace of a lab
(tests/system/lab.py): the agent, HAProxy, nginx (stream) and sniproxy, plus the direct path
without a relay. Also the measurements taken of a relay's processes and of the kernel.

Every relay routes the same server names to the same upstreams (ROUTES) and dials them from the
client's address: the agent by its own NAT entry's policy routing, the peers through the same
mark and routing table installed here (ensure_transparent_routing)."""

import os
import re
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Server name -> (upstream port, what the upstream does); all upstreams live on lab.UPSTREAM_IP.
ROUTES = {
    "bulk.bench.test": (9000, "sink"),    # swallows a byte stream
    "close.bench.test": (9001, "close"),  # answers the hello and closes
    "idle.bench.test": (9002, "idle"),    # answers one byte and holds the connection
    "wait.bench.test": (9003, "wait"),    # answers the hello, closes after the client did
}
MARK = 23333
CLK_TCK = os.sysconf("SC_CLK_TCK")


def render(template: str, values: dict) -> str:
    with open(os.path.join(HERE, template)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace(f"@{k}@", str(v))
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise ValueError(f"{template}: unfilled {left}")
    return text


def ensure_transparent_routing(lab):
    """The mark and policy routing that deliver the upstreams' replies (addressed to the clients)
    to the relay's local sockets, as the agent's NAT entry installs them; added where missing."""
    rules = lab.run(lab.node, ["ip", "rule", "show"]).stdout
    if f"fwmark {MARK:#x} lookup {MARK}" not in rules:
        lab.run(lab.node, ["ip", "rule", "add", "from", "all", "fwmark", str(MARK), "lookup", str(MARK)])
    if "local default" not in lab.run(lab.node, ["ip", "route", "show", "table", str(MARK)], check=False).stdout:
        lab.run(lab.node, ["ip", "route", "add", "local", "default", "dev", "lo", "table", str(MARK)])
    cidr = lab.NODE_INT_IP.rsplit(".", 1)[0] + ".0/24"
    rule = ["PREROUTING", "-s", cidr, "!", "-d", cidr, "-m", "socket", "-j", "MARK", "--set-mark", str(MARK)]
    if lab.run(lab.node, ["iptables", "-t", "mangle", "-C", *rule], check=False).returncode != 0:
        lab.run(lab.node, ["iptables", "-t", "mangle", "-I", *rule])


# --- processes -----------------------------------------------------------------------------

def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    return data[data.rindex(")") + 2:].split()  # fields from the state (3rd) on


def process_tree(root):
    """root and all its descendants that are alive."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(_stat_fields(d)[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        if os.path.exists(f"/proc/{p}"):
            out.append(p)
            todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """User plus system time of the processes (all their threads)."""
    total = 0
    for p in pids:
        try:
            f = _stat_fields(p)
            total += int(f[11]) + int(f[12])  # utime, stime
        except (OSError, ValueError, IndexError):
            pass
    return total / CLK_TCK


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pipe_count(pids):
    n = 0
    for p in pids:
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    if os.readlink(f"/proc/{p}/fd/{fd}").startswith("pipe:"):
                        n += 1
                except OSError:
                    pass
        except OSError:
            pass
    return n


def slab_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Slab:"):
                return int(line.split()[1])
    return 0


# --- kernel counters -----------------------------------------------------------------------

WATCHED = {
    "Tcp": ["ActiveOpens", "PassiveOpens", "AttemptFails", "EstabResets", "OutRsts", "InErrs", "RetransSegs"],
    "TcpExt": ["TW", "TWRecycled", "TWKilled", "PAWSActive", "PAWSEstab", "TCPTimeWaitOverflow",
               "ListenOverflows", "ListenDrops", "TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnLinger",
               "TCPAbortOnTimeout", "TCPAbortFailed", "TCPSynRetrans", "TCPReqQFullDrop",
               "TCPChallengeACK", "TCPACKSkippedTimeWait", "TCPACKSkippedSynRecv", "TCPBacklogDrop",
               "TCPRcvQDrop", "TCPZeroWindowDrop", "LockDroppedIcmps", "TCPOrigDataSent"],
}


def tcp_counters(lab, ns):
    """The watched counters of /proc/net/snmp and /proc/net/netstat inside namespace ns."""
    r = lab.run(ns, ["cat", "/proc/net/snmp", "/proc/net/netstat"])
    out, header = {}, None
    for line in r.stdout.splitlines():
        name, _, rest = line.partition(":")
        if name not in WATCHED:
            continue
        if header is None or header[0] != name:
            header = (name, rest.split())
            continue
        for k, v in zip(header[1], rest.split()):
            if k in WATCHED[name]:
                out[f"{name}.{k}"] = int(v)
        header = None
    return out


def counter_delta(before, after):
    return {k: after[k] - before.get(k, 0) for k in after if after[k] - before.get(k, 0)}


def socket_states(lab, ns, local_prefix=None):
    """TCP socket counts by state in ns (optionally only those whose local address starts with
    local_prefix, e.g. the client's address for a transparent relay's upstream side)."""
    r = lab.run(ns, ["ss", "-Htan"], check=False)
    counts = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) < 4:
            continue
        if local_prefix and not parts[3].startswith(local_prefix):
            continue
        counts[parts[0]] = counts.get(parts[0], 0) + 1
    return counts


def conntrack(lab, ns):
    """Entries and drop counters of connection tracking in ns (empty when it is not active)."""
    out = {}
    r = lab.run(ns, ["cat", "/proc/sys/net/netfilter/nf_conntrack_count"], check=False)
    if r.returncode == 0 and r.stdout.strip().isdigit():
        out["entries"] = int(r.stdout)
    r = lab.run(ns, ["cat", "/proc/net/stat/nf_conntrack"], check=False)
    lines = r.stdout.split("\n") if r.returncode == 0 else []
    if len(lines) > 1:
        names = lines[0].split()
        for row in lines[1:]:
            for k, v in zip(names, row.split()):
                if k in ("drop", "early_drop", "insert_failed", "invalid", "search_restart"):
                    out[k] = out.get(k, 0) + int(v, 16)
    return out


# --- relays --------------------------------------------------------------------------------

class Relay:
    """A relay under test: where clients connect for each upstream, and its processes."""

    name = "?"
    port = 0
    measured = True  # False for the direct path: no relay process
    client_ip = None  # the address its clients come from (one per relay)

    def __init__(self, lab, workdir):
        self.lab = lab
        self.dir = os.path.join(workdir, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None

    def target(self, sni):
        return f"{self.lab.NODE_PUB_IP}:{self.port}"

    def start(self):
        raise NotImplementedError

    def pids(self):
        return process_tree(self.proc.pid) if self.proc and self.proc.poll() is None else []

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        p, self.proc = self.proc, None
        if p is None:
            return
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                for pid in process_tree(p.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                p.wait(timeout=10)

    def version(self):
        return ""

    def _wait_listening(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError(f"{self.name} exited at start: {self.log_tail()}")
            out = self.lab.run(self.lab.node, ["ss", "-Hltn", f"sport = :{self.port}"], check=False).stdout
            if out.strip():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} is not listening on :{self.port}: {self.log_tail()}")

    def log_tail(self):
        texts = []
        for f in sorted(os.listdir(self.dir)):
            if f.endswith((".log", ".out")):
                with open(os.path.join(self.dir, f), errors="replace") as fh:
                    texts.append(f"{f}: {fh.read()[-1500:]}")
        return "\n".join(texts)

    def _popen(self, argv):
        out = open(os.path.join(self.dir, "process.out"), "ab")
        return self.lab.popen(self.lab.node, argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


class Direct(Relay):
    """No relay: the client connects to the upstream itself, routed through the node."""

    name = "direct"
    measured = False

    def target(self, sni):
        return f"{self.lab.UPSTREAM_IP}:{ROUTES[sni][0]}"

    def start(self):
        pass

    def pids(self):
        return []

    def alive(self):
        return True

    def stop(self):
        pass


class Agent(Relay):
    """The agent, configured by the mock panel: one NAT entry, an "https" listener and one
    "https" rule per route."""

    name = "ferrygate"
    port = 443

    def __init__(self, lab, workdir, binary):
        super().__init__(lab, workdir)
        self.binary = binary
        self.agent = None
        self.wrapper = None  # a command line prefix (e.g. strace) for the next start
        self.env = None      # extra environment for the next start

    def start(self):
        lab = self.lab
        cidr = lab.NODE_INT_IP.rsplit(".", 1)[0] + ".0/24"
        lab.panel.set("GetConfig", 200, {"NAT": {"lan": {"Cidr": cidr, "IP": lab.NODE_PUB_IP}},
                                         "Listen": [{"Type": "https", "Address": f":{self.port}"}],
                                         "PostUp": [], "PostDown": []})
        rules = {str(i + 1): {"NAT": "lan", "Protocol": "https", "Listen": name,
                              "Forward": f"{lab.UPSTREAM_IP}:{port}"}
                 for i, (name, (port, _)) in enumerate(sorted(ROUTES.items()))}
        lab.panel.set("GetRules", 200, rules)
        if self.wrapper:
            script = os.path.join(self.dir, "wrapped-agent")
            with open(script, "w") as f:
                f.write("#!/bin/sh\nexec " + " ".join(self.wrapper) + f" {self.binary} \"$@\"\n")
            os.chmod(script, 0o755)
            lab.binary = script
        else:
            lab.binary = self.binary
        self.agent = lab.start_agent(env=self.env)
        self.proc = self.agent.proc
        if not self.agent.wait_for_log(f"[HTTPS TCP] Listening :{self.port}", timeout=30):
            raise RuntimeError(f"the agent did not start listening:\n{self.agent.log()[-3000:]}")
        # The rules are loaded before the listener starts; wait for the last one to be sure.
        deadline = time.monotonic() + 10
        while sum("(HTTPS)" in l for l in self.agent.lines()) < len(ROUTES):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the agent did not load its rules:\n{self.agent.log()[-3000:]}")
            time.sleep(0.05)

    def agent_pid(self):
        """The agent's own pid (below a wrapper, if one runs it)."""
        for p in self.pids():
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() == "ferrygate":
                        return p
            except OSError:
                pass
        return None

    def stop(self):
        """SIGTERM: the agent flushes the node's tables and removes its policy routing."""
        if self.agent is None:
            return
        pid = self.agent_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
        try:
            self.agent.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            super().stop()
        self.proc = None
        self.agent = None

    def log_tail(self):
        return self.agent.log()[-3000:] if self.agent else ""

    def version(self):
        r = subprocess.run([self.binary, "-v"], capture_output=True, text=True, timeout=10)
        return (r.stdout.strip().splitlines() or [""])[-1][-40:]


class HAProxy(Relay):
    name = "haproxy"
    port = 8443

    def start(self):
        ensure_transparent_routing(self.lab)
        use, backends = [], []
        for name, (port, _) in sorted(ROUTES.items()):
            b = "b_" + name.split(".")[0]
            use.append(f"    use_backend {b} if {{ req.ssl_sni -i {name} }}")
            backends.append(f"backend {b}\n    source 0.0.0.0 usesrc client\n"
                            f"    server s1 {self.lab.UPSTREAM_IP}:{port}\n")
        cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(render("haproxy.cfg.in", {
                "MAXCONN": 9600, "MAXPIPES": 256, "THREADS": os.cpu_count() or 1, "DIR": self.dir,
                "LISTEN": f"{self.lab.NODE_PUB_IP}:{self.port}", "USE_BACKEND": "\n".join(use),
                "BACKENDS": "\n".join(backends)}))
        self.proc = self._popen(["haproxy", "-db", "-f", cfg])
        self._wait_listening()

    def version(self):
        r = subprocess.run(["haproxy", "-v"], capture_output=True, text=True, timeout=10)
        return r.stdout.split("\n", 1)[0].replace("HAProxy version ", "").split(" ")[0]


class Nginx(Relay):
    name = "nginx"
    port = 9443

    def start(self):
        ensure_transparent_routing(self.lab)
        mapping = "\n".join(f"        {name} {self.lab.UPSTREAM_IP}:{port};"
                            for name, (port, _) in sorted(ROUTES.items()))
        cfg = os.path.join(self.dir, "nginx.conf")
        with open(cfg, "w") as f:
            f.write(render("nginx.conf.in", {
                "THREADS": os.cpu_count() or 1, "NOFILE": 20000, "CONNS": 20000, "DIR": self.dir,
                "MAP": mapping, "LISTEN": f"{self.lab.NODE_PUB_IP}:{self.port}"}))
        self.proc = self._popen(["nginx", "-e", os.path.join(self.dir, "nginx-error.log"), "-p", self.dir, "-c", cfg])
        self._wait_listening()

    def version(self):
        r = subprocess.run(["nginx", "-v"], capture_output=True, text=True, timeout=10)
        return r.stderr.strip().split("/")[-1]


class Sniproxy(Relay):
    name = "sniproxy"
    port = 7443

    def start(self):
        ensure_transparent_routing(self.lab)
        table = "\n".join(f"    ^{re.escape(name)}$ {self.lab.UPSTREAM_IP}:{port}"
                          for name, (port, _) in sorted(ROUTES.items()))
        cfg = os.path.join(self.dir, "sniproxy.conf")
        with open(cfg, "w") as f:
            f.write(render("sniproxy.conf.in", {
                "DIR": self.dir, "LISTEN": f"{self.lab.NODE_PUB_IP}:{self.port}", "TABLE": table}))
        self.proc = self._popen(["sniproxy", "-f", "-c", cfg])
        self._wait_listening()

    def version(self):
        r = subprocess.run(["sniproxy", "-V"], capture_output=True, text=True, timeout=10)
        return (r.stdout + r.stderr).strip().split()[-1] if (r.stdout + r.stderr).strip() else ""
