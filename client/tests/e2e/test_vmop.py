"""The hypervisor VM operations through `velto-dev vmop`, against the CorvManage
stand-in: the exact argument lists, and what the hypervisor holds afterwards."""
import json
import os
import subprocess

from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
VM = "VELTO-0000abcd"


def vmop(corvane, *args, env=None):
    r = subprocess.run([DEV, "vmop", *args], env=env or corvane.env, capture_output=True, text=True, timeout=120)
    line = json.loads(r.stdout)
    assert (r.returncode == 0) == ("result" in line), r
    return line


def calls(corvane):
    with open(corvane.home / "calls.log") as f:
        return [json.loads(line) for line in f]


def test_create_a_vm_with_its_data_disk_and_factory_snapshot(corvane):
    corvane.run("_sim", "addvm", "VELTO-Template")
    data = corvane.env["VELTO_DATA_DIR"]
    disk = vmop(corvane, "disk-path", "0000abcd")["result"]
    assert disk == f"{data}/disks/0000abcd-data.vdi"
    before = len(calls(corvane))
    for op in (["clone", "VELTO-Template", VM], ["disk-create", disk, "51200"], ["disk-attach", VM, disk],
               ["snapshot", VM, "factory"]):
        assert vmop(corvane, *op) == {"result": None}, op
    assert calls(corvane)[before:] == [
        ["clonevm", "VELTO-Template", "--name", VM, "--register", "--mode", "machine", "--basefolder", f"{data}/vms"],
        ["createmedium", "disk", "--filename", disk, "--size", "51200", "--variant", "Standard"],
        ["showvminfo", VM, "--machinereadable"],
        ["storagectl", VM, "--name", "SATA", "--portcount", "2"],
        ["storageattach", VM, "--storagectl", "SATA", "--port", "1", "--device", "0", "--type", "hdd",
         "--medium", disk, "--mtype", "writethrough"],
        ["snapshot", VM, "take", "factory"],
    ]

    out = corvane.run("showvminfo", VM, "--machinereadable").stdout
    assert f'"SATA-1-0"="{disk}"' in [line for line in out.splitlines() if '-1-0"=' in line]
    assert vmop(corvane, "attached-medium", VM) == {"result": disk}
    assert corvane.info(VM)["CfgFile"].startswith(f"{data}/vms/{VM}/")

    # An attached disk cannot be closed; once detached it is closed and deleted.
    assert corvane.run("closemedium", "disk", disk, "--delete", check=False).returncode == 1
    assert vmop(corvane, "disk-detach", VM) == {"result": None}
    assert vmop(corvane, "attached-medium", VM) == {"result": None}
    assert vmop(corvane, "close-medium", disk) == {"result": None}
    assert not os.path.exists(disk)
    assert vmop(corvane, "close-medium", disk) == {"result": None}  # the tool refuses, the file is gone


def test_unregister_deletes_the_machine_and_its_disks_and_a_gone_one_after_one_pause(corvane):
    corvane.run("_sim", "addvm", VM)
    folder = corvane.folder(VM)
    disk = vmop(corvane, "disk-path", "0000abcd")["result"]
    vmop(corvane, "disk-create", disk, "51200")
    vmop(corvane, "disk-attach", VM, disk)
    assert vmop(corvane, "exists", VM) == {"result": True}
    assert vmop(corvane, "unregister", VM) == {"result": None}
    assert not os.path.exists(folder) and not os.path.exists(disk)
    assert vmop(corvane, "exists", VM) == {"result": False}

    before = len(calls(corvane))
    env = dict(corvane.env, VELTO_TEST_TIME_SCALE="0.01")
    assert vmop(corvane, "unregister", VM, env=env) == {"result": None}
    assert calls(corvane)[before:] == [["unregistervm", VM, "--delete"], ["list", "vms"]]


def test_unregister_gives_up_after_five_attempts_with_the_last_error(corvane):
    corvane.run("_sim", "addvm", VM)
    rules = [{"args": ["unregistervm"], "stderr": f"busy {n}\n", "times": 1} for n in range(1, 6)]
    (corvane.home / "faults.json").write_text(json.dumps(rules))
    env = dict(corvane.env, VELTO_TEST_TIME_SCALE="0.01")
    assert vmop(corvane, "unregister", VM, env=env) == {"error": "CorvManage unregistervm 失败：busy 5"}
    assert [c[0] for c in calls(corvane)[-9:]] == ["unregistervm"] + ["list", "unregistervm"] * 4


def test_readers_and_settings(corvane, tmp_path):
    corvane.run("_sim", "addvm", VM)
    corvane.run("_sim", "addvm", "VELTO-00000002", "--running")
    corvane.run("_sim", "addvm", "other-program", "--running")
    state = {"server_url": "", "email": "", "vms": [{"id": i, "name": i, "machine": f"VELTO-{i}"} for i in ("0000abcd", "00000002", "00000003")]}
    os.makedirs(corvane.env["VELTO_DATA_DIR"])
    with open(os.path.join(corvane.env["VELTO_DATA_DIR"], "state.json"), "w") as f:
        json.dump(state, f)
    assert vmop(corvane, "count-running") == {"result": 1}
    assert vmop(corvane, "state", VM) == {"result": "poweroff"}
    assert vmop(corvane, "cpus", VM) == {"result": 2}
    assert vmop(corvane, "memory", VM) == {"result": 4096}
    assert vmop(corvane, "controller", VM) == {"result": "SATA"}
    assert vmop(corvane, "state", "VELTO-nothere")["error"].startswith("CorvManage showvminfo 失败：")
    assert vmop(corvane, "cpus", "VELTO-nothere") == {"result": None}

    share = str(tmp_path / "my share")
    assert vmop(corvane, "add-shared-folder", VM, "velto-share", share, "/home/vmuser/Shared") == {"result": None}
    assert vmop(corvane, "shared-folders", VM) == {"result": ["velto-share"]}
    info = corvane.run("showvminfo", VM, "--machinereadable").stdout
    r = subprocess.run([DEV, "vmop", "shared-folder-path", "velto-share"], input=info, capture_output=True, text=True)
    assert json.loads(r.stdout) == {"result": share}
    assert vmop(corvane, "set-transient", VM, "/velto/ctl/shutdown", "1") == {"result": None}
    assert corvane.props(VM) == {"/velto/ctl/shutdown": ("1", "TRANSIENT")}
    assert calls(corvane)[-1] == ["guestproperty", "enumerate", VM]


def test_default_data_folder_passes_no_base_folder(corvane, tmp_path):
    corvane.run("_sim", "addvm", "VELTO-Template")
    env = {k: v for k, v in corvane.env.items() if k not in ("VELTO_DATA_DIR", "XDG_DATA_HOME")}
    env["HOME"] = str(tmp_path / "home")
    assert vmop(corvane, "vms-dir", env=env) == {"result": None}
    assert vmop(corvane, "clone", "VELTO-Template", VM, env=env) == {"result": None}
    assert calls(corvane)[-1] == ["clonevm", "VELTO-Template", "--name", VM, "--register", "--mode", "machine"]
    assert corvane.info(VM)["CfgFile"].startswith(str(corvane.home / "machines"))


def test_snapshot_restore_brings_back_settings_and_disks_but_not_a_write_through_disk(corvane, tmp_path):
    corvane.run("_sim", "addvm", VM)
    system_disk = corvane.info(VM)['"SATA-0-0"']
    data_disk = str(tmp_path / "data.vdi")
    vmop(corvane, "disk-create", data_disk, "51200")
    vmop(corvane, "disk-attach", VM, data_disk)
    vmop(corvane, "add-shared-folder", VM, "velto-share", "/first", "/home/vmuser/Shared")
    vmop(corvane, "snapshot", VM, "factory")

    for disk in (system_disk, data_disk):
        with open(disk, "a") as f:
            f.write("written after the snapshot\n")
    corvane.run("sharedfolder", "remove", VM, "--name", "velto-share")
    vmop(corvane, "add-shared-folder", VM, "velto-share", "/moved", "/home/vmuser/Shared")
    corvane.run("modifyvm", VM, "--cpus", "6", "--natpf1", "ssh,tcp,127.0.0.1,2222,,22")
    corvane.run("startvm", VM, "--type", "headless")
    assert "locked" in corvane.run("modifyvm", VM, "--cpus", "2", check=False).stderr
    assert corvane.run("snapshot", VM, "restore", "factory", check=False).returncode == 1
    corvane.run("controlvm", VM, "poweroff")

    corvane.run("snapshot", VM, "restore", "factory")
    info = corvane.info(VM)
    assert info["cpus"] == "2" and "Forwarding(0)" not in info
    assert info["SharedFolderPathMachineMapping1"] == "/first"
    assert "written after" not in open(system_disk).read()
    assert "written after" in open(data_disk).read()


def test_import_extra_data_and_saved_states_in_the_stand_in(corvane, tmp_path):
    scenario = tmp_path / "scenario.json"
    scenario.write_text('{"agent": "waiting"}')
    image = str(tmp_path / "velto-1.ova")
    corvane.run("_sim", "mkimage", image, "--scenario", str(scenario))
    base = tmp_path / "vms"
    corvane.run("import", image, "--vsys", "0", "--vmname", "VELTO-Template", "--cpus", "3", "--memory", "6144",
                "--basefolder", str(base))
    info = corvane.info("VELTO-Template")
    assert (info["cpus"], info["memory"]) == ("3", "6144")
    assert info['"SATA-0-0"'].startswith(str(base / "VELTO-Template"))
    assert (base / "VELTO-Template" / "scenario.json").read_text() == '{"agent": "waiting"}'
    assert "already exists" in corvane.run("import", image, "--vsys", "0", "--vmname", "VELTO-Template",
                                           check=False).stderr

    assert corvane.run("getextradata", "global", "GUI/Input/HostKeyCombination").stdout == "No value set!\n"
    corvane.run("setextradata", "global", "GUI/Input/HostKeyCombination", "54")
    corvane.run("setextradata", "VELTO-Template", "GUI/Scale", "true")
    assert corvane.run("getextradata", "global", "GUI/Input/HostKeyCombination").stdout == "Value: 54\n"
    assert corvane.run("getextradata", "VELTO-Template", "GUI/Scale").stdout == "Value: true\n"
    corvane.run("setextradata", "VELTO-Template", "GUI/Scale")
    assert corvane.run("getextradata", "VELTO-Template", "GUI/Scale").stdout == "No value set!\n"

    for state, after in (("saved", "poweroff"), ("aborted-saved", "aborted")):
        corvane.run("_sim", "setstate", "VELTO-Template", state)
        assert vmop(corvane, "state", "VELTO-Template") == {"result": state}
        corvane.run("discardstate", "VELTO-Template")
        assert vmop(corvane, "state", "VELTO-Template") == {"result": after}

    corvane.run("_sim", "set", "enumerate-form", "2")
    corvane.run("guestproperty", "set", "VELTO-Template", "/velto/status/vpn", "up")
    line = corvane.run("guestproperty", "enumerate", "VELTO-Template", "--patterns", "/velto/status/*").stdout
    name, rest = line.strip().split(None, 1)
    assert name == "/velto/status/vpn" and rest.startswith("= 'up' @ ")
