"""Agent foundation: log line format, command line, dependency check, settings, log file,
start-up and shutdown."""

import datetime
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import time

import pytest

import lab
from lab import agent_binary

OPTION_LIST = ('  -config string\n'
               '    \tThe config file location. (default "config.json")\n'
               '  -h\tShow help\n'
               '  -log string\n'
               '    \tThe log file location.\n'
               '  -v\tShow version\n')

STAMP = rb"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) "
SHANGHAI = datetime.timezone(datetime.timedelta(hours=8))
# A host zone far from Asia/Shanghai (POSIX form, needs no time-zone database): UTC-5.
HOST_TZ = "FGT+5"
HOST_ZONE = datetime.timezone(datetime.timedelta(hours=-5))


def line_re(sgr: str, text: str) -> bytes:
    """Regex of one whole log line: stamp, colour, text, reset, line break."""
    return STAMP + re.escape(f"\x1b[{sgr}m{text}\x1b[0m\n".encode())


def assert_stamp_near(stamp: bytes, zone: datetime.timezone, slack: float = 10.0):
    when = datetime.datetime.strptime(stamp.decode(), "%Y/%m/%d %H:%M:%S").replace(tzinfo=zone)
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((now - when).total_seconds()) <= slack, f"stamp {stamp!r} is not {zone} wall-clock time"


def raw(agent) -> bytes:
    with open(agent.log_path or agent.output_path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------
# Runs outside the lab: a private mount and network namespace (unshare), with a private /tmp
# bound from the test's own directory, and optionally with tools hidden from /usr/sbin.

SANDBOX = r'''
set -e
mount --bind "$FG_PRIV" /tmp
if [ -n "$FG_HIDE$FG_DANGLE" ]; then
  mkdir -p /tmp/.sbin
  mount --bind /usr/sbin /tmp/.sbin
  mount -t tmpfs fgsbin /usr/sbin
  for f in /tmp/.sbin/*; do
    n=${f##*/}
    case " $FG_HIDE $FG_DANGLE " in *" $n "*) ;; *) ln -s "$f" "/usr/sbin/$n" ;; esac
  done
  for n in $FG_DANGLE; do ln -s "/nonexistent/$n" "/usr/sbin/$n"; done
fi
exec "$@"
'''


def sandbox_run(tmp_path, args, hide=(), dangle=(), env=None):
    priv = tmp_path / "tmp"
    priv.mkdir(exist_ok=True)
    (priv / "cn.zone").write_text("1.0.1.0/24\n")
    e = dict(os.environ, FG_PRIV=str(priv), FG_HIDE=" ".join(hide), FG_DANGLE=" ".join(dangle))
    e.update(env or {})
    binary = agent_binary()
    r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "--",
                        "/bin/sh", "-c", SANDBOX, "sh", binary, *args],
                       capture_output=True, env=e, timeout=30, cwd=str(tmp_path))
    return r, binary, not (priv / "cn.zone").exists()


@pytest.mark.parametrize("args,status,stderr", [
    (["-h"], 0, OPTION_LIST),
    (["--h"], 0, OPTION_LIST),
    (["-h", "-v"], 0, OPTION_LIST),
    (["-v", "-h"], 0, OPTION_LIST),
    (["-v"], 0, "1.0.4\n"),
    (["--v=true"], 0, "1.0.4\n"),
    (["-x"], 2, "flag provided but not defined: -x\nUsage of {bin}:\n" + OPTION_LIST),
    (["-config"], 2, "flag needs an argument: -config\nUsage of {bin}:\n" + OPTION_LIST),
    (["-help"], 0, "Usage of {bin}:\n" + OPTION_LIST),
])
def test_command_line_exits(agent_bin, tmp_path, args, status, stderr):
    r, binary, zone_deleted = sandbox_run(tmp_path, args)
    assert r.returncode == status, r.stderr
    assert r.stderr.decode() == stderr.replace("{bin}", binary)
    assert r.stdout == b""
    assert zone_deleted  # start-up deletes the stale address-set file even here


@pytest.mark.parametrize("args", [["-v"], ["-h"], []])
@pytest.mark.parametrize("hide,dangle,tool", [
    (["ipset"], [], "ipset"),
    (["iptables"], [], "iptables"),
    (["ipset", "iptables"], [], "ipset"),        # only the first message
    ([], ["ipset"], "ipset"),                     # a dangling link cannot be looked up either
])
def test_dependency_check(agent_bin, tmp_path, args, hide, dangle, tool):
    r, _, zone_deleted = sandbox_run(tmp_path, args, hide=hide, dangle=dangle, env={"TZ": HOST_TZ})
    assert r.returncode == 1
    assert r.stderr == b""  # neither version nor help was printed
    m = re.fullmatch(line_re("31", f"[F] [Dependencies] {tool} not found, please install {tool}"), r.stdout)
    assert m, r.stdout
    assert_stamp_near(m.group(1), HOST_ZONE)  # written before the zone is switched
    assert zone_deleted


# ---------------------------------------------------------------------------------------------
# Settings file

BAD_SETTINGS = {
    "node id as a string": '{"Api": "http://127.0.0.1:1/api", "License": "k", "NodeID": "7"}',
    "node id above int32": '{"Api": "http://127.0.0.1:1/api", "License": "k", "NodeID": 2147483648}',
    "node id below int32": '{"NodeID": -2147483649}',
    "node id fraction": '{"NodeID": 7.5}',
    "api as a number": '{"Api": 5}',
    "not json": "Api = http://127.0.0.1/api\n",
    "two values": '{"NodeID": 7} {"NodeID": 8}',
    "empty file": "",
}


@pytest.mark.parametrize("case", list(BAD_SETTINGS) + ["missing file", "directory"])
def test_bad_settings_are_fatal(lab, case):
    # Host state from before start-up: a fatal settings error must leave it alone.
    lab.run(lab.node, "iptables -t filter -A INPUT -s 192.0.2.99 -j DROP")
    args = []
    if case == "missing file":
        args = ["-config", lab.path("no-such-settings.json")]
    elif case == "directory":
        args = ["-config", lab.tmpdir]
    agent = lab.start_agent(BAD_SETTINGS.get(case, ""), args=args, env={"TZ": HOST_TZ})
    assert agent.wait(10) == 1
    out = raw(agent)
    m = re.fullmatch(line_re("34", "[I] Version: 1.0.4") + STAMP +
                     rb"\x1b\[31m\[F\] \[Config\] failed to read config, error: ([^\x1b\n]+)\x1b\[0m\n", out)
    assert m, out
    assert_stamp_near(m.group(1), SHANGHAI)
    assert_stamp_near(m.group(2), SHANGHAI)
    assert lab.iptables_save("filter") == ["-A INPUT -s 192.0.2.99/32 -j DROP"]


@pytest.mark.parametrize("settings,api", [
    ({"Comment": "members the agent does not know are ignored", "NodeID": 2147483647}, None),
    ({"NodeID": -2147483648, "Proxy": None}, None),
    ({"Api": lab.OMIT, "api": "http://127.0.0.1:9/lower"}, "http://127.0.0.1:9/lower"),
    ({"Api": lab.OMIT, "API": "http://127.0.0.1:9/upper", "nodeID": 3}, "http://127.0.0.1:9/upper"),
])
def test_settings_accepted(lab, settings, api):
    agent = lab.start_agent(settings)
    assert agent.wait_for_log("Clean up iptables tables"), agent.log()
    lines = agent.lines()
    assert lines[:3] == ["[I] Version: 1.0.4", f"[I] API: {api or lab.panel.url}", "[I] Clean up iptables tables"]


def test_lower_case_member_names_fill_fields(lab):
    """Needs the panel protocol: the envelope carries the node number read from "nodeid"."""
    lab.panel.set("GetConfig", 200, {"Listen": []})
    agent = lab.start_agent({"NodeID": lab.OMIT, "nodeid": 7, "License": lab.OMIT, "license": "k-7"})
    got = lab.panel.wait_for("GetConfig", timeout=10)
    assert got, agent.log()
    token = hashlib.md5(b"k-7").hexdigest()
    assert got[0].body == ('{"Action":"GetConfig","NodeID":7,"Token":"%s","Version":"1.0.4"}' % token).encode()


# ---------------------------------------------------------------------------------------------
# Log file

@pytest.mark.parametrize("case", ["over limit", "at limit", "directory", "new file"])
def test_log_file_size_rule(lab, case):
    path = lab.path("agent.log")
    old = b""
    if case == "over limit":
        old = b"o" * 1_048_577
    elif case == "at limit":
        old = b"a" * 1_048_575 + b"\n"
    if old:
        with open(path, "wb") as f:
            f.write(old)
    if case == "directory":
        os.mkdir(path)
    agent = lab.start_agent("not json", log_file=path, umask=0o027)
    assert agent.wait(10) == 1
    expected = line_re("34", "[I] Version: 1.0.4") + STAMP + rb"\x1b\[31m\[F\] \[Config\] failed to read config, error: [^\x1b\n]+\x1b\[0m\n"
    if case == "directory":
        assert os.path.isdir(path)
        assert re.fullmatch(expected, agent.output().encode()), agent.output()  # no message about it
        return
    with open(path, "rb") as f:
        content = f.read()
    assert agent.output() == ""  # everything went to the file
    if case == "at limit":
        assert content.startswith(old)
        content = content[len(old):]
    assert re.fullmatch(expected, content), content[:200]
    if case == "new file":
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o750  # 0777 less the umask


# ---------------------------------------------------------------------------------------------
# Start-up and shutdown (these need the panel protocol: GetConfig is answered with a node
# configuration whose PostUp/PostDown lines leave marks).

def node_config(marks: str, log: str) -> dict:
    check = ("echo down1 $(iptables-save | grep -c -- '^-A') $(ip rule | grep -c -e 23333 -e 0x5b25)"
             f" $(ip route show table 23333 2>/dev/null | wc -l) $(grep -c Exiting {log})")
    return {
        "NAT": {},
        "Listen": [],
        "PostUp": [f"echo up >> {marks}"],
        "PostDown": [f"{check} >> {marks}", f"sleep 0.2; echo down2 >> {marks}"],
    }


HOST_STATE = """
iptables -t mangle -A PREROUTING -j RETURN
iptables -t filter -A INPUT -s 192.0.2.1 -j DROP
iptables -t nat -A POSTROUTING -s 10.0.0.0/24 -j MASQUERADE
ip rule | grep -q 0x5b25 || ip rule add fwmark 23333 lookup 23333
ip route replace local 0.0.0.0/0 dev lo table 23333
"""


def start_and_wait_running(lab):
    marks, log = lab.path("marks"), lab.path("agent.log")
    lab.panel.set("GetConfig", 200, node_config(marks, log))
    lab.panel.set("GetRules", 204)
    agent = lab.start_agent(log_file=log)
    assert lab.panel.wait_for("GetRules", timeout=10), agent.log()
    time.sleep(1.0)  # the last start-up steps after the rules reply
    assert agent.running(), agent.log()
    return agent, marks


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_after_start_up_cleans_up(lab, sig):
    agent, marks = start_and_wait_running(lab)
    with open(marks) as f:
        assert f.read() == "up\n"
    lab.run(lab.node, HOST_STATE)
    assert lab.iptables_save("filter") != []
    agent.signal(sig)
    assert agent.wait(15) == 0
    for table in ("mangle", "filter", "nat"):
        assert lab.iptables_save(table) == [], table
    assert not re.search(r"23333|0x5b25", lab.run(lab.node, "ip rule").stdout)
    assert lab.run(lab.node, "ip route show table 23333", check=False).stdout.strip() == ""
    with open(marks) as f:
        # PostDown ran after the clean-up (no rule, no policy rule, empty table, no "Exiting"
        # yet), its lines in order, each to its end.
        assert f.read() == "up\ndown1 0 0 0 0\ndown2\n"
    out = raw(agent)
    assert re.search(line_re("37", "[-] Exiting") + rb"\Z", out), out[-300:]
    assert out.count(b"Exiting") == 1


def test_signal_before_start_up_ends_at_once(lab):
    marks, log = lab.path("marks"), lab.path("agent.log")
    lab.panel.set("GetConfig", 200, node_config(marks, log), delay=20)
    agent = lab.start_agent(log_file=log)
    assert lab.panel.wait_for("GetConfig", timeout=10), agent.log()
    lab.run(lab.node, "iptables -t filter -A INPUT -s 192.0.2.1 -j DROP")  # after the start-up flush
    agent.signal(signal.SIGTERM)
    assert agent.wait(5) == -signal.SIGTERM
    assert "Exiting" not in agent.log()
    assert agent.lines()[-1] == "[I] Clean up iptables tables"
    assert lab.iptables_save("filter") == ["-A INPUT -s 192.0.2.1/32 -j DROP"]  # no shutdown flush
    assert not os.path.exists(marks)


def test_lab_topology_and_panel(lab):
    """The lab itself: routing through the node, the mock panel reachable from the node."""
    server = lab.popen(lab.upstream, ["/usr/bin/python3", "-m", "http.server", "-b", lab.UPSTREAM_IP, "8080"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = lab.run(lab.client, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{local_ip}", "--retry", "30",
                             "--retry-connrefused", "--retry-delay", "0", "-m", "5",
                             f"http://{lab.UPSTREAM_IP}:8080/"])
    assert r.stdout == f"200 {lab.CLIENT_IP}" and server.poll() is None
    lab.panel.set("GetConfig", 200, {"Listen": []})
    r = lab.run(lab.node, ["curl", "-sS", "-m", "5", "--data", json.dumps({"Action": "GetConfig", "NodeID": 7}),
                           lab.panel.url])
    assert json.loads(r.stdout) == {"Listen": []}
    got = lab.panel.wait_for("GetConfig", timeout=1)
    assert got and got[0].json["NodeID"] == 7 and got[0].method == "POST"
    lab.panel.set_path("/ip/cn.zone", 200, "1.0.1.0/24\n")
    r = lab.run(lab.node, ["curl", "-sS", "-m", "5", lab.panel.base + "/ip/cn.zone?x=1"])
    assert r.stdout == "1.0.1.0/24\n"
    r = lab.run(lab.node, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", lab.panel.url])
    assert r.stdout == "204"  # default answer
