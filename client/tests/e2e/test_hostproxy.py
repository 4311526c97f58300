"""The host proxy through velto-dev: its core configuration (hp-config) against
golden files, the system proxy taken and put back over seeded states of the
networksetup stand-in and over GNOME's settings in a private session bus
(sysproxy), the service's answer (hp-fetch), and the settings file that a
malformed copy never costs."""
import glob
import json
import os
import shutil
import subprocess

import pytest

from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)
from test_api_account import call

DEV = os.environ.get("VELTO_DEV", "velto-dev")
SIM = os.environ["VELTO_SIM_DIR"]
GOLDEN = os.path.join(os.path.dirname(__file__), "golden", "hostproxy")
DENIED = "改不了系统代理设置（networksetup 失败，可能需要管理员账户）"
BYPASS = ["localhost", "127.*", "10.*", "172.16.*", "172.17.*", "172.18.*", "172.19.*", "172.2*", "172.30.*",
          "172.31.*", "192.168.*", "*.local"]
KEYS = ["on", "mode", "pick", "port", "cli_env", "intro_done", "close", "saved", "env_set", "rules", "no_builtin", "take"]


def dev(env, *args):
    return subprocess.run([DEV, *args], env=env, capture_output=True, text=True, timeout=60)


# ---- hp-config ----

@pytest.mark.parametrize("name", ["plain", "tun"])
def test_configuration_matches_the_golden_file(name):
    plain_env = {k: v for k, v in os.environ.items() if not k.startswith("VELTO_TEST_")}
    r = dev(plain_env, "hp-config", os.path.join(GOLDEN, name + ".input.json"))
    assert r.returncode == 0, r.stderr
    with open(os.path.join(GOLDEN, name + ".json"), encoding="utf-8") as f:
        assert r.stdout == f.read()


def test_configuration_of_the_issue_example(tmp_path):
    doc = {"nodes": [{"id": 7, "outbound": {"type": "vless"}, "dns": ["udp://198.51.100.53:53"]},
                     {"id": 8, "outbound": {"type": "trojan"}}, {"id": 9, "outbound": "vless://x"}],
           "port": 7899, "controller": {"port": 9090, "secret": "s"}, "block_domains": [" a.example ", " "],
           "settings": {"pick": "7"}, "tun": None}
    path = tmp_path / "in.json"

    def config(**change):
        path.write_text(json.dumps({**doc, **change}))
        r = dev(dict(os.environ), "hp-config", str(path))
        assert r.returncode == 0, r.stdout + r.stderr
        return json.loads(r.stdout)

    c = config()
    tags = {o["tag"]: o for o in c["outbounds"]}
    assert list(tags) == ["direct", "n-7", "n-7-pub", "n-8", "auto", "proxy"]
    assert tags["n-7"]["domain_resolver"] == "air-pdns-198-51-100-53"
    assert tags["n-7-pub"]["domain_resolver"] == "local"
    assert tags["proxy"]["default"] == "n-7"
    rules = c["route"]["rules"]
    assert [r for r in rules if r.get("action") == "reject"] == [{"action": "reject", "domain_suffix": ["a.example"]}]
    assert len(rules[-1]["domain_suffix"]) == 64
    assert config(settings={"pick": "x12"})["outbounds"][-1]["default"] == "auto"

    c = config(tun={"process_names": ["velto-client"], "hosts": [], "ipv6": False})
    assert [i["tag"] for i in c["inbounds"]] == ["in", "tun"]
    assert c["inbounds"][1]["address"] == ["198.18.0.1/30"]
    assert c["route"]["rules"][:3] == [{"action": "sniff"}, {"outbound": "direct", "process_name": ["velto-client"]},
                                       {"action": "hijack-dns", "protocol": "dns"}]


# ---- sysproxy over the networksetup stand-in ----

@pytest.fixture
def mac(tmp_path):
    home = tmp_path / "mac"
    home.mkdir()
    e = dict(os.environ, SIM_MACOS_HOME=str(home), VELTO_DATA_DIR=str(tmp_path / "data"),
             PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    return e, home


def seed(home, services, **extra):
    (home / "networksetup.json").write_text(json.dumps({"services": services, **extra}))


def tool(e, *args):
    return subprocess.run(["networksetup", *args], env=e, capture_output=True, text=True, check=True).stdout


def calls(home):
    path = home / "networksetup.log"
    return [json.loads(line)["args"] for line in path.read_text().splitlines()] if path.exists() else []


def settings_path(e):
    return os.path.join(e["VELTO_DATA_DIR"], "hostproxy.json")


def store_saved(e, saved):
    os.makedirs(e["VELTO_DATA_DIR"], exist_ok=True)
    with open(settings_path(e), "w", encoding="utf-8") as f:
        json.dump({"saved": saved}, f)


def read_settings(e):
    with open(settings_path(e), encoding="utf-8") as f:
        return json.load(f)


WIFI = {"name": "Wi-Fi", "webproxy": {"enabled": True, "server": "10.9.9.9", "port": 3128}, "bypass": ["a.local"]}


def test_take_and_put_back_the_system_proxy(mac):
    e, home = mac
    seed(home, [WIFI, {"name": "Ethernet"}, {"name": "Bluetooth PAN", "disabled": True}])
    assert json.loads(dev(e, "sysproxy", "read").stdout) == {"text": "10.9.9.9:3128", "on": True, "pac": False}
    snap = json.loads(dev(e, "sysproxy", "snapshot").stdout)
    assert [m["name"] for m in snap["mac"]] == ["Wi-Fi", "Ethernet"]
    assert snap["mac"][0] == {"name": "Wi-Fi", "kinds": [["webproxy", True, "10.9.9.9", "3128"],
                                                         ["securewebproxy", False, "", "0"],
                                                         ["socksfirewallproxy", False, "", "0"]],
                              "bypass": ["a.local"]}
    store_saved(e, snap)

    r = dev(e, "sysproxy", "apply", "7899")
    assert (r.returncode, r.stdout.strip()) == (0, "null")
    for kind in ("webproxy", "securewebproxy", "socksfirewallproxy"):
        assert tool(e, f"-get{kind}", "Wi-Fi").splitlines()[:3] == ["Enabled: Yes", "Server: 127.0.0.1", "Port: 7899"]
    assert tool(e, "-getproxybypassdomains", "Ethernet").splitlines() == BYPASS
    assert not any("Bluetooth PAN" in c for c in calls(home)), "the disabled service is left alone"
    assert json.loads(dev(e, "sysproxy", "read").stdout) == {"text": "127.0.0.1:7899", "on": True, "pac": False}

    before = len(calls(home))
    assert dev(e, "sysproxy", "restore").returncode == 0
    assert tool(e, "-getwebproxy", "Wi-Fi").splitlines()[:3] == ["Enabled: Yes", "Server: 10.9.9.9", "Port: 3128"]
    assert tool(e, "-getproxybypassdomains", "Wi-Fi").splitlines() == ["a.local"]
    restore_calls = calls(home)[before:]
    assert ["-setproxybypassdomains", "Ethernet", "Empty"] in restore_calls
    # A kind saved without a server only gets its state back.
    assert ["-setsecurewebproxystate", "Wi-Fi", "off"] in restore_calls
    assert not any(c[0] == "-setsecurewebproxy" for c in restore_calls)
    logs = "".join(open(p, encoding="utf-8").read() for p in glob.glob(os.path.join(e["VELTO_DATA_DIR"], "logs", "*")))
    assert "系统代理已改回开启前的设置" in logs
    saved = read_settings(e)
    assert saved["saved"] is None and list(saved) == KEYS

    stamp = os.stat(settings_path(e)).st_mtime_ns
    before = len(calls(home))
    assert dev(e, "sysproxy", "restore").returncode == 0
    assert os.stat(settings_path(e)).st_mtime_ns == stamp and len(calls(home)) == before


@pytest.mark.parametrize("now", [
    {"webproxy": {"enabled": True, "server": "127.0.0.1", "port": 9999}},
    {"webproxy": {"enabled": True, "server": "127.0.0.1", "port": 7899},
     "autoproxy": {"enabled": True, "url": "http://127.0.0.1:7899/p.pac"}},
    {"webproxy": {"enabled": True, "server": "127.0.0.1", "port": 7899},
     "securewebproxy": {"enabled": True, "server": "10.1.1.1", "port": 8080}},
])
def test_a_system_proxy_someone_else_changed_is_left_alone(mac, now):
    e, home = mac
    seed(home, [WIFI])
    store_saved(e, json.loads(dev(e, "sysproxy", "snapshot").stdout))
    seed(home, [{"name": "Wi-Fi", **now}])
    before = len(calls(home))
    assert dev(e, "sysproxy", "restore").returncode == 0
    assert calls(home)[before:] == []
    assert read_settings(e)["saved"] is None


@pytest.mark.parametrize("state", [{"services": [WIFI], "fail": True}, {"services": []},
                                   {"services": [{"name": "Wi-Fi", "disabled": True}]}])
def test_apply_fails_without_a_service_to_change(mac, state):
    e, home = mac
    (home / "networksetup.json").write_text(json.dumps(state))
    r = dev(e, "sysproxy", "apply", "7899")
    assert r.returncode == 1 and json.loads(r.stdout) == {"error": DENIED}
    assert json.loads(dev(e, "sysproxy", "snapshot").stdout)["mac"] == []


# ---- sysproxy over GNOME's settings ----

def gnome(tmp_path, script):
    if not shutil.which("gsettings") or not shutil.which("dbus-run-session"):
        pytest.skip("gsettings or dbus-run-session is not installed")
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    path = ":".join(p for p in os.environ["PATH"].split(":") if not os.path.exists(os.path.join(p, "networksetup")))
    e = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), GSETTINGS_BACKEND="dconf",
             VELTO_DATA_DIR=str(tmp_path / "data"), PATH=path, DEV=DEV)
    e.pop("SIM_MACOS_HOME", None)
    r = subprocess.run(["dbus-run-session", "--", "bash", "-euc", script], env=e, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()


GS = "gsettings get org.gnome.system.proxy"


def test_gnome_settings_are_taken_and_put_back(tmp_path):
    out = gnome(tmp_path, f"""
        save() {{ "$DEV" sysproxy snapshot | python3 -c 'import json,sys; print(json.dumps({{"saved": json.load(sys.stdin)}}))' \
            > "$VELTO_DATA_DIR/hostproxy.json"; }}
        mkdir -p "$VELTO_DATA_DIR"
        save
        "$DEV" sysproxy apply 7899
        {GS} mode; {GS}.http host; {GS}.http port; {GS}.socks host; {GS} ignore-hosts
        "$DEV" sysproxy read
        "$DEV" sysproxy restore
        {GS} mode; {GS}.http host
        gsettings set org.gnome.system.proxy mode auto
        gsettings set org.gnome.system.proxy autoconfig-url 'http://pac.example/p.pac'
        "$DEV" sysproxy read
        save
        "$DEV" sysproxy apply 7899
        "$DEV" sysproxy restore
        {GS} mode; {GS} autoconfig-url
    """)
    assert out[:4] == ["null", "'manual'", "'127.0.0.1'", "7899"]
    assert out[4] == "'127.0.0.1'"
    assert out[5].startswith("['localhost', '127.0.0.0/8', '10.0.0.0/8'") and out[5].endswith("'*.local']")
    assert json.loads(out[6]) == {"text": "127.0.0.1:7899", "on": True, "pac": False}
    assert out[7:10] == ["null", "'none'", "''"]
    assert json.loads(out[10]) == {"text": "http://pac.example/p.pac", "on": True, "pac": True}
    assert out[11:] == ["null", "null", "'auto'", "'http://pac.example/p.pac'"]


# ---- hp-fetch ----

@pytest.fixture
def signed_in(env, svc):
    svc.add_account("a@b.c", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    return env


def fetch(e):
    r = dev(e, "hp-fetch")
    return r.returncode, json.loads(r.stdout.strip().splitlines()[-1])


def test_fetch_reads_the_answer_and_words_its_failures(signed_in, svc):
    svc.config(host_proxy={"allowed": True, "block_domains": ["x.example"], "nodes": [
        {"id": 3, "name": "a", "outbound": {"type": "direct"}, "dns": ["udp://1.2.3.4:53"]},
        {"id": -1, "outbound": {"type": "direct"}}, {"id": 4, "outbound": "x"}]})
    code, got = fetch(signed_in)
    assert code == 0 and got["status_text"] == ""
    assert got["state"]["allowed"] and [n["id"] for n in got["state"]["nodes"]] == [3]
    assert got["state"]["nodes"][0]["outbound"] == {"type": "direct", "_velto_dns": ["udp://1.2.3.4:53"]}

    svc.faults({"path": "/api/host-proxy", "status": 404, "body": {"code": "NOT_FOUND", "error": "没有这个接口"}})
    assert fetch(signed_in) == (1, {"state": None, "status_text": "HP_OLD|后台还不支持代理服务"})
    svc.faults({"path": "/api/host-proxy", "status": 500, "body": {"code": "INTERNAL", "error": "请求 404 号出错"}})
    code, got = fetch(signed_in)
    assert code == 1 and got["state"] is None
    assert "请求 404 号出错" in got["status_text"] and not got["status_text"].startswith("HP_OLD")
    svc.faults()
    svc.config(host_proxy={"allowed": "yes"})
    code, got = fetch(signed_in)
    assert code == 1 and "allowed" in got["status_text"]


# ---- the settings file ----

def test_a_malformed_settings_file_is_kept_aside(env):
    data = env["VELTO_DATA_DIR"]
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "hostproxy.json"), "w") as f:
        f.write("{")
    r = subprocess.run([DEV, "call", "set_close_action", '{"action":"tray"}'], env=env, capture_output=True,
                       text=True, timeout=60)
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"result": None}
    aside = glob.glob(os.path.join(data, "hostproxy.json.bad-*"))
    assert len(aside) == 1 and open(aside[0]).read() == "{"
    assert any(json.loads(line)["event"] == "log" and "WARN" in line and "hostproxy.json.bad-" in line
               for line in r.stdout.splitlines()[:-1])
    text = open(os.path.join(data, "hostproxy.json")).read()
    assert not text.endswith("\n") and list(json.loads(text)) == KEYS and json.loads(text)["close"] == "tray"
