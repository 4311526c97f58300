"""The VM list through `velto-dev call list_vms` against the CorvManage stand-in and a
private keyring: what a running machine's agent reports, a stopped machine's stored
routes, a machine the hypervisor lost, the image version written back, and the SSH
fields that follow it; a keyring that stands still holds up only the list itself."""
import json
import os
import shlex
import signal
import subprocess
import threading

from net_fixtures import wait_for
from test_vm_start import Served
from vm_fixtures import ID, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

DEV = os.environ["VELTO_DEV"]
CREDENTIAL = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"
REPLY_KEYS = ["vms", "selected", "running", "max_running", "corvane_found", "template_ready", "image_version"]
VM_KEYS = ["id", "name", "state", "vpn", "exit_ip", "exit_country", "exit_city", "assigned_ip", "last_error",
           "last_error_text", "last_error_text_i18n", "hostname", "share_dir", "share_custom", "image_version", "has_data_disk",
           "device_id", "ssh_cmd", "ssh_pass", "lan", "hostx", "routes", "route", "route_pin", "route_ok",
           "route_ms", "route_node", "unstable", "airport_gone"]


def list_vms(env):
    r = subprocess.run([DEV, "call", "list_vms", "{}"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    last = r.stdout.splitlines()[-1]
    return json.loads(last, object_pairs_hook=lambda pairs: dict(pairs) | {"__keys": [k for k, _ in pairs]})


def plain(value):
    """The reply without the recorded key orders."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if k != "__keys"}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)


def write_vms(env, vms, **fields):
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    s = state(env)
    s["vms"] = vms
    s.update(fields)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(s, f)


def test_running_stopped_and_lost_machines(corvane, env, keyring):
    other, lost = "0000abce", "0000abcf"
    write_vms(env, [
        {"id": ID, "name": "dev box", "machine": VM, "exit_ip": "203.0.113.9", "exit_country": "us",
         "ssh_port": 2222, "image_version": "2026.10.24", "core_routes": ["reality", "airport"]},
        {"id": other, "name": "spare", "machine": "VELTO-" + other, "core_routes": ["reality", "nope", "exit-relay"],
         "route_pref": "exit-relay"},
        {"id": lost, "name": "lost", "machine": "VELTO-" + lost, "device_id": "dev-lost"},
    ], selected="00000000")
    keyring.store(f"credential:u@x:{ID}", CREDENTIAL)
    corvane.run("_sim", "addvm", VM, "--running")
    corvane.run("_sim", "addvm", "VELTO-" + other)
    for key, value in [("vpn", "up"), ("exit_ip", "198.51.100.7"), ("hostname", "devbox"),
                       ("image_version", "2026.10.25")]:
        corvane.run("guestproperty", "set", VM, "/velto/status/" + key, value, "--flags", "TRANSIENT")

    reply = list_vms(env)["result"]
    assert reply["__keys"] == REPLY_KEYS
    assert all(vm["__keys"] == VM_KEYS for vm in reply["vms"])
    reply = plain(reply)
    assert (reply["selected"], reply["running"], reply["max_running"], reply["corvane_found"]) == (ID, 1, 3, True)
    up, spare, gone = reply["vms"]
    assert (up["state"], up["vpn"], up["exit_ip"], up["assigned_ip"], up["hostname"]) == (
        "running", "up", "198.51.100.7", "203.0.113.9", "devbox")
    assert up["routes"] == ["reality", "airport"] and up["route"] == "" and up["route_ok"] is None
    assert up["unstable"] is None and up["airport_gone"] is False
    assert up["image_version"] == "2026.10.25" and state(env)["vms"][0]["image_version"] == "2026.10.25"
    assert up["ssh_cmd"] == "" and up["ssh_pass"] == ""  # the stored version was still one day too old
    assert up["hostx"]["cli"] == ["claude", "cc"] and up["hostx"]["status"] == "waiting"
    assert (spare["state"], spare["vpn"], spare["exit_ip"]) == ("poweroff", "", "")
    assert spare["routes"] == ["reality", "exit-relay"] and spare["route_pin"] == "exit-relay"
    assert (gone["state"], gone["device_id"], gone["routes"]) == ("missing", "dev-lost", [])
    assert state(env)["selected"] == "00000000"

    # From the written-back version on, the VM can be reached over SSH.
    up = plain(list_vms(env)["result"])["vms"][0]
    known_hosts = os.path.join(env["VELTO_DATA_DIR"], "hostx", "known_hosts")
    assert shlex.split(up["ssh_cmd"]) == ["ssh", "-p", "2222", "-o", f"UserKnownHostsFile={known_hosts}", "-o",
                                          "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR", "vmuser@127.0.0.1"]
    assert len(up["ssh_pass"]) == 16

    corvane.run("unregistervm", "VELTO-" + other)
    assert plain(list_vms(env)["result"])["vms"][1]["state"] == "missing"

    # The second line form reads the same.
    corvane.run("_sim", "set", "enumerate-form", "2")
    up = plain(list_vms(env)["result"])["vms"][0]
    assert (up["vpn"], up["exit_ip"], up["hostname"]) == ("up", "198.51.100.7", "devbox")


def test_without_the_hypervisor_every_vm_is_missing(corvane, env, tmp_path):
    write_vms(env, [{"id": ID, "name": "dev box", "machine": VM, "device_id": "dev-1", "share_dir": "/x"}],
              selected="00000000")
    corvane.run("_sim", "addvm", VM, "--running")
    reply = plain(list_vms(dict(env, VELTO_TEST_CORVMANAGE=str(tmp_path / "none")))["result"])
    assert reply["corvane_found"] is False and reply["running"] == 0 and reply["selected"] == "00000000"
    vm = reply["vms"][0]
    assert (vm["state"], vm["device_id"], vm["share_dir"], vm["lan"]) == ("missing", "dev-1", "", [])


def keyring_daemon(keyring):
    """The process id of the test's own gnome-keyring-daemon, known by its HOME."""
    mine = f"HOME={keyring.home}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f, open(f"/proc/{pid}/environ", "rb") as g:
                if f.read().startswith("gnome-keyring") and mine in g.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise AssertionError("no keyring daemon of the test's own")


def test_a_keyring_that_stands_still_holds_up_only_the_list(corvane, env, keyring):
    write_vms(env, [{"id": ID, "name": "dev box", "machine": VM, "ssh_port": 2222, "image_version": "2026.10.25"}])
    keyring.store(f"credential:u@x:{ID}", CREDENTIAL)
    corvane.run("_sim", "addvm", VM, "--running")
    served = Served(env)
    daemon = keyring_daemon(keyring)
    monitor = subprocess.Popen(["dbus-monitor", "--session", "destination=org.freedesktop.secrets"],
                               env=keyring.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    threading.Thread(target=lambda: [lines.append(line) for line in monitor.stdout], daemon=True).start()

    def monitored(probe):
        """Looks up an entry named `probe` until the monitor has shown that request."""
        return wait_for(lambda: keyring.lookup(probe) is None and any(probe in line for line in lines),
                        "the D-Bus monitor", timeout=60)
    try:
        assert served.invoke("list_vms", {})["ok"]["vms"][0]["ssh_pass"]
        monitored("probe")
        seen = len(lines)
        os.kill(daemon, signal.SIGSTOP)
        listed = {}
        lister = threading.Thread(target=lambda: listed.update(served.invoke("list_vms", {})))
        lister.start()
        wait_for(lambda: any("member=" in line for line in lines[seen:]), "the list's keyring request", timeout=60)
        # Other commands, which the window hands to the same worker of the runtime,
        # still answer while the keyring has not.
        for _ in range(4):
            assert "ok" in served.invoke("display_prefs", {"id": ID})
        assert not listed
        os.kill(daemon, signal.SIGCONT)
        lister.join(timeout=60)
        assert listed["ok"]["vms"][0]["ssh_pass"], listed
    finally:
        os.kill(daemon, signal.SIGCONT)
        monitor.terminate()
        monitor.wait(timeout=20)
        served.close()
