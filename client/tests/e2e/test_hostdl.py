"""The host-side fetch through the host-exec server and OpenSSH's client: which
addresses it takes, the file it puts into the shared folder, and how it fails
against the release server stand-in (wrong bytes, redirects, slow or silent
servers, a fetch folder the VM replaced)."""
import hashlib
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from hostx_fixtures import start_server, stop_server

sys.path.insert(0, os.path.join(os.environ["VELTO_SIM_DIR"], "vendor"))
from harness import PLATFORM, VendorSim  # noqa: E402

VERSION = "2.1.7"


@pytest.fixture(scope="module")
def vendor(tmp_path_factory):
    with VendorSim(tmp_path_factory.mktemp("vendor")) as v:
        yield v


def serve(tmp_path, vendor, share=True, **env):
    share_dir = tmp_path / "share"
    share_dir.mkdir(exist_ok=True)
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    server, kit = start_server(tmp_path, work, env={**vendor.env(), **env}, share=share_dir if share else None)
    server.share = share_dir
    server.kit_dir = kit
    return server


@pytest.fixture
def host(tmp_path, vendor):
    vendor.faults()
    server = serve(tmp_path, vendor)
    yield server
    stop_server(server, server.kit_dir)


def fetch(server, url, digest, size, timeout=120):
    r = server.ssh("host", f"velto-fetch {url} {digest} {size}", timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def published(vendor, data, name="claude"):
    path = f"{VERSION}/{PLATFORM}/{name}"
    vendor.put(path, data)
    return vendor.base + path, hashlib.sha256(data).hexdigest(), len(data)


def fetch_dir_entries(server):
    folder = server.share / ".velto-dl"
    return sorted(os.listdir(folder)) if folder.exists() else []


def test_requests_outside_the_release_address_or_malformed_are_refused(host, vendor):
    base, good = vendor.base, "a" * 64
    other = f"VELTO [宿主·下载] 只能下载 {base} 下面的文件\n"
    bad_url = "VELTO [宿主·下载] 下载地址不合法\n"
    cases = [
        (f"https://other.test/x {good} 10", other),
        (f"{base[:-1]} {good} 10", other),
        (f"http{base[5:]}x {good} 10", other),
        (f"{base} {good} 10", bad_url),
        (f"{base}a?b {good} 10", bad_url),
        (f"{base}a#b {good} 10", bad_url),
        (f"{base}a/../../x {good} 10", bad_url),
        (f"{base}a%2e {good} 10", bad_url),
        (f"{base}caf\u00e9 {good} 10", bad_url),
        (f"{base}x {good.upper()} 10", "VELTO [宿主·下载] sha256 不合法\n"),
        (f"{base}x {good[:-1]} 10", "VELTO [宿主·下载] sha256 不合法\n"),
        (f"{base}x {good} 0", "VELTO [宿主·下载] 大小不合法\n"),
        (f"{base}x {good} -5", "VELTO [宿主·下载] 大小不合法\n"),
        (f"{base}x {good} +", "VELTO [宿主·下载] 大小不合法\n"),
        (f"{base}x {good} 1073741825", "VELTO [宿主·下载] 大小不合法\n"),
        (f"{base}x {good}", "VELTO [宿主·下载] 参数不对：velto-fetch <URL> <sha256> <大小>\n"),
        (f"{base}x {good} 10 more", "VELTO [宿主·下载] 参数不对：velto-fetch <URL> <sha256> <大小>\n"),
    ]
    for args, text in cases:
        r = host.ssh("host", f"velto-fetch {args}")
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", text), args
    host.wait_log("测试机：经宿主下载失败：下载地址不合法")
    assert vendor.requests() == []


def test_without_a_release_address_nothing_is_fetched(tmp_path, vendor):
    """A test build given no release address allows none (never the built-in one)."""
    vendor.faults()
    server = serve(tmp_path, vendor, VELTO_TEST_CLAUDE_RELEASE_BASE="")
    try:
        url, digest, size = published(vendor, b"data")
        asked = len(vendor.requests())
        code, out, err = fetch(server, url, digest, size)
        assert (code, out, err) == (1, "", "VELTO [宿主·下载] 只能下载  下面的文件\n")
        assert len(vendor.requests()) == asked and fetch_dir_entries(server) == []
    finally:
        stop_server(server, server.kit_dir)


def test_a_file_is_fetched_checked_and_then_reused(host, vendor):
    data = os.urandom(3 << 20)
    url, digest, size = published(vendor, data)
    code, out, err = fetch(host, url, digest, f"+{size}")
    assert (code, out) == (0, ""), err
    assert (host.share / ".velto-dl" / digest).read_bytes() == data
    assert fetch_dir_entries(host) == [digest]
    host.wait_log("测试机：经宿主下载完成，3 MB，用时 ")

    # The same file again: no request reaches the server.
    asked = len(vendor.requests())
    assert fetch(host, url, digest, size)[0] == 0
    assert len(vendor.requests()) == asked
    assert host.log().count("经宿主下载完成") == 2


@pytest.mark.parametrize("faults, text", [
    ({"extra": 0, "tamper": True}, "校验不符"),
    ({"extra": 100}, "文件比预期的大"),
    ({"extra": -100}, "下载不完整（1048476 / 1048576 字节）"),
    ({"redirect": 302}, "下载服务器返回 302 Found"),
    ({"missing": True}, "下载服务器返回 404 Not Found"),
])
def test_a_wrong_answer_fails_and_leaves_no_part_file(host, vendor, faults, text):
    data = os.urandom(1 << 20)
    url, digest, size = published(vendor, data, name="f-" + os.urandom(4).hex())
    if faults.pop("tamper", False):
        vendor.put(url[len(vendor.base):], data[:-1] + bytes([data[-1] ^ 1]))
    if faults.pop("missing", False):
        url += "-gone"
    vendor.faults(**faults)
    code, out, err = fetch(host, url, digest, size)
    assert (code, out, err) == (1, "", f"VELTO [宿主·下载] {text}\n")
    assert fetch_dir_entries(host) == []
    host.wait_log(f"测试机：经宿主下载失败：{text}")


def test_an_unreachable_server_and_a_missing_share_fail_with_their_texts(tmp_path, vendor):
    # The release name resolves to a loopback address nobody listens on.
    resolve = vendor.env()["VELTO_TEST_RESOLVE"].replace(":127.0.0.1", ":127.0.0.2")
    server = serve(tmp_path, vendor, VELTO_TEST_RESOLVE=resolve)
    try:
        code, _, err = fetch(server, vendor.base + "x", "a" * 64, 10)
        assert code == 1
        assert err.startswith("VELTO [宿主·下载] 连不上下载服务器: "), err
    finally:
        stop_server(server, server.kit_dir)

    (tmp_path / "b").mkdir()
    server = serve(tmp_path / "b", vendor, share=False)
    try:
        code, _, err = fetch(server, vendor.base + "x", "a" * 64, 10)
        assert (code, err) == (1, "VELTO [宿主·下载] 这台虚拟机没有共享文件夹\n")
    finally:
        stop_server(server, server.kit_dir)


def test_slow_and_silent_servers_are_given_up(tmp_path, vendor):
    # Project time runs ten times faster: 30 silent seconds last 3, the 20-second
    # grace before the speed check 2, and a server sending 1000 KiB/s averages 100
    # KiB per project second.
    vendor.faults()
    server = serve(tmp_path, vendor, VELTO_TEST_TIME_SCALE="0.1")
    try:
        data = os.urandom(6 << 20)
        url, digest, size = published(vendor, data, name="slow")
        vendor.faults(match="/slow", rate=1000 * 1024)
        code, _, err = fetch(server, url, digest, size)
        m = re.fullmatch(r"VELTO \[宿主·下载\] 这台电脑下载也很慢（(\d+) KB/s）\n", err.splitlines(True)[-1])
        assert code == 1 and m, err
        # About 100: the server's limit is an average, and its first bursts can lift it a little.
        assert 80 <= int(m[1]) <= 110, err
        assert all(re.fullmatch(r"\d+ / 6 MB\n", line) for line in err.splitlines(True)[:-1]), err
        assert fetch_dir_entries(server) == []

        vendor.faults(match="/slow", stall_after=100000)
        code, _, err = fetch(server, url, digest, size)
        assert (code, err) == (1, "VELTO [宿主·下载] 下载卡住了（30 秒没有数据）\n")
        assert fetch_dir_entries(server) == []
    finally:
        vendor.faults()
        stop_server(server, server.kit_dir)


def test_the_vm_going_away_ends_the_download(host, vendor):
    data = os.urandom(1 << 20)
    url, digest, size = published(vendor, data, name="away")
    vendor.faults(match="/away", stall_after=1000)
    ssh = subprocess.Popen(host.ssh_args("host", f"velto-fetch {url} {digest} {size}"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not any(p.endswith(".part") for p in fetch_dir_entries(host)):
        assert time.monotonic() < deadline, host.log()
        time.sleep(0.05)
    ssh.send_signal(signal.SIGKILL)
    ssh.wait()
    host.wait_log("测试机：经宿主下载被虚拟机那边打断，用时 ")
    assert "经宿主下载失败" not in host.log()


def test_links_the_vm_put_into_the_share_are_never_followed(host, vendor, tmp_path):
    data = os.urandom(1 << 16)
    url, digest, size = published(vendor, data, name="linked")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, host.share / ".velto-dl")
    code, _, err = fetch(host, url, digest, size)
    assert code == 1
    assert err.startswith(f"VELTO [宿主·下载] 建不了 {host.share}/.velto-dl: "), err
    assert os.listdir(elsewhere) == []

    # A link named by the digest to a file with the right bytes is not taken as the
    # fetched file: the download replaces the link itself, the target stays.
    os.unlink(host.share / ".velto-dl")
    (host.share / ".velto-dl").mkdir()
    target = elsewhere / "copy"
    target.write_bytes(data)
    os.symlink(target, host.share / ".velto-dl" / digest)
    asked = len(vendor.requests())
    assert fetch(host, url, digest, size)[0] == 0
    assert len(vendor.requests()) == asked + 1
    assert not os.path.islink(host.share / ".velto-dl" / digest)
    assert target.read_bytes() == data
