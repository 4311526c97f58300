"""The stand-in VM that `CorvManage startvm` runs: a real sshd reached through the NAT
port rule, the shared folder, the gateway's relay to the host's loopback, the agent,
and a power-off that leaves nothing behind on the host."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import types

import pytest

from net_fixtures import free_port, need_root, wait_for
from vm_fixtures import CORVMANAGE, SIM, corvane  # noqa: F401 (fixture)

VM = "VELTO-0000abcd"


def start_time(pid):
    """A live process's start time (None for a gone or zombie one), so reused pids do not count."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def live_processes_mentioning(text):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace")
        except OSError:
            continue
        if text in cmdline and start_time(pid):
            found.append(pid)
    return found


def namespace(pid, kind):
    try:
        return os.readlink(f"/proc/{pid}/ns/{kind}")
    except OSError:
        return None


def guest_processes(folder):
    """Every process that shares a network or mount namespace of the VM's own processes
    (the guest's sshd sessions included), with its start time."""
    own = live_processes_mentioning(folder)
    spaces = {namespace(pid, kind) for pid in own for kind in ("net", "mnt")} - {None}
    host = {namespace("self", "net"), namespace("self", "mnt")}
    assert not spaces & host, "a guest process runs in the host's namespaces"
    return {pid: start_time(pid) for pid in filter(str.isdigit, os.listdir("/proc"))
            if {namespace(pid, "net"), namespace(pid, "mnt")} & spaces}


def still_running(processes):
    return [pid for pid, start in processes.items() if start and start_time(pid) == start]


def host_mounts_mentioning(text):
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if text in line]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def vm(corvane, tmp_path):
    corvane.run("_sim", "addvm", VM)
    share = tmp_path / "share"
    share.mkdir()
    (share / "hello.txt").write_text("from the host\n")
    corvane.run("sharedfolder", "add", VM, "--name", "velto-share", "--hostpath", str(share), "--automount",
                "--auto-mount-point", "/home/vmuser/Shared")
    port = free_port()
    corvane.run("modifyvm", VM, "--natpf1", f"ssh,tcp,127.0.0.1,{port},,22")
    key = tmp_path / "key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    folder = corvane.folder(VM)
    dot_ssh = os.path.join(folder, "guest", "home", "vmuser", ".ssh")
    os.makedirs(dot_ssh)
    shutil.copy(f"{key}.pub", os.path.join(dot_ssh, "authorized_keys"))
    return types.SimpleNamespace(port=port, key=key, folder=folder, share=share)


def ssh(vm, command):
    return subprocess.run(
        ["ssh", "-i", str(vm.key), "-p", str(vm.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5",
         "vmuser@127.0.0.1", command], capture_output=True, text=True, timeout=60)


def wait_ssh(vm):
    wait_for(lambda: ssh(vm, "true").returncode == 0, "sshd in the VM", timeout=30)


def state(corvane, vm_name=VM):
    return corvane.info(vm_name)["VMState"]


@pytest.mark.parametrize("reachable", [True, False])
def test_ssh_shared_folder_gateway_and_a_clean_power_off(corvane, vm, reachable):
    need_root()
    passwd = sha256("/etc/passwd")
    host_port_listener = socket.socket()
    host_port_listener.bind(("127.0.0.1", 0))
    host_port_listener.listen()
    host_port = host_port_listener.getsockname()[1]
    if reachable:
        corvane.run("modifyvm", VM, "--nat-localhostreachable1", "on")
    corvane.scenario(VM, hosts=["10.0.2.2 gateway.velto.test"])
    corvane.run("startvm", VM, "--type", "headless")
    corvane.run("guestproperty", "set", VM, "/velto/net/ready", "1", "--flags", "TRANSIENT")
    corvane.run("guestproperty", "set", VM, "/Corvane/GuestAdd/CorvService/--timesync-interval", "10000",
                "--flags", "RDONLYGUEST")
    wait_ssh(vm)

    scan = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(vm.port), "127.0.0.1"],
                          capture_output=True, text=True, timeout=30)
    with open(os.path.join(vm.folder, "ssh_host_ed25519_key.pub")) as f:
        assert f.read().split()[1] in scan.stdout

    r = ssh(vm, "id -un; mountpoint ~/Shared; cat ~/Shared/hello.txt; getent hosts gateway.velto.test")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["vmuser", "/home/vmuser/Shared is a mountpoint", "from the host",
                                     "10.0.2.2        gateway.velto.test"]
    reach = ssh(vm, f"nc -z -w 3 10.0.2.2 {host_port}")
    assert (reach.returncode == 0) == reachable, reach.stderr
    # The gateway address lives in the VM's own NAT namespace, never in the host's.
    assert "10.0.2.2" not in subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
    assert host_mounts_mentioning(vm.folder) == []
    assert ssh(vm, "nohup sleep 600 >/dev/null 2>&1 &").returncode == 0
    guest = guest_processes(vm.folder)
    assert len(guest) >= 5  # unshare, the guest's first process, sshd, the agent, the sleep

    corvane.run("controlvm", VM, "poweroff")
    assert state(corvane) == "poweroff"
    assert still_running(guest) == []
    assert host_mounts_mentioning(vm.folder) == []
    assert sha256("/etc/passwd") == passwd
    props = corvane.props(VM)
    assert "/velto/net/ready" not in props
    assert props["/Corvane/GuestAdd/CorvService/--timesync-interval"] == ("10000", "RDONLYGUEST")
    host_port_listener.close()


@pytest.mark.parametrize("scenario,request_,stops", [
    ({}, "acpi", True),
    ({"ignore_shutdown": True}, "acpi", False),
    ({}, "ctl", True),
    ({"ignore_shutdown": True}, "ctl", False),
])
def test_agent_boots_and_answers_shutdown_requests(corvane, vm, scenario, request_, stops):
    corvane.scenario(VM, boot_delay=2, caps="host-core, ss-aead",
                     identity={"hostname": "velto-vm", "image_version": "2026.10.25"}, **scenario)
    env = dict(corvane.env, VELTO_TEST_TIME_SCALE="0.25")
    subprocess.run([CORVMANAGE, "startvm", VM, "--type", "headless"], env=env, check=True, capture_output=True)
    status = wait_for(lambda: (p := corvane.props(VM, "/velto/status/*")).get("/velto/status/agent") and p,
                      "the agent", timeout=30)
    assert {k: v for k, (v, _) in status.items()} == {
        "/velto/status/agent": "ready", "/velto/status/caps": "host-core, ss-aead",
        "/velto/status/hostname": "velto-vm", "/velto/status/image_version": "2026.10.25"}
    if request_ == "acpi":
        corvane.run("controlvm", VM, "acpipowerbutton")
    else:
        corvane.run("guestproperty", "set", VM, "/velto/ctl/shutdown", "1", "--flags", "TRANSIENT")
    if stops:
        wait_for(lambda: state(corvane) == "poweroff", "the guest to shut down", timeout=30)
        assert live_processes_mentioning(vm.folder) == []
        assert "/velto/ctl/shutdown" not in corvane.props(VM)
    else:
        log = os.path.join(vm.folder, "Logs", "VM.log")
        wait_for(lambda: "shutdown request ignored" in open(log).read(), "the agent to see the request")
        assert state(corvane) == "running"


def test_data_disk_answer_follows_the_data_slot(corvane, vm, tmp_path):
    disk = str(tmp_path / "data.vdi")
    corvane.run("createmedium", "disk", "--filename", disk, "--size", "51200", "--variant", "Standard")
    corvane.run("storagectl", VM, "--name", "SATA", "--portcount", "2")
    corvane.run("storageattach", VM, "--storagectl", "SATA", "--port", "1", "--device", "0", "--type", "hdd",
                "--medium", disk, "--mtype", "writethrough")
    corvane.run("startvm", VM, "--type", "headless")
    wait_for(lambda: corvane.props(VM).get("/velto/status/data_disk") == ("mounted", ""), "the data disk answer")
    corvane.run("controlvm", VM, "poweroff")
    corvane.scenario(VM, data_disk="none")
    corvane.run("guestproperty", "unset", VM, "/velto/status/agent")
    corvane.run("startvm", VM, "--type", "headless")
    wait_for(lambda: corvane.props(VM).get("/velto/status/agent"), "the agent")
    assert corvane.props(VM)["/velto/status/data_disk"] == ("none", "")


def test_reset_reboots_and_a_dead_vm_process_means_aborted(corvane, vm):
    need_root()
    corvane.run("startvm", VM, "--type", "headless")
    corvane.run("guestproperty", "set", VM, "/velto/net/host", "10.0.2.2", "--flags", "TRANSIENT")
    wait_ssh(vm)
    before = guest_processes(vm.folder)
    corvane.run("controlvm", VM, "reset")
    wait_ssh(vm)
    assert state(corvane) == "running"
    assert corvane.props(VM)["/velto/net/host"] == ("10.0.2.2", "TRANSIENT")
    assert still_running(before) == []

    with open(os.path.join(corvane.home, "corvane.json")) as f:
        supervisor = json.load(f)["machines"][VM]["runtime"]["pid"]
    os.kill(supervisor, 9)
    wait_for(lambda: state(corvane) == "aborted", "the VM to count as aborted")
    wait_for(lambda: live_processes_mentioning(vm.folder) == [], "the guest to end with its VM process")
    assert "/velto/net/host" not in corvane.props(VM)
    assert ssh(vm, "true").returncode != 0


def test_two_vms_run_side_by_side_and_shutdown_all_ends_both(corvane, vm, tmp_path):
    need_root()
    other = "VELTO-0000abce"
    corvane.run("clonevm", VM, "--name", other, "--register", "--mode", "machine")
    twin = types.SimpleNamespace(key=vm.key, port=free_port(), folder=corvane.folder(other))
    corvane.run("modifyvm", other, "--natpf1", "delete", "ssh", "--natpf1", f"ssh,tcp,127.0.0.1,{twin.port},,22")
    corvane.run("startvm", VM, "--type", "headless")
    corvane.run("startvm", other, "--type", "headless")
    wait_ssh(vm)
    wait_ssh(twin)
    assert ssh(vm, "ip -4 -o addr show eth0").stdout.split()[3] == "10.0.2.15/24"
    assert ssh(twin, "ip -4 -o addr show eth0").stdout.split()[3] == "10.0.2.15/24"
    corvane.run("_sim", "shutdown-all")
    assert corvane.run("list", "runningvms").stdout == ""
    assert live_processes_mentioning(vm.folder) == live_processes_mentioning(twin.folder) == []


def test_the_guest_cannot_change_read_only_keys(corvane):
    corvane.run("_sim", "addvm", VM)
    corvane.run("guestproperty", "set", VM, "/Corvane/GuestAdd/CorvService/--timesync-set-start", "1",
                "--flags", "RDONLYGUEST")
    corvane.run("guestproperty", "set", VM, "/velto/net/ready", "1", "--flags", "TRANSIENT")
    sys.path.insert(0, os.path.join(SIM, "corvane"))
    import corvstore
    os.environ["SIM_CORVANE_HOME"] = corvane.env["SIM_CORVANE_HOME"]
    try:
        assert not corvstore.guest_write(VM, "/Corvane/GuestAdd/CorvService/--timesync-set-start", "0")
        assert not corvstore.guest_write(VM, "/Corvane/GuestAdd/CorvService/--timesync-set-start", None)
        assert corvstore.guest_write(VM, "/velto/net/ready", None)
    finally:
        del os.environ["SIM_CORVANE_HOME"]
    props = corvane.props(VM)
    assert props["/Corvane/GuestAdd/CorvService/--timesync-set-start"] == ("1", "RDONLYGUEST")
    assert "/velto/net/ready" not in props


def test_without_root_sshd_serves_the_forward_port_as_the_user(tmp_path):
    """The reduced mode: no namespaces; sshd as the caller on the forward port, keys only."""
    home = tempfile.mkdtemp(prefix="corv-reduced-")
    try:
        prefix = []
        if os.geteuid() == 0:
            os.chmod(home, 0o755)
            shutil.chown(home, "nobody")
            prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        env = dict(os.environ, SIM_CORVANE_HOME=os.path.join(home, "store"))
        port = free_port()

        def cm(*args):
            return subprocess.run(prefix + [CORVMANAGE, *args], env=env, capture_output=True, text=True,
                                  timeout=60, check=True)

        cm("_sim", "addvm", VM)
        cm("modifyvm", VM, "--natpf1", f"ssh,tcp,127.0.0.1,{port},,22")
        try:
            cm("startvm", VM, "--type", "headless")
            scan = wait_for(lambda: subprocess.run(["ssh-keyscan", "-p", str(port), "127.0.0.1"],
                                                   capture_output=True, text=True).stdout, "sshd on the forward port")
            assert "ssh-ed25519" in scan
            wait_for(lambda: "Name: /velto/status/agent, value: ready" in cm("guestproperty", "enumerate", VM).stdout,
                     "the agent")
        finally:
            cm("_sim", "shutdown-all")
        assert live_processes_mentioning(home) == []
    finally:
        shutil.rmtree(home, ignore_errors=True)
