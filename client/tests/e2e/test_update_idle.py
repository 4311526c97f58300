"""The silent install of a downloaded update in the real window under Xvfb: while the
client's window has the focus the ready update waits; once another window has it
and the client stays idle for the (time-scaled) minute, the client announces the
install to the page, exits, and the updater starts the new bundle."""
import json
import subprocess

from desktop import running_client, search, wait_until, x_session
from update_fixtures import DEV, log_lines, mac, make_bundle, make_image, run_dev, update_env  # noqa: F401
from service_fixtures import keyring  # noqa: F401 (fixture)
from vm_fixtures import svc  # noqa: F401 (fixture)

# A minute of idleness is 3 s, and the checks come every 30 s after the first at 1 s.
TIME_SCALE = "0.05"


def test_a_ready_update_waits_while_the_window_is_watched_and_installs_once_it_is_not(tmp_path, svc, keyring, mac):
    bundle, _ = make_bundle(tmp_path / "apps")
    stub_log = tmp_path / "stub.log"
    image = make_image(tmp_path, "VELTO-0.3.0", stub_log)
    env = keyring.env(update_env(tmp_path, mac, {
        **svc.env(), "VELTO_TEST_SIGNING_PUBKEY": svc.release_key(), "VELTO_TEST_TIME_SCALE": TIME_SCALE}))
    _, last, _ = run_dev(DEV, env, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"}))
    assert last == {"result": None}, last

    with x_session() as xenv:
        env.update(DISPLAY=xenv["DISPLAY"], NO_AT_BRIDGE="1")
        program = bundle / "Contents" / "MacOS" / "velto-client"
        with running_client(env, tmp_path, data_dir=tmp_path / "data", program=str(program)) as c:
            c.x("xdotool", "windowfocus", "--sync", c.window)
            # Published only now, so the check that finds it runs while the window has the focus.
            svc.release("client", "0.3.0", path=image)
            # The check that finds it may be the one after the first: 30 s later.
            wait_until("the install to wait for the watched window",
                       lambda: "新版本 0.3.0 已下好，暂不静默安装：focused" in c.log_lines(), 120)
            assert not [p for n, p in c.events() if n == "client-update-applying"]

            other = subprocess.Popen(["xmessage", "-geometry", "+700+700", "another program"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                found = wait_until("the other window", lambda: search(env, "--name", "^xmessage$"))
                c.x("xdotool", "windowfocus", "--sync", found[0])
                wait_until("the silent install to be announced",
                           lambda: [p for n, p in c.events() if n == "client-update-applying"])
                assert [p for n, p in c.events() if n == "client-update-applying"] == ["0.3.0"]
                assert c.proc.wait(timeout=60) == 0
            finally:
                other.kill()
                other.wait(timeout=30)
    assert "没有虚拟机在运行、用户不在看，后台静默安装，装完自动重新打开" in c.log()
    wait_until("the new client to start", lambda: stub_log.exists())
    assert stub_log.read_text().splitlines() == ["started --after-update"]
    assert log_lines(mac / "open.log") == [["-g", str(bundle), "--args", "--after-update"]]
    assert (bundle / "Contents" / "MacOS" / "velto-client").read_text().startswith("#!/bin/sh")
