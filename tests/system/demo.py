"""Demo driver: the agent's main job in a network-namespace lab with the mock panel.

Brings up the lab (client, node, upstream namespaces), serves a sample node configuration and
rule list from the mock panel, starts the agent in the node namespace, shows what it did to the
node (its log, the packet filter, the policy routing), relays a QUIC handshake through it
(gtlsclient on the client host, gtlsserver upstream), stops it with SIGTERM, shows the node
after the clean-up, and tears everything down.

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


def quic_step(lab) -> None:
    """A QUIC handshake relayed through the agent: ngtcp2's gtlsclient on the client host asks
    for www.example.com (rule 3 covers example.com) and fetches a page from a gtlsserver on the
    upstream host, which sees the client's own address and port."""
    if not (shutil.which("gtlsclient") and shutil.which("gtlsserver")):
        print("(skipped: gtlsclient/gtlsserver not installed; run scripts/setup)")
        return
    cert, key, htdocs = lab.path("quic-cert.pem"), lab.path("quic-key.pem"), lab.path("htdocs")
    lab.run(None, ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=example.com",
                   "-addext", "subjectAltName=DNS:example.com,DNS:*.example.com"])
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
    hosts_dir = f"/etc/netns/{lab.client}"
    made_root = not os.path.isdir("/etc/netns")
    os.makedirs(hosts_dir, exist_ok=True)
    try:
        with open(os.path.join(hosts_dir, "hosts"), "w") as f:
            f.write(f"{lab.NODE_PUB_IP} www.example.com\n")
        downloads = lab.path("quic-download")
        os.makedirs(downloads, exist_ok=True)
        cmd = ("gtlsclient --exit-on-all-streams-close --timeout=10s --no-quic-dump --no-http-dump "
               f"--download={downloads} www.example.com 443 https://www.example.com/index.html")
        print(f"{DIM}[{lab.client}]# {cmd}{RESET}", flush=True)
        r = lab.run(lab.client, cmd, check=False, timeout=60)
    finally:
        shutil.rmtree(hosts_dir, ignore_errors=True)
        if made_root:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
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
