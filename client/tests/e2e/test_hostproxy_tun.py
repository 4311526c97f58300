"""Global mode of the host proxy, end to end in namespaces of its own (tun_rig): the
helper is velto-dev run again as root by the shell line the osascript stand-in
carries out, with its token in a file and never on the command line; the core it
starts makes a utun device and the policy routes that lead the far address into it,
so that a plain fetch crosses the core and a far node."""
import contextlib
import ctypes
import os
import re
import subprocess
from signal import SIGKILL

import pytest

from core_fixtures import cores_of
from route_rig import wait_until
from tun_rig import FAR, PAGE, RESOLVER, netns, tun_rig  # noqa: F401 (fixtures)

ON_LINE = "代理服务已开启（全局 TUN），2 个节点，模式 rule"
SYSTEM_PROXY = ["Enabled: Yes", "Server: 10.9.9.9", "Port: 3128"]


def switch_on(rig):
    assert rig.ok("hp_set", {"take": "tun"})["take"] == "tun"
    return rig.invoke("hp_enable", {"on": True})


def core_copy(rig):
    """The path the one running core was started from: the helper's private copy."""
    [core] = cores_of(rig.core_home)
    with open(f"/proc/{core}/cmdline", "rb") as f:
        copy = f.read().split(b"\0")[1].decode()
    assert copy.startswith("/tmp/velto-tun-"), copy
    return copy


def assert_global_mode_gone(rig):
    """No helper, core, device or policy rule is left, and a fetch goes direct."""
    wait_until(lambda: rig.helpers() == [], 60, "the helper to end")
    wait_until(lambda: cores_of(rig.core_home) == [], 60, "the core to end")
    wait_until(lambda: rig.utuns() == [] and rig.policy_rules() == [], 60, "the device and rules to go")
    assert rig.route_device(FAR) == "vb0"
    before = rig.crossings()
    assert rig.fetch() == PAGE + "\n"
    assert rig.crossings() == before


def test_global_mode_carries_a_plain_fetch_through_the_core_and_switches_off(tun_rig):
    rig = tun_rig
    assert rig.fetch() == PAGE + "\n" and rig.crossings() == 0

    reply = switch_on(rig)
    assert "ok" in reply, reply
    calls = rig.osascript_calls()
    assert len(calls) == 1 and calls[0][0] == "-e"
    line = re.fullmatch(r'do shell script "(.*)" with administrator privileges', calls[0][1]).group(1)
    assert re.fullmatch(r"'[^']*/velto-dev' --tun-helper \d+ '[^']*/helper-\d+\.token' '[^']*/velto-core' "
                        r">/dev/null 2>&1 &", line), line
    assert not re.search(r"\b[0-9a-f]{32}\b", line)
    assert rig.token_files() == []

    [device] = rig.utuns()
    assert rig.addresses(device)[0] == "198.18.0.1/30"
    assert rig.route_device(FAR) == device
    s = rig.ok("hp_status", {"refresh": False})
    assert (s["on"], s["on_tun"], s["take"]) == (True, True, "tun")
    assert rig.networksetup("-getwebproxy", "Wi-Fi") == SYSTEM_PROXY
    assert rig.logs(ON_LINE) == [ON_LINE]
    assert len(rig.helpers()) == 1

    assert rig.fetch() == PAGE + "\n"
    assert rig.crossings() == 1, "the fetch crossed the core and a far node"
    # An excluded prefix stays on the main table.
    assert rig.route_device("10.1.2.3") != device

    # On again while on: the live helper is kept, no second password dialog; the
    # answer waits for the new core, not the one it replaces.
    assert "ok" in rig.invoke("hp_enable", {"on": True})
    assert len(rig.osascript_calls()) == 1 and rig.utuns() == [device]
    assert rig.fetch() == PAGE + "\n" and rig.crossings() == 2

    s = rig.ok("hp_enable", {"on": False})
    assert (s["on"], s["want"]) == (False, False)
    rig.await_log("全局模式的管理员进程已退出", timeout=30)
    assert_global_mode_gone(rig)
    assert rig.networksetup("-getwebproxy", "Wi-Fi") == SYSTEM_PROXY


PR_SET_CHILD_SUBREAPER = 36


def zombie(pid):
    """Whether `pid` has ended and waits to be collected."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


@contextlib.contextmanager
def orphans_kept():
    """Processes whose parent ends while this runs come to this process, which
    collects them only at the end: a killed helper (its parent, the shell of the
    password dialog, long gone) stays as a Mac's launchd or a busy system's first
    process may leave it for a while, ended and not yet collected."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())
    try:
        yield
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        # Only orphans have ended among this process's children: the rig's own run on.
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid == os.getpid() and zombie(pid):
                with contextlib.suppress(ChildProcessError):
                    os.waitpid(int(pid), 0)


def test_without_ipv6_one_address_and_a_killed_helper_ends_global_mode(tun_rig):
    with orphans_kept():
        killed_helper_case(tun_rig)


def killed_helper_case(rig):
    subprocess.run(["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
                   check=True)
    reply = switch_on(rig)
    assert "ok" in reply, reply
    assert rig.logs("这台电脑不支持给 TUN 配 IPv6 地址，只用 IPv4")
    [device] = rig.utuns()
    assert rig.addresses(device) == ["198.18.0.1/30"]
    assert rig.fetch() == PAGE + "\n" and rig.crossings() == 1

    [helper] = rig.helpers()
    killed = os.path.dirname(core_copy(rig))
    os.kill(helper, SIGKILL)
    wait_until(lambda: zombie(helper), 60, "the killed helper to end, uncollected")
    wait_until(lambda: rig.ok("hp_status", {"refresh": False})["err"] == "HP_TUN_GONE", 60,
               "the service to notice the helper's end")
    s = rig.ok("hp_status", {"refresh": False})
    assert (s["on"], s["want"], s["on_tun"]) == (False, True, False)
    assert_global_mode_gone(rig)

    # On again: the new helper runs its core from a copy of its own and removes the
    # folder the killed one left (unless another test's helper was first), though
    # the killed one is not collected yet.
    assert zombie(helper)
    assert "ok" in switch_on(rig)
    assert rig.fetch() == PAGE + "\n" and rig.crossings() == 2
    fresh = os.path.dirname(core_copy(rig))
    assert fresh != killed and os.path.isdir(fresh)
    assert not os.path.lexists(killed)
    assert rig.ok("hp_enable", {"on": False})["on"] is False
    assert_global_mode_gone(rig)
    wait_until(lambda: not os.path.lexists(fresh), 60, "the helper to remove its folder")


def another_programs_tun(rig):
    subprocess.run(["sh", "-c", f"ip tuntap add utun7 mode tun && ip link set utun7 up && "
                                f"ip route add {RESOLVER}/32 dev utun7"], check=True)


def cancelled_dialog(rig):
    (rig.mac / "osascript.json").write_text('{"cancel": true}')


@pytest.mark.parametrize("setup, err, dialogs", [
    (another_programs_tun, "HP_TUN_TAKEN|utun7", 0),
    (cancelled_dialog, "HP_TUN_DENIED|你取消了输入密码", 1),
], ids=["another program's tun", "cancelled password dialog"])
def test_refused_switch_on_starts_nothing(tun_rig, setup, err, dialogs):
    rig = tun_rig
    setup(rig)
    assert switch_on(rig) == {"err": err}
    assert len(rig.osascript_calls()) == dialogs
    assert rig.token_files() == [] and rig.helpers() == [] and cores_of(rig.core_home) == []
    assert [d for d in rig.utuns() if d != "utun7"] == [] and rig.policy_rules() == []
    s = rig.ok("hp_status", {"refresh": False})
    assert (s["on"], s["on_tun"]) == (False, False)
