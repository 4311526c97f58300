"""download_file against a server that misbehaves: surplus bytes, early close,
stall, 200 for a range, a changed total, 416 on resume, a missing file."""

import os
import signal

import pytest

from dl_support import (INTERRUPTED, MISMATCH, PART, STOPPED, FaultServer, download, finish, sha256, start_download, wait_for)


@pytest.fixture
def serve():
    servers = []

    def start(content, fault=lambda n, start, rng: None):
        servers.append(FaultServer(content, fault))
        return servers[-1]

    yield start
    for s in servers:
        s.stop()


def run(server, tmp_path, data, name="f.bin"):
    return download(server.url(), tmp_path / name, sha256(data), tmp_path / "data")


def test_surplus_bytes_in_a_part_are_refused_and_the_part_retried(serve, tmp_path):
    data = os.urandom(4 * PART)
    seen = []

    def once(n, start, rng):  # the first request for part 1 gets surplus bytes
        seen.append(start)
        return "extra" if start == PART and seen.count(PART) == 1 else None

    srv = serve(data, once)
    events, result, error = run(srv, tmp_path, data)
    assert error is None and (tmp_path / "f.bin").read_bytes() == data
    assert [r for r in srv.requests() if r[0] == f"bytes={PART}-{2 * PART - 1}"][0][1] == "extra"
    assert len([r for r in srv.requests() if r[0] == f"bytes={PART}-{2 * PART - 1}"]) == 2


@pytest.mark.parametrize("index", [0, 2])  # the part being hashed as it lands, and one further on
@pytest.mark.parametrize("changed", [False, True])
def test_a_retried_part_is_checked_by_the_bytes_the_retry_wrote(serve, tmp_path, index, changed):
    # The first try of the part breaks off halfway; the retry brings the same bytes,
    # or bytes that differ inside the half the first try had already written.
    data = os.urandom(4 * PART)
    rng = f"bytes={index * PART}-{(index + 1) * PART - 1}"
    tries = []

    def fault(n, start, r):
        if r != rng:
            return None
        tries.append(n)
        if len(tries) == 2 and changed:
            srv.corrupt_at = index * PART + 1000
        return "early-close" if len(tries) == 1 else None

    srv = serve(data, fault)
    events, result, error = run(srv, tmp_path, data)
    assert len(tries) == 2, srv.requests()
    if changed:
        assert error == MISMATCH and not (tmp_path / "f.bin").exists() and not (tmp_path / "f.part").exists()
    else:
        assert error is None and (tmp_path / "f.bin").read_bytes() == data


@pytest.mark.parametrize("fault", ["early-close", "stall"])
def test_interrupted_stream_resumes_where_it_stopped(serve, tmp_path, fault):
    data = os.urandom(1 << 20)
    srv = serve(data, lambda n, start, rng: fault if n == 1 else None)  # n 0 is the probe
    events, result, error = run(srv, tmp_path, data)
    assert error is None and (tmp_path / "f.bin").read_bytes() == data
    assert [r[0] for r in srv.requests()] == ["bytes=0-0", None, f"bytes={len(data) // 2}-"]


@pytest.mark.parametrize("fault", ["mute", "trickle"])
def test_a_server_that_never_answers_or_trickles_ends_as_a_stall(serve, tmp_path, fault):
    data = os.urandom(1000)
    srv = serve(data, lambda n, start, rng: fault if n >= 1 else None)
    proc = start_download(srv.url(), tmp_path / "f.bin", sha256(data), tmp_path / "data", time_scale="0.02")
    events, result, error = finish(proc)
    assert error == "数据流停住"
    assert [f for _, f in srv.requests()] == [None] + [fault] * 4  # the probe and four attempts
    if fault == "trickle":
        # A byte every 0.1 s is far below the minimum rate; what came is kept to resume.
        assert 0 < os.path.getsize(tmp_path / "f.part") < len(data)


def test_range_answered_with_whole_file_starts_over(serve, tmp_path):
    data = os.urandom(300_000)
    (tmp_path / "f.part").write_bytes(b"stale bytes that are not the file")
    srv = serve(data, lambda n, start, rng: "full")
    events, result, error = run(srv, tmp_path, data)
    assert error is None and (tmp_path / "f.bin").read_bytes() == data
    assert [r[0] for r in srv.requests()] == ["bytes=33-"]


def test_416_on_resume_fetches_from_nothing(serve, tmp_path):
    data = os.urandom(300_000)
    (tmp_path / "f.part").write_bytes(data[:1000])
    srv = serve(data, lambda n, start, rng: "416" if rng else None)
    events, result, error = run(srv, tmp_path, data)
    assert error is None and (tmp_path / "f.bin").read_bytes() == data
    assert [r[0] for r in srv.requests()] == ["bytes=1000-", None]


def test_416_on_every_attempt_ends_as_interrupted(serve, tmp_path):
    data = os.urandom(1000)
    (tmp_path / "f.part").write_bytes(data[:10])
    srv = serve(data, lambda n, start, rng: "416")
    events, result, error = run(srv, tmp_path, data)
    assert error == INTERRUPTED
    assert len(srv.requests()) == 4


def test_changed_total_discards_the_part_map(serve, tmp_path):
    data = os.urandom(5 * PART + 1)  # six parts, the last of one byte
    with open(tmp_path / "f.part", "wb") as f:
        f.truncate(6 * PART)  # left by a run against an older, larger file
    (tmp_path / "f.pmap").write_text("0\n1\n2\n")
    srv = serve(data)
    events, result, error = run(srv, tmp_path, data)
    assert error is None and (tmp_path / "f.bin").read_bytes() == data
    fetched = sorted(r[0] for r in srv.requests() if r[0] != "bytes=0-0")  # every part again
    assert fetched == sorted(f"bytes={i * PART}-{min((i + 1) * PART, len(data)) - 1}" for i in range(6))
    assert "bytes=41943040-41943040" in fetched


def test_resume_trusts_the_part_map_only_at_full_size(serve, tmp_path):
    data = os.urandom(4 * PART + 7)
    part = bytearray(len(data))
    part[PART:2 * PART] = data[PART:2 * PART]
    (tmp_path / "f.part").write_bytes(part)
    (tmp_path / "f.pmap").write_text(" 1 \n+1\r\n-3\nx\n99\n\n18446744073709551616\n")
    srv = serve(data)
    events, result, error = run(srv, tmp_path, data)
    assert error is None and (tmp_path / "f.bin").read_bytes() == data
    fetched = sorted(r[0] for r in srv.requests() if r[0] != "bytes=0-0")
    assert fetched == sorted(f"bytes={i * PART}-{min((i + 1) * PART, len(data)) - 1}" for i in (0, 2, 3, 4))


def test_missing_file_is_reported_without_retry(serve, tmp_path):
    srv = serve(b"x", lambda n, start, rng: "404")
    events, result, error = download(srv.url(), tmp_path / "f.bin", "00", tmp_path / "data")
    assert error == "下载失败：服务器返回 404 Not Found"
    assert len(srv.requests()) == 2  # the probe and one stream attempt


@pytest.mark.parametrize("size", [None, 300_000])
def test_huge_announced_total_is_refused_before_the_part_file_grows(serve, tmp_path, size):
    data = os.urandom(300_000)
    srv = serve(data, lambda n, start, rng: "huge-total" if rng == "bytes=0-0" else None)
    events, result, error = download(srv.url(), tmp_path / "f.bin", sha256(data), tmp_path / "data", size=size)
    assert error is not None and "9223372036854775807" in error, error
    assert [r[0] for r in srv.requests()] == ["bytes=0-0"]  # refused at once, never retried
    assert not (tmp_path / "f.part").exists() and not (tmp_path / "f.bin").exists()


def test_stream_longer_than_the_expected_size_is_cut(serve, tmp_path):
    data = os.urandom(300_000)
    srv = serve(data)
    events, result, error = download(srv.url(), tmp_path / "f.bin", sha256(data), tmp_path / "data", size=1000)
    assert error is not None and "300000" in error and "1000" in error, error
    assert not (tmp_path / "f.bin").exists()


def test_stop_during_a_stalled_stream(serve, tmp_path):
    data = os.urandom(1 << 20)
    srv = serve(data, lambda n, start, rng: "stall" if n == 1 else None)
    # At full time scale the 30 s stall limit cannot end the stall before the stop.
    proc = start_download(srv.url(), tmp_path / "f.bin", sha256(data), tmp_path / "data", time_scale="1")
    wait_for(lambda: (tmp_path / "f.part").exists() and (tmp_path / "f.part").stat().st_size == len(data) // 2)
    proc.send_signal(signal.SIGTERM)
    events, result, error = finish(proc)
    assert error == STOPPED
    assert (tmp_path / "f.part").stat().st_size == len(data) // 2
    assert len(srv.requests()) == 2  # no retry after a stop


def test_stop_while_the_first_request_waits_for_its_answer(serve, tmp_path):
    """The size probe, the first request, is stopped like any transfer: the stop ends
    the download at once, not when the 30 s stall limit gives up on the server."""
    data = os.urandom(1000)
    srv = serve(data, lambda n, start, rng: "mute")
    proc = start_download(srv.url(), tmp_path / "f.bin", sha256(data), tmp_path / "data", time_scale="1")
    try:
        wait_for(lambda: len(srv.requests()) == 1)
        proc.send_signal(signal.SIGTERM)
        events, result, error = finish(proc, timeout=20)
    finally:
        proc.kill()
        proc.wait()
    assert error == STOPPED
    assert [r[0] for r in srv.requests()] == ["bytes=0-0"]  # no stream attempt after the stop


@pytest.mark.parametrize("size", [300_000, 4 * PART])  # one stream; parallel parts
@pytest.mark.parametrize("planted", ["part-link", "map-link", "dest-link"])
def test_links_planted_beside_the_download_are_never_followed(serve, tmp_path, size, planted):
    """A link in the place of the part file, the part map or the destination is
    replaced, never written through (nor read, for /dev/zero), and the download ends
    whole."""
    data = os.urandom(size)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    name = {"part-link": "f.part", "map-link": "f.pmap", "dest-link": "f.bin"}[planted]
    (tmp_path / name).symlink_to("/dev/zero" if planted == "dest-link" else victim)
    if planted == "map-link":  # a full-size part file, so the map is read and appended to
        with open(tmp_path / "f.part", "wb") as f:
            f.truncate(size)
    srv = serve(data)
    events, result, error = run(srv, tmp_path, data)
    assert error is None, error
    assert (tmp_path / "f.bin").read_bytes() == data and not (tmp_path / "f.bin").is_symlink()
    assert victim.read_bytes() == b"keep me"
    assert not (tmp_path / "f.part").exists()
