"""The system upgrade through `velto-dev call upgrade_vm` (and `velto-dev serve` where
commands run side by side): the service stand-in offers a newer signed image, the
CorvManage stand-in imports it as the template, clones the new machine and takes its
snapshot (or fails where a fault rule says), and the stand-in VM boots headless for
the migration, its agent answering "mounted", "none" or nothing."""
import json
import os
import re
import threading

import pytest

from net_fixtures import log_text, need_root, wait_for
from test_vm_start import Served, calls_of
from vm_fixtures import ID, SIM, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)
from test_vm_create import call, fault, machines

NEW = "2026.02.01"
DISK_SLOT = "{}-1-0"


@pytest.fixture
def world(env, svc, tmp_path):
    """Signed in, the VM "dev box" on 2026.01.01 without a data disk, the service
    offering 2026.02.01, a Mac of 8 CPUs and 16 GiB with room for the import."""
    mac = tmp_path / "mac"
    mac.mkdir()
    (mac / "df.json").write_text(json.dumps({"available_kib": 200 << 20}))
    svc.release("image", NEW)
    edit_vm(env, image_version="2026.01.01", share_dir=str(tmp_path / "share"))
    return dict(env, SIM_MACOS_HOME=str(mac), VELTO_TEST_MAC_FACTS="1", VELTO_TEST_SIGNING_PUBKEY=svc.release_key(),
                PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"], VELTO_TEST_TIME_SCALE="0.2",
                VELTO_HOST_CORE="off")


def state_vm(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["vms"][0]


def disk_path(env):
    return os.path.join(env["VELTO_DATA_DIR"], "disks", ID + "-data.vdi")


def data_slot(corvane, machine):
    info = corvane.info(machine)
    return info.get(f'"{info["storagecontrollername0"]}-1-0"', "none")


def upgraded_machine(corvane):
    names = [m for m in machines(corvane) if re.fullmatch(rf"{VM}-\d+", m)]
    assert len(names) == 1, machines(corvane)
    return names[0]


def with_data_disk(corvane, env):
    """The VM with its data disk made and attached, as a VM created by this client has."""
    disk = disk_path(env)
    os.makedirs(os.path.dirname(disk), exist_ok=True)
    controller = corvane.info(VM)["storagecontrollername0"]
    corvane.run("createmedium", "disk", "--filename", disk, "--size", "51200")
    corvane.run("storagectl", VM, "--name", controller, "--portcount", "2")
    corvane.run("storageattach", VM, "--storagectl", controller, "--port", "1", "--device", "0", "--type", "hdd",
                "--medium", disk, "--mtype", "writethrough")
    edit_vm(env, data_disk=disk)
    return disk


def test_a_migration_moves_the_files_and_changes_made_meanwhile_stay(corvane, world):
    need_root()
    # A VM left running with nothing behind it: its stop runs the whole poll sequence,
    # and a cancel pressed meanwhile must not end the upgrade that follows.
    corvane.run("_sim", "addvm", VM, "--running")
    corvane.scenario(VM, data_disk="mounted", data_disk_delay=30)
    served = Served(world)
    try:
        stopped = {}
        stopper = threading.Thread(target=lambda: stopped.update(served.invoke("stop_vm", {"id": ID})))
        stopper.start()
        wait_for(lambda: calls_of(corvane, "controlvm", VM, "acpipowerbutton"), "the stop's power button", timeout=60)
        assert served.invoke("cancel_task", {}) == {"ok": None}
        stopper.join(timeout=120)
        assert stopped == {"ok": None}

        upgraded = {}
        upgrader = threading.Thread(target=lambda: upgraded.update(served.invoke("upgrade_vm", {"id": ID})))
        upgrader.start()
        wait_for(lambda: calls_of(corvane, "startvm", VM), "the migration boot", timeout=120)
        # While the agent moves the files, the user renames the VM and changes its zoom.
        assert served.invoke("rename_vm", {"id": ID, "name": " renamed box "}) == {"ok": "renamed box"}
        assert served.invoke("set_display_prefs", {"id": ID, "vmZoom": 150, "fusionZoom": 125})["ok"]["vm_zoom"] == 150
        upgrader.join(timeout=300)
    finally:
        served.close()

    assert upgraded == {"ok": NEW}, upgraded
    assert calls_of(corvane, "startvm", VM) == [["startvm", VM, "--type", "headless"]]
    machine = upgraded_machine(corvane)
    assert VM not in machines(corvane)
    disk = disk_path(world)
    assert data_slot(corvane, machine) == disk and os.path.isfile(disk)
    assert corvane.info(machine)["SnapshotName"] == "factory"
    assert corvane.info(machine)["SharedFolderPathMachineMapping1"] == state_vm(world)["share_dir"]
    vm = state_vm(world)
    assert (vm["machine"], vm["image_version"], vm["data_disk"], vm["fwd_ready"]) == (machine, NEW, disk, False)
    assert vm["name"] == "renamed box" and vm["display"] == {"vm_zoom": 150, "fusion_zoom": 125}
    log = log_text(world)
    assert f"「dev box」系统更新：2026.01.01 → {NEW}" in log and f"系统已更新到 {NEW}" in log


@pytest.mark.parametrize("scenario,cause", [
    ({"data_disk": "none"}, "虚拟机没有用上数据盘（系统版本太旧，不支持数据盘）"),
    ({"data_disk": "never"}, "等待虚拟机迁移文件超时"),
])
def test_a_failed_migration_leaves_the_vm_as_it_was(corvane, world, scenario, cause):
    need_root()
    corvane.run("_sim", "addvm", VM)
    corvane.scenario(VM, **scenario)
    events, last = call(dict(world, VELTO_TEST_TIME_SCALE="0.05"), "upgrade_vm", {"id": ID})
    assert last == {"error": "迁移文件失败，虚拟机没有任何改动: " + cause}
    assert [e["step"] for e in events if e["step"] in ("migrate", "import")][-1] == "migrate"
    assert not os.path.exists(disk_path(world))
    assert data_slot(corvane, VM) == "none"
    assert corvane.info(VM)["VMState"] == "poweroff"
    assert sorted(machines(corvane)) == sorted(["VELTO-Template", VM])
    assert (state_vm(world)["machine"], state_vm(world)["data_disk"]) == (VM, "")
    assert "迁移文件失败，虚拟机没有任何改动" in log_text(world)


def test_a_cancel_ends_the_migration_wait_and_other_operations_wait_their_turn(corvane, world):
    need_root()
    corvane.run("_sim", "addvm", VM)
    corvane.scenario(VM, data_disk="never")
    served = Served(dict(world, VELTO_TEST_TIME_SCALE="1"))
    try:
        upgraded = {}
        upgrader = threading.Thread(target=lambda: upgraded.update(served.invoke("upgrade_vm", {"id": ID})))
        upgrader.start()
        wait_for(lambda: calls_of(corvane, "guestproperty", "get", VM, "/velto/status/data_disk"), "the migration wait",
                 timeout=120)
        assert served.invoke("set_vm_resources", {"id": ID, "cpus": 0, "memMb": 0}) == {
            "err": "另一个操作正在进行，请稍候"}
        assert served.invoke("cancel_task", {}) == {"ok": None}
        upgrader.join(timeout=120)
    finally:
        served.close()
    assert upgraded["err"] == "迁移文件失败，虚拟机没有任何改动: 等待虚拟机迁移文件超时"
    assert not os.path.exists(disk_path(world)) and data_slot(corvane, VM) == "none"


def test_a_failed_swap_deletes_the_new_machine_and_gives_the_disk_back(corvane, world):
    corvane.run("_sim", "addvm", VM)
    disk = with_data_disk(corvane, world)
    edit_vm(world, image_version="")
    fault(corvane, {"args": ["snapshot", "*", "take"], "stderr": "snapshot store is full"})
    events, last = call(world, "upgrade_vm", {"id": ID})
    assert last.get("error", "").startswith("更新系统失败，已还原，虚拟机没有任何改动: "), last
    assert "snapshot store is full" in last["error"]
    assert "migrate" not in [e["step"] for e in events] and not calls_of(corvane, "startvm")
    made = calls_of(corvane, "clonevm")[-1][3]
    assert made.startswith(VM + "-") and made not in machines(corvane)
    assert data_slot(corvane, VM) == disk
    assert state_vm(world)["machine"] == VM
    assert f"「dev box」系统更新：未知 → {NEW}" in log_text(world)


def test_an_old_machine_that_will_not_go_is_only_a_warning(corvane, world):
    corvane.run("_sim", "addvm", VM)
    disk = with_data_disk(corvane, world)
    edit_vm(world, share_dir="")
    fault(corvane, {"args": ["unregistervm", VM], "stderr": "machine is locked"})
    _, last = call(world, "upgrade_vm", {"id": ID})
    assert last == {"result": NEW}
    machine = upgraded_machine(corvane)
    assert VM in machines(corvane) and data_slot(corvane, VM) == "none"
    assert data_slot(corvane, machine) == disk
    assert "SharedFolderNameMachineMapping1" not in corvane.info(machine)
    assert state_vm(world)["machine"] == machine
    assert f"旧虚拟机 {VM} 没删掉（不影响使用，可以在 Corvane 里手动删）：CorvManage unregistervm 失败：machine is locked" \
        in log_text(world)

    # A second upgrade on the same version is refused once the template is current.
    _, last = call(world, "upgrade_vm", {"id": ID})
    assert last == {"error": f"UP_TO_DATE|已经是最新的系统版本（{NEW}）"}


def test_a_running_vm_is_refused_before_anything_happens(corvane, world, svc):
    corvane.run("_sim", "addvm", VM, "--running")
    events, last = call(world, "upgrade_vm", {"id": ID})
    assert last == {"error": "NEED_POWEROFF|请先关闭这台虚拟机，再更新系统"}
    assert events == [] and not svc.requests("/api/manifest")
    assert "NEED_POWEROFF|请先关闭这台虚拟机，再更新系统" in log_text(world)
