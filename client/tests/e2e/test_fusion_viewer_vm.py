"""The viewer package fetched through the VM when this machine reaches neither source:
the VM's curl writes it into the shared folder, the client takes it from there once
it checks out, and the viewer is prepared from it."""
import json
import os
import subprocess

from test_fusion_viewer import MACOS, NAME, PKG_PATH, make_package
from test_hostx_link import hostx_dir  # noqa: F401 (fixture)
from test_hostx_vm import linked_vm, vendor  # noqa: F401 (fixtures)
from test_vm_config import ID, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]


def test_the_vm_fetches_the_package_into_its_shared_folder(corvane, tmp_path, env, svc, vendor):
    data, (sha256, size) = make_package(tmp_path)
    vendor.put(PKG_PATH, data)
    scenario = {"hosts": [vendor.hosts_line()], "ca_pem": vendor.ca_pem()}
    with linked_vm(corvane, tmp_path, env, svc, scenario, {}) as (_, _, share, _):
        # This machine trusts the stand-in but cannot resolve its name; the VM can.
        mac_env = dict(env, VELTO_TEST_CA_FILE=vendor.ca, SIM_MACOS_HOME=str(tmp_path / "mac"),
                       PATH=MACOS + os.pathsep + env["PATH"], VELTO_TEST_MAC_VIEWER="1",
                       VELTO_TEST_FUSION_MIRROR_BASE=f"https://{NAME}:{vendor.port}/mirror/fusion/",
                       VELTO_TEST_FUSION_VIEWER_URL=vendor.base + PKG_PATH,
                       VELTO_TEST_FUSION_VIEWER_SHA256=sha256, VELTO_TEST_FUSION_VIEWER_SIZE=str(size))
        mac_env.pop("VELTO_TEST_RESOLVE", None)
        r = subprocess.run([DEV, "fusion", "viewer", "--vm", ID], env=mac_env, capture_output=True, text=True,
                           timeout=600)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        assert lines and lines[-1] == {"result": os.path.join(env["VELTO_DATA_DIR"], "fusion", "xpra-6.5.5",
                                                              "Xpra.app")}, r.stdout + r.stderr
        progress = [e["payload"]["msg"] for e in lines if e.get("event") == "fusion-progress"]
        assert progress[:2] == ["第一次用要下载融合模式组件（约 0 MB）…", "这台电脑下载不了，改用虚拟机的网络下载（约 0 MB）…"]
        assert progress[-2:] == ["正在解压融合模式组件…", "正在设置融合模式组件…"]
        warnings = [e for e in lines if e.get("event") == "log" and e["payload"]["level"] == "WARN"]
        assert len(warnings) == 2, warnings
        # The VM's copy is taken and removed; the package is deleted once the viewer is ready.
        assert os.listdir(share / ".velto-dl") == []
        assert os.listdir(os.path.join(env["VELTO_DATA_DIR"], "fusion", ".velto-dl")) == []
        with open(os.path.join(env["VELTO_DATA_DIR"], "fusion", "xpra-6.5.5", ".velto-ok"), encoding="ascii") as f:
            assert f.read() == f"{sha256}:6"
        assert f"/mirror/fusion/Xpra-arm64-6.5.5-r0.pkg" in vendor.requests()
