"""Host network set-up at start-up: policy routing, egress NAT, port blocks, the China-mainland
filter with its address set, the relay mark rule and PostUp, and their removal at shutdown.

The agent runs in the lab's node namespace with a private /tmp (a directory of the test bound
over /tmp in a private mount namespace), so "/tmp/cn.zone" is the test's own file and the
host's /tmp is never touched."""

import os
import shlex
import signal
import stat
import time

import pytest

CIDR = "10.0.0.0/24"
IP = "203.0.113.1"       # the lab's public node address
ETH = "pub0"             # the lab's public node interface
PORTS = "22,8080,8443,990:995"

# Listener entries whose type starts nothing; their ports still count as open ports, and an
# address without a port contributes nothing.
LISTEN = [{"Type": "none", "Address": ":8080"}, {"Type": "none", "Address": "0.0.0.0:8443"},
          {"Type": "none", "Address": "no-port"}]

ZONE = "1.0.1.0/24\n1.0.2.0/23\n1.0.8.0/21"   # three networks, no final line feed
ZONE_MEMBERS = {"1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21"}

MARK = f"-A PREROUTING -s {CIDR} ! -d {CIDR} -m socket -j MARK --set-xmark 0x5b25/0xffffffff"
SNAT = f"-A POSTROUTING -s {CIDR} -j SNAT --to-source {IP}"
MASQ = f"-A POSTROUTING -s {CIDR} -o {ETH} -j MASQUERADE"
BLOCK_PORT = [f"-A FORWARD -s {CIDR} ! -d {CIDR} -p tcp -m multiport --dports 25,465:587 -j DROP",
              f"-A FORWARD -s {CIDR} ! -d {CIDR} -p udp -m multiport --dports 25,465:587 -j DROP"]
DONE = "[I] The traffic flow operation completed."
RULE_23333 = "32765: from all fwmark 0x5b25 lookup 23333"
ROUTE_23333 = "local default dev lo scope host"

WRAPPER = """#!/bin/sh
# Runs the agent with a private /tmp; the lab's own directory stays reachable at its path.
set -e
if [ "${{FG_PRIVATE_TMP:-}}" != 1 ]; then
  FG_PRIVATE_TMP=1 exec unshare --mount --propagation private "$0" "$@"
fi
unset FG_PRIVATE_TMP
{keep_lab_dir}
mount --rbind {priv} /tmp
exec {binary} "$@"
"""


def entry(**kw):
    e = {"Cidr": CIDR, "IP": "", "Ethernet": "", "FullCone": False, "BlockPort": "", "BlockCNIn": False,
         "BlockCNOut": False, "BlockGFW": False, "OtherOpenPort": ""}
    e.update(kw)
    return e


def inbound(variant):
    return f"-d {IP}/32" if variant == "address" else f"-i {ETH}"


def open_ports(variant, ports=PORTS):
    """The open-port rules as they stand in the chain (3, 2, 1)."""
    on = inbound(variant)
    return [f"-A PREROUTING {on} -m state --state RELATED,ESTABLISHED -j RETURN",
            f"-A PREROUTING {on} -p udp -m multiport --dports {ports} -j RETURN",
            f"-A PREROUTING {on} -p tcp -m multiport --dports {ports} -j RETURN"]


def block_in(variant):
    on = inbound(variant)
    return [f"-A PREROUTING {on} -p tcp -m set --match-set china-mainland src -j DROP",
            f"-A PREROUTING {on} -p udp -m set --match-set china-mainland src -j DROP"]


def block_out(variant):
    """POSTROUTING: rule 13, the allow-list 12 to 3 (one destination each), then 1 and 2."""
    flow = f"-s {CIDR} ! -d {CIDR}" if variant == "address" else f"-s {CIDR} -o {ETH}"
    out = "" if variant == "address" else f" -o {ETH}"
    allow = [("139.199.215.251", "-p udp -m udp --dport 123"), ("120.25.115.20", "-p udp -m udp --dport 123"),
             ("140.179.55.172", "-p tcp -m multiport --dports 80,443"),
             ("54.223.93.38", "-p tcp -m multiport --dports 80,443"),
             ("114.114.114.114", "-p tcp -m tcp --dport 53"), ("114.114.114.114", "-p udp -m udp --dport 53"),
             ("223.5.5.5", "-p tcp -m tcp --dport 53"), ("223.5.5.5", "-p udp -m udp --dport 53"),
             ("117.156.18.146", "-p tcp -m multiport --dports 80,443"),
             ("101.6.15.130", "-p tcp -m multiport --dports 80,443")]
    return ([f"-A POSTROUTING {flow} -m state --state RELATED,ESTABLISHED -j RETURN"] +
            [f"-A POSTROUTING -s {CIDR} -d {dst}/32{out} {match} -j RETURN" for dst, match in allow] +
            [f"-A POSTROUTING {flow} -p tcp -m set --match-set china-mainland dst -j DROP",
             f"-A POSTROUTING {flow} -p udp -m set --match-set china-mainland dst -j DROP"])


RECENT = "--mask 255.255.255.255 --rsource"


def block_gfw_inserted(variant):
    """Rules 13, 12, 11, 10: they stand above the appended ones."""
    on = inbound(variant)
    return [f"-A PREROUTING {on} -m state --state INVALID -j DROP",
            f"-A PREROUTING {on} -m state --state RELATED -j RETURN",
            f"-A PREROUTING {on} -p udp -m recent --rcheck --seconds 86400 --name connected {RECENT} -j RETURN",
            f"-A PREROUTING {on} -p tcp -m recent --rcheck --seconds 86400 --name connected {RECENT} -j RETURN"]


def block_gfw_appended(variant):
    """Rules 1 to 9 of PREROUTING."""
    on = inbound(variant)
    seen = f"-m recent --rcheck --seconds 60 --hitcount 6 --name secureList {RECENT} -m recent --set --name connected {RECENT} -j RETURN"
    return [f"-A PREROUTING {on} -p tcp -m set ! --match-set china-mainland src -j RETURN",
            f"-A PREROUTING {on} -p udp -m set ! --match-set china-mainland src -j RETURN",
            f"-A PREROUTING {on} -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m recent --set --name secureList {RECENT}",
            f"-A PREROUTING {on} -p udp -m recent --set --name secureList {RECENT}",
            f"-A PREROUTING {on} -m state --state NEW -j RETURN",
            f"-A PREROUTING {on} -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK FIN -j RETURN",
            f"-A PREROUTING {on} -p tcp {seen}",
            f"-A PREROUTING {on} -p udp {seen}",
            f"-A PREROUTING {on} ! -p icmp -j DROP"]


def gfw_reset(variant):
    src = f"-s {IP}/32" if variant == "address" else f"-o {ETH}"
    return [f"-A POSTROUTING {src} -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK RST -j DROP"]


NAT_LOG_IP = f"[I] NAT ({CIDR}) Forward To IP: {IP}"
NAT_LOG_ETH = f"[I] NAT ({CIDR}) Forward To Ethernet: {ETH}"
NAT_LOG_FULLCONE = f"[I] NAT ({CIDR}) Forward To Ethernet (FullCone NAT): {ETH}"
BY_IP = {"IP": IP, "OtherOpenPort": "990:995"}
BY_ETH = {"Ethernet": ETH, "OtherOpenPort": "990:995"}

# id: (NAT map, expected nat / filter / mangle rules in chain order, expected NAT log lines,
#      number of success lines)
CASES = {
    "snat by ip": ({"a": entry(IP=IP)}, [SNAT], [], [MARK], [NAT_LOG_IP], 0),
    "masquerade by interface": ({"a": entry(Ethernet=ETH)}, [MASQ], [], [MARK], [NAT_LOG_ETH], 0),
    # Stock kernels lack the full-cone target: both rules are rejected, the log line stays.
    "full cone by interface": ({"a": entry(Ethernet=ETH, FullCone=True)}, [], [], [MARK], [NAT_LOG_FULLCONE], 0),
    "ip wins over interface": ({"a": entry(IP=IP, Ethernet=ETH, FullCone=True)}, [SNAT], [], [MARK], [NAT_LOG_IP], 0),
    "neither ip nor interface": ({"a": entry(BlockPort="25,465:587", BlockCNIn=True)},
                                 [], BLOCK_PORT, [MARK], [], 1),
    "port block": ({"a": entry(IP=IP, BlockPort="25,465:587")}, [SNAT], BLOCK_PORT, [MARK], [NAT_LOG_IP], 0),
    "null entry skipped": ({"0": None, "a": entry(IP=IP), "z": None}, [SNAT], [], [MARK], [NAT_LOG_IP], 0),
    "no entries": ({}, [], [], [], [], 0),
    "block in, address": ({"a": entry(BlockCNIn=True, **BY_IP)}, [SNAT], [],
                          [MARK] + open_ports("address") + block_in("address"), [NAT_LOG_IP], 1),
    "block in, interface": ({"a": entry(BlockCNIn=True, **BY_ETH)}, [MASQ], [],
                            [MARK] + open_ports("interface") + block_in("interface"), [NAT_LOG_ETH], 1),
    "first flag wins": ({"a": entry(BlockCNIn=True, BlockCNOut=True, BlockGFW=True, **BY_IP)}, [SNAT], [],
                        [MARK] + open_ports("address") + block_in("address"), [NAT_LOG_IP], 1),
    "block out, address": ({"a": entry(BlockCNOut=True, BlockGFW=True, **BY_IP)}, [SNAT], [],
                           [MARK] + open_ports("address") + block_out("address"), [NAT_LOG_IP], 1),
    "block out, interface": ({"a": entry(BlockCNOut=True, **BY_ETH)}, [MASQ], [],
                             [MARK] + open_ports("interface") + block_out("interface"), [NAT_LOG_ETH], 1),
    "block gfw, address": ({"a": entry(BlockGFW=True, **BY_IP)}, [SNAT], [],
                           [MARK] + open_ports("address") + block_gfw_inserted("address") +
                           block_gfw_appended("address") + gfw_reset("address"), [NAT_LOG_IP], 1),
    "block gfw, interface": ({"a": entry(BlockGFW=True, **BY_ETH)}, [MASQ], [],
                             [MARK] + open_ports("interface") + block_gfw_inserted("interface") +
                             block_gfw_appended("interface") + gfw_reset("interface"), [NAT_LOG_ETH], 1),
    # "a" first: "b"'s inserted rules stand above all of "a"'s, its appended rules below them.
    "two entries": ({"a": entry(BlockCNIn=True, **BY_IP),
                     "b": entry(Cidr="10.9.0.0/24", Ethernet=ETH, BlockCNIn=True, BlockPort="25")},
                    [SNAT, "-A POSTROUTING -s 10.9.0.0/24 -o pub0 -j MASQUERADE"],
                    ["-A FORWARD -s 10.9.0.0/24 ! -d 10.9.0.0/24 -p tcp -m multiport --dports 25 -j DROP",
                     "-A FORWARD -s 10.9.0.0/24 ! -d 10.9.0.0/24 -p udp -m multiport --dports 25 -j DROP"],
                    [MARK.replace(CIDR, "10.9.0.0/24")] + open_ports("interface", "22,8080,8443") +
                    [MARK] + open_ports("address") + block_in("address") + block_in("interface"),
                    [NAT_LOG_IP, "[I] NAT (10.9.0.0/24) Forward To Ethernet: pub0"], 2),
}


class Node:
    """The lab's node with a private /tmp for the agent, and helpers to start it with a
    node configuration and read the host state."""

    def __init__(self, lab):
        self.lab = lab
        self.tmp = lab.path("private-tmp")  # the agent's /tmp
        os.mkdir(self.tmp)
        keep = ""
        real = os.path.realpath(lab.tmpdir)
        if os.path.dirname(real) == "/tmp":
            os.mkdir(os.path.join(self.tmp, os.path.basename(real)))
            keep = f"mount --bind {shlex.quote(real)} {shlex.quote(os.path.join(self.tmp, os.path.basename(real)))}"
        binary = os.path.realpath(lab.binary)
        assert not binary.startswith("/tmp/"), "the agent binary must not live under /tmp for these tests"
        wrapper = lab.path("agent-private-tmp")
        with open(wrapper, "w") as f:
            f.write(WRAPPER.format(keep_lab_dir=keep, priv=shlex.quote(self.tmp), binary=shlex.quote(binary)))
        os.chmod(wrapper, 0o755)
        lab.binary = wrapper
        self.zone_path = "/ip/cn.zone"
        self.zone_url = lab.panel.base + self.zone_path

    def start(self, nat, listen=LISTEN, post_up=(), zone=ZONE, zone_delay=0.0, settings=None, ready=True,
              rounds=1):
        lab = self.lab
        lab.panel.set("GetConfig", 200, {"NAT": nat, "Listen": listen, "PostUp": list(post_up), "PostDown": []})
        if zone is not None:
            lab.panel.set_path(self.zone_path, 200, zone, delay=zone_delay)
        agent = lab.start_agent({"AddressListURL": self.zone_url, **(settings or {})})
        if ready:
            self.wait_ready(agent, rounds)
        return agent

    def wait_ready(self, agent, rounds=1, timeout=30):
        """Waits until the agent asked for its rules: the host set-up (PostUp included) is done."""
        deadline = time.monotonic() + timeout
        while not self.lab.panel.wait_for("GetRules", count=rounds, timeout=0.2):
            if not agent.running() or time.monotonic() > deadline:
                pytest.fail(f"the agent did not finish its set-up; log:\n{agent.output()}")

    def tables(self):
        return {t: self.lab.iptables_save(t) for t in ("nat", "filter", "mangle")}

    def members(self):
        r = self.lab.run(self.lab.node, ["ipset", "list", "china-mainland"])
        head, _, body = r.stdout.partition("Members:\n")
        return head, {line for line in body.splitlines() if line}

    def policy_rules(self):
        r = self.lab.run(self.lab.node, ["ip", "rule", "show"])
        return [" ".join(line.split()) for line in r.stdout.splitlines() if "23333" in line or "0x5b25" in line]

    def table_23333(self):
        r = self.lab.run(self.lab.node, ["ip", "route", "show", "table", "23333"])
        return [" ".join(line.split()) for line in r.stdout.splitlines()]


@pytest.fixture
def node(lab):
    return Node(lab)


def zone_downloads(lab):
    return lab.panel.requests_to("/ip/cn.zone")


@pytest.mark.parametrize("case", list(CASES))
def test_rules_installed(node, case):
    nat, want_nat, want_filter, want_mangle, nat_logs, done = CASES[case]
    agent = node.start(nat)
    assert node.tables() == {"nat": want_nat, "filter": want_filter, "mangle": want_mangle}
    lines = agent.lines()
    assert [l for l in lines if l.startswith("[I] NAT (")] == nat_logs
    assert lines.count(DONE) == done
    # The address set is loaded by the first entry with a filter flag, and only then.
    assert len(zone_downloads(node.lab)) == (1 if done else 0)
    assert lines.count("[I] Clean up ipset list") == (1 if done else 0)
    assert not [l for l in lines if l.startswith(("[E]", "[F]"))], lines


def test_policy_routing_and_shutdown(node, lab):
    nat = {"a": entry(BlockGFW=True, BlockPort="25", **BY_IP),
           "b": entry(Cidr="10.9.0.0/24", BlockCNOut=True, Ethernet=ETH)}
    agent = node.start(nat)
    assert node.policy_rules() == [RULE_23333]
    assert node.table_23333() == [ROUTE_23333]
    assert all(node.tables().values())

    # A second start (after a crash that left everything in place) does not duplicate the
    # policy routing, and replaces the address set.
    agent.signal(signal.SIGKILL)
    agent.wait(10)
    lab.panel.set_path("/ip/cn.zone", 200, "5.5.5.0/24\n")
    agent = node.start(nat, zone=None, rounds=2)
    assert node.policy_rules() == [RULE_23333]
    assert node.table_23333() == [ROUTE_23333]
    assert node.members()[1] == {"5.5.5.0/24"}

    agent.signal(signal.SIGTERM)
    assert agent.wait(15) == 0
    assert node.tables() == {"nat": [], "filter": [], "mangle": []}
    assert node.policy_rules() == []
    assert node.table_23333() == []
    # The set outlives the agent; the next start replaces it.
    assert node.members()[1] == {"5.5.5.0/24"}
    assert agent.lines()[-1] == "[-] Exiting"


@pytest.mark.parametrize("body,members", [
    (ZONE, ZONE_MEMBERS),
    # A final line feed and an empty line in the middle add nothing (and break nothing).
    ("1.0.1.0/24\n\n1.0.2.0/23\n", {"1.0.1.0/24", "1.0.2.0/23"}),
])
def test_address_set_download(node, lab, body, members):
    # A set left by an earlier run is destroyed first.
    lab.run(lab.node, "ipset create china-mainland hash:net && ipset add china-mainland 9.9.9.0/24")
    nat = {"a": entry(BlockCNIn=True, **BY_IP), "b": entry(Cidr="10.9.0.0/24", BlockGFW=True, **BY_ETH)}
    agent = node.start(nat, zone=body)
    head, got = node.members()
    assert got == members
    assert "Type: hash:net\n" in head
    assert "Header: family inet hashsize 4096 maxelem 4294967295" in head
    # Downloaded once, by a plain GET, for two entries with flags.
    reqs = zone_downloads(lab)
    assert [(r.method, r.body) for r in reqs] == [("GET", b"")]
    lines = agent.lines()
    assert lines.count("[I] Clean up ipset list") == 1
    assert lines.count(DONE) == 2
    assert lines.index("[I] Clean up ipset list") < lines.index(DONE)
    assert not os.path.lexists(os.path.join(node.tmp, "cn.zone"))  # the transfer file is removed
    # The rules that name the set are present.
    assert block_in("address")[0] in lab.iptables_save("mangle")


def test_failed_download_keeps_the_rules(node, lab):
    # Nothing listens on port 1 of the node's loopback: a transport error.
    agent = node.start({"a": entry(BlockCNIn=True, **BY_IP)}, zone=None,
                       settings={"AddressListURL": "http://127.0.0.1:1/ip/cn.zone"})
    lines = agent.lines()
    prefix = "[E] Get China Mainland ip list error :"
    errors = [l for l in lines if l.startswith("[E]")]
    assert len(errors) == 1 and errors[0].startswith(prefix), lines
    # The two texts are joined with no space between them.
    assert len(errors[0]) > len(prefix) and errors[0][len(prefix)] != " "
    assert lines.index("[I] Clean up ipset list") < lines.index(errors[0]) < lines.index(DONE)
    # The rules naming the missing set are rejected by the tool; the others are installed.
    assert node.tables() == {"nat": [SNAT], "filter": [], "mangle": [MARK] + open_ports("address")}
    assert lab.run(lab.node, ["ipset", "list", "china-mainland"], check=False).returncode != 0


def test_transfer_file_never_follows_a_planted_link(node, lab):
    victim = lab.path("victim")
    with open(victim, "w") as f:
        f.write("keep\n")
    zone_file = os.path.join(node.tmp, "cn.zone")
    # The download is held back; the link is planted after start-up removed any stale file.
    agent = node.start({"a": entry(BlockCNIn=True, **BY_IP)}, zone_delay=1.5, ready=False)
    assert lab.panel.wait_for_path("/ip/cn.zone", timeout=20), agent.output()
    os.symlink(victim, zone_file)
    node.wait_ready(agent)
    with open(victim) as f:
        assert f.read() == "keep\n"
    assert stat.S_ISREG(os.lstat(victim).st_mode)
    assert node.members()[1] == ZONE_MEMBERS  # the set was loaded from the agent's own file
    assert not os.path.lexists(zone_file)
    assert not [l for l in agent.lines() if l.startswith("[E]")]


def test_unwritable_transfer_file(node, lab):
    # A directory holding a file stands where the transfer file goes: it cannot be removed.
    agent = node.start({"a": entry(BlockCNIn=True, **BY_IP)}, zone_delay=1.5, ready=False)
    assert lab.panel.wait_for_path("/ip/cn.zone", timeout=20), agent.output()
    os.makedirs(os.path.join(node.tmp, "cn.zone", "inside"))
    node.wait_ready(agent)
    lines = agent.lines()
    errors = [l for l in lines if l.startswith("[E]")]
    assert errors == ["[E] Save china ip list error :remove /tmp/cn.zone: Is a directory"], lines
    assert lines.index(errors[0]) < lines.index(DONE)
    assert os.path.isdir(os.path.join(node.tmp, "cn.zone", "inside"))
    assert node.tables()["mangle"] == [MARK] + open_ports("address")
    assert lab.run(lab.node, ["ipset", "list", "china-mainland"], check=False).returncode != 0


def test_post_up_runs_last(node, lab):
    d = shlex.quote(lab.tmpdir)
    post_up = [f"for t in nat filter mangle; do iptables-save -t $t; done > {d}/up-tables; "
               f"ip rule show > {d}/up-rules; ipset list -n > {d}/up-sets; echo first >> {d}/order",
               f"echo second >> {d}/order",
               f"echo 'third; still the same line' >> {d}/order"]
    nat = {"a": entry(BlockGFW=True, **BY_IP), "b": entry(Cidr="10.9.0.0/24", Ethernet=ETH)}
    agent = node.start(nat, post_up=post_up)
    with open(lab.path("order")) as f:
        assert f.read() == "first\nsecond\nthird; still the same line\n"
    # Everything else was in place when the first line ran.
    with open(lab.path("up-tables")) as f:
        saved = [l for l in f.read().splitlines() if l.startswith("-A ")]
    want = {"nat": [SNAT, "-A POSTROUTING -s 10.9.0.0/24 -o pub0 -j MASQUERADE"], "filter": [],
            "mangle": [MARK.replace(CIDR, "10.9.0.0/24"), MARK] + open_ports("address") +
            block_gfw_inserted("address") + block_gfw_appended("address") + gfw_reset("address")}
    assert node.tables() == want
    assert saved == want["nat"] + want["filter"] + want["mangle"]
    with open(lab.path("up-rules")) as f:
        assert "from all fwmark 0x5b25 lookup 23333" in f.read()
    with open(lab.path("up-sets")) as f:
        assert f.read().split() == ["china-mainland"]
    assert agent.lines().count(DONE) == 1
