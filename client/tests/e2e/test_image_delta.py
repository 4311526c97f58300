"""The delta image download end to end: stream-optimized test images made with
qemu-img, their chunk manifests written by the service stand-in's make_chunks.py,
served by nginx and by the fault server; the seed kept by `velto-dev update-seed`."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys

import pytest

from dl_support import STOPPED, FaultServer, Nginx, dev_env, finish, sha256, wait_for

DEV = os.environ["VELTO_DEV"]
MAKE_CHUNKS = os.path.join(os.environ["VELTO_SIM_DIR"], "service", "make_chunks.py")
GRAIN = 64 << 10
BLOCKS = 160


def make_ova(folder, name, blocks, ovf=b'<?xml version="1.0"?><Envelope/>'):
    """An OVA of a stream-optimized disk made from `blocks` (64 KiB each), and its manifest."""
    work = folder / (name + ".d")
    work.mkdir()
    (work / "disk.raw").write_bytes(b"".join(blocks))
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=streamOptimized",
                    str(work / "disk.raw"), str(work / "disk.vmdk")], check=True)
    (work / "image.ovf").write_bytes(ovf)
    ova = folder / (name + ".ova")
    subprocess.run(["tar", "--format=ustar", "-cf", str(ova), "-C", str(work), "image.ovf", "disk.vmdk"], check=True)
    subprocess.run([sys.executable, MAKE_CHUNKS, str(ova), str(folder / (name + ".json"))], check=True)
    return ova, folder / (name + ".json")


def first_blocks(rnd):
    """The blocks of v1: random ones between compressible text."""
    return [rnd.randbytes(GRAIN) if i % 2 else ((b"block %d " % i) * GRAIN)[:GRAIN] for i in range(BLOCKS)]


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    rnd = random.Random(7)
    v1 = first_blocks(rnd)
    v2 = list(v1)
    for i in rnd.sample(range(BLOCKS), BLOCKS // 20):  # 5 % of the grains rewritten
        v2[i] = rnd.randbytes(GRAIN)
    v2[3], v2[5] = v1[5], v1[3]  # the same payloads under other LBAs
    return make_ova(folder, "v1", v1), make_ova(folder, "v2", v2)


@pytest.fixture(scope="module")
def spread(tmp_path_factory):
    """v1 with every tenth block rewritten: the changed grains lie far enough apart
    that each is a ranged request of its own."""
    rnd = random.Random(7)
    v3 = first_blocks(rnd)
    for i in range(1, BLOCKS, 10):
        v3[i] = rnd.randbytes(GRAIN)
    return make_ova(tmp_path_factory.mktemp("spread"), "v3", v3)


def dev(data, *args):
    p = subprocess.run([DEV, *args], env=dev_env(data), capture_output=True, text=True, timeout=120)
    return [json.loads(line) for line in p.stdout.splitlines()]


def log_text(data):
    return (data / "logs" / "velto.log").read_text()


def seed_with(data, ova, manifest):
    copy = data.parent / "seed-copy.ova"
    shutil.copy(ova, copy)
    assert dev(data, "update-seed", str(data / "cache" / "seed"), str(copy), str(manifest))[-1] == {"result": None}


def asset(tmp_path, ova, url, chunks_url, chunks_sha):
    a = {"version": "2.0+b1", "url": url, "sha256": sha256(ova.read_bytes()).upper(), "size": ova.stat().st_size,
         "arch": "arm64", "chunks": {"url": chunks_url, "sha256": chunks_sha}}
    path = tmp_path / "asset.json"
    path.write_text(json.dumps(a))
    return path


def start(data, asset_path, dest):
    return subprocess.Popen([DEV, "image-download", str(asset_path), str(dest)], env=dev_env(data),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run(data, asset_path, dest):
    return finish(start(data, asset_path, dest))


def chunk_spans(manifest):
    """(offset, end) of every chunk of a manifest file."""
    spans, offset = [], 0
    for c in json.loads(manifest.read_text())["chunks"]:
        spans.append((offset, offset + c[0]))
        offset += c[0]
    return spans


def asked_range(request):
    first, last = request[1].removeprefix("bytes=").split("-")
    return int(first), int(last) + 1


def test_update_seed_keeps_the_old_seed_when_the_image_is_short(tmp_path, images):
    (v1, m1), _ = images
    data = tmp_path / "data"
    seed_with(data, v1, m1)
    short = tmp_path / "short.ova"
    short.write_bytes(v1.read_bytes()[:-1])
    out = dev(data, "update-seed", str(data / "cache" / "seed"), str(short), str(m1))
    assert out[-1] == {"error": "OVA 大小和分块清单不一致，不留作种子"}
    assert (data / "cache" / "seed" / "image.ova").read_bytes() == v1.read_bytes()
    assert short.exists()


def test_delta_from_the_seed_fetches_only_changed_chunks(tmp_path, images):
    (v1, m1), (v2, m2) = images
    nginx = Nginx(tmp_path / "nginx")
    try:
        shutil.copy(v2, nginx.www / "v2.ova")
        shutil.copy(m2, nginx.www / "v2.json")
        data = tmp_path / "data"
        seed_with(data, v1, m1)
        a = asset(tmp_path, v2, nginx.url("v2.ova"), nginx.url("v2.json"), sha256(m2.read_bytes()))
        dest = data / "cache" / "velto-2.0+b1.ova"
        events, result, error = run(data, a, dest)
        assert error is None
        assert dest.read_bytes() == v2.read_bytes()
        assert result["manifest"] is True
        delta = result["delta"]
        ranged = [r for r in nginx.requests() if r[4] == "/v2.ova"]
        assert all(r[2] == 206 for r in ranged) and len(ranged) == delta["requests"]
        assert sum(r[3] for r in ranged) == delta["downloaded"]
        assert 0 < delta["downloaded"] < v2.stat().st_size // 2 and delta["refetched"] == 0
        progress = [e for e in events if e.get("step") == "image"]
        assert progress and all(e["delta"] is True for e in progress)
        assert progress[-1]["done"] == progress[-1]["total"] == v2.stat().st_size
        log = log_text(data)
        assert "用本地旧镜像做增量下载（" in log and "块，种子 0.01 GB）" in log
        assert "增量下载完成：复用本地 " in log and "块重下），占整包 " in log
        assert not dest.with_suffix(".dpart").exists()

        # A chunk manifest whose digest is not the release's: whole download.
        dest.unlink()
        a = asset(tmp_path, v2, nginx.url("v2.ova"), nginx.url("v2.json"), "00" * 32)
        events, result, error = run(data, a, dest)
        assert error is None and result == {"manifest": False, "delta": None}
        assert "取不到分块清单，整包下载：分块清单的 SHA-256 和后台清单里的不一致" in log_text(data)
        assert dest.read_bytes() == v2.read_bytes()
    finally:
        nginx.stop()


def test_a_chunk_corrupt_in_every_range_answer_falls_back_to_the_whole_file(tmp_path, images):
    (v1, m1), (v2, m2) = images
    chunks = json.loads(m2.read_text())["chunks"]
    old = {c[1] for c in json.loads(m1.read_text())["chunks"]}
    offset, index = 0, None
    for i, c in enumerate(chunks):
        if c[1] not in old and len(c) == 4:
            index = i
            break
        offset += c[0]
    image = FaultServer(v2.read_bytes(), corrupt_at=offset + 20)
    manifest = FaultServer(m2.read_bytes())
    try:
        data = tmp_path / "data"
        seed_with(data, v1, m1)
        a = asset(tmp_path, v2, image.url("v2.ova"), manifest.url("v2.json"), sha256(m2.read_bytes()))
        dest = data / "cache" / "velto-2.0+b1.ova"
        events, result, error = run(data, a, dest)
        assert error is None and result["delta"] is None and result["manifest"] is True
        assert dest.read_bytes() == v2.read_bytes()
        assert not dest.with_suffix(".dpart").exists()
        log = log_text(data)
        assert f"增量下载失败，改为整包下载：增量下载失败（已完成的块保留在 .dpart 里，可续传）: 第 {index} 块下载后校验失败" in log
        covering = [r for r, _ in image.requests() if r and int(r[6:].split("-")[0]) <= offset <= int(r.split("-")[1])]
        assert len(covering) == 3  # the range and two re-fetches
    finally:
        image.stop()
        manifest.stop()


def test_an_interrupted_delta_resumes_from_its_dpart_file(tmp_path, images, spread):
    (v1, m1), _ = images
    v3, m3 = spread
    nginx = Nginx(tmp_path / "nginx", rate="128k")
    try:
        shutil.copy(v3, nginx.www / "slow" / "v3.ova")
        shutil.copy(m3, nginx.www / "v3.json")
        data = tmp_path / "data"
        seed_with(data, v1, m1)
        a = asset(tmp_path, v3, nginx.url("slow/v3.ova"), nginx.url("v3.json"), sha256(m3.read_bytes()))
        dest = data / "cache" / "velto-2.0+b1.ova"
        dpart = dest.with_suffix(".dpart")
        image = v3.read_bytes()
        spans = chunk_spans(m3)

        def written_ranges():
            """The ranges asked for so far whose bytes are in the .dpart file."""
            asked = [asked_range(r) for r in nginx.requests() if r[4] == "/slow/v3.ova"]
            if not asked or not dpart.exists():
                return []
            with open(dpart, "rb") as f:
                return [(o, e) for o, e in asked if f.seek(o) == o and f.read(e - o) == image[o:e]]

        proc = start(data, a, dest)
        wait_for(written_ranges)  # one range is in the .dpart file, the others are under way
        proc.send_signal(signal.SIGINT)
        events, result, error = finish(proc)
        assert error == STOPPED
        assert dpart.stat().st_size == len(image) and not dest.exists()
        progress = [e for e in events if e.get("step") == "image"]
        assert progress and all(e["delta"] is True for e in progress)
        first_run = len(nginx.requests())
        written = written_ranges()

        kept = dpart.read_bytes()
        missing = {s for s in spans if kept[s[0]:s[1]] != image[s[0]:s[1]]}
        kept_bytes = sum(e - o for o, e in set(spans) - missing)
        assert missing and written

        events, result, error = run(data, a, dest)
        assert error is None and dest.read_bytes() == image
        assert not dpart.exists()
        again = [r for r in nginx.requests()[first_run:] if r[4] == "/slow/v3.ova"]
        assert again and len(again) == result["delta"]["requests"]
        starts, ends = {o for o, _ in missing}, {e for _, e in missing}
        for r in again:
            first, end = asked_range(r)
            assert first in starts and end in ends, r
            assert not any(first <= o and e <= end for o, e in written), r
        assert sum(r[3] for r in again) == result["delta"]["downloaded"]
        assert result["delta"]["reused"] >= kept_bytes
        progress = [e for e in events if e.get("step") == "image"]
        assert progress[0]["done"] >= kept_bytes  # what the .dpart file holds counts at once
    finally:
        nginx.stop()


def test_a_64_mib_manifest_is_read_in_bounded_memory(tmp_path):
    entry = '[1,"' + "ab" * 32 + '"],'
    count = ((64 << 20) - 200) // len(entry)
    path = tmp_path / "big.json"
    with open(path, "w") as f:
        f.write('{"v":1,"algo":"sha256","size":%d,"sha256":"%s","chunks":[' % (count, "cd" * 32))
        f.write(entry * (count - 1) + entry[:-1] + "]}")
    assert path.stat().st_size <= 64 << 20
    p = subprocess.run(["/usr/bin/time", "-f", "%M", DEV, "chunks-check", str(path)], env=dev_env(tmp_path / "data"),
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout)["result"]["chunks"] == count
    assert int(p.stderr.split()[-1]) < 200 * 1024  # peak resident kB
