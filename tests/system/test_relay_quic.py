"""The HTTPS listener's UDP half: QUIC flows routed by the server name in the client's Initial
packets, dialled from the client's own address and port, the datagrams read before routing
replayed unchanged and in order, then relayed datagram by datagram until a direction is idle for
30 seconds. Real QUIC clients and servers (ngtcp2's gtlsclient and gtlsserver) complete their
handshakes through the agent; Initial packets built here check the relay's own behaviour."""

import os
import queue
import re
import socket
import struct
import threading
import time

import pytest
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

from mock_panel import in_netns

NAT = {"lan": {"Cidr": "10.0.0.0/24", "IP": "203.0.113.1"}}
LISTEN = [{"Type": "https", "Address": ":443"}]
UPSTREAM_PORT = 8443

# --- QUIC version 1 client Initial packets (RFC 9000, RFC 9001) ------------------------------

V1_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def _expand_label(secret, label, length):
    full = b"tls13 " + label.encode()
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def _varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return struct.pack(">H", v | 0x4000)
    return struct.pack(">I", v | 0x80000000)


def client_hello(name, pad_to=0):
    """A TLS 1.3 ClientHello handshake message naming `name` (none when empty), grown with a
    padding extension to about `pad_to` bytes."""
    def ext(kind, data):
        return struct.pack(">HH", kind, len(data)) + data

    def build(extensions):
        body = (b"\x03\x03" + os.urandom(32) + b"\x00" + b"\x00\x06\x13\x01\x13\x02\x13\x03" + b"\x01\x00" +
                struct.pack(">H", len(extensions)) + extensions)
        return b"\x01" + struct.pack(">I", len(body))[1:] + body

    extensions = ext(0x002B, b"\x02\x03\x04") + ext(0x0010, b"\x00\x03\x02h3")
    if name:
        n = name.encode()
        entry = b"\x00" + struct.pack(">H", len(n)) + n
        extensions += ext(0x0000, struct.pack(">H", len(entry)) + entry)
    hello = build(extensions)
    if pad_to > len(hello) + 4:
        hello = build(extensions + ext(0x0015, bytes(pad_to - len(hello) - 4)))
    return hello


def crypto_frame(offset, data):
    return b"\x06" + _varint(offset) + _varint(len(data)) + data


def initial(frames, dcid=bytes.fromhex("8394c8f03e515708"), pn=0, size=1200):
    """A protected version 1 client Initial packet carrying `frames`, padded to `size` bytes."""
    extract = hmac.HMAC(V1_SALT, hashes.SHA256())
    extract.update(dcid)
    secret = _expand_label(extract.finalize(), "client in", 32)
    key, iv, hp = (_expand_label(secret, "quic key", 16), _expand_label(secret, "quic iv", 12),
                   _expand_label(secret, "quic hp", 16))
    pn_len = 4

    def header(payload_len):
        return (bytes([0xC0 | (pn_len - 1)]) + struct.pack(">I", 1) + bytes([len(dcid)]) + dcid + b"\x00" +
                _varint(0) + struct.pack(">H", 0x4000 | (pn_len + payload_len + 16)) + struct.pack(">I", pn))

    payload = frames + bytes(max(0, size - len(header(0)) - 16 - len(frames)))
    hdr = bytearray(header(len(payload)))
    nonce = bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))
    sealed = AESGCM(key).encrypt(nonce, payload, bytes(hdr))
    sample = sealed[4 - pn_len:4 - pn_len + 16]
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sample) + enc.finalize()
    hdr[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        hdr[len(hdr) - pn_len + i] ^= mask[1 + i]
    return bytes(hdr) + sealed


def initial_for(name):
    return initial(crypto_frame(0, client_hello(name)), dcid=os.urandom(8))


def split_initials(name):
    """A ClientHello too large for one packet, cut over two Initial datagrams."""
    hello = client_hello(name, pad_to=1800)
    dcid = os.urandom(8)
    return initial(crypto_frame(0, hello[:1000]), dcid, pn=0), initial(crypto_frame(1000, hello[1000:]), dcid, pn=1)


# --- the lab's parts ---------------------------------------------------------------------------


class UdpUpstream:
    """A UDP server on the lab's upstream host recording every datagram with its source."""

    def __init__(self, lab, port=UPSTREAM_PORT):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((lab.UPSTREAM_IP, port))
            return s
        self.sock = in_netns(lab.upstream, make)
        self.sock.settimeout(0.2)
        self.got = queue.Queue()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                self.got.put(self.sock.recvfrom(70000))
            except socket.timeout:
                continue
            except OSError:
                return

    def recv(self, timeout=5):
        """(datagram, source) of the next datagram, or None when none comes within `timeout`."""
        try:
            return self.got.get(timeout=timeout)
        except queue.Empty:
            return None

    def send(self, data, to):
        self.sock.sendto(data, to)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def udp_upstream(lab):
    u = UdpUpstream(lab)
    yield u
    u.close()


def udp_client(lab, port):
    """A UDP socket on the lab's client host, bound to `port` of the client's address."""
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((lab.CLIENT_IP, port))
        return s
    s = in_netns(lab.client, make)
    s.settimeout(5)
    return s


def start_relay(lab, rules, listen=LISTEN, ready="[HTTPS UDP] Listening :443"):
    lab.panel.set("GetConfig", 200, {"NAT": NAT, "Listen": listen, "PostUp": [], "PostDown": []})
    lab.panel.set("GetRules", 200, {str(i + 1): r for i, r in enumerate(rules)})
    agent = lab.start_agent()
    assert agent.wait_for_log(ready, timeout=20), agent.log()
    return agent


def https_rule(name, forward=f"10.0.0.5:{UPSTREAM_PORT}"):
    return {"NAT": "lan", "Protocol": "https", "Listen": name, "Forward": forward}


def pattern(n, seed):
    block = bytes((seed * 131 + i * 7) % 251 for i in range(4096))
    return (block * (n // len(block) + 1))[:n]


RELAY = ("203.0.113.1", 443)


# ---------------------------------------------------------------------------------------------


def test_udp_half_logs_its_address_and_failures(lab):
    """The UDP half listens on the same address as the TCP half; a second listener on the same
    address fails on both halves with one error line each."""
    agent = start_relay(lab, [], listen=LISTEN + LISTEN, ready="[HTTPS UDP] Listen failed")
    lines = agent.lines()
    assert lines.count("[I] [HTTPS UDP] Listening :443") == 1
    assert "[E] [HTTPS UDP] Listen failed, error: listen udp :443: bind: Address already in use" in lines
    assert lines.count("[I] [HTTPS TCP] Listening :443") == 1
    sockets = lab.run(lab.node, ["ss", "-Hlun"]).stdout
    assert re.search(r"\*:443\b|\[::\]:443\b", sockets), sockets


@pytest.fixture
def client_names(lab):
    """Host names the client host resolves (gtlsclient sends the server name it resolves, and
    "localhost" for a bare address)."""
    with lab.client_hosts() as add:
        yield add


@pytest.mark.parametrize("version", ["v1", "v2draft"])
def test_quic_handshake_and_data_through_the_relay(lab, client_names, version):
    """gtlsclient completes a QUIC handshake with a gtlsserver upstream through the agent and
    fetches a file; the upstream sees the client's address and port."""
    cert, key = lab.path("cert.pem"), lab.path("key.pem")
    lab.run(None, ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=example.com",
                   "-addext", "subjectAltName=DNS:example.com,DNS:*.example.com"])
    htdocs = lab.path("htdocs")
    os.makedirs(htdocs)
    body = pattern(200000, 5)
    with open(os.path.join(htdocs, "data.bin"), "wb") as f:
        f.write(body)
    server_log = open(lab.path("server.log"), "wb")
    lab.popen(lab.upstream, ["gtlsserver", "-d", htdocs, lab.UPSTREAM_IP, str(UPSTREAM_PORT), key, cert],
              stdout=server_log, stderr=subprocess_stdout())
    deadline = time.monotonic() + 10
    while f":{UPSTREAM_PORT}" not in lab.run(lab.upstream, ["ss", "-Hlun"]).stdout:
        assert time.monotonic() < deadline, "gtlsserver did not start"
        time.sleep(0.1)
    start_relay(lab, [https_rule("example.com")])

    client_names("www.example.com", lab.NODE_PUB_IP)
    downloads = lab.path("downloads")
    os.makedirs(downloads)
    r = lab.run(lab.client, ["gtlsclient", "-v", version, "--exit-on-all-streams-close", "--timeout=10s",
                             f"--download={downloads}", "--no-quic-dump", "--no-http-dump",
                             "www.example.com", "443", "https://www.example.com/data.bin"], check=False, timeout=60)
    out = r.stdout + r.stderr
    assert "QUIC handshake has completed" in out, out[-3000:]
    want = {"v1": "0x00000001", "v2draft": "0x709a50c4"}[version]
    assert f"the negotiated version is {want}" in out
    with open(os.path.join(downloads, "data.bin"), "rb") as f:
        assert f.read() == body
    client_port = re.search(r"local=\[203\.0\.113\.10\]:(\d+)", out).group(1)
    server_log.flush()
    with open(lab.path("server.log"), errors="replace") as f:
        seen = set(re.findall(r"remote=\[([0-9.]+)\]:(\d+)", f.read()))
    assert seen == {(lab.CLIENT_IP, client_port)}


def subprocess_stdout():
    import subprocess
    return subprocess.STDOUT


def test_datagrams_arrive_unchanged_and_whole_from_the_client_address(lab, udp_upstream):
    """The first datagram reaches the upstream unchanged from the client's address and port;
    later datagrams of every size up to the largest go whole both ways, and replies come from
    the listener's address."""
    start_relay(lab, [https_rule("example.com")])
    c = udp_client(lab, 40443)
    first = initial_for("Mail.Example.COM")
    c.sendto(first, RELAY)
    data, peer = udp_upstream.recv()
    assert (data, peer) == (first, (lab.CLIENT_IP, 40443))
    for i, size in enumerate([1, 1350, 8193, 32769, 65507]):
        up = pattern(size, i)
        c.sendto(up, RELAY)
        data, peer = udp_upstream.recv()
        assert len(data) == size and data == up
        down = pattern(size, i + 50)
        udp_upstream.send(down, peer)
        data, src = c.recvfrom(70000)
        assert len(data) == size and data == down
        assert src == RELAY
    c.close()


def test_client_hello_over_two_initial_datagrams_routes_and_both_are_replayed(lab, udp_upstream):
    start_relay(lab, [https_rule("example.com")])
    first, second = split_initials("www.example.com")
    c = udp_client(lab, 40444)
    c.sendto(first, RELAY)
    assert udp_upstream.recv(timeout=0.3) is None  # routing waits for the rest of the hello
    c.sendto(second, RELAY)
    assert udp_upstream.recv() == (first, (lab.CLIENT_IP, 40444))
    assert udp_upstream.recv() == (second, (lab.CLIENT_IP, 40444))
    c.sendto(b"\x40short header", RELAY)
    assert udp_upstream.recv()[0] == b"\x40short header"
    c.close()


def test_what_cannot_be_routed_is_dropped(lab, udp_upstream):
    """Non-QUIC datagrams, Initials naming no rule or no name, and a flow that falls silent
    before its ClientHello is complete reach nobody; each client's next Initial starts afresh."""
    start_relay(lab, [https_rule("example.com")])
    cases = [
        os.urandom(1300),                           # not QUIC
        b"\xc0" + os.urandom(99),                   # too short for an Initial
        initial_for("example.org"),                 # no rule
        initial_for(""),                            # no server name
        split_initials("www.example.com")[0],       # silent after the first half of its hello
    ]
    clients = [udp_client(lab, 40500 + i) for i in range(len(cases))]
    for c, d in zip(clients, cases):
        c.sendto(d, RELAY)
    assert udp_upstream.recv(timeout=2.5) is None
    for i, c in enumerate(clients):
        again = initial_for("www.example.com")
        c.sendto(again, RELAY)
        assert udp_upstream.recv() == (again, (lab.CLIENT_IP, 40500 + i))
        c.close()


def test_a_direction_idle_for_30_seconds_ends_the_flow(lab, udp_upstream):
    """The upstream answers once and then stays silent while the client goes on sending: 30 s
    after the upstream's last datagram the flow is cut, and the client's next datagram (no
    Initial) starts a new flow that is dropped."""
    start_relay(lab, [https_rule("example.com")])
    c = udp_client(lab, 40600)
    c.sendto(initial_for("example.com"), RELAY)
    _, peer = udp_upstream.recv()
    udp_upstream.send(b"answer", peer)
    assert c.recvfrom(2048)[0] == b"answer"
    t0 = time.monotonic()
    for at in (10, 20):
        time.sleep(max(0, t0 + at - time.monotonic()))
        c.sendto(b"\x40ping %d" % at, RELAY)
        assert udp_upstream.recv()[0] == b"\x40ping %d" % at
    time.sleep(max(0, t0 + 32 - time.monotonic()))
    c.sendto(b"\x40after the cut", RELAY)
    assert udp_upstream.recv(timeout=2) is None
    # The transparent upstream socket is gone with the flow.
    assert "203.0.113.10:40600" not in lab.run(lab.node, ["ss", "-Hun"]).stdout
    c.close()
