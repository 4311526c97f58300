"""The pre-flight checks through the dispatcher (`velto-dev call precheck`): the
report on Linux, the Mac's way with the sysctl and df stand-ins, and the hypervisor
check with and without the tool."""
import json
import os
import subprocess

import pytest

from vm_fixtures import CORVMANAGE, SIM, corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
NOT_INSTALLED = "未安装，安装过程中将经你确认后自动安装（需要输入一次这台 Mac 的登录密码）"


def precheck_text(env):
    r = subprocess.run([DEV, "call", "precheck"], env=env, capture_output=True, text=True, timeout=120)
    return r.stdout.splitlines()[-1]


def precheck(env):
    return json.loads(precheck_text(env))


def mac_env(corvane, tmp_path, sysctl, available_kib=104857600):
    home = tmp_path / "mac"
    home.mkdir(exist_ok=True)
    (home / "sysctl.json").write_text(json.dumps(sysctl))
    (home / "df.json").write_text(json.dumps({"available_kib": available_kib}))
    return dict(corvane.env, VELTO_TEST_MAC_FACTS="1", SIM_MACOS_HOME=str(home),
                PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])


def os_release_name():
    with open("/etc/os-release") as f:
        pairs = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return pairs["PRETTY_NAME"].strip('"')


def test_linux_report_with_the_tool(corvane):
    text = precheck_text(corvane.env)
    orders = []
    json.loads(text, object_pairs_hook=lambda pairs: orders.append([k for k, _ in pairs]))
    assert [o for o in orders if o[:1] == ["id"]] == [["id", "label", "level", "detail", "label_i18n", "detail_i18n"]] * 5
    assert orders[-2:] == [["checks", "can_install", "velto_installed"], ["result"]]
    report = json.loads(text)["result"]
    assert [c["id"] for c in report["checks"]] == ["os", "virt", "ram", "disk", "velto"]
    checks = {c["id"]: c for c in report["checks"]}
    assert checks["os"]["level"] == "ok" and checks["os"]["detail"] == os_release_name()
    version = subprocess.run([CORVMANAGE, "--version"], env=corvane.env, capture_output=True, text=True).stdout.strip()
    assert {k: checks["velto"][k] for k in ("id", "label", "level", "detail")} == \
        {"id": "velto", "label": "Corvane", "level": "ok", "detail": "已安装 " + version}
    # The page's English comes from the key and its arguments; the system's words stay beside them.
    assert checks["velto"]["detail_i18n"] == {"text": "已安装 " + version, "key": "be.pre.corvane_ok",
                                              "args": {"v": version}}
    assert checks["os"]["detail_i18n"] == {"text": os_release_name()}
    assert report["velto_installed"] is True
    assert checks["ram"]["detail"].endswith(" GB（建议 8 GB 以上）")
    assert os.path.isdir(corvane.env["VELTO_DATA_DIR"])


@pytest.mark.parametrize("memsize,ram_detail,ram_level", [
    ("6335076761", "5.9 GB（建议 8 GB 以上）", "fail"),
    (str(int(7.96 * 2**30)), "8 GB（建议 8 GB 以上）", "ok"),
    (str(int(7.94 * 2**30)), "7.9 GB（建议 8 GB 以上）", "warn"),
])
def test_mac_facts(corvane, tmp_path, memsize, ram_detail, ram_level):
    env = mac_env(corvane, tmp_path, {"hw.memsize": memsize, "hw.logicalcpu": "", "kern.osproductversion": "12.7"},
                  available_kib=20 * 2**20)
    report = precheck(env)["result"]
    checks = {c["id"]: (c["level"], c["detail"]) for c in report["checks"]}
    assert checks["ram"] == (ram_level, ram_detail)
    assert checks["disk"] == ("fail", "可用 20 GB（建议 40 GB 以上）")
    assert checks["os"] == ("fail", "macOS 12.7（需要 macOS 13 或更新版本）")
    assert checks["virt"] == ("ok", "已启用")
    assert report["can_install"] is False


def test_mac_version_13_passes_and_an_unreadable_one_fails(corvane, tmp_path):
    for version, expected in (("13", ("ok", "macOS 13")), ("13.0", ("ok", "macOS 13.0")),
                              ("", ("fail", "macOS（需要 macOS 13 或更新版本）"))):
        env = mac_env(corvane, tmp_path, {"hw.memsize": str(16 * 2**30), "hw.logicalcpu": "8",
                                          "kern.osproductversion": version})
        report = precheck(env)["result"]
        assert (report["checks"][0]["level"], report["checks"][0]["detail"]) == expected
        assert report["can_install"] == (expected[0] == "ok")


def test_empty_memory_size_rejects(corvane, tmp_path):
    env = mac_env(corvane, tmp_path, {"hw.memsize": "", "hw.logicalcpu": "8", "kern.osproductversion": "14.1"})
    assert precheck(env)["error"].startswith("读不到内存大小")


def test_without_the_tool_the_hypervisor_check_only_warns(corvane, tmp_path):
    env = mac_env(corvane, tmp_path, {"hw.memsize": str(16 * 2**30), "hw.logicalcpu": "8",
                                      "kern.osproductversion": "14.1"})
    env["VELTO_TEST_CORVMANAGE"] = str(tmp_path / "not-installed" / "CorvManage")
    report = precheck(env)["result"]
    assert report["checks"][4] == {"id": "velto", "label": "Corvane", "level": "warn", "detail": NOT_INSTALLED,
                                   "label_i18n": {"text": "Corvane", "key": "pre.velto", "args": {}},
                                   "detail_i18n": {"text": NOT_INSTALLED, "key": "be.pre.corvane_missing", "args": {}}}
    assert report["velto_installed"] is False and report["can_install"] is True
