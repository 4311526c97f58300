"""The update checks against the service stand-in, signed in, with time scaled: the
page's check offers a signed newer release and the background check downloads it
until it is ready, then defers the silent install while a VM runs; a release whose
version cannot name a file is never offered; and an interactive install during the
background download (both in one `velto-dev serve`) takes the download over, without
fetching a finished part twice, and hands over to the updater."""
import http.client
import json
import os
import secrets
import select
import subprocess
import threading

import pytest

from dl_support import Nginx
from net_fixtures import wait_for
from update_fixtures import SIM, mac, make_bundle, make_image, run_dev, update_env  # noqa: F401
from vm_fixtures import corvane, edit_vm, keyring, svc  # noqa: F401 (fixtures)

CORVMANAGE = os.path.join(SIM, "corvane", "CorvManage")
DEFERRED = "新版本 0.3.0 已下好，暂不静默安装：vm_running"
PART = 8 << 20


@pytest.fixture
def world(tmp_path, svc, keyring, corvane, mac):
    """A bundle copy with velto-dev in it, signed in as u@x; (velto-dev, env)."""
    apps = tmp_path / "apps"
    apps.mkdir()
    bundle, dev = make_bundle(apps)
    env = keyring.env(update_env(tmp_path, mac, {
        **svc.env(), "SIM_CORVANE_HOME": corvane.env["SIM_CORVANE_HOME"], "VELTO_TEST_CORVMANAGE": CORVMANAGE,
        "VELTO_TEST_SIGNING_PUBKEY": svc.release_key(), "VELTO_TEST_TIME_SCALE": "0.01"}))
    _, last, _ = run_dev(dev, env, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"}))
    assert last == {"result": None}, last
    return dev, env


def log_text(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log"), encoding="utf-8") as f:
        return f.read()


def test_a_newer_release_is_offered_downloaded_and_deferred_while_a_vm_runs(tmp_path, world, svc, corvane):
    dev, env = world
    image = make_image(tmp_path, "VELTO-0.3.0", tmp_path / "stub.log")
    asset = svc.release("client", "0.3.0", path=image)
    corvane.run("_sim", "addvm", "VELTO-0000abcd", "--running")
    edit_vm(env, name="dev box", machine="VELTO-0000abcd")

    _, last, _ = run_dev(dev, env, "call", "check_client_update")
    assert last == {"result": {"version": "0.3.0", "notes": "", "size": asset["size"], "current": "0.2.47"}}

    events, last, _ = run_dev(dev, env, "update", "check", "3")
    phases = [p["phase"] for name, p in events if name == "client-update"]
    assert phases[0] == "downloading" and "ready" in phases, phases
    assert last["result"]["phase"] == "ready" and last["result"]["blocked"] == "vm_running"
    assert log_text(env).count(DEFERRED) == 1, "logged once over three checks"
    cached = os.path.join(env["VELTO_DATA_DIR"], "cache", "VELTO-update-0.3.0.dmg")
    assert open(cached, "rb").read() == image.read_bytes()
    assert not any(n == "client-update-applying" for n, _ in events)


def test_a_version_that_cannot_name_a_file_is_never_offered(tmp_path, world, svc):
    dev, env = world
    image = make_image(tmp_path, "VELTO-0.3.0", tmp_path / "stub.log")
    asset = svc.release("client", "0.3.0", path=image)
    svc.config(manifest={"client": dict(asset, version="0.3.0/../x")})
    _, last, _ = run_dev(dev, env, "call", "check_client_update")
    assert last == {"result": None}
    events, last, _ = run_dev(dev, env, "update", "check")
    assert last["result"]["phase"] == "idle"
    assert not svc.requests("/dl/")
    data = env["VELTO_DATA_DIR"]
    written = {os.path.relpath(os.path.join(root, f), data) for root, _, files in os.walk(data) for f in files}
    assert not [w for w in written if w.startswith("cache") or "x" == os.path.basename(w)], written
    assert "发布清单里的客户端版本号不能用，已忽略：0.3.0/../x" in log_text(env)


class Serve:
    """velto-dev serve (one process for both commands), its event stream read by a thread."""

    def __init__(self, dev, env):
        self.token = secrets.token_hex(16)
        self.proc = subprocess.Popen([dev, "serve", "--port", "0", "--token", self.token], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        assert ready, "velto-dev serve did not start"
        self.port = int(json.loads(self.proc.stdout.readline())["listening"].rsplit(":", 1)[1].strip("/"))
        self.events = []
        self.stream = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        self.stream.request("GET", "/__velto/events", headers={"X-Velto-Token": self.token})
        self.reply = self.stream.getresponse()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.reply:
                if line.startswith(b"data: "):
                    e = json.loads(line[6:])
                    self.events.append((e["event"], e["payload"]))
        except (OSError, ValueError, http.client.HTTPException):
            pass

    def invoke(self, name, args=None):
        """The command's answer; None when the program ended before it answered."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            c.request("POST", "/__velto/invoke/" + name, body=json.dumps(args or {}),
                      headers={"X-Velto-Token": self.token, "Content-Type": "application/json"})
            return json.loads(c.getresponse().read() or b"null")
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return None
        finally:
            c.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def test_an_interactive_install_takes_over_the_background_download(tmp_path, world, svc):
    dev, env = world
    stub_log = tmp_path / "stub.log"
    image = make_image(tmp_path, "VELTO-0.3.0", stub_log, padding=40 << 20)
    nginx = Nginx(tmp_path / "nginx", rate="2m")
    try:
        (nginx.www / "slow" / image.name).write_bytes(image.read_bytes())
        asset = svc.release("client", "0.3.0", path=image)
        svc.config(manifest={"client": dict(asset, url=nginx.url("slow/" + image.name))})
        # The served manifest keeps the signature over the unchanged identity.
        serve = Serve(dev, env)
        try:
            answer = serve.invoke("check_client_update")
            assert answer["ok"]["version"] == "0.3.0", answer
            wait_for(lambda: any(n == "client-update" and p["phase"] == "downloading" and p["pct"] > 0
                                 for n, p in serve.events), "the background download to make progress", timeout=120)
            # The install ends the program, which may come before its answer goes out.
            answer = serve.invoke("install_client_update")
            assert answer in ({"ok": None}, None), answer
            wait_for(lambda: serve.proc.poll() is not None, "velto-dev serve to exit", timeout=60)
        finally:
            serve.close()
        phases = [p["phase"] for n, p in serve.events if n == "client-update"]
        assert "idle" in phases[phases.index("downloading"):], phases
        progress = [p for n, p in serve.events if n == "progress"]
        assert progress[-1]["msg"] == "正在安装 0.3.0，客户端会自动重新打开…", progress[-1]
        total = image.stat().st_size
        complete = {}
        for _, rng, status, sent, uri in nginx.requests():
            if status == 206 and rng.startswith("bytes=") and rng != "bytes=0-0":
                first, last = (int(x) for x in rng[6:].split("-"))
                if sent == last - first + 1:
                    complete[rng] = complete.get(rng, 0) + 1
        assert complete and all(n == 1 for n in complete.values()), complete
        assert sum(int(r[6:].split("-")[1]) - int(r[6:].split("-")[0]) + 1 for r in complete) == total
        wait_for(lambda: stub_log.exists(), "the new client to start", timeout=60)
    finally:
        nginx.stop()
