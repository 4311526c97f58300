"""A VM as a device of the service and the push of its network configuration, through
`velto-dev vm register|push`: the service stand-in (registration, SSO state,
announcements), the real credential store (gnome-keyring on a private bus), the
CorvManage stand-in and the stand-in VM whose agent takes the configuration."""
import base64
import json
import os
import re
import stat
import subprocess

import pytest

from net_fixtures import free_port, log_text, need_root
from vm_fixtures import ID, VM, corvane, edit_vm, env, keyring, svc  # noqa: F401 (fixtures)

DEV = os.environ["VELTO_DEV"]
ENTRY = f"credential:u@x:{ID}"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
HIDDEN = "[已隐藏]"

FIXTURE = {
    "protocol": "vless-reality",
    "servers": [{"host": "gw1.velto.test", "port": 443, "ip": "198.51.100.4", "flow": "xtls-rprx-vision",
                 "sni": "www.velto.test", "public_key": "PBK", "short_id": "ab12", "fingerprint": "chrome",
                 "region": "us-west"}],
    "exit": {"country": "us", "city": "Los Angeles", "timezone": "America/Los_Angeles", "dns": "DNS1",
             "locale": "en_US.UTF-8"},
    "sso_url": " https://sso.velto.test/start?d=1 ",
    "host_core": True,
}
NOTICES = [{"id": 1, "title": "普通通知", "level": "warning", "audience": "client"},
           {"id": 2, "title": "维护", "body": "今晚维护", "level": "warning", "audience": "vm"}]


def dev_vm(env, *args, timeout=120):
    r = subprocess.run([DEV, "vm", *args], env=env, capture_output=True, text=True, timeout=timeout)
    line = json.loads(r.stdout.strip().splitlines()[-1])
    return r, line


def store_credential(env, value):
    """Stores the entry as the client does (an item stored by secret-tool would be a second one)."""
    subprocess.run([DEV, "cred", "set", ENTRY, value], env=env, check=True, capture_output=True, timeout=60)


def posted_bodies(svc):
    return [r["body"] for r in svc.requests("/api/devices") if r["method"] == "POST"]


def test_register_stores_a_credential_and_sends_sorted_keys(env, svc, keyring):
    r, line = dev_vm(env, "register", ID)
    assert r.returncode == 0, r.stderr
    cred = keyring.lookup(ENTRY)
    assert UUID_V4.match(cred)
    assert posted_bodies(svc) == [json.dumps({"credential": cred, "name": "Mac / dev box"}, separators=(",", ":"),
                                             ensure_ascii=False)]
    result = line["result"]
    assert result["device_id"].startswith("dev-")
    config = dict(result["config"])
    assert config["/velto/net/uuid"] == HIDDEN and config["/velto/net/protocol"] == "vless-reality"
    assert cred not in r.stdout + r.stderr + log_text(env)

    # The same credential next time; the plan and subscription go along when set.
    edit_vm(env, plan_id="p-1", subscription_id="s-9")
    assert dev_vm(env, "register", ID)[0].returncode == 0
    assert keyring.lookup(ENTRY) == cred
    assert json.loads(posted_bodies(svc)[-1]) == {"credential": cred, "name": "Mac / dev box", "plan_id": "p-1",
                                                  "subscription_id": "s-9"}
    assert list(json.loads(posted_bodies(svc)[-1])) == ["credential", "name", "plan_id", "subscription_id"]


@pytest.mark.parametrize("code,times,outcome", [
    ("CONFLICT", 1, None),
    ("INVALID_CREDENTIAL", 1, None),
    ("CONFLICT", 2, "DEVICE|CONFLICT|凭证被占用"),
    ("NO_QUOTA", 1, "NO_QUOTA|凭证被占用"),
])
def test_a_refused_credential_is_renewed_once(env, svc, keyring, code, times, outcome):
    store_credential(env, "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b")
    svc.faults({"method": "POST", "path": "/api/devices", "status": 409, "times": times,
                "body": {"code": code, "error": "凭证被占用"}})
    r, line = dev_vm(env, "register", ID)
    bodies = [json.loads(b)["credential"] for b in posted_bodies(svc)]
    renewed = code != "NO_QUOTA"
    assert len(bodies) == (2 if renewed else 1)
    assert bodies[0] == "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"
    if renewed:
        assert bodies[1] != bodies[0] and UUID_V4.match(bodies[1])
        assert keyring.lookup(ENTRY) == bodies[1]
        assert "「dev box」的设备凭证不可用，已重新生成" in log_text(env)
    if outcome is None:
        assert r.returncode == 0 and "result" in line
    else:
        assert r.returncode == 1 and line == {"error": outcome}


def start_vm(corvane, tmp_path, env, scale=None, **scenario):
    """Starts the VM with the scenario (its delays scaled by `scale`) and waits for its agent."""
    if scale:
        corvane.env["VELTO_TEST_TIME_SCALE"] = scale
    corvane.run("_sim", "addvm", VM)
    port = free_port()
    corvane.run("modifyvm", VM, "--natpf1", f"ssh,tcp,127.0.0.1,{port},,22")
    corvane.scenario(VM, **scenario)
    edit_vm(env, ssh_port=port)
    corvane.run("startvm", VM, "--type", "headless")
    corvane.wait_prop(VM, "/velto/status/agent")
    return port


def net_writes(corvane):
    with open(corvane.home / "calls.log") as f:
        calls = [json.loads(line) for line in f]
    return [c for c in calls if c[:3] == ["guestproperty", "set", VM] and c[3].startswith("/velto/net/")]


def test_push_writes_the_list_then_the_ready_mark_and_the_agent_takes_it(corvane, tmp_path, env, svc, keyring):
    svc.config(device_config=FIXTURE, announcements=NOTICES)
    port = start_vm(corvane, tmp_path, env, caps="host-core", vpn="connecting")
    r, line = dev_vm(env, "push", ID)
    assert r.returncode == 0, r.stdout + r.stderr
    assert line["result"]["taken"] is True and line["result"]["vpn"] == "connecting"

    writes = net_writes(corvane)
    assert all(w[5:] == ["--flags", "TRANSIENT"] for w in writes)
    # The pairs in list order, the ready mark last.
    keys = [w[3][len("/velto/net/"):] for w in writes]
    listed = ["protocol", "host", "port", "uuid", "flow", "sni", "public_key", "short_id", "fingerprint",
              "kill_switch", "timezone", "locale", "sso_url", "exit_country", "notice_title", "notice_body", "ssh_pass"]
    assert keys == listed + ["ready"]
    values = {w[3][len("/velto/net/"):]: w[4] for w in writes}
    cred = keyring.lookup(ENTRY)
    assert values["uuid"] == cred and values["host"] == "10.0.2.2" and values["exit_country"] == "US"
    assert base64.b64decode(values["sso_url"]).decode() == "https://sso.velto.test/start?d=1"
    assert base64.b64decode(values["notice_body"]).decode() == "今晚维护"
    assert [k for k, _ in line["result"]["config"]] == [f"/velto/net/{k}" for k in listed]

    props = corvane.props(VM)
    assert "/velto/net/ready" not in props and props["/velto/status/vpn"] == ("connecting", "")
    password = props["/velto/net/ssh_pass"][0]
    for secret in (cred, password):
        assert secret not in r.stdout + r.stderr + log_text(env)

    if os.geteuid() == 0:
        ask = tmp_path / "askpass"
        ask.write_text(f"#!/bin/sh\necho '{password}'\n")
        ask.chmod(stat.S_IRWXU)
        login = subprocess.run(
            ["ssh", "-p", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o", "LogLevel=ERROR",
             "-o", "NumberOfPasswordPrompts=1", "vmuser@127.0.0.1", "id -un"],
            env=dict(os.environ, SSH_ASKPASS=str(ask), SSH_ASKPASS_REQUIRE="force"), stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=60)
        assert login.returncode == 0 and login.stdout == "vmuser\n", login.stderr

    corvane.run("controlvm", VM, "poweroff")
    assert not [k for k in corvane.props(VM) if k.startswith("/velto/net/")]


def test_push_in_host_core_form(corvane, tmp_path, env, svc, keyring):
    svc.config(device_config=FIXTURE)
    start_vm(corvane, tmp_path, env, caps=" host-core , ss-aead ")
    r, line = dev_vm(env, "push", ID, "--core", "40123")
    assert r.returncode == 0, r.stdout + r.stderr
    writes = net_writes(corvane)
    values = {w[3][len("/velto/net/"):]: w[4] for w in writes}
    keys = [w[3] for w in writes]
    assert [k for k, _ in line["result"]["config"]][:5] == [
        f"/velto/net/{k}" for k in ("protocol", "host", "port", "ss_method", "ss_key")]
    assert keys == [k for k, _ in line["result"]["config"]] + ["/velto/net/ready"]
    assert "/velto/net/uuid" not in keys and "/velto/net/sni" not in keys
    assert values["protocol"] == "ss-host" and values["port"] == "40123" and values["ss_method"] == "aes-128-gcm"
    assert len(values["ss_key"]) == 24 and values["ss_key"] not in r.stdout + r.stderr + log_text(env)
    assert dict(line["result"]["config"])["/velto/net/ss_key"] == HIDDEN


@pytest.mark.parametrize("key,core", [("uuid", False), ("ssh_pass", False), ("ss_key", True)])
def test_a_refused_write_ends_the_push_without_showing_secrets(corvane, tmp_path, env, svc, key, core):
    cred = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"
    store_credential(env, cred)
    svc.config(device_config=FIXTURE)
    start_vm(corvane, tmp_path, env, caps="host-core")
    with open(corvane.home / "faults.json", "w") as f:
        json.dump([{"args": ["guestproperty", "set", VM, "/velto/net/" + key],
                    "stderr": f"error: {cred} refused\n"}], f)
    r, line = dev_vm(env, "push", ID, *(["--core", "40123"] if core else []))
    assert r.returncode == 1
    assert line["error"] == f"CorvManage guestproperty 失败：error: {HIDDEN} refused"
    # The pairs before the refused one are written in list order; nothing after it,
    # the ready mark least of all.
    listed = (["protocol", "host", "port", "ss_method", "ss_key"] if core else
              ["protocol", "host", "port", "uuid", "flow", "sni", "public_key", "short_id", "fingerprint"]) + [
        "kill_switch", "timezone", "locale", "sso_url", "exit_country", "ssh_pass"]
    writes = net_writes(corvane)
    assert [w[3] for w in writes] == ["/velto/net/" + k for k in listed[:listed.index(key) + 1]]
    assert "/velto/net/ready" not in corvane.props(VM)
    # The refused value (the credential, the VM's password or the core key) shows
    # nowhere.
    secrets = {cred, writes[-1][4]}
    for secret in secrets:
        assert secret not in r.stdout + r.stderr + log_text(env)


def test_a_configuration_never_taken_ends_the_wait(corvane, tmp_path, env, svc):
    svc.config(device_config=FIXTURE)
    start_vm(corvane, tmp_path, env, pickup="never")
    r, line = dev_vm(dict(env, VELTO_TEST_TIME_SCALE="0.05"), "push", ID)
    assert r.returncode == 1 and line["result"]["taken"] is False
    props = corvane.props(VM)
    assert props["/velto/net/ready"] == ("1", "TRANSIENT") and "/velto/status/vpn" not in props


def test_the_agent_waits_its_pickup_delay(corvane, tmp_path, env, svc):
    svc.config(device_config=FIXTURE)
    start_vm(corvane, tmp_path, env, scale="0.05", pickup=10)
    r, line = dev_vm(dict(env, VELTO_TEST_TIME_SCALE="0.05"), "push", ID)
    assert r.returncode == 0 and line["result"]["taken"] is True


def vmop(corvane, *args):
    r = subprocess.run([DEV, "vmop", *args], env=corvane.env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def calls_since(corvane, before):
    with open(corvane.home / "calls.log") as f:
        return [json.loads(line) for line in f][before:]


def test_before_a_start_stale_state_goes_and_host_facts_come(corvane):
    corvane.run("_sim", "addvm", VM)
    stale = ["/velto/status/agent", "/velto/status/vpn", "/velto/status/exit_ip", "/velto/status/last_error",
             "/velto/status/stage", "/velto/status/timing", "/velto/status/caps", "/velto/net/ready",
             "/velto/ctl/shutdown", "/velto/ctl/sso_done"]
    for key in stale + ["/velto/status/hostname", "/velto/net/host", "/velto/host/display"]:
        corvane.run("guestproperty", "set", VM, key, "x")
    before = len(calls_since(corvane, 0))
    assert vmop(corvane, "clear-start-state", VM) == {"result": None}
    assert calls_since(corvane, before) == [["guestproperty", "unset", VM, key] for key in stale]
    assert set(corvane.props(VM)) == {"/velto/status/hostname", "/velto/net/host", "/velto/host/display"}

    os.makedirs(os.path.join(corvane.env["VELTO_DATA_DIR"], "logs"))
    with open(corvane.home / "faults.json", "w") as f:
        json.dump([{"args": ["guestproperty", "set", VM, "/velto/host/platform"], "stderr": "no platform\n"},
                   {"args": ["guestproperty", "set", VM, "/Corvane/GuestAdd/CorvService/--timesync-set-start"],
                    "stderr": "refused\n"}], f)
    before = len(calls_since(corvane, 0))
    assert vmop(corvane, "host-platform", VM) == {"result": None}
    assert vmop(corvane, "time-sync", VM) == {"result": None}
    sync = [("--timesync-interval", "10000"), ("--timesync-set-threshold", "2000"), ("--timesync-set-start", "1"),
            ("--timesync-set-on-restore", "1")]
    made = calls_since(corvane, before)
    assert made[0] == ["guestproperty", "set", VM, "/velto/host/platform", "macos"]
    # Every setting in its order: one refused does not keep the next from being written.
    assert made[1:] == [
        ["guestproperty", "set", VM, "/Corvane/GuestAdd/CorvService/" + name, value, "--flags", "RDONLYGUEST"]
        for name, value in sync]
    props = corvane.props(VM)
    assert "/velto/host/platform" not in props
    assert props["/Corvane/GuestAdd/CorvService/--timesync-set-on-restore"] == ("1", "RDONLYGUEST")
    assert "/Corvane/GuestAdd/CorvService/--timesync-set-start" not in props
    log = log_text(corvane.env)
    assert "告诉虚拟机主机平台失败（按键映射可能不生效）：CorvManage guestproperty 失败：no platform" in log
    assert "设置虚拟机时间同步（--timesync-set-start）失败：CorvManage guestproperty 失败：refused" in log


@pytest.mark.parametrize("sso_done,agent_flags,gate", [
    (False, ["sso_auto", "sso_gate"], True),
    (True, ["sso_auto", "sso_gate"], False),
    (False, ["sso_gate"], False),
    (False, ["sso_auto"], False),
])
def test_the_sso_gate_is_asked_for_only_while_the_login_is_pending(corvane, env, svc, sso_done, agent_flags, gate):
    # A VM marked running with the agent's answers in place: only the list matters here,
    # so nobody takes it and the (scaled) pick-up wait runs out.
    svc.config(device_config=FIXTURE, sso_done=sso_done)
    corvane.run("_sim", "addvm", VM, "--running")
    for flag in agent_flags:
        corvane.run("guestproperty", "set", VM, "/velto/status/" + flag, "1")
    edit_vm(env, ssh_port=2222)
    r, line = dev_vm(dict(env, VELTO_TEST_TIME_SCALE="0.01"), "push", ID)
    assert line["result"]["taken"] is False, r.stderr
    keys = [k for k, _ in line["result"]["config"]]
    assert ("/velto/net/sso_gate" in keys) == gate
    if gate:
        assert keys[-2:] == ["/velto/net/ssh_pass", "/velto/net/sso_gate"]
    sso = svc.requests("/api/devices/")
    assert [r["path"] for r in sso] == [f"/api/devices/{line['result']['device_id']}/sso"]


def test_without_a_session_nothing_is_registered(tmp_path, corvane, svc, keyring):
    e = keyring.env({k: corvane.env[k] for k in ("SIM_CORVANE_HOME", "VELTO_DATA_DIR", "VELTO_TEST_CORVMANAGE")})
    os.makedirs(e["VELTO_DATA_DIR"])
    with open(os.path.join(e["VELTO_DATA_DIR"], "state.json"), "w") as f:
        json.dump({"server_url": "", "email": "", "vms": [{"id": ID, "name": "dev box", "machine": VM}]}, f)
    r, line = dev_vm(e, "register", ID)
    assert r.returncode == 1 and line == {"error": "UNAUTHORIZED|未登录"}
    assert keyring.lookup(ENTRY) is None and svc.requests("/api/devices") == []
    r, line = dev_vm(e, "register", "0000ffff")
    assert line == {"error": "找不到这台虚拟机"}
    corvane.run("_sim", "addvm", VM)
    r, line = dev_vm(e, "push", ID)
    assert r.returncode == 1 and line == {"error": "虚拟机没有运行（poweroff）"}
