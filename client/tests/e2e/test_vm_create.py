"""Creating a VM through `velto-dev call create_vm`, from a Mac without the hypervisor
to a running VM: the service stand-in publishes its signed hypervisor package and
image, the macOS stand-ins install the package (hdiutil, pkgutil, osascript,
installer), the CorvManage stand-in imports the template, clones it and starts the
stand-in VM, whose agent takes the VPN through the real entrance forwarder. And
every failure after the clone leaves neither machine nor disk nor a changed
state.json behind."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from net_fixtures import log_text, need_root, wait_for, wait_log  # noqa: F401
from page_harness import DevServe
from test_vm_start import echo, gateway_config  # noqa: F401 (fixture)
from vm_fixtures import SIM, corvane, keyring, svc  # noqa: F401 (fixtures)

DEV = os.environ["VELTO_DEV"]
CREATE = {"name": "dev box", "subscriptionId": "s1", "allowCorvaneInstall": True}


def installed_tool(mac):
    return str(mac / "root" / "Applications" / "Corvane.app" / "Contents" / "MacOS" / "CorvManage")


@pytest.fixture
def mac(tmp_path):
    home = tmp_path / "mac"
    home.mkdir()
    (home / "df.json").write_text(json.dumps({"available_kib": 200 << 20}))
    return home


@pytest.fixture
def world(tmp_path, corvane, svc, keyring, mac):
    """Signed in as u@x (3 VMs bought) on a Mac without the hypervisor; the service
    offers both assets."""
    svc.add_account("u@x", "pw", vm_count=3)
    svc.release("corvane", "3.2.1r4711")
    svc.release("image", "1.0.0")
    e = keyring.env({**svc.env(), "SIM_CORVANE_HOME": corvane.env["SIM_CORVANE_HOME"],
                     "VELTO_DATA_DIR": str(tmp_path / "data"), "VELTO_TEST_CORVMANAGE": installed_tool(mac),
                     "SIM_MACOS_HOME": str(mac), "VELTO_TEST_MAC_FACTS": "1",
                     "PATH": os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"],
                     "VELTO_TEST_SIGNING_PUBKEY": svc.release_key(), "VELTO_TEST_TIME_SCALE": "0.1",
                     "VELTO_HOST_CORE": "off"})
    r = subprocess.run([DEV, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"})],
                       env=e, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return e


def call(env, command, args, timeout=300):
    r = subprocess.run([DEV, "call", command, json.dumps(args)], env=env, capture_output=True, text=True,
                       timeout=timeout)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    assert lines and "event" not in lines[-1], r.stdout + r.stderr
    return [line["payload"] for line in lines if line.get("event") == "progress"], lines[-1]


def tool_calls(corvane, *prefix):
    try:
        with open(corvane.home / "calls.log") as f:
            calls = [json.loads(line) for line in f]
    except FileNotFoundError:
        return []
    return [c for c in calls if c[:len(prefix)] == list(prefix)]


def machines(corvane):
    return re.findall(r'^"([^"]+)"', corvane.run("list", "vms").stdout, re.M)


def state_bytes(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), "rb") as f:
        return f.read()


def fault(corvane, *rules):
    corvane.home.mkdir(exist_ok=True)
    (corvane.home / "faults.json").write_text(json.dumps(list(rules)))


def test_a_vm_is_created_from_nothing_and_runs(world, corvane, svc, echo, mac):
    need_root()
    svc.config(device_config=gateway_config(echo()))
    events, last = call(world, "create_vm", CREATE)
    assert "result" in last, last
    vm_id = last["result"]
    assert re.fullmatch(r"[0-9a-f]{8}", vm_id)
    assert events[-1] == {"msg": "全部完成", "pct": 100, "step": "done"}
    assert [p["step"] for p in events][:3] == ["precheck", "precheck", "velto"]
    machine = "VELTO-" + vm_id
    assert set(machines(corvane)) == {"VELTO-Template", machine}
    info = corvane.info(machine)
    assert info["VMState"] == "running"
    assert info["SnapshotName"] == "factory"
    disk = os.path.join(world["VELTO_DATA_DIR"], "disks", f"{vm_id}-data.vdi")
    assert os.path.isfile(disk) and disk in info.values()
    state = json.loads(state_bytes(world))
    entry = next(v for v in state["vms"] if v["id"] == vm_id)
    assert state["selected"] == vm_id
    assert entry["machine"] == machine and entry["name"] == "dev box" and entry["subscription_id"] == "s1"
    assert entry["share_dir"] == os.path.join(world["HOME"], "VELTO-Shared", "dev-box")
    assert state["template_ready"] and state["image_version"] == "1.0.0" == entry["image_version"]
    # The hypervisor came from the service's package, installed by the administrator
    # step with its prompt; the downloaded package is gone afterwards.
    with open(mac / "osascript.log") as f:
        assert [json.loads(line)["prompt"] for line in f] == ["VELTO 需要安装 Corvane 来运行虚拟机。"]
    assert not os.listdir(os.path.join(world["VELTO_DATA_DIR"], "cache"))
    cpus, memory = tool_calls(corvane, "import")[0][7:11:2]
    assert (cpus, memory) == ("4", "4096")

    # A second creation finds the template current: one "image" report, no download,
    # no import. Its snapshot fails, and everything it made is taken back.
    svc.clear_log()
    before = state_bytes(world)
    fault(corvane, {"args": ["snapshot", "*", "take"], "stderr": "snapshot store is full"})
    events, last = call(world, "create_vm", {"name": "second", "allowCorvaneInstall": False})
    assert "snapshot store is full" in last.get("error", ""), last
    steps = [p["step"] for p in events]
    assert steps.count("image") == 1
    assert events[steps.index("image") + 1] == {"msg": "正在创建虚拟机…", "pct": None, "step": "import"}
    assert not svc.requests("/dl/")
    assert len(tool_calls(corvane, "import")) == 1
    assert set(machines(corvane)) == {"VELTO-Template", machine}
    assert sorted(os.listdir(os.path.join(world["VELTO_DATA_DIR"], "disks"))) == [f"{vm_id}-data.vdi"]
    assert state_bytes(world) == before


def template_and_state(world, corvane):
    """A template in place (from a creation whose clone failed) and the state.json bytes."""
    fault(corvane, {"args": ["clonevm"], "stderr": "no clone today", "times": 1})
    _, last = call(world, "create_vm", CREATE)
    assert "no clone today" in last.get("error", ""), last
    assert machines(corvane) == ["VELTO-Template"]
    return state_bytes(world)


@pytest.mark.parametrize("rule,cause", [
    ({"args": ["snapshot", "*", "take"], "stderr": "snapshot store is full"}, "snapshot store is full"),
    ({"args": ["storageattach"], "stderr": "port is busy"}, "port is busy"),
    ({"args": ["createmedium"], "stderr": "medium exists"}, "medium exists"),
])
def test_a_failure_after_the_clone_takes_the_machine_back(world, corvane, svc, rule, cause):
    before = template_and_state(world, corvane)
    fault(corvane, rule)
    # The failure event is uploaded in the background; refused, it stays queued to be read.
    svc.faults({"path": "/api/diag", "status": 503})
    events, last = call(world, "create_vm", CREATE)
    assert cause in last.get("error", ""), last
    made = [c[3] for c in tool_calls(corvane, "clonevm")][-1]
    assert made.startswith("VELTO-") and made not in machines(corvane)
    assert not os.listdir(os.path.join(world["VELTO_DATA_DIR"], "disks"))
    assert state_bytes(world) == before
    failed = diag_events(world)[-1]
    assert (failed["kind"], failed["code"], failed["stage"]) == ("start_fail", "IMPORT_FAILED", "import")


def test_a_creation_killed_after_the_clone_is_swept_at_the_next_start(world, corvane):
    template_and_state(world, corvane)
    # A VM that state.json knows, powered off as a leftover would be, and a machine
    # named like a created one that nothing owns.
    data = world["VELTO_DATA_DIR"]
    state = json.loads(state_bytes(world))
    state["vms"] = [{"id": "0000abcd", "name": "kept", "machine": "VELTO-0000abcd"}]
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump(state, f)
    corvane.run("_sim", "addvm", "VELTO-0000abcd")
    corvane.run("_sim", "addvm", "VELTO-00005eed")
    # The creation is killed while it attaches its data disk: machine and disk exist.
    fault(corvane, {"args": ["storageattach"], "hang": True})
    proc = subprocess.Popen([DEV, "call", "create_vm", json.dumps(CREATE)], env=world, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: tool_calls(corvane, "storageattach"), "the creation to attach its disk", timeout=240)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    made = [c[3] for c in tool_calls(corvane, "clonevm")][-1]
    vm_id = made[len("VELTO-"):]
    assert made in machines(corvane)
    assert os.listdir(os.path.join(data, "disks")) == [f"{vm_id}-data.vdi"]
    assert json.loads(state_bytes(world))["creating"] == [{"id": vm_id, "machine": made, "pid": proc.pid}]
    (corvane.home / "faults.json").unlink()

    with DevServe(world, ["--background"]):
        wait_log(world, "已清理没有创建完的虚拟机 VELTO-00005eed", "the sweep", timeout=120)
        wait_for(lambda: "creating" not in json.loads(state_bytes(world)), "the note to go", timeout=60)
    assert sorted(machines(corvane)) == ["VELTO-0000abcd", "VELTO-Template"]
    assert not os.listdir(os.path.join(data, "disks"))
    assert f"已清理没有创建完的虚拟机 {made}（创建它的进程已经不在了）" in log_text(world)
    assert "已清理没有创建完的虚拟机 VELTO-00005eed（state.json 里没有它的记录）" in log_text(world)
    assert [v["machine"] for v in json.loads(state_bytes(world))["vms"]] == ["VELTO-0000abcd"]
    changes = ("unregistervm", "modifyvm", "storageattach", "storagectl", "snapshot", "startvm", "controlvm",
               "sharedfolder", "closemedium")
    assert not [c for c in tool_calls(corvane) if c[0] in changes and "VELTO-0000abcd" in c], "a known VM is untouched"


def diag_events(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "diag", "queue.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def test_a_hand_placed_image_is_imported_and_kept(world, corvane, svc):
    images = os.path.join(world["VELTO_DATA_DIR"], "images")
    os.makedirs(images)
    manual = os.path.join(images, "velto-1.0.0.ova")
    shutil.copy(os.path.join(svc.folder, "releases", "velto-1.0.0.ova"), manual)
    fault(corvane, {"args": ["clonevm"], "stderr": "stop here"})
    events, last = call(world, "create_vm", CREATE)
    assert "stop here" in last.get("error", ""), last
    assert not svc.requests("/dl/image/")
    assert tool_calls(corvane, "import")[0][1] == manual and os.path.isfile(manual)
    assert "使用手动放置的系统文件 velto-1.0.0.ova，不用下载" in log_text(world)
    # The data folder is not the default one, so the machines live in its own folder.
    assert tool_calls(corvane, "import")[0][-2:] == ["--basefolder", os.path.join(world["VELTO_DATA_DIR"], "vms")]


def test_an_earlier_complete_download_is_imported_and_then_removed(world, corvane, svc):
    cache = os.path.join(world["VELTO_DATA_DIR"], "cache")
    os.makedirs(cache)
    earlier = os.path.join(cache, "velto-1.0.0.ova")
    shutil.copy(os.path.join(svc.folder, "releases", "velto-1.0.0.ova"), earlier)
    fault(corvane, {"args": ["clonevm"], "stderr": "stop here"})
    _, last = call(world, "create_vm", CREATE)
    assert "stop here" in last.get("error", ""), last
    assert not svc.requests("/dl/image/")
    assert tool_calls(corvane, "import")[0][1] == earlier and not os.path.exists(earlier)


def test_a_downloaded_image_with_its_chunk_manifest_becomes_the_seed(world, corvane, svc):
    svc.release("image", "1.0.1", chunks=True)
    fault(corvane, {"args": ["clonevm"], "stderr": "stop here"})
    _, last = call(world, "create_vm", CREATE)
    assert "stop here" in last.get("error", ""), last
    assert svc.requests("/dl/image/velto-1.0.1.ova")
    seed = os.path.join(world["VELTO_DATA_DIR"], "cache", "seed")
    assert sorted(os.listdir(seed)) == ["image.chunks.json", "image.ova"]
    with open(os.path.join(seed, "image.ova"), "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == svc.config()["manifest"]["image"]["sha256"]
    assert not os.path.exists(os.path.join(world["VELTO_DATA_DIR"], "cache", "velto-1.0.1.ova"))
    assert "已把这版镜像留作下次增量更新的种子" in log_text(world)


@pytest.mark.parametrize("extra,error", [
    ({"arch": "x86_64"}, "NO_IMAGE|"),
    ({"signature": "bad"}, "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载"),
])
def test_an_image_this_mac_cannot_take_is_refused(world, corvane, svc, extra, error):
    svc.release("image", "1.0.1", **extra)
    _, last = call(world, "create_vm", CREATE)
    assert last.get("error", "").startswith(error), last
    assert not tool_calls(corvane, "import")


def test_a_state_file_that_cannot_be_written_takes_the_machine_back(world, corvane):
    need_root()
    data = world["VELTO_DATA_DIR"]
    before = template_and_state(world, corvane)
    for sub in ("disks", "cache", "logs", "diag", "vms"):
        os.makedirs(os.path.join(data, sub), exist_ok=True)
    # The data folder is read-only in a mount namespace of its own, apart from the
    # folders that the steps before the state's save write to.
    rebinds = "; ".join(f'mount --bind "$D/{sub}" "$D/{sub}"' for sub in ("disks", "cache", "logs", "diag", "vms"))
    script = (f'set -e; mount --bind "$D" "$D"; {rebinds}; mount -o remount,bind,ro "$D"; '
              f'exec "$DEV" call create_vm "$ARGS"')
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       env=dict(world, D=data, DEV=DEV, ARGS=json.dumps(CREATE)),
                       capture_output=True, text=True, timeout=300)
    last = json.loads(r.stdout.splitlines()[-1])
    assert last.get("error", "").startswith("写入状态文件失败"), r.stdout + r.stderr
    made = [c[3] for c in tool_calls(corvane, "clonevm")][-1]
    assert made not in machines(corvane)
    assert not os.listdir(os.path.join(data, "disks"))
    assert state_bytes(world) == before


def test_no_quota_ends_before_the_mac_is_checked(world, svc):
    svc.add_account("u@x", "pw", vm_count=2, devices=["d1", "d2"])
    events, last = call(world, "create_vm", CREATE)
    assert last == {"error": "NO_QUOTA|已购买 2 台，已创建 2 台"}
    assert [p["msg"] for p in events] == ["正在检查购买数量…"]


def test_without_permission_a_missing_hypervisor_is_asked_for(world, mac):
    events, last = call(world, "create_vm", dict(CREATE, allowCorvaneInstall=False))
    assert last == {"error": "NEED_CORVANE|需要先安装 Corvane"}
    assert not (mac / "hdiutil.log").exists()


def test_names_are_checked_first(world):
    _, last = call(world, "create_vm", dict(CREATE, name="一二三四五六七八九十一二三四五六七八九十一"))
    assert last == {"error": "BAD_NAME|名称最长 20 个字"}
