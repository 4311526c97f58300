"""`velto-dev vm prepare`: what a start sets in the hypervisor before the VM runs, read
back from the CorvManage stand-in's store and call log, with the screen of a virtual
display, the Mac's CPU count through the sysctl stand-in, the sidebar in the GTK
bookmarks file and the App Nap writes through the defaults stand-in."""
import contextlib
import json
import os
import socket
import subprocess
import sys

from desktop import end_group, start_xvfb
from net_fixtures import netns, wait_for  # noqa: F401 (fixture)
from vm_fixtures import SIM, corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
ID = "0000abcd"
VM = f"VELTO-{ID}"


@contextlib.contextmanager
def display(screen):
    proc, number = start_xvfb(screen)
    try:
        yield ":" + number
    finally:
        end_group(proc)


def prepared_vm(corvane, tmp_path, cpus=2, logical_cpus=8, **vm):
    """The VM in the store and in state.json, the Mac's stand-ins first on PATH and
    a home folder of its own; returns the environment."""
    corvane.run("_sim", "addvm", VM)
    corvane.run("modifyvm", VM, "--cpus", str(cpus))
    mac = tmp_path / "mac"
    mac.mkdir()
    (mac / "sysctl.json").write_text(json.dumps({"hw.memsize": str(16 << 30), "hw.logicalcpu": str(logical_cpus),
                                                 "kern.osproductversion": "14.5"}))
    home = tmp_path / "home"
    home.mkdir()
    env = dict(corvane.env, VELTO_TEST_MAC_FACTS="1", SIM_MACOS_HOME=str(mac), HOME=str(home),
               PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "GDK_SCALE"):
        env.pop(key, None)
    write_state(env, [dict({"id": ID, "name": "dev box", "machine": VM}, **vm)])
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_state(env, vms, **root):
    data = env["VELTO_DATA_DIR"]
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump(dict({"server_url": "", "email": "", "vms": vms}, **root), f)


def read_state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)


def prepare(env, *extra, ns=None):
    args = [DEV, "vm", "prepare", ID, *extra]
    r = ns.run(args, env=env, timeout=300) if ns else subprocess.run(args, env=env, capture_output=True, text=True,
                                                                      timeout=300)
    line = json.loads(r.stdout.splitlines()[-1])
    assert (r.returncode == 0) == ("result" in line), (r.stdout, r.stderr)
    return line, r.stderr


def calls(corvane):
    with open(corvane.home / "calls.log") as f:
        return [json.loads(line) for line in f]


def extra(corvane, target, key):
    return corvane.run("getextradata", target, key).stdout.strip()


def test_host_screen_follows_the_display_and_the_vm_zoom(corvane, tmp_path):
    env = prepared_vm(corvane, tmp_path)
    with display("2880x1800") as number:
        scaled = dict(env, DISPLAY=number, GDK_SCALE="2")
        assert prepare(scaled)[0]["result"]["ssh_ready"] is True
        assert corvane.run("guestproperty", "get", VM, "/velto/host/screen").stdout.strip() == "Value: 2880x1800@2"
        state = read_state(env)
        state["vms"][0]["display"] = {"vm_zoom": 150}
        write_state(env, state["vms"])
        prepare(scaled)
        assert corvane.run("guestproperty", "get", VM, "/velto/host/screen").stdout.strip() == "Value: 2880x1800@3"
    # Without a display the key goes, and the guest size falls back to 1920 x 1080.
    prepare(env)
    assert corvane.run("guestproperty", "get", VM, "/velto/host/screen").stdout.strip() == "No value set!"
    assert extra(corvane, VM, "GUI/LastGuestSizeHint") == "Value: 1920,1080"


def test_window_display_host_key_time_sync_and_cleared_status(corvane, tmp_path):
    env = prepared_vm(corvane, tmp_path, ssh_port=free_port())  # a port no other VM takes meanwhile
    corvane.run("setextradata", VM, "GUI/LastScaleWindowPosition", "1,2,3,4")
    stale = ("/velto/status/agent", "/velto/status/vpn", "/velto/net/ready", "/velto/host/display")
    for key in stale + ("/velto/status/hostname",):
        corvane.run("guestproperty", "set", VM, key, "old")
    with display("1440x925") as number:
        prepare(dict(env, DISPLAY=number))
    assert extra(corvane, VM, "GUI/LastNormalWindowPosition") == "Value: 144,151,1152,648,max"
    assert extra(corvane, VM, "GUI/LastScaleWindowPosition") == "Value: 1,2,3,4"  # already there: kept
    pairs = {"GUI/ScaleFactor": "1", "GUI/Scale": "true", "GUI/AutoresizeGuest": "false",
             "GUI/LastGuestSizeHint": "1440,925", "GUI/MenuBar/Enabled": "true", "GUI/StatusBar/Enabled": "true",
             "GUI/RestrictedRuntimeViewMenuActions": "ToggleMenuBar,ToggleStatusBar",
             "GUI/ShowMiniToolBar": "true", "GUI/MiniToolBarAutoHide": "false"}
    for key, value in pairs.items():
        assert extra(corvane, VM, key) == f"Value: {value}", key
    assert extra(corvane, "global", "GUI/Input/HostKeyCombination") == "Value: 54"
    assert corvane.info(VM)["draganddrop"] == "disabled"

    sync = corvane.props(VM, "/Corvane/*")
    assert sync == {f"/Corvane/GuestAdd/CorvService/--timesync-{k}": (v, "RDONLYGUEST") for k, v in
                    (("interval", "10000"), ("set-threshold", "2000"), ("set-start", "1"), ("set-on-restore", "1"))}
    assert set(corvane.props(VM)) == set(sync) | {"/velto/status/hostname", "/velto/host/platform",
                                                  "/velto/host/screen"}
    # What an earlier run left is removed, and only that: one read of the properties
    # saves a run for every key that is not there.
    removed = [c[3] for c in calls(corvane) if c[:2] in (["guestproperty", "unset"], ["guestproperty", "delete"])]
    assert sorted(removed) == sorted(stale)

    # A host key the user chose stays. What is already as wanted (extra data, host
    # facts, time sync with its flag, drag and drop with the SSH forward) is not
    # written again, and each fact is read once: the machine's settings, its guest
    # properties, its extra data and the tool's host key.
    corvane.run("setextradata", "global", "GUI/Input/HostKeyCombination", "55")
    corvane.run("setextradata", VM, "GUI/Scale", "false")
    corvane.run("guestproperty", "set", VM, "/Corvane/GuestAdd/CorvService/--timesync-set-start", "1")  # no flag
    before = len(calls(corvane))
    with display("1440x925") as number:
        prepare(dict(env, DISPLAY=number))
    again = calls(corvane)[before:]
    assert extra(corvane, "global", "GUI/Input/HostKeyCombination") == "Value: 55"
    assert extra(corvane, VM, "GUI/Scale") == "Value: true"
    assert corvane.props(VM, "/Corvane/*") == sync
    assert sorted(again) == sorted([
        ["showvminfo", VM, "--machinereadable"], ["guestproperty", "enumerate", VM],
        ["getextradata", VM, "enumerate"], ["getextradata", "global", "GUI/Input/HostKeyCombination"],
        ["setextradata", VM, "GUI/Scale", "true"],
        ["guestproperty", "set", VM, "/Corvane/GuestAdd/CorvService/--timesync-set-start", "1",
         "--flags", "RDONLYGUEST"]])


def test_a_window_reset_clears_the_kept_window_once(corvane, tmp_path):
    env = prepared_vm(corvane, tmp_path, display={"vm_zoom": 100, "reset_window": True})
    corvane.run("setextradata", VM, "GUI/Fullscreen", "true")
    corvane.run("setextradata", VM, "GUI/LastNormalWindowPosition", "1,2,3,4")
    _, log = prepare(env)
    assert "「dev box」已清掉 Corvane 记下的窗口和画面设置（恢复默认）" in log
    assert extra(corvane, VM, "GUI/Fullscreen") == "No value set!"
    # Only the keys that were there are removed.
    removals = [c[2] for c in calls(corvane) if c[0] == "setextradata" and len(c) == 3]
    assert sorted(removals) == ["GUI/Fullscreen", "GUI/LastNormalWindowPosition"]
    assert "reset_window" not in read_state(env)["vms"][0].get("display", {})


def test_cpu_count_on_macs_of_different_sizes(corvane, tmp_path):
    cases = [(1, 10, {}, "4"), (1, 4, {}, "2"), (2, 10, {}, "2"), (1, 4, {"res_cpus": 6}, "4")]
    for n, (cpus, logical, vm, expected) in enumerate(cases):
        case = tmp_path / str(n)
        case.mkdir()
        c = type(corvane)(case)
        try:
            prepare(prepared_vm(c, case, cpus=cpus, logical_cpus=logical, **vm))
            assert c.info(VM)["cpus"] == expected, (cpus, logical, vm)
            modified = [x for x in calls(c) if x[:1] == ["modifyvm"] and "--cpus" in x]
            assert len(modified) == (1 if cpus == 2 else 2), modified  # the fixture's own --cpus, then the change
        finally:
            c.run("_sim", "shutdown-all", check=False)


# Binds 127.0.0.1:2222 to 2421 in its namespace until its input ends.
HOLD_PORTS = """
import socket, sys
held = []
for port in range(2222, 2422):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
print("held", flush=True)
sys.stdin.read()
"""


def test_ssh_port_moves_off_a_taken_port_and_gives_up_when_all_are_taken(corvane, tmp_path, netns):
    # In a namespace of its own, so that no other test's VM holds a port of the range.
    ns = netns()
    env = prepared_vm(corvane, tmp_path, ssh_port=2222)
    env.pop("VELTO_TEST_FIRST_SSH_PORT", None)  # the namespace's range is all this test's
    state = read_state(env)
    write_state(env, state["vms"] + [{"id": "other", "name": "other", "machine": "VELTO-other", "ssh_port": 2222}])
    assert prepare(env, ns=ns)[0]["result"] == {"ssh_ready": True, "ssh_port": 2223, "booted": False}
    forwards = {k: v for k, v in corvane.info(VM).items() if k.startswith("Forwarding(")}
    assert forwards == {"Forwarding(0)": "ssh,tcp,127.0.0.1,2223,,22"}
    assert corvane.info(VM)["draganddrop"] == "disabled"
    assert read_state(env)["vms"][0]["ssh_port"] == 2223
    # A second start replaces the rule it finds, in the same single run as drag and drop.
    state = read_state(env)
    write_state(env, state["vms"][:1] + [{"id": "other", "name": "other", "machine": "VELTO-other", "ssh_port": 2223}])
    before = len(calls(corvane))
    assert prepare(env, ns=ns)[0]["result"]["ssh_port"] == 2222
    modify = [c for c in calls(corvane)[before:] if c[:1] == ["modifyvm"]]
    assert modify == [["modifyvm", VM, "--draganddrop", "disabled", "--natpf1", "delete", "ssh",
                       "--natpf1", "ssh,tcp,127.0.0.1,2222,,22"]]
    forwards = {k: v for k, v in corvane.info(VM).items() if k.startswith("Forwarding(")}
    assert forwards == {"Forwarding(0)": "ssh,tcp,127.0.0.1,2222,,22"}

    holder = ns.popen([sys.executable, "-c", HOLD_PORTS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        before = len(calls(corvane))
        result, log = prepare(env, ns=ns)
        assert result["result"]["ssh_ready"] is False
        assert "宿主 ssh 没有开启：本机 2222 起的端口都被占用" in log
        assert not [c for c in calls(corvane)[before:] if "--natpf1" in c]
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)


def test_shared_folder_sidebar_and_boot(corvane, tmp_path):
    env = prepared_vm(corvane, tmp_path)
    home = tmp_path / "home"
    old = home / "old share"
    bookmarks = home / ".config" / "gtk-3.0" / "bookmarks"
    bookmarks.parent.mkdir(parents=True)
    bookmarks.write_text(f"file:///srv/keep keep\nfile://{str(old).replace(' ', '%20')} old share\n")
    state = read_state(env)
    state["vms"].append({"id": "b", "name": "b", "machine": "VELTO-b", "share_dir": str(old), "share_pinned": True})
    write_state(env, state["vms"])

    result, _ = prepare(env, "--boot")
    assert result["result"]["booted"] is True
    assert calls(corvane)[-1] == ["startvm", VM, "--type", "gui"]
    share = home / "VELTO-Shared"
    assert (share / "dev-box").is_dir()
    folders = corvane.info(VM)
    assert folders["SharedFolderNameMachineMapping1"] == "velto-share"
    assert folders["SharedFolderPathMachineMapping1"] == str(share / "dev-box")
    state = read_state(env)
    assert state["vms"][0]["share_dir"] == str(share / "dev-box")
    assert state["share_root_pinned"] is True and not state["vms"][1].get("share_pinned")
    assert bookmarks.read_text() == f"file:///srv/keep keep\nfile://{share} VELTO-Shared\n"

    with open(tmp_path / "mac" / "defaults.log") as f:
        writes = [json.loads(line) for line in f]
    assert [[w[0]] + w[2:] for w in writes] == [["write", "NSAppSleepDisabled", "-bool", "YES"]] * 2
    assert writes[0][1] != writes[1][1]
    assert corvane.info(VM)["VMState"] == "running"
    port = str(result["result"]["ssh_port"])
    scan = wait_for(lambda: subprocess.run(["ssh-keyscan", "-p", port, "127.0.0.1"], capture_output=True,
                                           text=True).stdout, "sshd on the VM's forward port")
    assert "ssh-ed25519" in scan

    # Pinned once: a second run leaves the file alone.
    prepare(env)
    assert bookmarks.read_text() == f"file:///srv/keep keep\nfile://{share} VELTO-Shared\n"
