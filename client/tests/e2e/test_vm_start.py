"""Starting and reconnecting a VM through `velto-dev call start_vm|reconnect_vm`: the
service stand-in registers the device, the real entrance forwarder relays to a socat
echo gateway on loopback (or one the test breaks), the CorvManage stand-in starts the
stand-in VM, and its agent takes the configuration and follows the VPN for real
through the forwarder. Time runs faster (VELTO_TEST_TIME_SCALE) for the client and the
VM alike; nothing leaves the machine."""
import contextlib
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from core_fixtures import cores_of
from net_fixtures import (GW_ADDR, echo_gateway, free_port, log_text, need_root, netns, tun_relay,  # noqa: F401
                          wait_for, wait_port)
from vm_fixtures import CORVMANAGE, ID, SIM, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

DEV = os.environ["VELTO_DEV"]
BUNDLED_TOOL = os.path.join(SIM, "corvane", "Corvane.app", "Contents", "MacOS", "CorvManage")
GATEWAY_DOWN = ("GATEWAY_UNREACHABLE|这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试")
STAGES = ["config", "net_check", "vm_prepare", "vm_start", "os_boot", "net_config", "vpn"]


def gateway_config(port, host="127.0.0.1", **extra):
    config = {
        "protocol": "vless-reality",
        "servers": [{"host": host, "port": port, "flow": "xtls-rprx-vision", "sni": "www.velto.test",
                     "public_key": "PBK", "short_id": "ab12", "fingerprint": "chrome", "region": "us-west"}],
        "exit": {"country": "us", "city": "Los Angeles", "ip": "203.0.113.9"},
    }
    config.update(extra)
    return config


@pytest.fixture
def echo(request):
    """A socat echo gateway on 127.0.0.1: its port. `once` ends it after its first
    connection (the start's reachability probe), so the VM's tries meet a closed port."""
    procs = []

    def start(once=False):
        port = free_port()
        listen = f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr" + ("" if once else ",fork")
        procs.append(subprocess.Popen(["socat", listen, "EXEC:cat"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_for(lambda: listening(port), "the echo gateway")
        return port

    yield start
    for p in procs:
        p.kill()
        p.wait()


def listening(port):
    """Whether a TCP socket listens on the port (looked up without connecting to it)."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[1].endswith(f":{port:04X}") and row[3] == "0A" for row in rows)


def prepare(corvane, env, svc, config, scale="0.1", **scenario):
    """A stopped VM with the scenario, the service handing out `config`; the
    environment velto-dev runs with."""
    need_root()
    svc.config(device_config=config)
    corvane.run("_sim", "addvm", VM)
    corvane.scenario(VM, **scenario)
    return dict(env, VELTO_TEST_TIME_SCALE=scale, VELTO_HOST_CORE="off")


def call(env, command, args=None, timeout=240):
    """`velto-dev call`: (events, last line) with the page events as (name, payload)."""
    r = subprocess.run([DEV, "call", command, json.dumps(args if args is not None else {"id": ID})], env=env,
                       capture_output=True, text=True, timeout=timeout)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    events = [(line["event"], line.get("payload")) for line in lines if "event" in line]
    assert lines and "event" not in lines[-1], r.stdout + r.stderr
    return events, lines[-1]


def progress(events):
    return [p for name, p in events if name == "progress"]


def subs(events):
    seen = []
    for p in progress(events):
        if "sub" in p and (not seen or seen[-1] != p["sub"]):
            seen.append(p["sub"])
    return seen


def calls_of(corvane, *prefix):
    with open(corvane.home / "calls.log") as f:
        calls = [json.loads(line) for line in f]
    return [c for c in calls if c[:len(prefix)] == list(prefix)]


def pushes(corvane):
    return calls_of(corvane, "guestproperty", "set", VM, "/velto/net/ready")


def taken(corvane):
    path = os.path.join(corvane.folder(VM), "taken.jsonl")
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def state_vm(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["vms"][0]


def test_a_start_reports_its_stages_and_the_vm_comes_online(corvane, env, svc, echo):
    e = prepare(corvane, env, svc, gateway_config(echo()), boot_delay=3)
    events, last = call(e, "start_vm")
    assert last == {"result": None}, last
    assert subs(events) == STAGES
    done = progress(events)[-1]
    assert done["step"] == "done" and done["pct"] == 100 and done["msg"] == "已就绪"
    assert {"step": "vpn", "pct": 100, "msg": "VPN 已连接"} in [{k: p[k] for k in ("step", "pct", "msg")}
                                                            for p in progress(events)]
    assert f'"{VM}"' in corvane.run("list", "runningvms").stdout

    log = log_text(e)
    # The hypervisor settings are applied inside their own step, after the network check.
    steps = [log.index(text) for text in ("正在检查到网关服务器的网络…", "正在准备虚拟机的设置", "Corvane 主机键改为右 ⌘",
                                          "正在启动虚拟机…")]
    assert steps == sorted(steps), log
    assert re.search(r"「dev box」vpn=up 模式=端到端 线路=e2e 可选= 本机代理端口=\S* TUN=无 转发器=\S*default=[1-9]", log), log
    first = taken(corvane)[0]
    vm = state_vm(e)
    assert first["protocol"] == "vless-reality" and first["host"] == "10.0.2.2"
    assert first["port"] == str(vm["fwd_port"]) and vm["fwd_ready"] is True
    assert vm["fwd_upstreams"] == [f"127.0.0.1:{vm['fwd_upstreams'][0].split(':')[1]}"]
    assert (vm["exit_country"], vm["exit_city"], vm["exit_ip"], vm["gw_sni"], vm["gw_region"]) == (
        "us", "Los Angeles", "203.0.113.9", "www.velto.test", "us-west")
    assert vm["core_port"] == 0 and vm["core_routes"] == []
    assert ["modifyvm", VM, "--nat-localhostreachable1", "on"] in calls_of(corvane, "modifyvm")
    assert calls_of(corvane, "setextradata", VM, "GUI/RestrictedCloseActions") == [
        ["setextradata", VM, "GUI/RestrictedCloseActions", "SaveState"]]
    assert calls_of(corvane, "controlvm", VM, "setvideomodehint")


def test_a_rename_made_during_the_start_survives(corvane, env, svc, echo):
    # The agent takes its time, so the rename lands while the start waits for it.
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="0.2", boot_delay=8)
    rename = threading.Timer(1.0, lambda: edit_vm(e, name="renamed box", display={"vm_zoom": 150, "fusion_zoom": 125}))
    rename.start()
    events, last = call(e, "start_vm")
    rename.join()
    assert last == {"result": None}, last
    vm = state_vm(e)
    assert vm["name"] == "renamed box" and vm["display"]["fusion_zoom"] == 125 and vm["device_id"]


# The scale keeps each wait that should succeed (the pick-up above all) long enough for
# a loaded machine, and the ones that must run out short.
@pytest.mark.parametrize("scale,scenario,error,log_line,push_count", [
    ("0.1", {"vpn": "failed", "last_error": "exit_unreachable:no route", "stage": "check-exit", "timing": "t=3"},
     "VPN_FAILED|网络没有连上：已连上网关服务器，但出口线路不通，我们会尽快处理",
     "「dev box」没连上：vpn=failed stage=check-exit timing=t=3", 1),
    ("0.02", {"pickup": "never"}, "AGENT_TIMEOUT|虚拟机里的服务没有取走网络配置", None, 2),
    ("0.05", {"vpn": "connecting", "stage": "check-exit"}, "VPN_TIMEOUT|等待 VPN 连接超时",
     "「dev box」没连上：vpn=- stage=check-exit timing=", 1),
    ("0.1", {"pushes": [{"vpn": "failed", "last_error": "config_incomplete"}]}, None,
     "「dev box」第一次下发配置没有结果（vpn=failed stage= last_error=config_incomplete），重发一次", 2),
    ("0.02", {"agent": "never"}, "AGENT_TIMEOUT|虚拟机里的服务一直没有响应（已自动重试仍无效）",
     "「dev box」开机 180 秒仍未就绪，自动重置（第 2/2 次）", 0),
])
def test_vpn_outcomes(corvane, env, svc, echo, scale, scenario, error, log_line, push_count):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale=scale, **scenario)
    events, last = call(e, "start_vm")
    assert last == ({"result": None} if error is None else {"error": error}), last
    if log_line:
        assert log_line in log_text(e)
    assert len(pushes(corvane)) == push_count
    if scenario.get("agent") == "never":
        assert len(calls_of(corvane, "controlvm", VM, "reset")) == 2
    if scenario.get("vpn") == "connecting":
        assert subs(events)[-1] == "exit"


def test_a_gateway_that_drops_ends_the_wait_early(corvane, env, svc, echo):
    # The probe gets its one connection; the VM's tries through the forwarder then
    # find the port closed, and the forwarder's failures end the wait.
    e = prepare(corvane, env, svc, gateway_config(echo(once=True)), scale="0.1", vpn_tries=50)
    events, last = call(e, "start_vm")
    assert last == {"error": GATEWAY_DOWN}
    assert "虚拟机多次经转发器连接网关都失败，提前结束等待" in log_text(e)
    assert subs(events)[-1] == "vpn"


def test_a_closed_gateway_ends_the_start_before_the_vm_boots(corvane, env, svc):
    e = prepare(corvane, env, svc, gateway_config(free_port()))
    events, last = call(e, "start_vm")
    assert last == {"error": GATEWAY_DOWN}
    assert subs(events) == ["config", "net_check"]
    assert "宿主连不上网关服务器（TCP 探测 6 秒内全部失败）" in log_text(e)
    assert not calls_of(corvane, "startvm")


def test_the_mac_itself_as_gateway_gets_no_forwarder(corvane, env, svc, echo):
    # A first gateway " 10.0.2.2 " (trimmed) is the Mac seen from the VM: no forwarder,
    # no probe, and the agent dials it directly (the host goes out as given).
    port = echo()
    e = prepare(corvane, env, svc, gateway_config(port, host=" 10.0.2.2 "))
    corvane.run("modifyvm", VM, "--nat-localhostreachable1", "on")
    events, last = call(e, "start_vm")
    assert last == {"result": None}, last
    assert "net_check" not in subs(events)
    assert taken(corvane)[0]["host"] == " 10.0.2.2 " and taken(corvane)[0]["port"] == str(port)
    assert state_vm(e).get("fwd_port", 0) == 0


def test_the_sso_wait_lets_the_start_go_after_its_limit(corvane, env, svc, echo):
    config = gateway_config(echo(), sso_url="https://sso.velto.test/start")
    e = prepare(corvane, env, svc, config, scale="0.1", sso_auto="1", sso_gate="1")
    svc.config(device_config=config, sso_done=False)
    events, last = call(e, "start_vm")
    assert last == {"result": None}, last
    assert subs(events)[-1] == "sso"
    assert taken(corvane)[0].get("sso_gate") == "1"
    assert "等了 180 秒 SSO 登录仍没有完成，先放行（可以点桌面上的「SSO 登录」手动再登）" in log_text(e)
    assert corvane.props(VM)["/velto/ctl/sso_done"] == ("1", "TRANSIENT")


def test_a_running_vm_only_comes_forward(corvane, env, svc):
    need_root()
    corvane.run("_sim", "addvm", VM, "--running")
    e = dict(env, VELTO_TEST_CORVMANAGE=BUNDLED_TOOL)
    events, last = call(e, "start_vm")
    assert last == {"result": None} and progress(events) == []
    recorded = corvane.home / "corvanevm.log"  # the window program is not waited for
    wait_for(lambda: recorded.exists() and recorded.read_text().endswith("\n"), "the VM window program")
    assert [json.loads(line) for line in recorded.read_text().splitlines()] == [["--startvm", VM]]
    assert "INFO  start  「dev box」已在运行，已把它的窗口切到前面" in log_text(e)


def test_a_window_program_that_cannot_start_is_the_start_s_error(corvane, env, svc):
    # The plain stand-in tool sits outside an application bundle: there is no window
    # program beside it, so nothing comes forward and the start must not say it did.
    need_root()
    corvane.run("_sim", "addvm", VM, "--running")
    events, last = call(env, "start_vm")
    assert progress(events) == [], events
    want = "「dev box」已在运行，但打不开它的窗口: "
    assert last["error"].startswith(want) and "No such file or directory" in last["error"], last
    text = log_text(env)
    assert "ERROR start  " + want in text and "No such file or directory" in text, text
    assert "已把它的窗口切到前面" not in text, text
    assert not (corvane.home / "corvanevm.log").exists()


def test_three_running_vms_are_the_limit_for_a_start_only(corvane, env, svc):
    state_path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    with open(state_path, encoding="utf-8") as f:
        state = json.load(f)
    for n in range(1, 4):
        other = f"0000000{n}"
        corvane.run("_sim", "addvm", "VELTO-" + other, "--running")
        state["vms"].append({"id": other, "name": f"vm {n}", "machine": "VELTO-" + other})
    corvane.run("_sim", "addvm", "VELTO-foreign", "--running")  # not the account's: not counted
    with open(state_path, "w", encoding="utf-8") as f:
        json.dump(state, f)
    corvane.run("_sim", "addvm", VM)
    events, last = call(env, "start_vm")
    assert last == {"error": "RUN_LIMIT|最多同时运行 3 台"}
    # A reconnect goes ahead: here into the pipeline, which finds the running VM
    # started without the loopback option.
    svc.config(device_config=gateway_config(free_port()))
    _, last = call(env, "reconnect_vm", {"id": "00000001"})
    assert last == {"error": "NEED_RESTART|这台虚拟机是旧版本启动的，还不能隐藏线路入口地址。请先关机，再启动一次"}
    assert "重新连接「vm 1」" in log_text(env)


def test_a_vm_the_hypervisor_lost_and_no_session(corvane, env, svc, tmp_path):
    _, last = call(env, "start_vm")
    assert last == {"error": "VM_MISSING|这台虚拟机在 Corvane 里已不存在，可以删除后重新创建"}
    _, last = call(env, "start_vm", {"id": "0000ffff"})
    assert last == {"error": "找不到这台虚拟机"}
    _, last = call(dict(env, VELTO_TEST_CORVMANAGE=str(tmp_path / "none")), "reconnect_vm")
    assert last == {"error": "NEED_CORVANE|未检测到 Corvane"}
    assert "VM_MISSING|这台虚拟机在 Corvane 里已不存在" in log_text(env)


class Served:
    """`velto-dev serve`: commands over its bridge, so that several run in one backend."""

    def __init__(self, env):
        self.token = "t" * 32
        self.proc = subprocess.Popen([DEV, "serve", "--port", "0", "--token", self.token], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(json.loads(self.proc.stdout.readline())["listening"].rsplit(":", 1)[1].rstrip("/"))

    def invoke(self, name, args):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        conn.request("POST", f"/__velto/invoke/{name}", json.dumps(args),
                     {"X-Velto-Token": self.token, "Content-Type": "application/json"})
        answer = json.loads(conn.getresponse().read())
        conn.close()
        return answer

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def test_one_start_at_a_time_and_cancel_in_the_agent_wait(corvane, env, svc, echo):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="1", agent="never")
    served = Served(e)
    try:
        first = {}
        runner = threading.Thread(target=lambda: first.update(served.invoke("start_vm", {"id": ID})))
        runner.start()
        wait_for(lambda: calls_of(corvane, "startvm"), "the VM's start", timeout=60)
        assert served.invoke("start_vm", {"id": ID})["err"] == "另一个操作正在进行，请稍候"
        wait_for(lambda: calls_of(corvane, "guestproperty", "wait", VM), "the agent wait",
                 timeout=60)
        asked = time.monotonic()
        assert served.invoke("cancel_task", {}) == {"ok": None}
        runner.join(timeout=30)
        assert first["err"] == "CANCELLED|已取消"
        assert time.monotonic() - asked < 5
    finally:
        served.close()



# ---- lists whose order the hypervisor and the agent rely on ----

def span_tool(tmp_path):
    """A CorvManage that hands every call to the stand-in and notes in spans.log when
    the call began (with its arguments) and when it ended: (tool path, log path)."""
    spans = tmp_path / "spans.log"
    tool = tmp_path / "span-tool" / "CorvManage"
    tool.parent.mkdir()
    tool.write_text(f"""#!/bin/sh
line="start\t$$"
for a in "$@"; do line="$line\t$a"; done
printf '%s\\n' "$line" >> "{spans}"
"{CORVMANAGE}" "$@"
rc=$?
printf 'end\t%s\\n' "$$" >> "{spans}"
exit $rc
""")
    tool.chmod(0o755)
    spans.touch()
    return str(tool), spans


def tool_runs(spans, first_line=0):
    """The runs noted from line `first_line` on, in the order they began: [args, began,
    ended] with line numbers (ended None while it runs)."""
    runs, open_runs = [], {}
    lines = spans.read_text(encoding="utf-8").splitlines()
    for n, line in enumerate(lines[first_line:], first_line):
        kind, pid, *args = line.split("\t")
        if kind == "start":
            open_runs[pid] = [args, n, None]
            runs.append(open_runs[pid])
        else:
            open_runs.pop(pid)[2] = n
    return runs


NET_KEYS = ["protocol", "host", "port", "uuid", "flow", "sni", "public_key", "short_id", "fingerprint", "kill_switch",
            "exit_country", "ssh_pass", "ready"]
WINDOW_RESET = ["GUI/Fullscreen", "GUI/Seamless", "GUI/Scale", "GUI/AutoresizeGuest", "GUI/ScaleFactor",
                "GUI/LastNormalWindowPosition", "GUI/LastScaleWindowPosition", "GUI/LastGuestSizeHint",
                "GUI/MenuBar/Enabled", "GUI/StatusBar/Enabled", "GUI/ShowMiniToolBar", "GUI/MiniToolBarAutoHide",
                "GUI/MiniToolBarAlignment", "GUI/VirtualScreenToHostScreen"]
DISPLAY_MODE = ["GUI/ScaleFactor", "GUI/Scale", "GUI/AutoresizeGuest", "GUI/LastGuestSizeHint", "GUI/MenuBar/Enabled",
                "GUI/StatusBar/Enabled", "GUI/RestrictedRuntimeViewMenuActions", "GUI/ShowMiniToolBar",
                "GUI/MiniToolBarAutoHide"]
TIME_SYNC = ["/Corvane/GuestAdd/CorvService/" + name for name in (
    "--timesync-interval", "--timesync-set-threshold", "--timesync-set-start", "--timesync-set-on-restore")]
CLEARED = ["/velto/status/" + key for key in ("agent", "vpn", "exit_ip", "last_error", "stage", "timing", "caps")] + [
    "/velto/net/ready", "/velto/ctl/shutdown", "/velto/ctl/sso_done"]


def rank_in(keys, args, form):
    """The run's place in a list of `form` runs (the arguments before the key) by its
    key, or None when it is none of them."""
    if args[:len(form)] != form or len(args) <= len(form) or args[len(form)] not in keys:
        return None
    return keys.index(args[len(form)])


def ordered_lists(args):
    """Each ordered list the run belongs to, with its place there."""
    places = {}
    places["configuration"] = rank_in(["/velto/net/" + k for k in NET_KEYS], args, ["guestproperty", "set", VM])
    if args[:1] == ["setextradata"]:
        # The window reset removes (no value); the display mode writes.
        places["window reset" if len(args) == 3 else "display mode"] = rank_in(
            WINDOW_RESET if len(args) == 3 else DISPLAY_MODE, args, ["setextradata", VM])
    if args == ["guestproperty", "delete", VM, "/velto/host/display"]:
        places["display mode"] = -1
    host = {("set", "/velto/host/screen"): 0, ("delete", "/velto/host/screen"): 0,
            ("delete", "/velto/host/display"): 1, ("set", "/velto/host/platform"): 2}
    host.update({("set", key): 3 + n for n, key in enumerate(TIME_SYNC)})
    if args[:1] == ["guestproperty"] and args[2:3] == [VM] and len(args) > 3:
        places["host facts"] = host.get((args[1], args[3]))
    places["cleared status"] = rank_in(CLEARED, args, ["guestproperty", "unset", VM])
    return {name: place for name, place in places.items() if place is not None}


def check_ordered(runs, what):
    """Per ordered list: its runs' keys in the list's order, each begun only once the
    one before had ended. Returns the lists' runs."""
    lists = {}
    for run in runs:
        for name, place in ordered_lists(run[0]).items():
            lists.setdefault(name, []).append((place, run))
    for name, members in lists.items():
        places = [place for place, _ in members]
        assert places == sorted(set(places)), f"{what}: {name} out of order: {[r[0] for _, r in members]}"
        for (_, before), (_, after) in zip(members, members[1:]):
            assert before[2] is not None and before[2] < after[1], (
                f"{what}: {name}: {after[0]} began while {before[0]} still ran")
    return {name: [run[0] for _, run in members] for name, members in lists.items()}


def stale_leftovers(corvane):
    """What an earlier run of the VM leaves for a start to clear or replace."""
    for key in CLEARED + ["/velto/host/display", "/velto/host/screen"]:
        corvane.run("guestproperty", "set", VM, key, "x")


def test_ordered_lists_reach_the_vm_in_their_order_at_every_start(corvane, env, svc, echo, tmp_path):
    e = prepare(corvane, env, svc, gateway_config(echo()))
    tool, spans = span_tool(tmp_path)
    e["VELTO_TEST_CORVMANAGE"] = tool
    # The first run of each list answers late, so a list whose runs went side by side
    # could not hide it.
    late = [["guestproperty", "set", VM, "/velto/net/protocol"], ["setextradata", VM, "GUI/Scale"],
            ["guestproperty", "delete", VM, "/velto/host/display"], ["guestproperty", "set", VM, TIME_SYNC[0]],
            ["guestproperty", "unset", VM, CLEARED[0]], ["guestproperty", "set", VM, "/velto/host/platform"]]
    (corvane.home / "faults.json").write_text(json.dumps([{"args": args, "delay": 3} for args in late]))

    def one(command, what):
        first = len(spans.read_text(encoding="utf-8").splitlines())
        _, last = call(e, command)
        assert last == {"result": None}, (what, last, log_text(e)[-3000:])
        return check_ordered(tool_runs(spans, first), what)

    stale_leftovers(corvane)
    first = one("start_vm", "the first start")
    again = one("reconnect_vm", "a reconnect")
    corvane.run("controlvm", VM, "poweroff")
    stale_leftovers(corvane)
    for key in ["/velto/host/platform"] + TIME_SYNC:
        corvane.run("guestproperty", "delete", VM, key)
    edit_vm(e, display={"reset_window": True})
    restart = one("start_vm", "a start with the window reset")

    configuration = [["guestproperty", "set", VM, "/velto/net/" + key] for key in NET_KEYS]
    for lists in (first, again, restart):
        assert [args[:4] for args in lists["configuration"]] == configuration
    for lists in (first, restart):
        assert [args[3] for args in lists["cleared status"]] == CLEARED
        host = [args[1:4:2] for args in lists["host facts"]]
        assert host[0][1] == "/velto/host/screen" and host[1:] == [
            ["delete", "/velto/host/display"], ["set", "/velto/host/platform"]] + [["set", key] for key in TIME_SYNC]
        assert len(lists["display mode"]) >= len(DISPLAY_MODE)
    assert "window reset" not in first and len(restart["window reset"]) > 1
    assert set(again) == {"configuration"}


# ---- host-core mode: the VM reaches the stand-in core on the Mac, which picks the route ----

CREDENTIAL = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"


@pytest.fixture
def vless_gateway(tmp_path):
    """The service's gateway entry (VLESS) on loopback for the stored device credential: its port."""
    proc = subprocess.Popen([sys.executable, os.path.join(SIM, "service", "gateway.py"), "--uuid", CREDENTIAL],
                            stdout=subprocess.PIPE, text=True)
    yield int(proc.stdout.readline())
    proc.kill()
    proc.wait()


def prepare_core(corvane, env, svc, tmp_path, gateway_port, echo_port, switches, route_pref="", **scenario):
    """A stopped VM whose agent speaks host-core and AEAD, a stored credential, a
    configuration with the reality gateway and an airport node, and the stand-in
    core's switches; the environment velto-dev runs with. The switches below keep the
    core's own route checks content with "reality" (fixed delays) while the VM's
    traffic over it fails, so the start itself has to move on."""
    need_root()
    home = tmp_path / "corehome"
    home.mkdir()
    (home / "switches.json").write_text(json.dumps(switches))
    config = gateway_config(gateway_port, host_core=True,
                            airport={"nodes": [{"id": 7, "name": "node 7", "region": "jp",
                                                "outbound": {"type": "direct", "tag": "n7"}}]})
    svc.config(device_config=config)
    subprocess.run([DEV, "cred", "set", f"credential:u@x:{ID}", CREDENTIAL], env=env, check=True, capture_output=True,
                   timeout=60)
    corvane.run("_sim", "addvm", VM)
    corvane.scenario(VM, caps="host-core,ss-aead", target=f"127.0.0.1:{echo_port}", vpn_tries=1, **scenario)
    edit_vm(env, route_pref=route_pref)
    return dict(env, SIM_CORE_HOME=str(home), VELTO_TEST_TIME_SCALE="0.5")


def test_a_failed_reality_route_switches_to_the_airport(corvane, env, svc, tmp_path, echo, vless_gateway):
    e = prepare_core(corvane, env, svc, tmp_path, vless_gateway, echo(),
                     {"dead": ["reality"], "delays": {"reality": 30, "airport": 42}})
    events, last = call(e, "start_vm", timeout=400)
    log = log_text(e)
    assert last == {"result": None}, f"{last}\n{log[-4000:]}"
    assert "「dev box」经直接 Reality没连上（vpn=failed gateway_unreachable），自动换到机场（经订阅节点到网关）再试" in log
    assert "虚拟机「0000abcd」这次没连上，外层连接换成 机场（经订阅节点到网关）" in log
    assert re.search(r"「dev box」用客户端内核模式连接（虚拟机连 10\.0\.2\.2:\d+，aes-128-gcm）", log)
    assert "模式=客户端内核 线路=core_airport" in log
    pushed = taken(corvane)
    assert len(pushed) == 2 and all(p["protocol"] == "ss-host" and p["ss_method"] == "aes-128-gcm" for p in pushed)
    assert "这条线路没连上，正在换到「机场（经订阅节点到网关）」重试…" in [p["msg"] for p in progress(events)]
    vm = state_vm(e)
    assert vm["core_port"] == int(pushed[0]["port"]) and vm["core_aead"] is True
    assert vm["core_routes"] == ["reality", "airport"] and vm["gw_pbk"] == "PBK"
    # The calling process took its core with it when it ended.
    assert cores_of(tmp_path / "corehome") == []


def test_a_pinned_route_that_fails_is_not_switched(corvane, env, svc, tmp_path, echo, vless_gateway):
    e = prepare_core(corvane, env, svc, tmp_path, vless_gateway, echo(),
                     {"dead": ["reality"], "delays": {"reality": 30, "airport": 42}}, route_pref="reality")
    _, last = call(e, "start_vm", timeout=400)
    log = log_text(e)
    assert last == {"error": "VPN_FAILED|网络没有连上：连不上网关服务器，可能是本机网络不通，或线路暂时被干扰"}, \
        f"{last}\n{log[-4000:]}"
    assert "「dev box」固定的线路（reality）没连上（vpn=failed gateway_unreachable），按用户的选择不自动换线路" in log
    assert "自动换到" not in log and len(taken(corvane)) == 1


def test_a_clock_skew_rejection_ends_the_start_without_a_switch(corvane, env, svc, tmp_path, echo, vless_gateway):
    skew = "ERROR inbound/shadowsocks[vm]: process connection: bad timestamp: diff 312s"
    e = prepare_core(corvane, env, svc, tmp_path, vless_gateway, echo(),
                     {"dead": ["reality"], "delays": {"reality": 30, "airport": 42}, "stderr": [skew]})
    _, last = call(e, "start_vm", timeout=400)
    assert last == {"error": "VPN_FAILED|网络没有连上：虚拟机的时间和这台电脑差了 312 秒（多半是电脑睡眠过），"
                             "连接被拒绝。重启一次虚拟机就能恢复"}
    assert "「dev box」虚拟机的时间和本机差了 312 秒" in log_text(e)


# ---- starts from a Mac in a test namespace ----

@contextlib.contextmanager
def service_inside(ns, svc, tmp_path):
    """The service stand-in at its own address inside `ns`: a socat bridge brings its
    port in through a Unix socket. The credential store's bus is a Unix socket already."""
    service_port = int(svc.url.rsplit(":", 1)[1])
    bridge = str(tmp_path / "service.sock")
    outside = subprocess.Popen(["socat", f"UNIX-LISTEN:{bridge},fork", f"TCP:127.0.0.1:{service_port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(bridge), "the service bridge")
        ns.popen(["socat", f"TCP-LISTEN:{service_port},bind=127.0.0.1,reuseaddr,fork", f"UNIX-CONNECT:{bridge}"],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(ns, service_port)
        yield
    finally:
        outside.kill()
        outside.wait()


def test_a_gateway_reached_only_through_the_local_proxy(corvane, env, svc, netns, tmp_path):
    # The start runs in a test namespace whose firewall refuses every direct path to
    # the gateway except microsocks' (user nobody), the system proxy.
    need_root()
    ns = netns()
    with service_inside(ns, svc, tmp_path):
        gateway = free_port()
        echo_gateway(ns, gateway)
        ns.sh(f"iptables -A OUTPUT -p tcp -d 127.0.0.1 --dport {gateway} -m owner ! --uid-owner nobody "
              "-j REJECT --reject-with tcp-reset")
        socks = free_port()
        ns.popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks)], user="nobody", stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
        wait_port(ns, socks)
        macos = tmp_path / "macos"
        macos.mkdir()
        (macos / "system_proxy.json").write_text(json.dumps({"SOCKSEnable": 1, "SOCKSProxy": "127.0.0.1",
                                                             "SOCKSPort": socks}))
        e = prepare(corvane, env, svc, gateway_config(gateway), scale="0.2")
        e.update(SIM_MACOS_HOME=str(macos), PATH=f"{SIM}/macos:" + e["PATH"])
        r = ns.run([DEV, "call", "start_vm", json.dumps({"id": ID})], env=e, timeout=240)
        assert json.loads(r.stdout.splitlines()[-1]) == {"result": None}, r.stdout[-2000:]
        log = log_text(e)
        assert "直连入口不通，但借道本机代理可以连上" in log
        assert re.search(rf"本机代理端口={socks}\b.* 借道本机代理=true", log), log


def test_a_vpn_failure_names_the_proxy_program_holding_the_tunnel(corvane, env, svc, netns, tmp_path):
    # The Mac's default route leads into tun0, which a program named like a known
    # proxy client holds and relays to the gateway's namespace: the gateway answers
    # through the tunnel, and the VM's exit fails.
    need_root()
    mac, gw = netns(), netns()
    relay = tun_relay(mac, "tun0", gw, "tun1", "clash-verge")
    mac.sh("ip addr add 10.7.0.1/30 dev tun0 && ip link set tun0 up && ip route add default dev tun0")
    gw.sh(f"ip addr add 10.7.0.2/30 dev tun1 && ip link set tun1 up && ip addr add {GW_ADDR}/32 dev lo")
    gateway = free_port()
    echo_gateway(gw, gateway, host=GW_ADDR)
    with service_inside(mac, svc, tmp_path):
        e = prepare(corvane, env, svc, gateway_config(gateway, host=GW_ADDR), scale="0.1", vpn="failed",
                    last_error="exit_unreachable:no route")
        r = mac.run([DEV, "call", "start_vm", json.dumps({"id": ID})], env=e, timeout=240)
    assert json.loads(r.stdout.splitlines()[-1]) == {
        "error": "VPN_FAILED|网络没有连上：已连上网关服务器，但出口线路不通，我们会尽快处理。检测到本机开着 TUN 类代理"
                 "（Clash Verge），它可能干扰了连接：请在代理软件里给网关服务器设置直连，或暂时关闭 TUN 模式后重试"}, r.stdout[-2000:]
    log = log_text(e)
    assert "检测到本机的 TUN 类代理（Clash Verge）：入口转发器会绕开它、直接连网关服务器" in log
    assert "TUN=Clash Verge " in log
    assert relay.poll() is None


def test_a_core_that_gives_up_falls_back_to_end_to_end(corvane, env, svc, tmp_path, echo, vless_gateway):
    # The first push stays "connecting" while the test ends the core again and again,
    # until its watchdog gives up (a restart that fails, or too many restarts); the
    # start then pushes the end-to-end form once more.
    # The clock of prepare_core: faster would give the core less time to get ready (8 s
    # of it) than a loaded machine needs, and the start would never use it.
    e = prepare_core(corvane, env, svc, tmp_path, vless_gateway, echo(), {"delays": {"reality": 30, "airport": 42}},
                     pushes=[{"vpn": "connecting"}, {"vpn": "up"}])
    done = threading.Event()

    def end_cores():
        while not done.is_set() and not re.search("一分钟内重启太多次|内核重启失败", log_text(e)):
            for pid in cores_of(tmp_path / "corehome"):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            done.wait(0.3)

    killer = threading.Thread(target=lambda: (wait_for(lambda: len(taken_or_none(corvane)) >= 1, "the first push",
                                                       timeout=200), end_cores()))
    killer.start()
    try:
        _, last = call(e, "start_vm", timeout=400)
    finally:
        done.set()
        killer.join()
    assert last == {"result": None}, last
    log = log_text(e)
    assert "「dev box」客户端内核模式没连上（vpn=- ，试过 ），退回端到端模式重试" in log
    pushed = taken(corvane)
    assert [p["protocol"] for p in pushed] == ["ss-host", "vless-reality"]
    assert state_vm(e)["core_port"] == 0


def taken_or_none(corvane):
    try:
        return taken(corvane)
    except FileNotFoundError:
        return []
