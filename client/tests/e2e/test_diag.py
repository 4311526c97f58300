"""Failure diagnostics end to end: the queue written by `velto-dev diag record`, the
upload to the service stand-in (gzip body, batches, 401 and refresh, the service's
pause), the daily counters' roll-over, and the on/off switch."""

import base64
import datetime
import gzip
import json
import os
import subprocess
import time

from dl_support import wait_for
from service_fixtures import env, keyring, svc  # noqa: F401  (puts the stand-in's harness on the path)
from harness import header  # noqa: E402

DEV = os.environ["VELTO_DEV"]


def dev(env, *args):
    r = subprocess.run([DEV, *args], env=env, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout.strip().splitlines()


def diag_file(env, name):
    return os.path.join(env["VELTO_DATA_DIR"], "diag", name)


def queue(env):
    path = diag_file(env, "queue.jsonl")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def sign_in(env, svc):
    svc.add_account("a@b.c", "pw")
    rc, out = dev(env, "call", "login", json.dumps({"server": svc.url, "email": "a@b.c", "password": "pw"}))
    assert rc == 0, out


def record(env, n, code="VPN_FAILED"):
    for i in range(n):
        assert dev(env, "diag", "record", "vpn_fail", code, json.dumps({"secs": i}))[0] == 0


def kept_bodies(svc):
    return [json.loads(gzip.decompress(base64.b64decode(b))) for b in svc.control("diag")["bodies"]]


def test_the_queue_keeps_the_newest_fifty_in_key_order(env):
    for _ in range(61):
        assert dev(env, "diag", "record", "vpn_fail", "VPN_FAILED")[0] == 0
    lines = queue(env)
    assert len(lines) == 50
    with open(diag_file(env, "queue.jsonl"), encoding="utf-8") as f:
        first = json.loads(f.readline(), object_pairs_hook=lambda pairs: [k for k, _ in pairs])
    assert first[:8] == ["t", "kind", "code", "agent_err", "stage", "app", "os", "arch"]
    assert "fake_ip" not in first


def test_upload_sends_twenty_sorted_events_and_keeps_the_rest(env, svc):
    sign_in(env, svc)
    record(env, 25)
    svc.faults({"path": "/api/diag", "delay": 1, "times": 1})
    upload = subprocess.Popen([DEV, "diag", "upload"], env=env, stdout=subprocess.PIPE, text=True)
    wait_for(lambda: svc.requests("/api/diag"))
    assert dev(env, "diag", "record", "net_check", "NET_CHECK")[0] == 0  # while the request is under way
    assert upload.communicate(timeout=60)[0].strip() == '{"result":null}'

    raw = base64.b64decode(svc.control("diag")["bodies"][0])
    assert raw[:10].hex() == "1f8b08000000000000ff"
    body = kept_bodies(svc)[0]
    assert list(body) == ["events", "install"]
    with open(diag_file(env, "install"), encoding="utf-8") as f:
        assert body["install"] == f.read().strip()
    assert [e["secs"] for e in body["events"]] == list(range(20))
    assert all(list(e) == sorted(e, key=lambda k: k.encode()) for e in body["events"])
    assert header(svc.requests("/api/diag")[0], "Content-Encoding") == "gzip"
    left = queue(env)
    assert [e["secs"] for e in left[:5]] == [20, 21, 22, 23, 24]
    assert len(left) == 6 and left[-1]["kind"] == "net_check"


def test_a_401_is_refreshed_once_and_sent_again(env, svc):
    sign_in(env, svc)
    record(env, 2)
    svc.clear_log()
    svc.faults({"path": "/api/diag", "status": 401, "body": {"code": "UNAUTHORIZED", "error": "x"}, "times": 1})
    assert dev(env, "diag", "upload")[0] == 0
    sent = svc.requests("/api/diag")
    assert len(sent) == 2
    tokens = [header(r, "Authorization") for r in sent]
    assert tokens[0] != tokens[1]
    assert len(kept_bodies(svc)) == 1 and queue(env) is None

    # A second 401 ends the upload; the queue stays for a later one.
    record(env, 1)
    svc.clear_log()
    svc.faults({"path": "/api/diag", "status": 401, "body": {"code": "UNAUTHORIZED", "error": "x"}, "times": 2})
    assert dev(env, "diag", "upload")[0] == 0
    assert len(svc.requests("/api/diag")) == 2 and len(queue(env)) == 1
    with open(os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log"), encoding="utf-8") as f:
        assert "诊断上报失败，稍后再试：" in f.read()


def test_the_service_pauses_uploads_for_a_day(env, svc):
    sign_in(env, svc)
    record(env, 3)
    svc.config(diag_enabled=False)
    before = int(time.time())
    assert dev(env, "diag", "upload")[0] == 0
    with open(diag_file(env, "paused"), encoding="utf-8") as f:
        assert before <= int(f.read()) <= int(time.time())
    assert queue(env) is None

    record(env, 1)
    svc.clear_log()
    assert dev(env, "diag", "upload")[0] == 0
    assert svc.requests("/api/diag") == [] and len(queue(env)) == 1


def test_daily_counts_roll_over_into_an_event(env):
    os.makedirs(os.path.dirname(diag_file(env, "daily.json")))
    yesterday = (datetime.date.today() - datetime.timedelta(days=1)).isoformat()
    with open(diag_file(env, "daily.json"), "w") as f:
        json.dump({"day": yesterday, "ok": 3, "fail": 0, "drops": 0, "up_sec": 7260}, f)
    assert dev(env, "diag", "daily", "fail") == (0, ["true"])
    assert queue(env)[-1]["kind"] == "daily"
    assert queue(env)[-1]["timing"] == {"drops": 0, "fail": 0, "ok": 3, "up_min": 121}
    assert dev(env, "diag", "daily", "fail") == (0, ["false"])


def test_switching_off_fails_whole_when_the_marker_cannot_be_written(env):
    os.makedirs(env["VELTO_DATA_DIR"])
    with open(os.path.join(env["VELTO_DATA_DIR"], "diag"), "w") as f:
        f.write("not a folder")
    rc, out = dev(env, "call", "set_diag_enabled", '{"on":false}')
    assert rc == 1
    error = json.loads(out[-1])["error"]
    assert "Not a directory" in error or "File exists" in error
    assert not any("已关闭失败诊断上报" in line for line in out)
    assert dev(env, "call", "diag_enabled")[1][-1] == '{"result":true}'

    os.remove(os.path.join(env["VELTO_DATA_DIR"], "diag"))
    assert dev(env, "call", "set_diag_enabled", '{"on":false}')[0] == 0
    assert dev(env, "call", "diag_enabled")[1][-1] == '{"result":false}'
    assert dev(env, "diag", "record", "vpn_fail", "X")[0] == 0 and queue(env) is None
    assert dev(env, "call", "set_diag_enabled", '{"on":true}')[0] == 0
    assert dev(env, "call", "diag_enabled")[1][-1] == '{"result":true}'
