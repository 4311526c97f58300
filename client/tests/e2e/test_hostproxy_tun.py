"""Global mode of the host proxy through the osascript stand-in: the helper is
velto-dev run again by the shell line the stand-in carries out, with its token in a
file and never on the command line."""
import json
import os
import re

import pytest

from route_rig import wait_until
from test_hostproxy_service import ProxyRig, signed_in


@pytest.fixture
def rig(tmp_path):
    r = ProxyRig(tmp_path)
    yield r
    r.close()


def helpers():
    """Running helper runs: processes whose command line has --tun-helper."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"\0--tun-helper\0" in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def osascript_calls(rig):
    log = rig.mac / "osascript.log"
    return [json.loads(line)["args"] for line in log.read_text().splitlines()] if log.exists() else []


def token_files(rig):
    return sorted(p.name for p in (rig.tmp / "data").glob("helper-*.token"))


def test_helper_runs_through_the_password_dialog_and_ends_with_a_failed_start(rig):
    signed_in(rig)
    before = set(helpers())
    assert rig.ok("hp_set", {"take": "tun"})["take"] == "tun"
    reply = rig.invoke("hp_enable", {"on": True})
    # The stand-in core has no TUN inbound: it refuses the configuration, and the
    # helper reports its exit with the core's own words.
    assert reply["err"].startswith("内核退出了：exit status: 1"), reply
    calls = osascript_calls(rig)
    assert len(calls) == 1 and calls[0][0] == "-e"
    line = re.fullmatch(r'do shell script "(.*)" with administrator privileges', calls[0][1]).group(1)
    assert re.fullmatch(r"'[^']*/velto-dev' --tun-helper \d+ '[^']*/helper-\d+\.token' '[^']*/velto-core' "
                        r">/dev/null 2>&1 &", line), line
    assert not re.search(r"\b[0-9a-f]{32}\b", line)
    assert token_files(rig) == []
    wait_until(lambda: set(helpers()) <= before, what="the helper to end after the failed start")
    s = rig.ok("hp_status", {"refresh": False})
    assert (s["on"], s["on_tun"], s["take"]) == (False, False, "tun")
    assert s["err"].startswith("内核退出了：")
    assert rig.networksetup("-getwebproxy", "Wi-Fi")[:3] == ["Enabled: Yes", "Server: 10.9.9.9", "Port: 3128"]


def test_cancelled_dialog_starts_no_helper(rig):
    (rig.mac / "osascript.json").write_text(json.dumps({"cancel": True}))
    signed_in(rig)
    before = set(helpers())
    rig.ok("hp_set", {"take": "tun"})
    reply = rig.invoke("hp_enable", {"on": True})
    assert reply["err"] == "HP_TUN_DENIED|你取消了输入密码"
    assert len(osascript_calls(rig)) == 1
    assert token_files(rig) == []
    assert set(helpers()) <= before
