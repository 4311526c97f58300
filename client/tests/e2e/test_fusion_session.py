"""One real xpra session of the fusion script in the stand-in VM: reused while the
settings stay (however they are written), restarted when they change, its loopback
port behind the password file, the window helpers on its display, and stop."""
from net_fixtures import wait_for
from test_fusion_script import F, PASSWORD, boot, fusion, ssh
from test_vm_standin import vm  # noqa: F401 (fixture)
from vm_fixtures import corvane  # noqa: F401 (fixture)


def server_pid(vm, display):
    return ssh(vm, f"pgrep -u vmuser -f 'xpra start :{display}( |$)'").stdout.split()


def test_a_terminal_session_is_reused_restarted_and_stopped(corvane, vm):
    boot(corvane, vm)
    code, out, err = fusion(vm, "ensure", "terminal", "2", "1.25", "system", input=PASSWORD + "\n")
    assert code == 0, err
    assert "windows=1" in out.splitlines() and out.endswith("port=14600\n"), out + err
    listening = ssh(vm, "ss -Hltn").stdout
    assert [line.split()[3] for line in listening.splitlines() if ":14600" in line] == ["127.0.0.1:14600"]
    r = ssh(vm, "cd ~/.velto/fusion && cat terminal.scale && stat -c '%a %s' terminal.auth && cat terminal.auth "
                "&& ls frame-:100 attach-:100 && stat -c %a start-terminal start-fcitx watch-max bin-terminal/xdg-open")
    assert r.stdout == f"2 1.25 system\n600 25\n{PASSWORD}attach-:100\nframe-:100\n700\n700\n700\n700\n", r.stderr
    first = server_pid(vm, 100)
    assert len(first) == 1
    # The session's input method and programs meet on the session's own bus.
    bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u)/velto-fusion-bus-100 dbus-send --session " \
          "--dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.NameHasOwner string:org.fcitx.Fcitx5"
    wait_for(lambda: "boolean true" in ssh(vm, bus).stdout, "fcitx5 on the session's bus", timeout=30)
    # The placer asks for a decorated window to be maximised as soon as it sees it.
    window = ssh(vm, "DISPLAY=:100 xprop -root _NET_CLIENT_LIST").stdout.split()[-1].rstrip(",")
    wait_for(lambda: "MAXIMIZED_VERT" in ssh(vm, f"DISPLAY=:100 xprop -id {window} _NET_WM_STATE").stdout,
             "the terminal maximised", timeout=30)

    # Only the session's password file opens the port.
    r = ssh(vm, f"cd /tmp && printf %s {PASSWORD[::-1]} > wrong && timeout 60 xpra info tcp://127.0.0.1:14600/ "
                "--password-file=/tmp/wrong >/dev/null 2>&1; echo $?; timeout 60 xpra info tcp://127.0.0.1:14600/ "
                "--password-file=$HOME/.velto/fusion/terminal.auth | grep -c '^server.mode='")
    refused, answered = r.stdout.split()
    assert refused != "0" and answered == "1", r.stdout + r.stderr

    # The same settings, however written, keep the session; a new password takes over.
    other = "Z" * 40
    for args in [("2", "1.25", "system"), ("2", "1.25", "system", "extra")]:
        code, out, err = fusion(vm, "ensure", "terminal", *args, input=other + "\n")
        assert code == 0 and out.endswith("port=14600\n"), (args, err)
        assert server_pid(vm, 100) == first, args
    assert ssh(vm, "cat ~/.velto/fusion/terminal.auth").stdout == other

    # Changed settings restart it; the defaults stand in for what is out of range.
    code, out, err = fusion(vm, "ensure", "terminal", "1", "1", "app", input=PASSWORD + "\n")
    assert code == 0, err
    second = server_pid(vm, 100)
    assert second and second != first
    assert ssh(vm, "cd ~/.velto/fusion && cat terminal.scale; ls frame-:100").stdout == "1 1 app\n"
    for args in [("0", "0.4", "tabs"), ("4", "4"), ("1", "1.255"), ("x", "3.5"), ("3x", ".5"), ("1", "0.49"),
                 ("1", "1.00"), ("1", "1.0", "app")]:
        code, out, err = fusion(vm, "ensure", "terminal", *args, input=PASSWORD + "\n")
        assert code == 0 and server_pid(vm, 100) == second, (args, err)
    # A settings file of an older script holds the scale alone.
    code, _, err = fusion(vm, "ensure", "terminal", "2", "1.50", input=PASSWORD + "\n")
    third = server_pid(vm, 100)
    assert code == 0 and third != second, err
    assert ssh(vm, "cat ~/.velto/fusion/terminal.scale").stdout == "2 1.5 app\n"
    ssh(vm, "echo 2 > ~/.velto/fusion/terminal.scale")
    code, _, err = fusion(vm, "ensure", "terminal", "2", input=PASSWORD + "\n")
    assert code == 0 and server_pid(vm, 100) == third, err

    # The window helpers on the session's own display.
    window = ssh(vm, "DISPLAY=:100 xprop -root _NET_CLIENT_LIST").stdout.split()[-1].rstrip(",")
    helpers = "cd ~/.velto/fusion && DISPLAY=:100 python3 "
    ssh(vm, f"DISPLAY=:100 xprop -id {window} -f _MOTIF_WM_HINTS 32c -set _MOTIF_WM_HINTS '2, 0, 0, 0, 0'")
    r = ssh(vm, f"{helpers} win.py frame {window}; DISPLAY=:100 xprop -id {window} _MOTIF_WM_HINTS")
    assert r.stdout.endswith("= 0x2, 0x0, 0x1, 0x0, 0x0\n") or r.stdout.endswith("= 2, 0, 1, 0, 0\n"), r.stdout + r.stderr
    ssh(vm, f"DISPLAY=:100 xprop -id {window} -f _MOTIF_WM_HINTS 32c -set _MOTIF_WM_HINTS '2, 0, 0'")
    ssh(vm, "printf 'client.0.monitors.0.workarea=(0, 25, 1280, 700)\\nstate.focused=0\\n' > /tmp/info")
    # The terminal keeps to its character grid: it fills the work area up to one cell.
    r = ssh(vm, f"{helpers} win.py fit /tmp/info {window}; "
                f"for i in $(seq 40); do DISPLAY=:100 xwininfo -id {window} | grep -q 'upper-left Y:  *25$' && break; "
                f"sleep 0.25; done; DISPLAY=:100 xwininfo -id {window}")
    geometry = dict(map(str.strip, line.strip().split(": ", 1)) for line in r.stdout.splitlines() if ": " in line)
    assert (geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]) == ("0", "25"), r.stdout
    assert 1280 - 40 < int(geometry["Width"]) <= 1280 and 700 - 60 < int(geometry["Height"]) <= 700, r.stdout
    checks = [
        (f"win.py iconic {window}", 1),
        (f"win.py minimized /tmp/info {window}", 1),
        ("win.py unfocused /tmp/info", 0),
        ("win.py unfocused /dev/null", 1),
        ("hide-popups.py --check", 1),
        ("hide-popups.py", 0),
    ]
    for command, want in checks:
        assert ssh(vm, helpers + command).returncode == want, command

    # The icon of the terminal is a PNG.
    r = ssh(vm, f"{F} icon terminal | base64 -d | head -c 8 | od -An -c")
    assert r.stdout.split()[1:4] == ["P", "N", "G"], r.stdout

    code, out, err = fusion(vm, "stop", "all")
    assert (code, out) == (0, "")
    assert ssh(vm, "ls ~/.velto/fusion/terminal.auth").returncode != 0
    wait_for(lambda: not server_pid(vm, 100), "the session to end", timeout=30)
