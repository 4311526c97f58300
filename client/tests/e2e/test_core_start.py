"""Starting the bundled core through velto-dev: failures and their texts, the 8 s
readiness budget, the digest check of a bundle copy, and what the log shows of a
core's error output."""
import os
import shutil
import time

from core_fixtures import CoreRun, core_env, cores_of, write_spec
from net_fixtures import log_text

BUILD = os.environ.get("VELTO_BUILD_DIR", "")
UUID = "6f1c2a90-3b7d-4e8f-9a1b-2c3d4e5f6a7b"


def test_exit_at_start_reports_the_last_five_lines(tmp_path):
    env, home = core_env(tmp_path, {"start_stderr": ["l1", "l2", "l3", "l4", "l5", "l6"], "exit": 3})
    spec = tmp_path / "spec.json"
    write_spec(spec)
    err = CoreRun(spec, env).failure()
    assert "内核退出了（exit status: 3）：l2 | l3 | l4 | l5 | l6" in err
    assert cores_of(home) == []


def test_a_core_that_never_answers_or_never_reads_is_killed_after_8_seconds(tmp_path):
    cases = [({"silent": True, "start_stderr": ["quiet one"]}, {}, "quiet one"),
             ({"no_stdin": True}, {"password": "x" * (2 << 20)}, "")]
    for switches, fields, lines in cases:
        env, home = core_env(tmp_path, switches)
        spec = tmp_path / "spec.json"
        write_spec(spec, **fields)
        start = time.monotonic()
        err = CoreRun(spec, env).failure()
        elapsed = time.monotonic() - start
        said = "内核 8 秒内没有就绪" + ("：" + lines if lines else "")
        assert said + "\n" in err + "\n", err[-300:]
        assert 7.5 < elapsed < 30
        assert cores_of(home) == []


def bundle_copy(tmp_path):
    """The built bundle copied with velto-dev beside the client, so the core lookup
    of velto-dev finds this copy's core."""
    app = tmp_path / "VELTO.app"
    shutil.copytree(os.path.join(BUILD, "VELTO.app"), app, symlinks=True)
    dev = app / "Contents" / "MacOS" / "velto-dev"
    shutil.copy2(os.path.join(BUILD, "bin", "velto-dev"), dev)
    return dev, app / "Contents" / "Resources" / "core" / "velto-core"


def test_a_changed_core_in_the_bundle_is_not_used(tmp_path):
    dev, core = bundle_copy(tmp_path)
    env, home = core_env(tmp_path, {})
    spec = tmp_path / "spec.json"
    write_spec(spec)
    run = CoreRun(spec, env, dev=str(dev))
    assert run.ports is not None
    run.stop()

    with open(core, "ab") as f:
        f.write(b"\n")
    CoreRun(spec, env, dev=str(dev)).failure()
    log = log_text(env)
    assert f"WARN  core   内置内核的校验值不对，不使用：{core}" in log
    assert "INFO  core   没有可用的内置内核，虚拟机用端到端模式连接" in log
    assert cores_of(home) == []


def test_secrets_and_ids_in_the_core_output_are_hidden_and_the_clock_skew_is_kept(tmp_path):
    relay_pw = "relay-pw-8803"
    inbound_pw = "vm-inbound-pw-8801"
    env, home = core_env(tmp_path, {"stderr": [
        f"inbound password {inbound_pw}", f"relay {relay_pw} for user {UUID}",
        "vless: bad timestamp from 192.0.2.1:443: diff -93"]})
    spec = tmp_path / "spec.json"
    write_spec(spec, password=inbound_pw, relay={"username": "ru", "port": 1, "password": relay_pw})
    run = CoreRun(spec, env)
    assert run.ports is not None
    deadline = time.monotonic() + 10
    while run.ask("skew") != "-93":
        assert time.monotonic() < deadline, "no clock skew seen"
    run.stop()
    log = log_text(env)
    assert "inbound password [已隐藏]" in log
    assert "for user [uuid]" in log
    assert relay_pw not in log and inbound_pw not in log and "controller-secret-8802" not in log
    assert cores_of(home) == []
