"""A VM's resources, name, selection and display preferences, and the image folder,
through `velto-dev call`: the Mac's facts from the sysctl stand-in, the machine in the
CorvManage stand-in (its state, CPUs and memory read back from showvminfo), the
host screen from a virtual display, and `open` recorded by its stand-in."""
import json
import os

import pytest

from net_fixtures import log_text, wait_for
from test_vm_create import call
from test_vm_prepare import display, extra, prepare, read_state, write_state
from test_vm_start import Served, calls_of
from vm_fixtures import ID, SIM, VM, corvane  # noqa: F401 (fixture)

OTHER = "0000abce"


@pytest.fixture
def mac(corvane, tmp_path):
    """Two VMs in state.json, the first in the hypervisor, powered off; a Mac of 8
    CPUs and 16 GiB. The environment velto-dev runs with."""
    corvane.run("_sim", "addvm", VM)
    home = tmp_path / "mac"
    home.mkdir()
    (tmp_path / "home").mkdir()
    (home / "sysctl.json").write_text(json.dumps({"hw.memsize": str(16 << 30), "hw.logicalcpu": "8",
                                                  "kern.osproductversion": "14.5"}))
    env = dict(corvane.env, VELTO_TEST_MAC_FACTS="1", SIM_MACOS_HOME=str(home), HOME=str(tmp_path / "home"),
               PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_SCALE"):
        env.pop(key, None)
    write_state(env, [{"id": ID, "name": "dev box", "machine": VM},
                      {"id": OTHER, "name": "Work", "machine": "VELTO-" + OTHER}])
    return env


def answer(env, command, args):
    return call(env, command, args)[1]


def vm_of(env, vm_id=ID):
    return next(v for v in read_state(env)["vms"] if v["id"] == vm_id)


# ---- resources ----

def test_resources_of_an_automatic_vm(corvane, mac):
    corvane.run("modifyvm", VM, "--cpus", "2", "--memory", "3072")
    assert answer(mac, "vm_resources", {"id": ID}) == {"result": {
        "cpus": 2, "mem_mb": 3072, "auto_cpus": 4, "auto_mem_mb": 4096, "max_cpus": 8, "min_mem_mb": 2048,
        "max_mem_mb": 12288, "custom": False, "compat": False}}
    assert answer(mac, "vm_resources", {"id": "ffffffff"}) == {"error": "找不到这台虚拟机"}


@pytest.mark.parametrize("state,cpus,mem,error", [
    ("poweroff", 9, 4096, "CPU 核数最多 8"),
    ("poweroff", 4, 2047, "内存要在 2048–12288 MB 之间"),
    ("poweroff", 4, 12289, "内存要在 2048–12288 MB 之间"),
    ("running", 4, 4096, "请先关机再调整虚拟机配置"),
    ("saved", 4, 4096, "请先关机再调整虚拟机配置"),
])
def test_refused_resource_choices_change_nothing(corvane, mac, state, cpus, mem, error):
    if state != "poweroff":
        corvane.run("_sim", "setstate", VM, state)
    before = read_state(mac)
    assert answer(mac, "set_vm_resources", {"id": ID, "cpus": cpus, "memMb": mem}) == {"error": error}
    assert read_state(mac) == before
    assert not calls_of(corvane, "modifyvm")


def test_a_choice_is_stored_and_applied_and_automatic_again(corvane, mac):
    corvane.run("_sim", "setstate", VM, "aborted")
    assert answer(mac, "set_vm_resources", {"id": ID, "cpus": 8, "memMb": 2048}) == {"result": None}
    other = vm_of(mac, OTHER)
    info = corvane.info(VM)
    assert (info["cpus"], info["memory"]) == ("8", "2048")
    assert (vm_of(mac)["res_cpus"], vm_of(mac)["res_mem_mb"]) == (8, 2048)
    assert answer(mac, "vm_resources", {"id": ID})["result"]["custom"] is True
    assert "「dev box」配置：CPU 8 / 内存 2048MB（0=自动）" in log_text(mac)

    assert answer(mac, "set_vm_resources", {"id": ID, "cpus": 0, "memMb": 0}) == {"result": None}
    info = corvane.info(VM)
    assert (info["cpus"], info["memory"]) == ("4", "4096")
    assert (vm_of(mac)["res_cpus"], vm_of(mac)["res_mem_mb"]) == (0, 0)
    assert vm_of(mac, OTHER) == other


# ---- names and selection ----

@pytest.mark.parametrize("name,outcome", [
    ("  new name  ", {"result": "new name"}),
    ("DEV BOX", {"result": "DEV BOX"}),
    ("work", {"error": "已有同名的虚拟机"}),
    ("   ", {"error": "名称不能为空"}),
    ("一二三四五六七八九十一二三四五六七八九十一", {"error": "名称最长 20 个字"}),
])
def test_rename(mac, name, outcome):
    assert answer(mac, "rename_vm", {"id": ID, "name": name}) == outcome
    stored = vm_of(mac)
    assert stored["name"] == outcome.get("result", "dev box")
    assert stored["machine"] == VM
    if "result" in outcome:
        assert f"「dev box」改名为「{outcome['result']}」" in log_text(mac)


def test_select_and_unknown_vms(mac):
    assert answer(mac, "select_vm", {"id": OTHER}) == {"result": None}
    assert read_state(mac)["selected"] == OTHER
    for command, args in [("select_vm", {}), ("rename_vm", {"name": "x"}), ("reset_display_prefs", {}),
                          ("set_display_prefs", {"vmZoom": 100, "fusionZoom": 100})]:
        assert answer(mac, command, dict(args, id="ffffffff")) == {"error": "找不到这台虚拟机"}, command
    assert read_state(mac)["selected"] == OTHER


def test_default_name_skips_names_in_use_in_any_case(mac):
    write_state(mac, [{"id": ID, "name": "虚拟机 1", "machine": VM}, {"id": OTHER, "name": "虚拟机 2", "machine": VM}])
    assert answer(mac, "default_vm_name", {}) == {"result": "虚拟机 3"}


# ---- display ----

DEFAULT = {"vm_zoom": 100, "fusion_zoom": 100, "zooms": [75, 100, 125, 150, 175, 200]}


@pytest.mark.parametrize("vm_zoom,fusion_zoom,bad", [(110, 100, 110), (100, 90, 90), (0, 100, 0)])
def test_a_zoom_off_the_steps_is_refused_before_anything_is_saved(mac, vm_zoom, fusion_zoom, bad):
    before = read_state(mac)
    assert answer(mac, "set_display_prefs", {"id": ID, "vmZoom": vm_zoom, "fusionZoom": fusion_zoom}) == {
        "error": f"不支持的大小：{bad}%"}
    assert read_state(mac) == before


def test_a_running_vm_takes_a_new_zoom_and_a_reset_clears_the_window_at_the_next_start(corvane, mac):
    corvane.run("_sim", "setstate", VM, "running")
    with display("2880x1800") as number:
        shown = dict(mac, DISPLAY=number, GDK_SCALE="2")
        assert answer(shown, "set_display_prefs", {"id": ID, "vmZoom": 150, "fusionZoom": 125}) == {
            "result": dict(DEFAULT, vm_zoom=150, fusion_zoom=125)}
        screen = corvane.run("guestproperty", "get", VM, "/velto/host/screen").stdout.strip()
        assert screen == "Value: 2880x1800@3"
    assert vm_of(mac)["display"] == {"vm_zoom": 150, "fusion_zoom": 125}
    assert "「dev box」显示设置：虚拟机 150%，融合模式 125%" in log_text(mac)

    assert answer(mac, "reset_display_prefs", {"id": ID}) == {"result": DEFAULT}
    assert vm_of(mac)["display"] == {"vm_zoom": 0, "fusion_zoom": 0, "reset_window": True}
    assert answer(mac, "display_prefs", {"id": ID}) == {"result": DEFAULT}
    # Zoom changes before the next start keep the reset pending.
    answer(mac, "set_display_prefs", {"id": ID, "vmZoom": 75, "fusionZoom": 200})
    assert vm_of(mac)["display"] == {"vm_zoom": 75, "fusion_zoom": 200, "reset_window": True}

    corvane.run("_sim", "setstate", VM, "poweroff")
    corvane.run("setextradata", VM, "GUI/Fullscreen", "true")
    prepare(mac)
    removed = [c[2] for c in calls_of(corvane, "setextradata", VM) if len(c) == 3]
    # The reset removes the window keys the VM has, here only the one set above.
    assert removed == ["GUI/Fullscreen"]
    assert extra(corvane, VM, "GUI/Fullscreen") == "No value set!"
    assert "reset_window" not in vm_of(mac)["display"]


def test_the_image_folder_is_made_and_opened(mac):
    images = os.path.join(mac["VELTO_DATA_DIR"], "images")
    assert not os.path.exists(images)
    # A backend that stays, as the client does: `open` is not waited for.
    served = Served(mac)
    try:
        assert served.invoke("open_image_dir", {}) == {"ok": None}
        assert os.path.isdir(images)
        log = os.path.join(mac["SIM_MACOS_HOME"], "open.log")
        wait_for(lambda: os.path.exists(log) and open(log, encoding="utf-8").read().endswith("\n"), "open's record")
    finally:
        served.close()
    with open(log, encoding="utf-8") as f:
        assert [json.loads(line) for line in f] == [[images]]
