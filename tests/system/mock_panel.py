"""Mock control panel for the system tests.

A threaded HTTP/1.1 server (Python standard library) whose listening socket is created inside
a network namespace, so the agent running in that namespace reaches it on 127.0.0.1, while the
server itself runs in the test process: tests change its answers and read what it received
directly, even while the agent runs.

POST requests to the panel path are answered by their JSON "Action"; every other path is
answered from a table set with set_path (404 when nothing is set).
"""

import ctypes
import json
import os
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Optional

CLONE_NEWNET = 0x40000000
PANEL_PATH = "/api"

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd: int) -> None:
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


def in_netns(netns: Optional[str], fn):
    """Runs fn() and returns its result; with a namespace, on a short-lived thread that enters
    network namespace `netns` and is used for nothing else, so no other thread of the test
    process changes namespace. Sockets fn() creates stay in that namespace."""
    if netns is None:
        return fn()
    result: dict = {}

    def worker():
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        target = os.open(f"/run/netns/{netns}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(target)
            try:
                result["value"] = fn()
            finally:
                _setns(own)
        except BaseException as e:  # reported to the caller below
            result["error"] = e
        finally:
            os.close(own)
            os.close(target)

    t = threading.Thread(target=worker, name=f"netns-{netns}")
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def listen_in_netns(netns: Optional[str], host: str = "127.0.0.1", port: int = 0) -> socket.socket:
    """Creates a listening TCP socket inside network namespace `netns` (None: the current one)."""
    return in_netns(netns, lambda: socket.create_server((host, port), backlog=64))

@dataclass
class Request:
    """One request the panel received."""

    method: str
    path: str                    # the request target as sent (query included)
    headers: dict                # header name -> value (last one wins)
    body: bytes                  # raw request body
    action: Optional[str]        # the body's "Action" member for panel-path posts, else None
    json: Any = None             # the body parsed as JSON, or None when it is not JSON
    time: float = field(default_factory=time.monotonic)


@dataclass
class Reply:
    status: int = 204
    body: bytes = b""
    delay: float = 0.0
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)


def _make_reply(status: int, body, delay: float, headers: Optional[dict]) -> Reply:
    ctype = None
    if body is None:
        data = b""
    elif isinstance(body, (dict, list)):
        data = json.dumps(body).encode()
        ctype = "application/json"
    elif isinstance(body, str):
        data = body.encode()
    elif isinstance(body, (bytes, bytearray)):
        data = bytes(body)
    else:
        raise TypeError(f"panel reply body must be str, bytes, dict, list or None, not {type(body)!r}")
    return Reply(int(status), data, float(delay), ctype, dict(headers or {}))


class MockPanel:
    """The panel. Answers every action with 204 and an empty body until told otherwise."""

    def __init__(self, netns: Optional[str] = None, path: str = PANEL_PATH):
        self.path = path
        self.requests: list[Request] = []
        self._actions: dict[str, Reply] = {}
        self._paths: dict[str, Reply] = {}
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._closing = threading.Event()
        sock = listen_in_netns(netns)
        self.port = sock.getsockname()[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.url = self.base + path
        self._server = _Server(self, sock)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="mock-panel", daemon=True)
        self._thread.start()

    # --- configuration (safe while the agent runs) ---
    def set(self, action: str, status: int = 204, body=None, delay: float = 0.0, headers: Optional[dict] = None):
        """Answer panel posts whose "Action" is `action` with `status` and `body` after `delay` s."""
        reply = _make_reply(status, body, delay, headers)
        with self._lock:
            self._actions[action] = reply

    def set_path(self, path: str, status: int = 200, body=None, delay: float = 0.0, headers: Optional[dict] = None):
        """Answer any request for `path` (matched with and then without its query)."""
        reply = _make_reply(status, body, delay, headers)
        with self._lock:
            self._paths[path] = reply

    def reset(self):
        with self._lock:
            self._actions.clear()
            self._paths.clear()
            self.requests.clear()

    # --- inspection ---
    def requests_for(self, action: str) -> list:
        with self._lock:
            return [r for r in self.requests if r.action == action]

    def requests_to(self, path: str) -> list:
        with self._lock:
            return [r for r in self.requests if r.path == path or r.path.split("?", 1)[0] == path]

    def wait_for(self, action: str, count: int = 1, timeout: float = 10.0) -> list:
        """Waits until at least `count` posts with `action` arrived. Returns them (a non-empty
        list), or an empty list when `timeout` seconds passed first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self.requests if r.action == action]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                self._cond.wait(min(left, 0.1))

    def wait_for_path(self, path: str, count: int = 1, timeout: float = 10.0) -> list:
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests_to(path)
            if len(got) >= count:
                return got
            if time.monotonic() >= deadline:
                return []
            time.sleep(0.05)

    def close(self):
        self._closing.set()
        try:
            self._server.shutdown()
        finally:
            self._server.server_close()
            self._thread.join(timeout=5)

    # --- used by the handler ---
    def _record_and_choose(self, req: Request) -> Reply:
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()
            bare = req.path.split("?", 1)[0]
            if req.path in self._paths:
                return self._paths[req.path]
            if bare in self._paths:
                return self._paths[bare]
            if bare == self.path:
                return self._actions.get(req.action or "", Reply())
            return Reply(404, b"404 page not found\n", 0.0, "text/plain")


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, panel: MockPanel, sock: socket.socket):
        super().__init__(sock.getsockname(), _Handler, bind_and_activate=False)
        self.socket.close()
        self.socket = sock
        self.server_address = sock.getsockname()
        self.panel = panel


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline(16)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        panel = self.server.panel
        body = self._read_body()
        parsed = None
        action = None
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        if self.command == "POST" and self.path.split("?", 1)[0] == panel.path and isinstance(parsed, dict):
            a = parsed.get("Action")
            action = a if isinstance(a, str) else None
        req = Request(self.command, self.path, {k: v for k, v in self.headers.items()}, body, action, parsed)
        reply = panel._record_and_choose(req)
        if reply.delay > 0 and panel._closing.wait(reply.delay):
            return
        try:
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if reply.status in (204, 304) or 100 <= reply.status < 200:
                self.end_headers()
                return
            if reply.content_type and "Content-Type" not in reply.headers:
                self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply.body)
        except OSError:
            pass  # the client went away (e.g. the agent was stopped during a delay)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle
