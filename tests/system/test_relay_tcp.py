"""The TCP data plane: the HTTP relay (routing by the Host line of the first read, 503 and 522
pages) and the HTTPS relay over TCP (routing by the ClientHello's server name), both dialling the
upstream transparently from the client's own address and port, and relaying with half-close."""

import json
import os
import resource
import selectors
import socket
import struct
import threading
import time

import pytest

from mock_panel import in_netns, listen_in_netns

NAT = {"lan": {"Cidr": "10.0.0.0/24", "IP": "203.0.113.1"}}
LISTEN = [{"Type": "http", "Address": ":80"}, {"Type": "https", "Address": ":443"}]

HEAD_503 = b"HTTP/1.1 503\nContent-Type: text/html\nServer: caddy\n\n"
HEAD_522 = b"HTTP/1.1 522\nContent-Type: text/html\nServer: Tidewick\n\n"

def pattern(n, seed):
    block = bytes((seed * 131 + i * 7) % 251 for i in range(4096))
    return (block * (n // len(block) + 1))[:n]


def recv_all(s, limit=64 << 20):
    chunks = []
    total = 0
    while total < limit:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
        total += len(b)
    return b"".join(chunks)


def recv_until(s, marker):
    data = b""
    while marker not in data:
        b = s.recv(65536)
        if not b:
            break
        data += b
    return data


def client_hello(name, version=0x0301):
    """A TLS record carrying a ClientHello, with a server_name extension unless `name` is empty."""
    ext = b""
    if name:
        n = name.encode()
        entry = b"\x00" + struct.pack(">H", len(n)) + n
        sni = struct.pack(">H", len(entry)) + entry
        ext = struct.pack(">HH", 0, len(sni)) + sni
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00" +
            struct.pack(">H", len(ext)) + ext)
    hs = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return struct.pack(">BHH", 22, version, len(hs)) + hs


class Upstream:
    """A TCP server on the lab's upstream host; each connection is served on a thread of its own
    by handler(conn, peer). `peers` lists the (address, port) of every accepted connection."""

    def __init__(self, lab, port, handler):
        self.sock = listen_in_netns(lab.upstream, lab.UPSTREAM_IP, port)
        self.sock.settimeout(0.2)
        self.handler = handler
        self.peers = []
        self.errors = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.peers.append(peer)
            conn.settimeout(15)
            threading.Thread(target=self._run, args=(conn, peer), daemon=True).start()

    def _run(self, conn, peer):
        try:
            self.handler(conn, peer)
        except Exception as e:  # reported by the test through `errors`
            self.errors.append(e)
        finally:
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def upstreams():
    started = []

    def make(lab, port, handler):
        u = Upstream(lab, port, handler)
        started.append(u)
        return u

    yield make
    for u in started:
        u.close()


def http_reply(tag):
    """A handler answering one request with `tag` and the request's path and peer, then closing."""
    def handler(conn, peer):
        req = recv_until(conn, b"\r\n\r\n")
        line = req.split(b"\r\n", 1)[0].decode(errors="replace")
        body = json.dumps({"upstream": tag, "line": line, "peer": list(peer)}).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    return handler


def rule(protocol, name, forward):
    return {"NAT": "lan", "Protocol": protocol, "Listen": name, "Forward": forward}


def start_relay(lab, rules, listen=LISTEN, ready="[HTTPS TCP] Listening :443"):
    lab.panel.set("GetConfig", 200, {"NAT": NAT, "Listen": listen, "PostUp": [], "PostDown": []})
    lab.panel.set("GetRules", 200, {str(i + 1): r for i, r in enumerate(rules)})
    agent = lab.start_agent()
    assert agent.wait_for_log(ready, timeout=20), agent.log()
    return agent


def connect(lab, port, src_port=0, timeout=10):
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if src_port:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((lab.CLIENT_IP, src_port))
        return s
    s = in_netns(lab.client, make)
    s.settimeout(timeout)
    s.connect((lab.NODE_PUB_IP, port))
    return s


def exchange(lab, port, data, timeout=10):
    """Sends `data`, then reads until the relay closes; a reset counts as a close."""
    s = connect(lab, port, timeout=timeout)
    try:
        s.sendall(data)
        return recv_all(s)
    finally:
        s.close()


def time_wait_from(lab, src):
    """TIME_WAIT sockets in the node namespace whose local address is `src` (address:port)."""
    r = lab.run(lab.node, ["ss", "-Htan", "state", "time-wait"])
    return [l for l in r.stdout.splitlines() if src in l.split()[2:3]]


# ---------------------------------------------------------------------------------------------


def test_listeners_log_their_addresses_and_failures(lab):
    listen = LISTEN + [{"Type": "http", "Address": ":80"}, {"Type": "https", "Address": ":443"},
                       {"Type": "ssh", "Address": ":2222"}, {"Type": "HTTP", "Address": ":8000"}]
    agent = start_relay(lab, [], listen=listen, ready="[HTTPS TCP] Listen failed")
    lines = agent.lines()
    assert "[I] [HTTP] Listening :80" in lines
    assert "[I] [HTTPS TCP] Listening :443" in lines
    assert "[E] [HTTP] Listen failed, Error: listen tcp :80: bind: Address already in use" in lines
    assert "[E] [HTTPS TCP] Listen failed, error: listen tcp :443: bind: Address already in use" in lines
    assert not [l for l in lines if ":2222" in l or ":8000" in l]
    assert agent.running()


def test_http_relay_keeps_the_client_address_and_replays_the_first_read(lab, upstreams):
    """The upstream sees the client's address and source port, receives the client's first read
    first and unchanged, then the rest; a client that half-closes gets the whole reply."""
    reply_tail = pattern(1 << 20, 3)
    seen = {}

    def record(conn, peer):
        seen["first"] = conn.recv(65536)
        seen["rest"] = recv_all(conn)
        conn.sendall(json.dumps({"peer": list(peer)}).encode() + b"\n" + reply_tail)

    upstreams(lab, 8081, record)
    start_relay(lab, [rule("http", "example.com", "10.0.0.5:8080"), rule("http", "b.example.com", "10.0.0.5:8081")])
    first = b"GET /x HTTP/1.1\r\nHost: a.b.example.com\r\nUser-Agent: t\r\n\r\n"
    s = connect(lab, 80, src_port=41001)
    s.sendall(first)
    time.sleep(0.5)
    s.sendall(b"second segment")
    s.shutdown(socket.SHUT_WR)
    reply = recv_all(s)
    s.close()
    head, _, tail = reply.partition(b"\n")
    assert json.loads(head) == {"peer": ["203.0.113.10", 41001]}
    assert tail == reply_tail
    assert seen == {"first": first, "rest": b"second segment"}


def test_http_routing_table(lab, upstreams):
    upstreams(lab, 8080, http_reply("A"))
    upstreams(lab, 8081, http_reply("B"))
    upstreams(lab, 8082, http_reply("C"))
    start_relay(lab, [rule("http", "Example.COM", "10.0.0.5:8080"), rule("http", "b.example.com", "10.0.0.5:8081"),
                      rule("http", "net", "10.0.0.5:8082")])
    cases = [
        (b"Host: example.com", "A"),
        (b"Host: x.example.com", "A"),
        (b"Host: a.b.example.com", "B"),
        (b"host: b.example.com", "B"),                 # field name in lower case
        (b"Host:example.com", "A"),                    # no blank after the colon
        (b"HOST: \tExample.COM:8080 \t", "A"),         # blanks around, port, upper case
        (b"Host: net", "C"),
        (b"Host: foo.net", 503),                       # one dot: looked up in full only
        (b"Host: example.org", 503),
        (b"X-Host: example.com", None),                # no Host line: closed, nothing sent
        (b"Host: ", None),
    ]
    for line, want in cases:
        got = exchange(lab, 80, b"GET /p HTTP/1.1\r\n" + line + b"\r\nAccept: */*\r\n\r\n")
        if want is None:
            assert got == b"", line
        elif want == 503:
            assert got.startswith(HEAD_503 + b"\n"), (line, got[:100])
            assert b"<h1>503 Service Unavailable</h1>" in got
        else:
            body = json.loads(got.split(b"\r\n\r\n", 1)[1])
            assert body["upstream"] == want, line
            assert body["line"] == "GET /p HTTP/1.1"
            assert body["peer"][0] == lab.CLIENT_IP


def test_http_with_curl(lab, upstreams):
    upstreams(lab, 8080, http_reply("A"))
    start_relay(lab, [rule("http", "example.com", "10.0.0.5:8080")])
    r = lab.run(lab.client, ["curl", "-sS", "--max-time", "10", "--resolve", "www.example.com:80:203.0.113.1",
                             "http://www.example.com/hello"])
    assert json.loads(r.stdout) == {"upstream": "A", "line": "GET /hello HTTP/1.1",
                                    "peer": json.loads(r.stdout)["peer"]}
    assert json.loads(r.stdout)["peer"][0] == lab.CLIENT_IP
    r = lab.run(lab.client, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                             "--resolve", "example.org:80:203.0.113.1", "http://example.org/"], check=False)
    assert r.stdout == "503"


def test_unreachable_upstream(lab):
    """Refused at once, or no answer at all: HTTP clients get the 522 page within about 3 s,
    HTTPS clients see the connection closed."""
    lab.run(lab.upstream, ["iptables", "-A", "INPUT", "-p", "tcp", "--dport", "9999", "-j", "DROP"])
    start_relay(lab, [rule("http", "refused.example", "10.0.0.5:9"), rule("http", "silent.example", "10.0.0.5:9999"),
                      rule("https", "silent.example", "10.0.0.5:9999")])
    t0 = time.monotonic()
    got = exchange(lab, 80, b"GET / HTTP/1.1\r\nHost: refused.example\r\n\r\n")
    assert got.startswith(HEAD_522 + b"\n") and b"<h1>522 Connection timed out</h1>" in got
    assert time.monotonic() - t0 < 2
    t0 = time.monotonic()
    got = exchange(lab, 80, b"GET / HTTP/1.1\r\nHost: silent.example\r\n\r\n")
    elapsed = time.monotonic() - t0
    assert got.startswith(HEAD_522 + b"\n")
    assert 2.5 <= elapsed <= 4.5, elapsed
    t0 = time.monotonic()
    got = exchange(lab, 443, client_hello("silent.example"))
    elapsed = time.monotonic() - t0
    assert got == b""
    assert 2.5 <= elapsed <= 4.5, elapsed


def test_ipv6_client_gets_the_522_page(lab, upstreams):
    """An upstream can only be dialled from an IPv4 client address."""
    up = upstreams(lab, 8080, http_reply("A"))
    lab.run(lab.client, ["ip", "-6", "addr", "add", "fd00:1::10/64", "dev", lab.client_if, "nodad"])
    lab.run(lab.node, ["ip", "-6", "addr", "add", "fd00:1::1/64", "dev", lab.node_pub_if, "nodad"])
    start_relay(lab, [rule("http", "example.com", "10.0.0.5:8080")])
    s = in_netns(lab.client, lambda: socket.socket(socket.AF_INET6, socket.SOCK_STREAM))
    s.settimeout(10)
    s.connect(("fd00:1::1", 80))
    s.sendall(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
    got = recv_all(s)
    s.close()
    assert got.startswith(HEAD_522 + b"\n")
    assert up.peers == []


def test_https_relay_replays_the_whole_first_record(lab, upstreams):
    seen = {}

    def record(conn, peer):
        seen["peer"] = list(peer)
        seen["first"] = b""
        while len(seen["first"]) < len(hello):
            b = conn.recv(65536)
            if not b:
                break
            seen["first"] += b
        seen["rest"] = recv_all(conn)
        conn.sendall(b"bye " * 100000)

    hello = client_hello("Mail.Example.COM")
    upstreams(lab, 8443, record)
    start_relay(lab, [rule("https", "example.com", "10.0.0.5:8443")])
    s = connect(lab, 443, src_port=41443)
    s.sendall(hello)
    time.sleep(0.5)
    s.sendall(b"\x17\x03\x03\x00\x05later")
    s.shutdown(socket.SHUT_WR)
    reply = recv_all(s)
    s.close()
    assert reply == b"bye " * 100000
    assert seen == {"peer": [lab.CLIENT_IP, 41443], "first": hello, "rest": b"\x17\x03\x03\x00\x05later"}


def test_https_refuses_what_it_cannot_route(lab, upstreams):
    up = upstreams(lab, 8443, lambda conn, peer: conn.sendall(b"should not happen"))
    start_relay(lab, [rule("https", "example.com", "10.0.0.5:8443")])
    cases = [
        client_hello(""),                                         # no server name
        b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",           # plain HTTP on the HTTPS port
        b"\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10" + os.urandom(37),  # SSLv2-style hello
        client_hello("example.com", version=0x0305),
        client_hello("unknown.test"),
    ]
    for data in cases:
        assert exchange(lab, 443, data) == b"", data[:16]
    assert up.peers == []


@pytest.fixture
def tls_upstream(lab):
    cert, key = lab.path("cert.pem"), lab.path("key.pem")
    lab.run(None, ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                   "-days", "2", "-subj", "/CN=example.com",
                   "-addext", "subjectAltName=DNS:example.com,DNS:*.example.com"])
    lab.popen(lab.upstream, ["openssl", "s_server", "-accept", "10.0.0.5:8443", "-cert", cert, "-key", key, "-www",
                             "-quiet"], stdout=subprocess_devnull(), stderr=subprocess_devnull())
    deadline = time.monotonic() + 10
    while ":8443" not in lab.run(lab.upstream, ["ss", "-Hltn"]).stdout:
        assert time.monotonic() < deadline, "openssl s_server did not start"
        time.sleep(0.1)
    return cert


def subprocess_devnull():
    import subprocess
    return subprocess.DEVNULL


def test_real_tls_clients_complete_through_the_https_listener(lab, tls_upstream):
    start_relay(lab, [rule("https", "example.com", "10.0.0.5:8443")])
    r = lab.run(lab.client, ["curl", "-sS", "--max-time", "10", "--cacert", tls_upstream,
                             "--resolve", "mail.example.com:443:203.0.113.1", "https://mail.example.com/"])
    assert "s_server" in r.stdout
    r = lab.run(lab.client, ["openssl", "s_client", "-connect", "203.0.113.1:443", "-servername", "www.example.com",
                             "-CAfile", tls_upstream, "-verify_return_error", "-quiet"],
                input="GET / HTTP/1.0\r\n\r\n", timeout=20)
    assert "s_server" in r.stdout
    # Without a server name (a bare address) the relay closes the connection.
    r = lab.run(lab.client, ["openssl", "s_client", "-connect", "203.0.113.1:443", "-noservername", "-quiet"],
                input="GET / HTTP/1.0\r\n\r\n", check=False, timeout=20)
    assert r.returncode != 0 and "s_server" not in r.stdout


def test_a_thousand_concurrent_connections_each_carry_their_own_bytes(lab):
    """1,000 relayed connections open at once, each sending its own payload to an echo upstream
    and reading it back byte for byte, within bounded time."""
    n, size = 1000, 8192
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4 * n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8 * n), hard))

    listener = listen_in_netns(lab.upstream, lab.UPSTREAM_IP, 8090)
    listener.listen(4 * n)
    listener.setblocking(False)
    stop = threading.Event()
    peers = []

    def echo_server():
        sel = selectors.DefaultSelector()
        sel.register(listener, selectors.EVENT_READ)
        conns = []
        while not stop.is_set():
            for key, _ in sel.select(timeout=0.1):
                if key.fileobj is listener:
                    while True:
                        try:
                            c, peer = listener.accept()
                        except BlockingIOError:
                            break
                        peers.append(peer)
                        c.setblocking(False)
                        conns.append(c)
                        sel.register(c, selectors.EVENT_READ)
                else:
                    c = key.fileobj
                    try:
                        data = c.recv(65536)
                    except (BlockingIOError, ConnectionError):
                        continue
                    if not data:
                        sel.unregister(c)
                        c.close()
                        continue
                    c.setblocking(True)
                    c.sendall(data)
                    c.setblocking(False)
        for c in conns:
            c.close()
        listener.close()

    server = threading.Thread(target=echo_server, daemon=True)
    server.start()
    try:
        start_relay(lab, [rule("http", "echo.example", "10.0.0.5:8090")])
        socks = in_netns(lab.client, lambda: [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(n)])
        want, got = {}, {}
        sel = selectors.DefaultSelector()
        for i, s in enumerate(socks):
            s.setblocking(False)
            s.connect_ex((lab.NODE_PUB_IP, 80))
            want[s] = b"GET / HTTP/1.1\r\nHost: echo.example\r\n\r\n" + pattern(size, i)
            got[s] = b""
            sel.register(s, selectors.EVENT_WRITE)
        pending_send = {s: want[s] for s in socks}
        done = 0
        deadline = time.monotonic() + 90
        while done < n:
            assert time.monotonic() < deadline, f"only {done} of {n} connections completed"
            for key, ev in sel.select(timeout=0.5):
                s = key.fileobj
                if ev & selectors.EVENT_WRITE and pending_send[s]:
                    try:
                        k = s.send(pending_send[s])
                    except BlockingIOError:
                        continue
                    pending_send[s] = pending_send[s][k:]
                    if not pending_send[s]:
                        sel.modify(s, selectors.EVENT_READ)
                elif ev & selectors.EVENT_READ:
                    try:
                        b = s.recv(65536)
                    except BlockingIOError:
                        continue
                    assert b, f"a relayed connection closed early after {got[s][:200]!r}"
                    got[s] += b
                    if len(got[s]) >= len(want[s]):
                        sel.unregister(s)
                        done += 1
        # All of them were open at the same time: none is closed before every echo is back.
        assert all(got[s] == want[s] for s in socks)
        assert len(peers) == n
        assert {p[0] for p in peers} == {lab.CLIENT_IP}
        assert len({p[1] for p in peers}) == n
        for s in socks:
            s.close()
    finally:
        stop.set()
        server.join(timeout=10)


def test_no_time_wait_is_left_on_the_client_address(lab, upstreams):
    """The same client port can come back at once: when the upstream closes first, and when the
    client aborts after everything it sent was acknowledged, the relay leaves no TIME_WAIT socket
    on the client's address and port."""
    upstreams(lab, 8080, http_reply("A"))

    def keep_open(conn, peer):
        recv_until(conn, b"\r\n\r\n")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        recv_all(conn)  # until the relay ends the connection

    keep = upstreams(lab, 8081, keep_open)
    start_relay(lab, [rule("http", "close.example", "10.0.0.5:8080"), rule("http", "keep.example", "10.0.0.5:8081")])
    port = 42042
    for round_ in range(3):
        s = connect(lab, 80, src_port=port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: close.example\r\n\r\n")
        body = json.loads(recv_all(s).split(b"\r\n\r\n", 1)[1])
        s.close()
        assert body["peer"] == [lab.CLIENT_IP, port], round_
        time.sleep(0.3)
        assert time_wait_from(lab, f"{lab.CLIENT_IP}:{port}") == []
    for round_ in range(2):
        s = connect(lab, 80, src_port=port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: keep.example\r\n\r\n")
        assert recv_until(s, b"ok").endswith(b"ok")
        time.sleep(0.2)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # abort
        time.sleep(0.3)
        assert time_wait_from(lab, f"{lab.CLIENT_IP}:{port}") == []
    assert [p[1] for p in keep.peers] == [port, port]
