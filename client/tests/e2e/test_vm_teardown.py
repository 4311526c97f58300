"""Stopping, resetting and deleting VMs through `velto-dev call stop_vm|reset_vm|delete_vm`
against the CorvManage stand-in (with its call log and fault rules), the service
stand-in and a private keyring; one whole start and stop runs the stand-in VM and
its agent for real, in one `velto-dev serve` backend."""
import json
import os

import pytest

from net_fixtures import log_text
from test_vm_start import Served, call, calls_of, echo, gateway_config, listening, prepare, state_vm  # noqa: F401
from vm_fixtures import ID, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

SCALE = "0.01"
CREDENTIAL = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"


def fast(env):
    return dict(env, VELTO_TEST_TIME_SCALE=SCALE)


def faults(corvane, *rules):
    with open(corvane.home / "faults.json", "w", encoding="utf-8") as f:
        json.dump(list(rules), f)


def state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)


def after(calls, first):
    """The calls after the first one equal to `first`."""
    return calls[calls.index(first) + 1:]


def stop_calls(corvane):
    calls = calls_of(corvane)
    return after(calls, ["guestproperty", "set", VM, "/velto/ctl/shutdown", "1", "--flags", "TRANSIENT"])


# ---- stop ----

def test_a_guest_that_ignores_both_requests_is_powered_off_after_22_polls(corvane, env):
    corvane.run("_sim", "addvm", VM, "--running")  # no guest behind it: nothing answers
    _, last = call(fast(env), "stop_vm")
    assert last == {"result": None}
    calls = stop_calls(corvane)
    assert calls[0] == ["controlvm", VM, "acpipowerbutton"]
    polls = calls[1:calls.index(["controlvm", VM, "poweroff"])]
    assert polls == [["showvminfo", VM, "--machinereadable"]] * 22
    assert corvane.info(VM)["VMState"] == "poweroff"
    assert "正在关闭「dev box」" in log_text(env)

    # Stopped already: nothing is sent, the stop still succeeds.
    before = len(calls_of(corvane))
    _, last = call(fast(env), "stop_vm")
    assert last == {"result": None}
    assert calls_of(corvane)[before:] == [["showvminfo", VM, "--machinereadable"]]


def test_a_failed_power_off_of_a_vm_that_still_runs_is_the_error(corvane, env):
    corvane.run("_sim", "addvm", VM, "--running")
    faults(corvane, {"args": ["controlvm", VM, "poweroff"], "stderr": "CORV_E_INVALID_VM_STATE\n"})
    _, last = call(fast(env), "stop_vm")
    assert last == {"error": "CorvManage controlvm 失败：CORV_E_INVALID_VM_STATE"}
    assert stop_calls(corvane)[-1] == ["showvminfo", VM, "--machinereadable"]  # read once more after the failure
    assert "关闭失败：CorvManage controlvm" in log_text(env)


def test_a_started_vm_stops_on_the_agents_request_and_its_forwarder_ends(corvane, env, svc, echo):
    e = prepare(corvane, env, svc, gateway_config(echo()), scale="0.2",
                identity={"exit_ip": "198.51.100.7", "hostname": "devbox"})
    served = Served(e)
    try:
        assert served.invoke("start_vm", {"id": ID}) == {"ok": None}
        port = state_vm(e)["fwd_port"]
        assert listening(port)
        vm = served.invoke("list_vms", {})["ok"]["vms"][0]
        assert (vm["state"], vm["vpn"], vm["exit_ip"], vm["assigned_ip"]) == (
            "running", "up", "198.51.100.7", "203.0.113.9")

        assert served.invoke("stop_vm", {"id": ID}) == {"ok": None}
        calls = stop_calls(corvane)
        assert ["controlvm", VM, "poweroff"] not in calls
        assert len([c for c in calls if c[0] == "showvminfo"]) < 5
        assert not listening(port)
        assert served.invoke("list_vms", {})["ok"]["vms"][0]["state"] == "poweroff"
    finally:
        served.close()


# ---- reset ----

def machine_with_data_disk(corvane, env, tmp_path):
    """A stopped VM with a data disk and a shared folder, its factory snapshot taken;
    then the shared folder moved on the Mac. Its data disk path."""
    corvane.run("_sim", "addvm", VM)
    disk = os.path.join(env["VELTO_DATA_DIR"], "disks", ID + "-data.vdi")
    os.makedirs(os.path.dirname(disk))
    controller = corvane.info(VM)["storagecontrollername0"]
    corvane.run("createmedium", "disk", "--filename", disk, "--size", "51200")
    corvane.run("storagectl", VM, "--name", controller, "--portcount", "2")
    corvane.run("storageattach", VM, "--storagectl", controller, "--port", "1", "--device", "0", "--type", "hdd",
                "--medium", disk, "--mtype", "writethrough")
    old_share, new_share = tmp_path / "share-old", tmp_path / "moved" / "share"
    old_share.mkdir()
    corvane.run("sharedfolder", "add", VM, "--name", "velto-share", "--hostpath", str(old_share), "--automount",
                "--auto-mount-point", "/home/vmuser/Shared")
    corvane.run("snapshot", VM, "take", "factory")
    edit_vm(env, data_disk=disk, share_dir=str(new_share))
    return disk, new_share


def test_a_reset_restores_the_snapshot_renews_the_data_disk_and_maps_a_moved_share(corvane, env, tmp_path):
    disk, share = machine_with_data_disk(corvane, env, tmp_path)
    with open(disk, "a", encoding="utf-8") as f:
        f.write("the user's data\n")
    _, last = call(fast(env), "reset_vm")
    assert last == {"result": None}, last
    assert ["snapshot", VM, "restore", "factory"] in calls_of(corvane, "snapshot")
    with open(disk, encoding="utf-8") as f:
        assert "the user's data" not in f.read()
    info = corvane.info(VM)
    assert info["SharedFolderPathMachineMapping1"] == str(share) and share.is_dir()
    assert info[f'"{info["storagecontrollername0"]}-1-0"'] == disk
    assert "「dev box」恢复出厂" in log_text(env)


# ---- delete ----

def three_vms(env, keyring):
    """The VM of the fixture and two more, the first selected, with keychain entries."""
    s = state(env)
    first = dict(s["vms"][0], device_id="dev-1")
    s["vms"] = [first, {"id": "0000abce", "name": "two", "machine": "VELTO-0000abce"},
                {"id": "0000abcf", "name": "three", "machine": "VELTO-0000abcf"}]
    s["selected"] = ID
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), "w", encoding="utf-8") as f:
        json.dump(s, f)
    keyring.store(f"credential:u@x:{ID}", CREDENTIAL)
    keyring.store(f"relay:u@x:{ID}", "relay secret")


def assert_gone(corvane, env, keyring, folder):
    assert keyring.lookup(f"credential:u@x:{ID}") is None and keyring.lookup(f"relay:u@x:{ID}") is None
    assert not os.path.exists(folder)
    s = state(env)
    assert [vm["id"] for vm in s["vms"]] == ["0000abce", "0000abcf"] and s["selected"] == "0000abce"
    assert f'"{VM}"' not in corvane.run("list", "vms").stdout


def test_a_delete_while_signed_out_notes_the_authorisation_left_at_the_service(corvane, env, keyring):
    three_vms(env, keyring)
    corvane.run("_sim", "addvm", VM, "--running")
    folder = corvane.folder(VM)
    assert call(env, "logout", {})[1] == {"result": None}
    _, last = call(fast(env), "delete_vm")
    note = {"text": "未登录，无法移除服务器上的网络授权，请联系管理员手动移除", "key": "be.del.signed_out", "args": {}}
    assert last == {"result": {"text": "已删除。注意：" + note["text"], "key": "be.del.done_note",
                               "args": {"note": note}}}
    assert_gone(corvane, env, keyring, folder)
    assert "已删除「dev box」（订阅不受影响）" in log_text(env)


def test_a_delete_the_service_refuses_still_removes_everything_here(corvane, env, svc, keyring):
    three_vms(env, keyring)
    corvane.run("_sim", "addvm", VM)
    folder = corvane.folder(VM)
    svc.faults({"path": "/api/devices/dev-1", "method": "DELETE", "status": 500})
    _, last = call(fast(env), "delete_vm")
    assert last["result"]["text"].startswith("已删除。注意：网络授权移除失败（"), last
    assert last["result"]["text"].endswith("），请联系管理员手动移除")
    assert last["result"]["args"]["note"]["key"] == "be.del.release_failed"
    assert_gone(corvane, env, keyring, folder)


def test_the_forced_clean_up_removes_only_the_machines_own_media(corvane, env, svc, keyring, tmp_path):
    three_vms(env, keyring)
    svc.add_account("u@x", "pw", devices=["dev-1"])
    disk, _ = machine_with_data_disk(corvane, env, tmp_path)
    folder = corvane.folder(VM)
    corvane.run("_sim", "addvm", "VELTO-0000abce")
    others_disk = os.path.join(corvane.folder("VELTO-0000abce"), "VELTO-0000abce-disk1.vdi")
    iso = tmp_path / "media" / "install.ISO"
    mine = tmp_path / "user" / "mine.vdi"
    for path in (iso, mine):
        path.parent.mkdir()
        path.write_text("keep me\n")
    controller = corvane.info(VM)["storagecontrollername0"]
    corvane.run("storagectl", VM, "--name", controller, "--portcount", "5")
    for port, medium, kind in [(2, iso, "dvddrive"), (3, others_disk, "hdd"), (4, mine, "hdd")]:
        corvane.run("storageattach", VM, "--storagectl", controller, "--port", str(port), "--device", "0",
                    "--type", kind, "--medium", str(medium), "--mtype", "shareable")
    faults(corvane, {"args": ["unregistervm", VM, "--delete"], "stderr": "CORV_E_OBJECT_IN_USE\n", "times": 5})

    _, last = call(fast(env), "delete_vm")
    assert last == {"result": {"text": "已删除", "key": "be.del.done", "args": {}}}, last
    assert len(calls_of(corvane, "unregistervm", VM, "--delete")) == 5
    assert ["unregistervm", VM] in calls_of(corvane, "unregistervm")
    assert not os.path.exists(disk) and not os.path.exists(folder)
    assert iso.read_text() == "keep me\n" and mine.read_text() == "keep me\n" and os.path.exists(others_disk)
    assert "正常删除失败，改用强制清理：" in log_text(env)


def test_a_delete_without_the_hypervisor_still_forgets_the_vm(corvane, env, svc, keyring, tmp_path):
    three_vms(env, keyring)
    svc.add_account("u@x", "pw", devices=["dev-1"])
    _, last = call(dict(fast(env), VELTO_TEST_CORVMANAGE=str(tmp_path / "none")), "delete_vm")
    assert last["result"]["text"] == "已删除"
    assert [r["method"] for r in svc.requests("/api/devices/dev-1")] == ["DELETE"]
    assert keyring.lookup(f"credential:u@x:{ID}") is None
    assert [vm["id"] for vm in state(env)["vms"]] == ["0000abce", "0000abcf"]


@pytest.mark.parametrize("command", ["stop_vm", "reset_vm"])
def test_stop_and_reset_need_the_hypervisor_and_the_vm(corvane, env, tmp_path, command):
    _, last = call(dict(env, VELTO_TEST_CORVMANAGE=str(tmp_path / "none")), command)
    assert last == {"error": "未检测到 Corvane"}
    _, last = call(env, command, {"id": "0000ffff"})
    assert last == {"error": "找不到这台虚拟机"}
