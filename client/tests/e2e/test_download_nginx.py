"""download_file against nginx on loopback: parallel ranged parts, resume after
kill -9, stop, a server without ranges, digest checks."""

import os
import signal

import pytest

from dl_support import (MISMATCH, PART, STOPPED, Nginx, download, finish, sha256, start_download, wait_for)


@pytest.fixture
def nginx(tmp_path):
    server = Nginx(tmp_path / "nginx", rate="8m")
    yield server
    server.stop()


def publish(nginx, name, size):
    data = os.urandom(size)
    path = nginx.www / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return data


def part_requests(nginx, uri):
    return [r for r in nginx.requests() if r[4] == uri and r[1] and r[1] != "bytes=0-0"]


def test_parallel_parts_over_six_connections(nginx, tmp_path):
    size = 6 * PART  # six whole parts, so no connection is free for reuse before the end
    data = publish(nginx, "slow/big.bin", size)
    dest = tmp_path / "out" / "big.bin"
    events, result, error = download(nginx.url("slow/big.bin"), dest, sha256(data).upper(), tmp_path / "data")
    assert error is None and result == sha256(data)
    assert dest.read_bytes() == data
    assert not (tmp_path / "out" / "big.part").exists() and not (tmp_path / "out" / "big.pmap").exists()

    parts = part_requests(nginx, "/slow/big.bin")
    assert sorted(r[1] for r in parts) == sorted(
        f"bytes={i * PART}-{min((i + 1) * PART, size) - 1}" for i in range(6))
    assert all(r[2] == 206 for r in parts)
    assert len({r[0] for r in parts}) == 6  # six connections
    assert events[-1]["done"] == size and events[-1]["pct"] == 100
    assert events[-1]["msg"] == "下载新版本 100%" and events[-1]["stage"] == "download"
    assert all(e["total"] == size for e in events)


def test_parts_reuse_the_connections_of_their_workers(nginx, tmp_path):
    size = 18 * PART  # three parts per worker
    data = publish(nginx, "many.bin", size)
    dest = tmp_path / "many.bin"
    events, result, error = download(nginx.url("many.bin"), dest, sha256(data), tmp_path / "data")
    assert error is None and dest.read_bytes() == data
    parts = part_requests(nginx, "/many.bin")
    assert len(parts) == 18 and all(r[2] == 206 for r in parts)
    # nginx keeps every connection alive: a part after the first of its worker
    # comes over a connection that an earlier part used, the first part over the
    # probe's.
    assert len({r[0] for r in nginx.requests() if r[4] == "/many.bin"}) <= 6


def test_kill_and_resume_fetches_only_missing_parts(nginx, tmp_path):
    size = 10 * PART
    data = publish(nginx, "slow/img.ova", size)
    dest = tmp_path / "img.ova"
    pmap = tmp_path / "img.pmap"

    proc = start_download(nginx.url("slow/img.ova"), dest, sha256(data), tmp_path / "data")
    wait_for(lambda: pmap.exists() and len(pmap.read_text().split()) >= 6)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    first = len(nginx.requests())
    done_before = {int(x) for x in pmap.read_text().split()}
    assert (tmp_path / "img.part").stat().st_size == size

    events, result, error = download(nginx.url("slow/img.ova"), dest, sha256(data), tmp_path / "data")
    assert error is None and dest.read_bytes() == data
    second = [r for r in nginx.requests()[first:] if r[1] != "bytes=0-0"]
    fetched = {int(r[1].split("=")[1].split("-")[0]) // PART for r in second}
    assert fetched == set(range(10)) - done_before
    assert sum(r[3] for r in second) < size
    assert events[0]["done"] >= len(done_before) * PART  # the saved amount is reported at once
    assert not pmap.exists()


def test_stop_keeps_part_file_and_map(nginx, tmp_path):
    data = publish(nginx, "slow/stop.bin", 12 * PART)
    dest = tmp_path / "stop.bin"
    proc = start_download(nginx.url("slow/stop.bin"), dest, sha256(data), tmp_path / "data")
    wait_for(lambda: (tmp_path / "stop.pmap").exists())
    proc.send_signal(signal.SIGTERM)
    events, result, error = finish(proc)
    assert error == STOPPED
    assert (tmp_path / "stop.part").exists() and (tmp_path / "stop.pmap").exists()
    assert not dest.exists()


def test_server_without_ranges_gets_one_stream(nginx, tmp_path):
    data = publish(nginx, "noranges/whole.bin", 4 * PART + 5)
    dest = tmp_path / "whole.bin"
    events, result, error = download(nginx.url("noranges/whole.bin"), dest, sha256(data), tmp_path / "data")
    assert error is None and dest.read_bytes() == data
    reqs = nginx.requests()
    assert [r[1] for r in reqs] == ["bytes=0-0", ""]  # the probe got 200; then one plain GET
    assert reqs[1][2] == 200 and reqs[1][3] == len(data)


@pytest.mark.parametrize("size", [100_000, 4 * PART])  # one stream; parallel parts
def test_wrong_digest_removes_the_download(nginx, tmp_path, size):
    publish(nginx, "f.bin", size)
    for digest in ("", "0" * 64):
        dest = tmp_path / "f.bin"
        events, result, error = download(nginx.url("f.bin"), dest, digest, tmp_path / "data")
        assert error == MISMATCH
        assert not dest.exists() and not (tmp_path / "f.part").exists() and not (tmp_path / "f.pmap").exists()


def test_existing_destination_is_accepted_without_request(nginx, tmp_path):
    data = publish(nginx, "there.bin", 1000)
    dest = tmp_path / "there.bin"
    dest.write_bytes(data)
    events, result, error = download(nginx.url("there.bin"), dest, sha256(data).upper(), tmp_path / "data")
    assert error is None and result == sha256(data)
    assert events == [] and nginx.requests() == []
