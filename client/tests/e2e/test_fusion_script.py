"""The fusion script as `vmuser` in the stand-in VM: its answers, the usage and
password rules, the single-instance guard, the icon choice and the link opener it
writes for a session (the sessions themselves: test_fusion_session.py); and the
image's package manager, the one program its user may run as root, installing
Claude Desktop."""
import base64
import os
import pathlib
import subprocess

import pytest

from net_fixtures import need_root, wait_for
from test_vm_standin import VM, vm  # noqa: F401 (fixture)
from vm_fixtures import corvane  # noqa: F401 (fixture)

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "fusion" / "velto-fusion"
F = "~/.velto/fusion/velto-fusion"
STATE = "/home/vmuser/.velto/fusion"
PASSWORD = "Abcdefghjkmnpqrstuvwxyz23"
USAGE = "velto-fusion: 用法：velto-fusion ensure <软件> [缩放] | stop [软件|all] | check | icon <软件>\n"
# A stand-in that lives as long as a real one would, under the name the guard looks for.
CLAUDE = "#!/bin/bash\nexec -a /usr/lib/claude-desktop/claude-desktop sleep 600\n"


def boot(corvane, vm, **scenario):
    """Starts the stand-in VM with the scenario and puts the script in its place."""
    need_root()
    # A /tmp of its own, so display locks left by earlier VMs' servers do not stop this one's.
    corvane.scenario(VM, private_tmp=True, **scenario)
    corvane.run("startvm", VM, "--type", "headless")
    wait_for(lambda: ssh(vm, "true").returncode == 0, "sshd in the VM", timeout=60)
    r = ssh(vm, f"mkdir -p ~/.velto/fusion && cat > {F} && chmod 755 {F}", input=SCRIPT.read_text())
    assert r.returncode == 0, r.stderr
    return vm


def ssh(vm, command, input=None, timeout=120):
    return subprocess.run(
        ["ssh", "-i", str(vm.key), "-p", str(vm.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5",
         "vmuser@127.0.0.1", command], input=input, capture_output=True, text=True, timeout=timeout)


def fusion(vm, *args, input=None):
    r = ssh(vm, " ".join([F, *args]), input=input)
    return r.returncode, r.stdout, r.stderr


def test_check_usage_passwords_and_the_single_instance_guard(corvane, vm):
    boot(corvane, vm, sudo=True, usr_local_bin={"claude-desktop": CLAUDE, "apt": "#!/bin/sh\nid -un; echo \"$*\"\n"})
    r = ssh(vm, "stat -c '%U %a' /run/user/$(id -u); sudo -n /usr/local/bin/apt install -y x 2>&1; "
                "sudo -n /usr/bin/id 2>&1 >/dev/null || echo refused")
    assert r.stdout.splitlines()[:3] == ["vmuser 700", "root", "install -y x"], r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "refused"

    terminal = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "xfce4-terminal"], capture_output=True,
                              text=True).stdout
    code, out, err = fusion(vm, "check")
    # The stand-in Claude Desktop is on PATH but unknown to the package manager.
    assert (code, out) == (0, f"opts=zoom,frame\nxpra=yes\nterminal={terminal}\nclaude=\n"), err

    cases = [
        ((), "", 2, USAGE),
        (("status",), "", 2, USAGE),
        (("ensure",), "", 2, "velto-fusion: 用法：velto-fusion ensure <软件> [缩放]\n"),
        (("ensure", "Terminal"), PASSWORD, 2, "velto-fusion: 不认识的软件：Terminal\n"),
        (("ensure", "terminal"), PASSWORD[:23], 2, "velto-fusion: 口令不合法\n"),
        (("ensure", "terminal"), PASSWORD[:23] + "-", 2, "velto-fusion: 口令不合法\n"),
        (("ensure", "terminal"), "A" * 65, 2, "velto-fusion: 口令不合法\n"),
        (("ensure", "terminal"), "", 2, "velto-fusion: 口令不合法\n"),
        (("icon", "nothing"), "", 0, ""),
    ]
    for args, password, want_code, want_err in cases:
        code, out, err = fusion(vm, *args, input=password + "\n" if password else "")
        assert (code, err) == (want_code, want_err), args
        assert out == "", args
    assert ssh(vm, "test -e ~/.velto/fusion/terminal.auth").returncode == 1

    # Claude Desktop on the VM's own desktop: refused before anything is written.
    r = ssh(vm, "DISPLAY=:0 setsid claude-desktop </dev/null >/dev/null 2>&1 & "
                "for i in $(seq 50); do pgrep -f ^/usr/lib/claude-desktop/ >/dev/null && break; sleep 0.1; done")
    assert r.returncode == 0
    code, out, err = fusion(vm, "ensure", "claude", input=PASSWORD + "\n")
    assert (code, err) == (12, "velto-fusion: Claude Desktop 已经在虚拟机桌面里开着，请先在虚拟机里退出它（同一时间只能开一个）\n")
    assert ssh(vm, "ls -A ~/.velto/fusion").stdout == "velto-fusion\n"
    # On the session's own display it is an earlier fusion session: the launch goes on.
    ssh(vm, "pkill -f ^/usr/lib/claude-desktop/; DISPLAY=:101 setsid claude-desktop </dev/null >/dev/null 2>&1 & "
            "for i in $(seq 50); do pgrep -f ^/usr/lib/claude-desktop/ >/dev/null && break; sleep 0.1; done")
    code, out, err = fusion(vm, "ensure", "claude", input="short\n")
    assert (code, err) == (2, "velto-fusion: 口令不合法\n")
    ssh(vm, "pkill -f ^/usr/lib/claude-desktop/")

    # Stop without sessions still removes every password file.
    ssh(vm, "cd ~/.velto/fusion && echo x > terminal.auth && echo x > claude.auth")
    code, _, _ = fusion(vm, "stop")
    assert code == 0
    assert ssh(vm, "ls ~/.velto/fusion/*.auth").returncode != 0

    # A state folder that cannot be made.
    r = ssh(vm, f"VELTO_FUSION_DIR={STATE}/velto-fusion/x {F} ensure terminal", input=PASSWORD + "\n")
    assert (r.returncode, r.stderr) == (1, f"velto-fusion: 建不了 {STATE}/velto-fusion/x\n")


def test_the_images_user_installs_claude_desktop_through_sudo_and_nothing_else(corvane, vm):
    boot(corvane, vm)  # the image as a new VM gets it: no programs or rules of the test's own
    cases = [
        ("/usr/local/bin/apt install -y claude-desktop", 100, "are you root?"),
        ("sudo -n /usr/bin/id", 1, "a password is required"),
        ("sudo -n /usr/local/bin/apt install -y nothing", 100, "E: Unable to locate package nothing"),
    ]
    for command, want_code, words in cases:
        r = ssh(vm, command + " 2>&1")
        assert (r.returncode, words in r.stdout) == (want_code, True), (command, r.stdout)
    assert fusion(vm, "check")[1].endswith("\nclaude=\n")

    r = ssh(vm, "sudo -n /usr/local/bin/apt install -y claude-desktop 2>&1")
    assert r.returncode == 0 and "Setting up claude-desktop (0.14.1) ..." in r.stdout, r.stdout
    assert "\nclaude=0.14.1\n" in fusion(vm, "check")[1]
    # A session of it has a window, whose program runs under the name the single-instance guard looks for.
    code, out, err = fusion(vm, "ensure", "claude", input=PASSWORD + "\n")
    assert code == 0 and "windows=1\n" in out, out + err
    assert ssh(vm, "pgrep -f ^/usr/lib/claude-desktop/").returncode == 0
    assert fusion(vm, "stop", "all")[0] == 0
    # What root installs in the VM stays there.
    assert not os.path.exists("/usr/local/bin/claude-desktop")


@pytest.mark.parametrize("icons,want", [
    ({"48x48": 4000, "128x128": 90000, "512x512": 2500000}, "128x128"),
    ({"16x16": 300, "32x32": 300}, "16x16"),
    ({"256x256": 2500000}, None),
    ({}, None),
    ({"pixmaps": 700, "64x64": 600}, "pixmaps"),
])
def test_the_icon_is_the_largest_file_below_two_million_bytes(tmp_path, icons, want):
    need_root()
    hicolor, pixmaps = tmp_path / "hicolor", tmp_path / "pixmaps"
    pixmaps.mkdir()
    blobs = {}
    for size, length in icons.items():
        folder = pixmaps if size == "pixmaps" else hicolor / size / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        blobs[size] = (size.encode() * length)[:length]
        (folder / "org.xfce.terminal.png").write_bytes(blobs[size])
    hicolor.mkdir(exist_ok=True)
    r = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /usr/share/icons/hicolor && '
         'mount --bind "$2" /usr/share/pixmaps && exec "$3" icon terminal', "-", str(hicolor), str(pixmaps),
         str(SCRIPT)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (base64.b64encode(blobs[want]).decode() if want else "") + "\n"


FIREFOX = "#!/bin/sh\necho \"$*\" >> /tmp/firefox-args\n"
HOLDER = "import time; time.sleep(600)"


def test_links_open_in_the_sessions_browser_with_the_users_profile(corvane, vm):
    boot(corvane, vm, usr_local_bin={"firefox-esr": FIREFOX})
    code, out, err = fusion(vm, "ensure", "terminal", input=PASSWORD + "\n")
    assert code == 0, err
    own = f"{STATE}/firefox-terminal"
    old, new = "/home/vmuser/.mozilla/firefox", "/home/vmuser/.config/mozilla/firefox"
    cases = [
        ("true", "", f"--new-instance --profile {own}"),
        (f"mkdir -p {old}/a {old}/b; printf '[Profile0]\\nPath=a\\n\\n[Profile1]\\nDefault=1\\nPath=b\\n' "
         f"> {old}/profiles.ini", "", f"--new-instance --profile {old}/b"),
        (f"mkdir -p {new}/c; printf '[Profile0]\\nPath=x\\nDefault=1\\n[InstallAB]\\nDefault=c\\n' > {new}/profiles.ini",
         "", f"--new-instance --profile {new}/c"),
        # The desktop's browser holds the profile: it is asked to quit first.
        ("cp /bin/sleep /tmp/firefox-esr; setsid /tmp/firefox-esr 600 </dev/null >/dev/null 2>&1 &\n"
         "for i in $(seq 50); do pgrep -x firefox-esr >/dev/null && break; sleep 0.1; done", "",
         f"--new-instance --profile {new}/c"),
        ("true", f"setsid python3 -c '{HOLDER}' --profile {new}/c </dev/null >/dev/null 2>&1 & "
         f"for i in $(seq 50); do pgrep -f -- '--profile {new}/c$' >/dev/null && break; sleep 0.1; done;", f"--profile {new}/c"),
    ]
    for setup, holder, want in cases:
        r = ssh(vm, f"{setup}\n{holder}\nrm -f /tmp/firefox-args; "
                    f"{STATE}/bin-terminal/xdg-open https://example.test/x; "
                    "for i in $(seq 50); do [ -s /tmp/firefox-args ] && break; sleep 0.1; done; cat /tmp/firefox-args")
        assert r.stdout == f"{want} https://example.test/x\n", (setup, r.stderr)
    assert ssh(vm, f"test -d {own}").returncode == 0
    assert ssh(vm, "pgrep -x firefox-esr").returncode == 1
    ssh(vm, "pkill -f 'time.sleep.600'")
    fusion(vm, "stop")
