"""Forwarding rules: the initial load, the 60-second reconciliation passes, DNAT on the host."""

import time

import pytest

NAT = {"pub": {"Cidr": "10.0.0.0/24", "IP": "203.0.113.1"},
       "ifc": {"Cidr": "10.0.0.0/24", "Ethernet": "pub0"},
       "none": {"Cidr": "10.0.0.0/24"},
       "null": None}


def node_config(**extra):
    cfg = {"NAT": NAT, "Listen": [], "PostUp": [], "PostDown": []}
    cfg.update(extra)
    return cfg


def dnat(op, target, proto, port, forward, iface=False):
    match = f"-i {target}" if iface else f"-d {target}/32"
    return f"-{op} PREROUTING {match} -p {proto} -m {proto} --dport {port} -j DNAT --to-destination {forward}"


def dnat_rules(lab):
    return [l for l in lab.iptables_save("nat") if l.startswith("-A PREROUTING")]


def start(lab, rules, status=200, **config):
    lab.panel.set("GetConfig", 200, node_config(**config))
    lab.panel.set("GetRules", status, rules)
    agent = lab.start_agent()
    assert agent.wait_for_log("Clean up iptables tables"), agent.log()
    return agent


def wait_started(agent, lab):
    assert lab.panel.wait_for("GetRules", timeout=15)
    time.sleep(0.5)
    assert agent.running(), agent.log()


def test_initial_load_installs_dnat_rules_with_log_lines(lab):
    rules = {
        "1": {"NAT": "pub", "Protocol": "tcp", "Listen": "8080", "Forward": "10.0.0.5:80"},
        "2": {"NAT": "ifc", "Protocol": "udp", "Listen": "5000:5010", "Forward": "10.0.0.5"},
        "3": {"NAT": "missing", "Protocol": "tcp", "Listen": "1", "Forward": "10.0.0.5:1"},
        "4": {"NAT": "none", "Protocol": "tcp", "Listen": "2", "Forward": "10.0.0.5:2"},
        "5": {"NAT": "null", "Protocol": "tcp", "Listen": "3", "Forward": "10.0.0.5:3"},
        "6": {"NAT": "pub", "Protocol": "TCP", "Listen": "4", "Forward": "10.0.0.5:4"},
        "7": {"NAT": "pub", "Protocol": "http", "Listen": "Example.COM", "Forward": "10.0.0.5:8080"},
    }
    agent = start(lab, rules)
    wait_started(agent, lab)
    assert dnat_rules(lab) == [
        dnat("A", "203.0.113.1", "tcp", "8080", "10.0.0.5:80"),
        dnat("A", "pub0", "udp", "5000:5010", "10.0.0.5", iface=True),
    ]
    lines = agent.lines()
    assert "[I] Loaded [1] (TCP) 8080 => 10.0.0.5:80" in lines
    assert "[I] Loaded [2] (UDP) 5000:5010 => 10.0.0.5" in lines
    assert "[I] Loaded [7] (HTTP) example.com => 10.0.0.5:8080" in lines
    assert not [l for l in lines if "[3]" in l or "[4]" in l or "[5]" in l or "[6]" in l]


@pytest.mark.parametrize("status,body,message", [
    (503, "node disabled", "[F] The remote server returned an error message: node disabled"),
    (200, {"1": {"Listen": 80}}, "[F] Failed to get rules, error: "),
    (200, "not json", "[F] Failed to get rules, error: "),
])
def test_start_up_rule_failures_are_fatal(lab, status, body, message):
    agent = start(lab, body, status)
    assert agent.wait(timeout=15) == 1
    assert any(l.startswith(message) for l in agent.lines()), agent.log()


def test_a_value_that_could_break_a_batch_line_reaches_the_tool_alone(lab):
    rules = {
        "1": {"NAT": "pub", "Protocol": "tcp", "Listen": "81", "Forward": "10.0.0.5:81"},
        "2": {"NAT": "pub", "Protocol": "tcp", "Listen": "82\n-A PREROUTING -j DROP", "Forward": "10.0.0.5:82"},
        "3": {"NAT": "pub", "Protocol": "tcp", "Listen": "83", "Forward": "10.0.0.5:83 # x"},
        "4": {"NAT": "pub", "Protocol": "tcp", "Listen": "84", "Forward": "10.0.0.5:84"},
    }
    agent = start(lab, rules)
    wait_started(agent, lab)
    # The two odd rules are refused by the tool on their own; nothing they carry is installed.
    assert dnat_rules(lab) == [
        dnat("A", "203.0.113.1", "tcp", "81", "10.0.0.5:81"),
        dnat("A", "203.0.113.1", "tcp", "84", "10.0.0.5:84"),
    ]


def test_dnat_carries_real_tcp_and_udp_traffic(lab):
    lab.popen(lab.upstream, ["/usr/bin/python3", "-c", """
import socket, threading
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind(("0.0.0.0", 80)); t.listen()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 53))
def udp():
    while True:
        d, a = u.recvfrom(2048); u.sendto(b"udp:" + d + (" from %s" % a[0]).encode(), a)
threading.Thread(target=udp, daemon=True).start()
while True:
    c, a = t.accept(); c.recv(100); c.sendall(("tcp from %s" % a[0]).encode()); c.close()
"""])
    rules = {"t": {"NAT": "pub", "Protocol": "tcp", "Listen": "8080", "Forward": "10.0.0.5:80"},
             "u": {"NAT": "pub", "Protocol": "udp", "Listen": "5353", "Forward": "10.0.0.5:53"}}
    agent = start(lab, rules)
    wait_started(agent, lab)
    out = lab.run(lab.client, ["/usr/bin/python3", "-c", """
import socket, time
for _ in range(50):
    try:
        s = socket.create_connection(("203.0.113.1", 8080), timeout=2); break
    except OSError:
        time.sleep(0.1)
s.sendall(b"hi"); print(s.recv(100).decode())
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(2)
u.sendto(b"ping", ("203.0.113.1", 5353)); print(u.recvfrom(100)[0].decode())
"""]).stdout.split("\n")
    assert out[0] == "tcp from 203.0.113.10"
    assert out[1] == "udp:ping from 203.0.113.10"


def test_reconciliation_passes(lab):
    """Four passes on the 60-second grid: create-before-delete, a moved target, a host name that
    moves to a new ID, 204/503 keep everything, an empty map removes everything."""
    rules = {
        "a": {"NAT": "pub", "Protocol": "tcp", "Listen": "1001", "Forward": "10.0.0.5:1"},
        "b": {"NAT": "pub", "Protocol": "tcp", "Listen": "1002", "Forward": "10.0.0.5:2"},
        "h": {"NAT": "pub", "Protocol": "http", "Listen": "www.example.com", "Forward": "10.0.0.5:80"},
    }
    # Two upstream web servers that name their port, and an HTTP listener on the node.
    for port in (80, 81):
        lab.popen(lab.upstream, ["/usr/bin/python3", "-c", f"""
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"port {port}"
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("0.0.0.0", {port}), H).serve_forever()
"""])

    def fetch():
        r = lab.run(lab.client, ["curl", "-s", "--max-time", "5", "--retry", "3", "--retry-connrefused",
                                 "-H", "Host: www.example.com", "http://203.0.113.1:8000/"], check=False)
        return r.stdout

    agent = start(lab, rules, Listen=[{"Type": "http", "Address": ":8000"}])
    wait_started(agent, lab)
    t0 = time.monotonic()
    assert fetch() == "port 80"

    # Pass 1: "b" changes its target, "a" moves to "a2", "h" moves to "h2", "m" names no entry.
    lab.panel.set("UpdateRules", 200, {
        "a2": {"NAT": "pub", "Protocol": "tcp", "Listen": "1001", "Forward": "10.0.0.5:1"},
        "b": {"NAT": "pub", "Protocol": "tcp", "Listen": "1002", "Forward": "10.0.0.6:2"},
        "h2": {"NAT": "pub", "Protocol": "http", "Listen": "www.example.com", "Forward": "10.0.0.5:81"},
        "m": {"NAT": "missing", "Protocol": "tcp", "Listen": "1003", "Forward": "10.0.0.5:3"},
    })
    assert lab.panel.wait_for("UpdateRules", count=1, timeout=75)
    assert 58 <= time.monotonic() - t0 <= 70
    assert agent.wait_for_log("Deleted [h] (HTTP)", timeout=10)
    time.sleep(0.5)
    lines = agent.lines()
    # Creation pass before the deletion pass.
    assert lines.index("[I] Loaded [a2] (TCP) 1001 => 10.0.0.5:1") < lines.index("[I] Deleted [a] (TCP) 1001 => 10.0.0.5:1")
    assert lines.index("[I] Deleted [b] (TCP) 1002 => 10.0.0.5:2") < lines.index("[I] Loaded [b] (TCP) 1002 => 10.0.0.6:2")
    assert not [l for l in lines if "[m]" in l]
    # The host name moved to "h2" with a new target and keeps its route after "h" is deleted.
    assert fetch() == "port 81"
    assert dnat_rules(lab) == [
        dnat("A", "203.0.113.1", "tcp", "1001", "10.0.0.5:1"),
        dnat("A", "203.0.113.1", "tcp", "1002", "10.0.0.6:2"),
    ]

    # Pass 2: 503 changes nothing and logs the panel's message.
    lab.panel.set("UpdateRules", 503, "maintenance")
    assert lab.panel.wait_for("UpdateRules", count=2, timeout=75)
    assert agent.wait_for_log("[Scheduled Task] The remote server returned an error message: maintenance")
    # Pass 3: 204 keeps everything.
    lab.panel.set("UpdateRules", 204, "")
    assert lab.panel.wait_for("UpdateRules", count=3, timeout=75)
    time.sleep(0.5)
    assert len(dnat_rules(lab)) == 2
    assert agent.running()

    # Pass 4: an accepted empty map removes every rule; the host name "h2" holds is withdrawn.
    lab.panel.set("UpdateRules", 200, {})
    assert lab.panel.wait_for("UpdateRules", count=4, timeout=75)
    assert agent.wait_for_log("Deleted [h2] (HTTP) www.example.com => 10.0.0.5:81")
    time.sleep(0.5)
    assert dnat_rules(lab) == []
    assert "[I] Deleted [b] (TCP) 1002 => 10.0.0.6:2" in agent.lines()
