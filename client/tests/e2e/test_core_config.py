"""velto-dev core-config: the per-VM core configuration of a core description file, byte for byte
as the golden files in golden/core keep it (built with the build's default outside
addresses, which printing a configuration never contacts)."""
import os
import subprocess

import pytest

DEV = os.environ.get("VELTO_DEV", "velto-dev")
GOLDEN = os.path.join(os.path.dirname(__file__), "golden", "core")


def core_config(spec, *extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELTO_TEST_")}
    return subprocess.run([DEV, "core-config", spec, *extra], env=env, capture_output=True, timeout=30)


@pytest.mark.parametrize("name", ["reality", "reality-relay", "reality-alt-legacy", "all-routes"])
def test_configuration_matches_the_golden_file(name):
    r = core_config(os.path.join(GOLDEN, name + ".spec.json"), "--controller", "9090:controller-secret-3")
    assert r.returncode == 0, r.stderr
    with open(os.path.join(GOLDEN, name + ".json"), "rb") as f:
        assert r.stdout == f.read()


def test_all_routes_shows_the_node_its_twin_and_its_resolver():
    with open(os.path.join(GOLDEN, "all-routes.json"), encoding="utf-8") as f:
        text = f.read()
    for piece in ['"tag":"air-7"', '"tag":"air-7-pub"', '"tag":"air-pdns-198-51-100-7"',
                  '"outbounds":["reality","reality-alt","airport","exit-relay"]', '"bind_interface":"en0"',
                  '"tls":{"enabled":true}']:
        assert piece in text
    assert "insecure" not in text and "_velto_dns" not in text and "should-go" not in text


def test_a_spec_with_a_value_of_the_wrong_type_is_refused(tmp_path):
    spec = tmp_path / "spec.json"
    spec.write_text('{"password": 5, "relay": {"port": 70000}}')
    r = core_config(str(spec))
    assert r.returncode == 1 and r.stdout == b""
    assert "password" in r.stderr.decode() and "port" in r.stderr.decode()
