"""The shell's everyday helpers through velto-dev: the log, the persisted state,
the manager tool runner with the CorvManage stand-in, file digests, the data folder."""

import json
import os
import re
import secrets
import subprocess
import uuid

import pytest

DEV = os.environ["VELTO_DEV"]
CORVMANAGE = os.path.join(os.environ["VELTO_SIM_DIR"], "corvane", "CorvManage")
HIDDEN = "[已隐藏]"

STATE_KEYS = ["server_url", "email", "image_version", "image_sha256", "template_ready",
              "vms", "selected", "share_root_pinned", "hostx_cli"]


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items()
         if k not in ("VELTO_DATA_DIR", "SIM_CORVANE_HOME", "VELTO_TEST_CORVMANAGE")}
    e["VELTO_DATA_DIR"] = str(tmp_path / "data")
    e["SIM_CORVANE_HOME"] = str(tmp_path / "corvane")
    e["VELTO_TEST_CORVMANAGE"] = CORVMANAGE
    return e


def dev(env, *args, check=True):
    r = subprocess.run([DEV, *args], env=env, capture_output=True, text=True, timeout=120)
    if check:
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def data(env, *parts):
    return os.path.join(env["VELTO_DATA_DIR"], *parts)


def log_lines(env):
    with open(data(env, "logs", "velto.log"), encoding="utf-8") as f:
        return f.read().splitlines()


def keys_in_order(text):
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    return [k for k, _ in pairs]


def test_log_line_masks_key_and_uuid(env):
    dev(env, "log", "INFO", "app", f"key={secrets.token_hex(32)} id={uuid.uuid4()}")
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  app    key=\[已隐藏\] id=\[已隐藏\]",
                        log_lines(env)[-1])


@pytest.mark.parametrize("size,moved", [(2_097_153, True), (2_097_152, False)])
def test_rotate_sets_aside_only_above_2_mib(env, size, moved):
    os.makedirs(data(env, "logs"))
    with open(data(env, "logs", "velto.log"), "wb") as f:
        f.truncate(size)
    dev(env, "rotate")
    assert os.path.exists(data(env, "logs", "velto.old")) == moved
    assert os.path.exists(data(env, "logs", "velto.log")) != moved


def test_state_save_default_writes_keys_in_order(env):
    dev(env, "state", "save-default")
    with open(data(env, "state.json"), encoding="utf-8") as f:
        text = f.read()
    assert keys_in_order(text) == STATE_KEYS
    assert '\n  "vms": [],\n' in text and not text.endswith("\n")


def test_out_of_range_value_is_reported_and_set_aside(env):
    os.makedirs(data(env))
    bad = json.dumps({"server_url": "s", "email": "e",
                      "vms": [{"id": "0a1b2c3d", "name": "n", "machine": "VELTO-0a1b2c3d", "ssh_port": 70000}]})
    with open(data(env, "state.json"), "w") as f:
        f.write(bad)
    r = dev(env, "state", "show")
    assert "ssh_port" in r.stderr and "state.json.bad-" in r.stderr
    assert json.loads(r.stdout)["vms"] == []
    assert not os.path.exists(data(env, "state.json"))
    aside = [n for n in os.listdir(data(env)) if n.startswith("state.json.bad-")]
    assert len(aside) == 1
    with open(data(env, aside[0])) as f:
        assert f.read() == bad
    assert any(" ERROR app " in line and "state.json" in line for line in log_lines(env))


def test_resave_drops_unknown_keys_and_keeps_the_rest(env):
    os.makedirs(data(env))
    vm = {"zzz": 1, "id": "0a1b2c3d", "name": "虚拟机 1", "machine": "VELTO-0a1b2c3d", "ssh_port": 2222,
          "display": {"vm_zoom": 125, "extra": True}}
    with open(data(env, "state.json"), "w") as f:
        json.dump({"unknown": [1], "email": "a@b", "server_url": "https://x", "vms": [vm]}, f)
    dev(env, "state", "resave")
    with open(data(env, "state.json"), encoding="utf-8") as f:
        text = f.read()
    assert "unknown" not in text and "zzz" not in text and "extra" not in text
    saved = json.loads(text)
    assert keys_in_order(text) == STATE_KEYS
    assert saved["email"] == "a@b" and saved["vms"][0]["name"] == "虚拟机 1"
    assert saved["vms"][0]["ssh_port"] == 2222
    assert saved["vms"][0]["display"] == {"vm_zoom": 125, "fusion_zoom": 0}
    assert saved["vms"][0]["hostx"] == {"enabled": True, "dir": "", "cmd": ""}


def write_faults(env, rules):
    os.makedirs(env["SIM_CORVANE_HOME"], exist_ok=True)
    with open(os.path.join(env["SIM_CORVANE_HOME"], "faults.json"), "w") as f:
        json.dump(rules, f)


def test_manager_tool_failure_text(env):
    write_faults(env, [{"args": ["startvm"], "stderr": "  boom \n", "exit": 1}])
    r = dev(env, "mt", "run", "startvm", "X", check=False)
    assert r.returncode == 1
    assert r.stderr == "CorvManage startvm 失败：boom\n"
    assert r.stdout == ""


def test_manager_tool_masks_secret_arguments_and_registered_secrets(env):
    dev(env, "mt", "run", "_sim", "addvm", "VELTO-0a1b2c3d")
    write_faults(env, [{"args": ["guestproperty", "set"], "stderr": "rejected hunter2-relay and reg-secret-9\n"}])
    r = dev(env, "mt", "run", "--mask", "reg-secret-9", "guestproperty", "set", "VELTO-0a1b2c3d",
            "/velto/net/relay_pass", "secret:hunter2-relay", check=False)
    assert r.stderr == f"CorvManage guestproperty 失败：rejected {HIDDEN} and {HIDDEN}\n"
    log = "\n".join(log_lines(env))
    assert "hunter2-relay" not in log and "reg-secret-9" not in log
    assert f"rejected {HIDDEN} and {HIDDEN}" in log


def test_manager_tool_readers_against_the_stand_in(env):
    assert dev(env, "mt", "find").stdout == CORVMANAGE + "\n"
    dev(env, "mt", "run", "_sim", "addvm", "VELTO-0a1b2c3d", "--running")
    dev(env, "mt", "run", "_sim", "addvm", "VELTO-ffffffff")
    assert dev(env, "mt", "list").stdout == "VELTO-0a1b2c3d\n"
    dev(env, "mt", "run", "guestproperty", "set", "VELTO-ffffffff", "/velto/status/vpn", "up")
    assert dev(env, "mt", "prop", "VELTO-ffffffff", "/velto/status/vpn").stdout == "up\n"
    assert dev(env, "mt", "prop", "VELTO-ffffffff", "/velto/status/none", check=False).returncode == 1

    info = dev(env, "mt", "run", "showvminfo", "VELTO-0a1b2c3d", "--machinereadable").stdout
    assert 'VMState="running"' in info.splitlines()
    cfg = re.search(r'^CfgFile="(.*)"$', info, re.M).group(1)
    assert os.path.isfile(os.path.join(os.path.dirname(cfg), "Logs", "Corv.log"))
    dev(env, "mt", "run", "controlvm", "VELTO-0a1b2c3d", "poweroff")
    assert dev(env, "mt", "list").stdout == ""


def test_sha256_matches_sha256sum(env, tmp_path):
    path = tmp_path / "random.bin"
    path.write_bytes(os.urandom(5 * 1048576 + 123))
    expected = subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]
    assert dev(env, "sha256", str(path)).stdout == expected + "\n"
    r = dev(env, "sha256", str(tmp_path / "missing"), check=False)
    assert r.returncode == 1 and "No such file" in r.stderr


# SHA-256 of 3 GiB of zero bytes, as sha256sum prints it. Comparing with the
# constant instead of running sha256sum keeps this test to a few seconds.
ZEROS_3G = "305b66a59d15b252092fbda9d09711230c429f351897cbd430e7b55a35fd3b97"


def sanitized_build():
    """Sanitizer shadow memory inflates the resident size, so the bound means nothing there."""
    cache = os.path.join(os.environ.get("VELTO_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(line.startswith("VELTO_SANITIZE:") and line.strip().split("=", 1)[1] not in ("", "OFF")
                       for line in f)
    except OSError:
        return False


def test_sha256_of_3_gib_sparse_file_in_fixed_memory(env, tmp_path):
    def peak_kib(path):
        r = subprocess.run(["/usr/bin/time", "-v", DEV, "sha256", str(path)], env=env,
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        return r.stdout, int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))

    path = tmp_path / "sparse.img"
    with open(path, "wb") as f:
        f.truncate(3 << 30)
    small = tmp_path / "small"
    small.write_bytes(b"x")
    digest, peak = peak_kib(path)
    assert digest == ZEROS_3G + "\n"
    # The hashing's own memory, beside what the program takes to start at all.
    _, floor = peak_kib(small)
    if not sanitized_build():
        assert peak - floor < 30 * 1024


def test_install_id_is_stable(env):
    first = dev(env, "install-id").stdout.strip()
    assert re.fullmatch(r"[0-9a-f]{32}", first)
    assert dev(env, "install-id").stdout.strip() == first
    with open(data(env, "diag", "install")) as f:
        assert f.read() == first


@pytest.mark.parametrize("case", ["xdg", "home", "no-home", "empty-var"])
def test_default_data_folder(env, tmp_path, case):
    e = {k: v for k, v in env.items() if k not in ("VELTO_DATA_DIR", "XDG_DATA_HOME", "HOME")}
    e["TMPDIR"] = str(tmp_path / "tmp")
    os.makedirs(e["TMPDIR"])
    home = tmp_path / "home"
    if case == "xdg":
        e["HOME"], e["XDG_DATA_HOME"] = str(home), str(tmp_path / "xdg")
        expected = tmp_path / "xdg" / "VELTO"
    elif case == "home":
        e["HOME"] = str(home)
        expected = home / ".local" / "share" / "VELTO"
    elif case == "no-home":
        expected = tmp_path / "tmp" / "VELTO"
    else:
        e["HOME"], e["VELTO_DATA_DIR"], e["XDG_DATA_HOME"] = str(home), "", ""
        expected = home / ".local" / "share" / "VELTO"
    dev(e, "install-id")
    assert (expected / "diag" / "install").is_file()
