"""`velto-dev call export_diagnostics`: the support report against the hypervisor
stand-in (VM states, the engine from each VM's Corv.log, the status properties) and
the `open` stand-in that shows the file."""
import json
import os
import subprocess

from dl_support import wait_for
from vm_fixtures import SIM, corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
ON, OFF = "VELTO-0000aaaa", "VELTO-0000bbbb"


def report_env(corvane, tmp_path, **state):
    mac = tmp_path / "mac"
    env = dict(corvane.env, SIM_MACOS_HOME=str(mac), PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    data = tmp_path / "data"
    data.mkdir(exist_ok=True)
    (data / "state.json").write_text(json.dumps({"server_url": "", "email": "", **state}))
    return env


def export(env):
    r = subprocess.run([DEV, "call", "export_diagnostics"], env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, json.loads(r.stdout.splitlines()[-1])


def test_report_of_a_running_and_a_stopped_vm(corvane, tmp_path):
    corvane.run("_sim", "addvm", ON, "--running", "--log", "ENGINE: hardware assist VT-x")
    with open(os.path.join(corvane.folder(ON), "Logs", "Corv.log"), "a") as f:
        f.write("ENGINE: falling back to native\n")
    corvane.run("guestproperty", "set", ON, "/velto/status/agent", "ready")
    corvane.run("guestproperty", "set", ON, "/velto/status/vpn", "up")
    corvane.run("_sim", "addvm", OFF, "--log", "ENGINE: hardware assist AMD-V")
    env = report_env(corvane, tmp_path, email="a@b.c", server_url="https://svc.test", vms=[
        {"id": "0000aaaa", "name": "工作", "machine": ON},
        {"id": "0000bbbb", "name": "备用", "machine": OFF, "device_id": "dev-1", "subscription_id": "sub-9"}])

    rc, out = export(env)
    assert rc == 0, out
    path = out["result"]
    assert os.path.dirname(path) == str(tmp_path / "data" / "diagnostics")
    assert os.path.basename(path).startswith("velto-diag-") and path.endswith(".txt")
    lines = open(path, encoding="utf-8").read().split("\n")
    assert lines[0].startswith("VELTO 诊断信息  ")
    assert lines[1] == "程序版本 0.2.47  系统版本 -"
    assert lines[2] == "账号 a@b.c  服务器 https://svc.test"
    assert lines[3] == "安装 ID " + open(tmp_path / "data" / "diag" / "install").read().strip()
    assert lines[4].startswith("Corvane 3.2.1")
    assert lines[5] == f"虚拟机 工作（{ON}）运行中  引擎 native"
    assert lines[6] == "    虚拟机 ID -  创建时选的订阅 -"
    assert lines[7] == "    agent=ready vpn=up stage=- last_error=- leak_check=- image_version=- timing=-"
    assert lines[8] == f"虚拟机 备用（{OFF}）未运行  引擎 AMD-V"
    assert lines[9] == "    虚拟机 ID dev-1  创建时选的订阅 sub-9"
    log_at = lines.index("—— 运行日志（最近 500 条）——")
    checks = lines[10:log_at - 1]
    assert len(checks) == 5 and all(line.startswith(("[ok] ", "[warn] ", "[fail] ")) for line in checks), checks
    assert lines[log_at - 1] == ""

    def opened():
        log = tmp_path / "mac" / "open.log"
        return log.exists() and ["-R", path] in [json.loads(x) for x in log.read_text().splitlines()]
    wait_for(opened)


def test_report_without_the_hypervisor_and_an_unwritable_folder(corvane, tmp_path):
    env = report_env(corvane, tmp_path, vms=[{"id": "0000aaaa", "name": "工作", "machine": ON}])
    env["VELTO_TEST_CORVMANAGE"] = str(tmp_path / "no-such-tool")
    rc, out = export(env)
    assert rc == 0, out
    text = open(out["result"], encoding="utf-8").read()
    assert "\n未检测到 Corvane\n" in text and "虚拟机 工作" not in text
    assert not list((tmp_path / "data").glob("state.json.bad-*"))

    (tmp_path / "data" / "diagnostics").rename(tmp_path / "old")
    (tmp_path / "data" / "diagnostics").write_text("a file in the way")
    rc, out = export(env)
    assert rc == 1 and out["error"] in ("File exists", "Not a directory")
