"""# The system-test lab (tests/system): the API every system test uses

tests/system/lab.py + tests/system/conftest.py (pytest, run as root with /usr/bin/python3 -m pytest):
- Fixture `lab` (function scope): creates three fresh network namespaces with unique names per test
  (e.g. "fg<pid%10000>c<n>", keep interface names <= 15 chars) and tears them down (and every process it
  started, by pid) at the end, even on failure:
    client  ns: 203.0.113.10/24 on veth to the node; default route via 203.0.113.1
    node    ns: 203.0.113.1/24 (public side, iface name available as lab.node_pub_if),
                10.0.0.1/24 (internal side, lab.node_int_if); ip_forward=1; loopback up
    upstream ns: 10.0.0.5/24; default route via 10.0.0.1 (so replies to the client's public address go
                back through the node)
  Attributes: lab.client, lab.node, lab.upstream (namespace names), lab.CLIENT_IP="203.0.113.10",
  lab.NODE_PUB_IP="203.0.113.1", lab.NODE_INT_IP="10.0.0.1", lab.UPSTREAM_IP="10.0.0.5".
  Methods: lab.run(ns, argv|str, check=True, timeout=...) -> CompletedProcess (text);
  lab.popen(ns, argv, **kw) -> Popen (tracked, killed by pid at teardown);
  lab.iptables_save(table) -> list of rule lines ("-A ..." lines only) in the node ns.
- lab.panel: a MockPanel started inside the node namespace on 127.0.0.1:<free port> (Python stdlib
  http.server, threaded). lab.panel.url (the "Api" URL, plain http), lab.panel.set(action, status,
  body) where body is str/bytes/dict/list/None (dict/list -> JSON), default for every action is
  status 204 with empty body; lab.panel.requests: list of recorded requests (method, path, headers dict,
  raw body bytes, parsed "Action"); lab.panel.wait_for(action, count=1, timeout=...);
  lab.panel.set_path(path, status, body, delay=0) for other paths (e.g. "/ip/cn.zone",
  "/private/proxy"); a delay lets tests check time limits. The panel's state can be changed while the
  agent runs. Implemented as a separate Python process inside the node ns, controlled through a
  small control channel (e.g. a unix socket or a control HTTP path), or in-process via a thread that
  entered the namespace with setns — whichever is robust.
- lab.start_agent(settings: dict | None = None, args: list = (), log_file=None) -> Agent:
  writes a settings file (default {"Api": lab.panel.url, "License": "test-license", "NodeID": 7}
  merged with `settings`), runs build/ferrygate inside the node namespace (binary path from env
  FERRYGATE_BIN, default <repo>/build/ferrygate), captures stdout+stderr to a file.
  Agent: .log() -> str (raw bytes decoded, escapes kept), .lines() -> list of messages with the time
  stamp and colour stripped, .wait_for_log(substring, timeout=10) -> bool, .signal(sig), .wait(timeout)
  -> returncode, .pid. Teardown terminates it if still running (SIGKILL by pid).
"""

import atexit
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Optional, Sequence, Union

from mock_panel import MockPanel

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_BIN = os.path.join(REPO, "build", "ferrygate")
TOOL_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Leave a settings member out of the merged settings: lab.start_agent({"NodeID": lab.OMIT}).
OMIT = object()

_LINE_RE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
_SGR_RE = re.compile(r"\x1b\[[0-9;]*m")

# Namespaces created by this process and not yet deleted (deleted at exit if a test run is
# interrupted before its teardown).
_live_netns: set = set()
_live_lock = threading.Lock()
_counter = 0


_binary_copy: Optional[str] = None


def agent_binary() -> str:
    """The agent binary. Several tests give the agent a private /tmp (a mount namespace with
    another directory bound over /tmp); a binary that lives under /tmp (a checkout there) is
    copied once to /var/tmp so that it stays reachable."""
    global _binary_copy
    binary = os.path.abspath(os.environ.get("FERRYGATE_BIN") or DEFAULT_BIN)
    if not binary.startswith("/tmp/") or not os.path.exists(binary):
        return binary
    if _binary_copy is None or not os.path.exists(_binary_copy):
        folder = tempfile.mkdtemp(prefix="ferrygate-bin-", dir="/var/tmp")
        _binary_copy = os.path.join(folder, "ferrygate")
        shutil.copy2(binary, _binary_copy)
        atexit.register(shutil.rmtree, folder, True)
    return _binary_copy


def netns_exists(name: str) -> bool:
    return os.path.exists(f"/run/netns/{name}")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=30)


def _delete_netns(name: str) -> None:
    """Kills every process still inside our namespace `name` (by pid), then deletes it."""
    if not netns_exists(name):
        with _live_lock:
            _live_netns.discard(name)
        return
    for _ in range(3):
        r = _ip("netns", "pids", name, check=False)
        pids = [int(p) for p in r.stdout.split() if p.strip().isdigit()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    _ip("netns", "del", name, check=False)
    with _live_lock:
        _live_netns.discard(name)


@atexit.register
def _cleanup_at_exit():
    for name in list(_live_netns):
        try:
            _delete_netns(name)
        except Exception:
            pass


def _create_namespaces(roles: Sequence[str]) -> list:
    """Creates fresh namespaces named "fg<pid%10000><role><n>" and returns their names. A name
    that is already taken (left behind by a crashed earlier run, or held by a concurrent run
    whose pid has the same last digits) is skipped, never reused or deleted."""
    global _counter
    base = f"fg{os.getpid() % 10000}"
    for _ in range(50):
        _counter += 1
        names = [f"{base}{r}{_counter}" for r in roles]
        if any(netns_exists(n) for n in names):
            continue
        made = []
        for n in names:
            r = _ip("netns", "add", n, check=False)
            if r.returncode != 0:
                break
            made.append(n)
            with _live_lock:
                _live_netns.add(n)
        if len(made) == len(names):
            return names
        for n in made:  # lost a race for one of the names: undo only our own
            _delete_netns(n)
        if not netns_exists(names[len(made)]):
            raise RuntimeError(f"ip netns add {names[len(made)]} failed: {r.stderr.strip()}")
    raise RuntimeError("no free namespace names")


def strip_line(line: str) -> str:
    """A log line without its time stamp and colour escapes."""
    return _SGR_RE.sub("", _LINE_RE.sub("", line, count=1))


class LabCommandError(subprocess.CalledProcessError):
    def __str__(self):
        return (f"{super().__str__()}\n--- stdout ---\n{self.stdout or ''}"
                f"--- stderr ---\n{self.stderr or ''}")


class Agent:
    """The agent process started by Lab.start_agent."""

    def __init__(self, proc: subprocess.Popen, output_path: str, log_path: Optional[str],
                 settings_path: str, out_file):
        self.proc = proc
        self.pid = proc.pid
        self.output_path = output_path      # captured standard output and error
        self.log_path = log_path            # the -log file, when one was asked for
        self.settings_path = settings_path
        self._out_file = out_file

    @staticmethod
    def _read(path: Optional[str]) -> str:
        if not path:
            return ""
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except (FileNotFoundError, IsADirectoryError):
            return ""

    def output(self) -> str:
        """Captured standard output and standard error, escapes kept."""
        return self._read(self.output_path)

    def log(self) -> str:
        """The agent's log: the -log file when start_agent was given log_file, else the
        captured standard output and error. Raw bytes decoded, escapes kept."""
        return self._read(self.log_path) if self.log_path else self.output()

    def lines(self) -> list:
        """Log messages with time stamp and colour stripped, e.g. "[I] Version: 1.0.4"."""
        out = []
        for raw in self.log().split("\n"):
            text = strip_line(raw)
            if text:  # a line holding only a colour reset (after a message ending in a line break) is dropped
                out.append(text)
        return out

    def wait_for_log(self, substring: str, timeout: float = 10) -> bool:
        deadline = time.monotonic() + timeout
        while True:
            if substring in self.log():
                return True
            if self.proc.poll() is not None:
                return substring in self.log()
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def signal(self, sig: int) -> None:
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def wait(self, timeout: float = 10) -> int:
        """Waits for the agent to end and returns its status (negative: killed by that signal).
        Raises subprocess.TimeoutExpired when it is still running after `timeout` seconds."""
        return self.proc.wait(timeout=timeout)

    @property
    def returncode(self) -> Optional[int]:
        return self.proc.poll()

    def running(self) -> bool:
        return self.proc.poll() is None

    def _kill(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self._out_file.close()


class Lab:
    CLIENT_IP = "203.0.113.10"
    NODE_PUB_IP = "203.0.113.1"
    NODE_INT_IP = "10.0.0.1"
    UPSTREAM_IP = "10.0.0.5"
    OMIT = OMIT

    node_pub_if = "pub0"
    node_int_if = "int0"
    client_if = "eth0"
    upstream_if = "eth0"

    def __init__(self, with_panel: bool = True):
        self.binary = agent_binary()
        self.panel: Optional[MockPanel] = None
        self._procs: list = []
        self._agents: list = []
        self._agent_count = 0
        self.client, self.node, self.upstream = _create_namespaces(["c", "n", "u"])
        self.tmpdir = tempfile.mkdtemp(prefix=f"{self.node}-")
        try:
            self._build()
            if with_panel:
                self.panel = MockPanel(self.node)
        except BaseException:
            self.close()
            raise

    # --- set-up ---
    def _build(self):
        for ns in (self.client, self.node, self.upstream):
            _ip("-n", ns, "link", "set", "lo", "up")
        # client <-> node (public side)
        _ip("-n", self.node, "link", "add", self.node_pub_if, "type", "veth",
            "peer", "name", self.client_if, "netns", self.client)
        # node <-> upstream (internal side)
        _ip("-n", self.node, "link", "add", self.node_int_if, "type", "veth",
            "peer", "name", self.upstream_if, "netns", self.upstream)
        _ip("-n", self.client, "addr", "add", f"{self.CLIENT_IP}/24", "dev", self.client_if)
        _ip("-n", self.node, "addr", "add", f"{self.NODE_PUB_IP}/24", "dev", self.node_pub_if)
        _ip("-n", self.node, "addr", "add", f"{self.NODE_INT_IP}/24", "dev", self.node_int_if)
        _ip("-n", self.upstream, "addr", "add", f"{self.UPSTREAM_IP}/24", "dev", self.upstream_if)
        for ns, dev in ((self.client, self.client_if), (self.node, self.node_pub_if),
                        (self.node, self.node_int_if), (self.upstream, self.upstream_if)):
            _ip("-n", ns, "link", "set", dev, "up")
        _ip("-n", self.client, "route", "add", "default", "via", self.NODE_PUB_IP)
        _ip("-n", self.upstream, "route", "add", "default", "via", self.NODE_INT_IP)
        self.run(self.node, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])

    # --- commands ---
    @staticmethod
    def _wrap(ns: Optional[str], argv: Union[str, Sequence[str]]) -> list:
        cmd = ["/bin/sh", "-c", argv] if isinstance(argv, str) else list(argv)
        return (["ip", "netns", "exec", ns] if ns else []) + cmd

    @staticmethod
    def _env(extra: Optional[dict] = None) -> dict:
        env = dict(os.environ)
        env["PATH"] = TOOL_PATH + ":" + env.get("PATH", "")
        if extra:
            env.update(extra)
        return env

    def run(self, ns: Optional[str], argv: Union[str, Sequence[str]], check: bool = True,
            timeout: float = 30, input: Optional[str] = None, env: Optional[dict] = None,
            cwd: Optional[str] = None) -> subprocess.CompletedProcess:
        """Runs a command inside namespace `ns` (None: the test's own namespace) and waits.
        A str is a shell line (/bin/sh -c); a list is an argument vector."""
        cmd = self._wrap(ns, argv)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, input=input,
                           env=self._env(env), cwd=cwd or self.tmpdir)
        if check and r.returncode != 0:
            raise LabCommandError(r.returncode, cmd, r.stdout, r.stderr)
        return r

    def popen(self, ns: Optional[str], argv: Union[str, Sequence[str]], **kw) -> subprocess.Popen:
        """Starts a command inside `ns`; it is killed by pid at teardown if still running."""
        kw.setdefault("cwd", self.tmpdir)
        kw["env"] = self._env(kw.get("env"))
        p = subprocess.Popen(self._wrap(ns, argv), **kw)
        self._procs.append(p)
        return p

    def iptables_save(self, table: str) -> list:
        """The "-A ..." lines of `table` in the node namespace, in order."""
        r = self.run(self.node, ["iptables-save", "-t", table])
        return [l for l in r.stdout.splitlines() if l.startswith("-A ")]

    @contextlib.contextmanager
    def client_hosts(self):
        """Host names the client host resolves: yields add(name, address), which appends to the
        per-namespace hosts file `ip netns exec` puts in place of /etc/hosts. Removed on exit."""
        made_root = not os.path.isdir("/etc/netns")
        folder = f"/etc/netns/{self.client}"
        os.makedirs(folder, exist_ok=True)

        def add(name: str, address: str) -> None:
            with open(os.path.join(folder, "hosts"), "a") as f:
                f.write(f"{address} {name}\n")
        try:
            yield add
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            if made_root:
                try:
                    os.rmdir("/etc/netns")
                except OSError:
                    pass

    def path(self, *parts: str) -> str:
        """A path inside this test's private temporary directory."""
        return os.path.join(self.tmpdir, *parts)

    # --- the agent ---
    def settings(self, settings: Optional[dict] = None) -> dict:
        merged = {"Api": self.panel.url if self.panel else "", "License": "test-license", "NodeID": 7}
        for k, v in (settings or {}).items():
            if v is OMIT:
                merged.pop(k, None)
            else:
                merged[k] = v
        return merged

    def start_agent(self, settings: Union[dict, str, bytes, None] = None, args: Sequence[str] = (),
                    log_file: Optional[str] = None, env: Optional[dict] = None,
                    umask: int = -1) -> Agent:
        """Writes the settings file and starts the agent inside the node namespace.

        settings: a dict merged over the defaults (a value of lab.OMIT removes that member), or
        str/bytes written to the file as they are. args: extra command-line arguments; when they
        contain their own -config, no settings file is passed. log_file: passed as -log; Agent.log()
        then reads that file (Agent.output() always has standard output and error). env: extra
        environment variables; umask: the agent's file-creation mask (-1: inherit)."""
        self._agent_count += 1
        n = self._agent_count
        settings_path = self.path(f"settings-{n}.json")
        if isinstance(settings, (str, bytes)):
            data = settings.encode() if isinstance(settings, str) else settings
        else:
            data = json.dumps(self.settings(settings), indent=2).encode()
        with open(settings_path, "wb") as f:
            f.write(data)
        argv = [self.binary]
        has_config = any(a in ("-config", "--config") or a.startswith(("-config=", "--config="))
                         for a in args)
        if not has_config:
            argv += ["-config", settings_path]
        if log_file:
            argv += ["-log", log_file]
        argv += list(args)
        output_path = self.path(f"agent-{n}.out")
        out = open(output_path, "wb")
        proc = subprocess.Popen(self._wrap(self.node, argv), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, cwd=self.tmpdir, env=self._env(env), umask=umask)
        agent = Agent(proc, output_path, log_file, settings_path, out)
        self._agents.append(agent)
        return agent

    # --- teardown ---
    def close(self):
        errors = []
        for agent in self._agents:
            try:
                agent._kill()
            except Exception as e:
                errors.append(e)
        for p in self._procs:
            try:
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
            except Exception as e:
                errors.append(e)
        if self.panel is not None:
            try:
                self.panel.close()
            except Exception as e:
                errors.append(e)
        for ns in (self.client, self.node, self.upstream):
            try:
                _delete_netns(ns)
            except Exception as e:
                errors.append(e)
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        return errors


def netns_usable() -> Optional[str]:
    """None when the suite can run here, else the reason it cannot."""
    if os.geteuid() != 0:
        return "the system tests need root (network namespaces, iptables)"
    if shutil.which("ip") is None:
        return "the `ip` tool (iproute2) is not installed"
    name = f"fgprobe{os.getpid()}"
    try:
        r = _ip("netns", "add", name, check=False)
        if r.returncode != 0:
            return f"`ip netns` is unavailable: {r.stderr.strip()}"
    finally:
        _ip("netns", "del", name, check=False)
    return None
