"""Side by side, one run: a fusion window of the stand-in VM's terminal opened by
`fusion_launch` (velto-dev serve, its loopback listener and direct-tcpip channels,
the viewer with the launch's options) against xpra started in the VM and attached by
hand with default options over `ssh -L` to the same sshd.
  launch: seconds from the call (or from `xpra start`) to the first mapped window;
  scroll: frames (damage packets) and bytes per second the session's server sent
  while an xterm on its display scrolls for 20 s, from its `xpra info` counters.
Prints each figure and the ratio launch / by hand.

Runs as a pytest module on the end-to-end fixtures (stand-in VM, service, keyring):
  VELTO_DEV=build/bin/velto-dev VELTO_CLIENT=build/VELTO.app/Contents/MacOS/velto-client \\
  VELTO_SOURCE_DIR=$PWD VELTO_SIM_DIR=$PWD/sim \\
  python3 -m pytest -s -p no:cacheprovider bench/fusion/launch_vs_by_hand.py
Needs root (the stand-in VM), Xvfb, xdotool, xterm and xpra."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "client", "tests", "e2e"))

from desktop import x_session  # noqa: E402
from net_fixtures import free_port, wait_for  # noqa: E402
from page_harness import DevServe  # noqa: E402
from test_fusion_launch import invoke, run_dir  # noqa: E402
from test_hostx_link import boot_linked_vm, in_vm  # noqa: E402
from test_vm_config import ID, VM, env, keyring, svc  # noqa: E402,F401 (fixtures)
from vm_fixtures import corvane, edit_vm  # noqa: E402,F401 (fixture)

SCROLL_SECONDS = 20
SCROLLER = "DISPLAY=:{d} setsid xterm -geometry 160x50 -e sh -c 'while :; do ls -lR /usr; done' </dev/null >/dev/null 2>&1 &"


def vm(env, port, command):
    r = in_vm(env, port, command, key=env["TEST_KEY"], known=False)
    assert r.returncode == 0, r.stderr
    return r.stdout


def first_window(xenv, name, since):
    wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=xenv,
                                    capture_output=True).returncode == 0, f"a window named {name}", timeout=120)
    return time.monotonic() - since


def counters(address, extra=()):
    """(damage packets, bytes) the server has sent to its clients so far."""
    out = subprocess.run(["xpra", "info", address, *extra], capture_output=True, text=True, timeout=120).stdout
    info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(info.get("client.damage.packets_sent", 0)), int(info.get("client.connection.output.bytecount", 0))


def scroll_rates(env, port, display, address, extra=()):
    vm(env, port, SCROLLER.format(d=display))
    time.sleep(2)
    f0, b0 = counters(address, extra)
    t0 = time.monotonic()
    time.sleep(SCROLL_SECONDS)
    f1, b1 = counters(address, extra)
    dt = time.monotonic() - t0
    vm(env, port, "pkill -x xterm || true")
    return (f1 - f0) / dt, (b1 - b0) / dt


def test_launch_against_xpra_by_hand(corvane, tmp_path, env, svc):
    port, _ = boot_linked_vm(corvane, tmp_path, env, svc,
                             before_start=lambda: corvane.scenario(VM, private_tmp=True))
    edit_vm(env, hostx={"enabled": False, "dir": "", "cmd": ""})
    results = {}
    with x_session() as xenv:
        served_env = dict(env, DISPLAY=xenv["DISPLAY"])
        with DevServe(served_env, ["--background"]) as served:
            t0 = time.monotonic()
            assert "ok" in invoke(served, "fusion_launch", id=ID, which="terminal")
            launch = first_window(xenv, " · dev box$", t0)
            [name] = os.listdir(run_dir(env))
            local = int(name.rsplit("-", 1)[1].split(".")[0])
            pass_file = os.path.join(run_dir(env), name)
            frames, sent = scroll_rates(env, port, 100, f"tcp://127.0.0.1:{local}/", [f"--password-file={pass_file}"])
            results["launch"] = (launch, frames, sent)
            vm(env, port, "~/.velto/fusion/velto-fusion stop all")

        # By hand: default options, the port reached through OpenSSH's local forward.
        forward = free_port()
        tunnel = subprocess.Popen(["ssh", "-i", env["TEST_KEY"], "-p", str(port), "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-N", "-L", f"{forward}:127.0.0.1:14700", "vmuser@127.0.0.1"])
        viewer = None
        try:
            t0 = time.monotonic()
            vm(env, port, "xpra start :101 --bind-tcp=127.0.0.1:14700 --start-child=xfce4-terminal "
                          "--exit-with-children=yes >/dev/null 2>&1; for i in $(seq 300); do "
                          "(exec 3<>/dev/tcp/127.0.0.1/14700) 2>/dev/null && break; sleep 0.1; done")
            viewer = subprocess.Popen(["xpra", "attach", f"tcp://127.0.0.1:{forward}/"], env=xenv,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            by_hand = first_window(xenv, "Terminal", t0)
            frames, sent = scroll_rates(env, port, 101, f"tcp://127.0.0.1:{forward}/")
            results["by hand"] = (by_hand, frames, sent)
        finally:
            if viewer:
                viewer.terminate()
                viewer.wait(timeout=30)
            vm(env, port, "xpra stop :101 >/dev/null 2>&1 || true")
            tunnel.terminate()
            tunnel.wait(timeout=30)

    print()
    print(f"{'':10} {'first window s':>15} {'frames/s':>10} {'MB/s':>8}")
    for what, (t, f, b) in results.items():
        print(f"{what:10} {t:15.2f} {f:10.1f} {b / 1e6:8.2f}")
    (lt, lf, lb), (ht, hf, hb) = results["launch"], results["by hand"]
    print(f"{'ratio':10} {lt / ht:15.2f} {lf / hf if hf else 0:10.2f} {lb / hb if hb else 0:8.2f}")
