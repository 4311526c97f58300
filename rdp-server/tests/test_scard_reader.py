"""Smart-card redirection with a real client and a real reader: xfreerdp /smartcard
against a private pcscd whose virtual reader (vpcd) holds the virtual card vicc. The
card's ATR and an APDU's answer, as the host gets them through the plug-in, are what
pcsc-tools read from the same card directly; ending the client ends a waiting call."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import ScardDriver, free_port, notifies

READER = "Virtual PCD 00 00"
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="a private pcscd needs namespaces of its own (root)")
SCARD_STATE_CHANGED, SCARD_STATE_PRESENT = 0x2, 0x20


def package_dir(package, module):
    """Where a Debian package put a Python package."""
    files = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True, text=True).stdout.split()
    return next(os.path.dirname(f) for f in files if f.endswith(f"/{module}/__init__.py"))


def wait_for(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def end(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.fixture
def reader(tmp_path):
    """A private pcscd in mount and network namespaces of its own (a tmpfs on /run, so
    that it never meets a system one; only loopback, where vpcd waits for its card),
    and vicc's card in its first reader. Yields pcscd's process id: other programs
    reach it from its mount namespace."""
    logs = {name: open(tmp_path / f"{name}.log", "w") for name in ("pcscd", "vicc")}
    pcscd = subprocess.Popen(
        ["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c",
         "ip link set lo up && mount -t tmpfs tmpfs /run && exec pcscd --foreground"],
        stdout=logs["pcscd"], stderr=subprocess.STDOUT, start_new_session=True)
    vicc = None
    try:
        wait_for(lambda: pcscd.poll() is not None or os.path.exists(f"/proc/{pcscd.pid}/root/run/pcscd/pcscd.comm"),
                 "pcscd's socket")
        assert pcscd.poll() is None, (tmp_path / "pcscd.log").read_text()
        # Debian's vicc finds its package only on an explicit path, and imports the
        # cipher library under the name it has elsewhere.
        shim = tmp_path / "shim"
        shim.mkdir()
        (shim / "Crypto").symlink_to(package_dir("python3-pycryptodome", "Cryptodome"))
        env = dict(os.environ, PYTHONPATH=f"{os.path.dirname(package_dir('python3-virtualsmartcard', 'virtualsmartcard'))}:{shim}")
        vicc = subprocess.Popen(["nsenter", "--net", "--target", str(pcscd.pid), "--", "vicc", "--type", "iso7816"],
                                env=env, stdout=logs["vicc"], stderr=subprocess.STDOUT, start_new_session=True)
        wait_for(lambda: "Card inserted" in in_namespace(pcscd.pid, ["pcsc_scan", "-c"]) or vicc.poll() is not None,
                 "the card")
        assert vicc.poll() is None, (tmp_path / "vicc.log").read_text()
        yield pcscd.pid
    finally:
        for proc in (vicc, pcscd):
            if proc:
                end(proc)
        for log in logs.values():
            log.close()


def in_namespace(pid, args, stdin=None):
    """A program's output, run in pcscd's mount namespace."""
    return subprocess.run(["nsenter", "--mount", "--target", str(pid), "--", *args], input=stdin, capture_output=True,
                          text=True, timeout=60).stdout


def reference(pid):
    """The card's ATR and its answer to SELECT, as pcsc-tools get them directly."""
    assert READER in in_namespace(pid, ["pcsc_scan", "-r"])
    scan = in_namespace(pid, ["pcsc_scan", "-c"])
    atr = re.search(r"Reader 0: " + READER + r"\n(?:.*\n)*?\s+ATR: ([0-9A-F ]+)", scan).group(1)
    script = in_namespace(pid, ["scriptor", "-r", READER], stdin="00 A4 04 00 00\n")
    answer = re.search(r"^< ([0-9A-F ]+?)(?: :|$)", script, re.M).group(1)
    return atr.replace(" ", "").lower(), answer.replace(" ", "").lower()


def test_xfreerdp_hands_the_host_its_reader_and_card(start_host, certificate, real_client, reader, tmp_path):
    atr, select_answer = reference(reader)
    shared = tmp_path / "share"
    shared.mkdir()
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key, scard=True)
    # The client reaches pcscd from its mount namespace and the server over loopback;
    # a redirected folder beside the smart card is refused.
    client = real_client(["nsenter", "--mount", "--target", str(reader), "--", "xfreerdp", f"/v:127.0.0.1:{port}",
                          "/u:alice", "/d:lab", "/p:secret", "/sec:tls", "/cert:ignore", "/size:800x600", "/smartcard",
                          f"/drive:share,{shared}"])
    client_id = host.wait_line(lambda l: l.get("event") == "connect")["client"]
    host.wait_log(r"CRDP: SCARD enabled for %d" % client_id)
    attach = host.wait_line(lambda l: l.get("event") == "scard-notify")
    assert (attach["code"], attach["client"]) == (1, client_id)
    device = attach["device"]
    driver = ScardDriver(host)

    def call(command):
        n, status = driver.call(command)
        assert status == 0, command
        answer = driver.answer(n)
        assert answer["status"] == 0, (command, answer)
        return answer["result"]

    ctx = call(f"establish {client_id} {device}")["context"]
    assert READER in call(f"listreaders {ctx}")["readers"]
    state = call(f'getstatuschange {ctx} 0 "{READER}" 0')["readers"][0]
    assert state["eventState"] & SCARD_STATE_PRESENT and state["atr"] == atr
    connected = call(f'connect {ctx} "{READER}" 2 3')
    assert connected["ReturnCode"] == 0
    handle = connected["handle"]
    status = call(f"status {handle}")
    assert (status["readers"], status["atr"]) == ([READER], atr)
    assert call(f"transmit {handle} 00A4040000")["received"] == select_answer
    assert call(f"disconnect {handle} 0") == {"ReturnCode": 0}
    n, _ = driver.call(f"release {ctx}")
    assert driver.answer(n)["result"] == {"ReturnCode": 0}

    # A status wait for a change that does not come is failed when the client goes.
    ctx = call(f"establish {client_id} {device}")["context"]
    n, status = driver.call(f'getstatuschange {ctx} 4294967295 "{READER}" {state["eventState"] & ~SCARD_STATE_CHANGED}')
    assert status == 0
    client.end()
    assert driver.answer(n)["status"] == -2
    assert len(driver.answers(n)) == 1
    host.wait_line(lambda l: l.get("event") == "scard-notify" and l["code"] == 2)
    assert notifies(host) == [(1, device), (2, device)]
    assert not os.listdir(shared)
