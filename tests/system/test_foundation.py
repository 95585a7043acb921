"""Agent foundation: log line format, command line, dependency check, settings, log file,
start-up and shutdown."""

import json
import signal
import subprocess


def test_lab_topology_and_panel(lab):
    # client -> node -> upstream is routed both ways through the node.
    server = lab.popen(lab.upstream, ["/usr/bin/python3", "-m", "http.server", "-b", lab.UPSTREAM_IP, "8080"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = lab.run(lab.client, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--retry", "20",
                             "--retry-connrefused", "--retry-delay", "0", "-m", "5",
                             f"http://{lab.UPSTREAM_IP}:8080/"])
    assert r.stdout == "200" and server.poll() is None
    lab.panel.set("GetConfig", 200, {"Listen": []})
    r = lab.run(lab.node, ["curl", "-sS", "-m", "5", "-X", "POST", "--data",
                           json.dumps({"Action": "GetConfig", "NodeID": 7}), lab.panel.url])
    assert json.loads(r.stdout) == {"Listen": []}
    got = lab.panel.wait_for("GetConfig", timeout=1)
    assert got and got[0].json["NodeID"] == 7 and got[0].method == "POST"
    lab.panel.set_path("/ip/cn.zone", 200, "1.0.1.0/24\n")
    r = lab.run(lab.node, ["curl", "-sS", "-m", "5", lab.panel.base + "/ip/cn.zone"])
    assert r.stdout == "1.0.1.0/24\n"
    assert lab.iptables_save("nat") == []
