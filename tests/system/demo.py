"""Demo driver: the agent's main job in a network-namespace lab with the mock panel.

Brings up the lab (client, node, upstream namespaces), serves a sample node configuration and
rule list from the mock panel, starts the agent in the node namespace, shows what it did to the
node (its log, the packet filter, the policy routing), relays an HTTP request (routed by its Host
header) and an HTTPS request (routed by its TLS server name) from the client host to a web server
on the upstream host, which answers with the address and port it sees the client at, shows the
503 page for a host without a rule, relays a QUIC handshake (gtlsclient on the client host,
gtlsserver upstream), stops the agent with SIGTERM, shows the node after the clean-up, and tears
everything down.

Run through scripts/demo (which builds the agent first). Options:
  --hold     wait for Enter before stopping the agent (explore the lab from another shell)
  --state F  write the namespace names and the agent's pid to F (used by scripts/demo's trap)
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab as lab_module  # noqa: E402

BOLD, DIM, RESET = "\x1b[1m", "\x1b[2m", "\x1b[0m"


def section(title: str) -> None:
    print(f"\n{BOLD}=== {title} ==={RESET}", flush=True)


def show(lab, cmd: str) -> None:
    print(f"{DIM}[{lab.node}]# {cmd}{RESET}")
    r = lab.run(lab.node, cmd, check=False)
    text = (r.stdout + r.stderr).rstrip()
    print(text if text else "(nothing)", flush=True)


def node_config(lab) -> dict:
    return {
        "NAT": {
            "lan": {"Cidr": "10.0.0.0/24", "IP": lab.NODE_PUB_IP, "BlockPort": "25,465"},
        },
        "Listen": [
            {"Type": "http", "Address": ":80"},
            {"Type": "https", "Address": ":443"},
        ],
        "PostUp": [f"echo \"node up at $(date +%T)\" >> {lab.path('hooks')}"],
        "PostDown": [f"echo \"node down at $(date +%T)\" >> {lab.path('hooks')}"],
    }


def rules(lab) -> dict:
    return {
        "1": {"NAT": "lan", "Protocol": "tcp", "Listen": "2222", "Forward": f"{lab.UPSTREAM_IP}:22"},
        "2": {"NAT": "lan", "Protocol": "http", "Listen": "www.example.com", "Forward": f"{lab.UPSTREAM_IP}:8080"},
        "3": {"NAT": "lan", "Protocol": "https", "Listen": "example.com", "Forward": f"{lab.UPSTREAM_IP}:8443"},
    }


# The upstream's web server: HTTP on 8080 and HTTPS on 8443, each answering with the address and
# port it sees the client at.
UPSTREAM_WEB = r"""
import http.server, ssl, sys, threading
class Seen(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        port = self.server.server_address[1]
        body = f"upstream :{port} saw the client as {self.client_address[0]}:{self.client_address[1]}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ip, cert, key = sys.argv[1:4]
plain = http.server.ThreadingHTTPServer((ip, 8080), Seen)
tls = http.server.ThreadingHTTPServer((ip, 8443), Seen)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print("READY", flush=True)
tls.serve_forever()
"""


def test_certificate(lab) -> tuple:
    """A certificate for example.com and its subdomains (made once per lab): (cert, key)."""
    cert, key = lab.path("example-cert.pem"), lab.path("example-key.pem")
    if not os.path.exists(cert):
        lab.run(None, ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=example.com",
                       "-addext", "subjectAltName=DNS:example.com,DNS:*.example.com"])
    return cert, key


def client_step(lab, title: str, cmd: str) -> None:
    print(f"{BOLD}{title}{RESET}")
    print(f"{DIM}[{lab.client}]# {cmd}{RESET}", flush=True)
    r = lab.run(lab.client, cmd, check=False, timeout=30)
    print((r.stdout + r.stderr).rstrip(), flush=True)


def web_steps(lab) -> None:
    """An HTTP and an HTTPS request from the client host through the agent; the upstream reports
    the client's own address and port, and curl prints the port it used (--local-port fixes it
    so the two can be compared at a glance). Then a host without a rule gets the 503 page."""
    cert, key = test_certificate(lab)
    server = lab.popen(lab.upstream, ["/usr/bin/python3", "-c", UPSTREAM_WEB, lab.UPSTREAM_IP, cert, key],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if server.stdout.readline().strip() != "READY":
        print("(the upstream web server did not start)")
        return
    node = lab.NODE_PUB_IP
    client_step(lab, "HTTP, routed by the Host header (rule 2: www.example.com):",
                f"curl -sS --max-time 10 --local-port 41001 -H 'Host: www.example.com' "
                f"-w 'client used %{{local_ip}}:%{{local_port}}\\n' http://{node}/")
    client_step(lab, "HTTPS, routed by the TLS server name (rule 3: example.com covers www.example.com):",
                f"curl -sS --max-time 10 --local-port 41002 --cacert {cert} "
                f"--resolve www.example.com:443:{node} "
                f"-w 'client used %{{local_ip}}:%{{local_port}}\\n' https://www.example.com/")
    client_step(lab, "A host without a rule gets the 503 page (its head, and the size of the page):",
                f"curl -sS --max-time 10 -D - -o /dev/null -w 'page: %{{size_download}} bytes\\n' "
                f"-H 'Host: nobody.example.net' http://{node}/")


def quic_step(lab) -> None:
    """A QUIC handshake relayed through the agent: ngtcp2's gtlsclient on the client host asks
    for www.example.com (rule 3 covers example.com) and fetches a page from a gtlsserver on the
    upstream host, which sees the client's own address and port."""
    if not (shutil.which("gtlsclient") and shutil.which("gtlsserver")):
        print("(skipped: gtlsclient/gtlsserver not installed; run scripts/setup)")
        return
    cert, key = test_certificate(lab)
    htdocs = lab.path("htdocs")
    os.makedirs(htdocs, exist_ok=True)
    with open(os.path.join(htdocs, "index.html"), "w") as f:
        f.write("hello over QUIC, relayed by the agent\n")
    server_log = lab.path("gtlsserver.log")
    with open(server_log, "wb") as out:
        lab.popen(lab.upstream, ["gtlsserver", "-d", htdocs, lab.UPSTREAM_IP, "8443", key, cert],
                  stdout=out, stderr=subprocess.STDOUT)
    time.sleep(0.5)
    # gtlsclient sends the name it resolves as the server name; the client host resolves
    # www.example.com to the node through the hosts file `ip netns exec` puts in place.
    with lab.client_hosts() as add:
        add("www.example.com", lab.NODE_PUB_IP)
        downloads = lab.path("quic-download")
        os.makedirs(downloads, exist_ok=True)
        cmd = ("gtlsclient --exit-on-all-streams-close --timeout=10s --no-quic-dump --no-http-dump "
               f"--download={downloads} www.example.com 443 https://www.example.com/index.html")
        print(f"{DIM}[{lab.client}]# {cmd}{RESET}", flush=True)
        r = lab.run(lab.client, cmd, check=False, timeout=60)
    out = r.stdout + r.stderr
    wanted = ("Sent packet:", "QUIC handshake has completed", "Negotiated", ":status:")
    shown = set()
    for line in out.splitlines():
        for w in wanted:
            if w in line and w not in shown:
                shown.add(w)
                print(line)
    if "QUIC handshake has completed" not in out:
        print("(the QUIC handshake did not complete)")
    page = os.path.join(downloads, "index.html")
    if os.path.exists(page):
        with open(page) as f:
            print(f"page: {f.read().strip()}")
    with open(server_log, errors="replace") as f:
        seen = sorted(set(re.findall(r"remote=\[[0-9.]+\]:\d+", f.read())))
    print(f"{DIM}[{lab.upstream}] gtlsserver saw the client as:{RESET} {', '.join(seen) or '(nothing)'}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hold", action="store_true")
    ap.add_argument("--state")
    opts = ap.parse_args()

    # SIGTERM (from scripts/demo's trap) unwinds like Ctrl-C, so the lab is torn down.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    problem = lab_module.netns_usable()
    if problem:
        print(f"demo: cannot run: {problem}", file=sys.stderr)
        return 1
    if not os.access(lab_module.agent_binary(), os.X_OK):
        print(f"demo: agent binary {lab_module.agent_binary()} not found; build it first", file=sys.stderr)
        return 1

    lab = lab_module.Lab()
    try:
        if opts.state:
            with open(opts.state, "w") as f:
                f.write(f"{lab.client} {lab.node} {lab.upstream}\n")

        section("Lab")
        print(f"client   {lab.client:<14} {lab.CLIENT_IP}/24  (default route via the node)")
        print(f"node     {lab.node:<14} {lab.NODE_PUB_IP}/24 on {lab.node_pub_if}, "
              f"{lab.NODE_INT_IP}/24 on {lab.node_int_if}")
        print(f"upstream {lab.upstream:<14} {lab.UPSTREAM_IP}/24  (default route via the node)")
        print(f"panel    {lab.panel.url} (inside the node namespace)")

        lab.panel.set("GetConfig", 200, node_config(lab))
        lab.panel.set("GetRules", 200, rules(lab))
        lab.panel.set("UpdateRules", 200, rules(lab))

        section("Starting the agent in the node namespace")
        agent = lab.start_agent()
        if opts.state:
            with open(opts.state, "a") as f:
                f.write(f"{agent.pid}\n")
        got_rules = lab.panel.wait_for("GetRules", timeout=15)
        time.sleep(1.0)  # listeners come up after the rule list
        if not agent.running():
            print(agent.log(), end="")
            print(f"demo: the agent ended early with status {agent.returncode}", file=sys.stderr)
            return 1
        if not got_rules:
            print("demo: the agent did not ask for its rules within 15 s", file=sys.stderr)

        section("Panel requests")
        for r in lab.panel.requests:
            print(f"{r.method} {r.path}  {r.body.decode(errors='replace')}")

        section("Agent log")
        print(agent.log(), end="", flush=True)

        section("Node: packet filter")
        show(lab, "iptables-save")
        section("Node: policy routing")
        show(lab, "ip rule")
        show(lab, "ip route show table 23333")
        section("Node: listening sockets")
        show(lab, "ss -lntup")

        section("HTTP and HTTPS through the agent (dialled from the client's own address and port)")
        web_steps(lab)

        section("QUIC through the agent (HTTPS listener, UDP half)")
        quic_step(lab)

        if opts.hold:
            print(f"\nThe lab is up. Try e.g.:  ip netns exec {lab.client} curl -v http://{lab.NODE_PUB_IP}/ "
                  f"-H 'Host: www.example.com'\nPress Enter to stop the agent.", flush=True)
            try:
                input()
            except EOFError:
                pass

        section("Stopping the agent (SIGTERM)")
        agent.signal(signal.SIGTERM)
        status = agent.wait(20)
        print(f"exit status {status}")
        print("".join(l + "\n" for l in agent.log().splitlines()[-3:]), end="")
        section("Node after shutdown")
        show(lab, "iptables-save | grep -- '^-A' || true")
        show(lab, "ip rule")
        show(lab, f"cat {lab.path('hooks')} 2>/dev/null || true")
        return 0 if status == 0 else 1
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
