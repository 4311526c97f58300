"""The dispatcher through velto-dev call and serve, and the client's helper mode."""
import http.client
import json
import os
import resource
import secrets
import select
import signal
import socket
import subprocess

import pytest

DEV = os.environ["VELTO_DEV"]
CLIENT = os.environ["VELTO_CLIENT"]


@pytest.fixture
def env(tmp_path):
    e = dict(os.environ)
    e["VELTO_DATA_DIR"] = str(tmp_path / "data")
    return e


def call(env, command, args=None):
    argv = [DEV, "call", command] + ([args] if args is not None else [])
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    return p.returncode, lines[:-1], lines[-1]


def log_file(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log"), encoding="utf-8") as f:
        return f.read()


def test_argument_errors_name_command_and_key(env):
    code, _, last = call(env, "get_logs", '{"limit":-1}')
    assert code == 1 and "`limit`" in last["error"] and "get_logs" in last["error"]
    code, _, last = call(env, "set_diag_enabled", "{}")
    assert code == 1 and "`on`" in last["error"] and "set_diag_enabled" in last["error"]
    code, _, last = call(env, "Get_Logs", "{}")
    assert code == 1 and "Get_Logs" in last["error"] and "not found" in last["error"]
    code, _, last = call(env, "get_logs", "{not json")
    assert code == 1 and "raw bytes" in last["error"]


def test_a_command_for_an_unknown_vm_reaches_its_handler_and_rejects_clearly(env):
    code, _, last = call(env, "fusion_launch", '{"id": "x", "which": "terminal"}')
    assert code == 1
    assert last["error"] == "找不到这台虚拟机"


def test_cancel_task_logs_and_resolves_null(env):
    code, events, last = call(env, "cancel_task")
    assert (code, last) == (0, {"result": None})
    assert {"event": "log", "payload": {"ts": events[0]["payload"]["ts"], "level": "INFO", "tag": "task",
                                        "msg": "用户取消了当前操作"}} in events
    assert "INFO  task   用户取消了当前操作\n" in log_file(env)


def test_install_id_is_the_stored_value(env):
    code, _, first = call(env, "install_id")
    assert code == 0
    with open(os.path.join(env["VELTO_DATA_DIR"], "diag", "install"), encoding="utf-8") as f:
        assert first["result"] == f.read().strip()
    assert call(env, "install_id")[2] == first


def run_helper(env, *args):
    return subprocess.run([CLIENT, "--tun-helper", *args], env=env, capture_output=True, timeout=30).returncode


def test_helper_mode_argument_rules(env, tmp_path):
    core = tmp_path / "velto-core"
    core.write_text("")
    assert subprocess.run([CLIENT, "--tun-helper"], env=env, timeout=30).returncode == 2
    assert run_helper(env, "65536", "t", str(core)) == 2
    assert run_helper(env, "+", "t", str(core)) == 2
    assert run_helper(env, "+8080", "t", "rel/velto-core") == 1
    assert run_helper(env, "+8080", "t", str(tmp_path)) == 1


class Served:
    def __init__(self, env, **popen):
        self.token = secrets.token_hex(16)
        self.proc = subprocess.Popen([DEV, "serve", "--port", "0", "--token", self.token], env=env,
                                     stdout=subprocess.PIPE, text=True, **popen)
        url = json.loads(self.proc.stdout.readline())["listening"]
        self.port = int(url.rsplit(":", 1)[1].strip("/"))

    def request(self, method, path, body=None, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.putrequest(method, path, skip_host=True)
        conn.putheader("Host", host or f"127.0.0.1:{self.port}")
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        data = body.encode() if body is not None else None
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp, conn

    def fetch(self, method, path, body=None, **kw):
        resp, conn = self.request(method, path, body, **kw)
        try:
            return resp.status, dict(resp.getheaders()), resp.read().decode()
        finally:
            conn.close()

    def invoke(self, name, args="{}"):
        status, _, body = self.fetch("POST", f"/__velto/invoke/{name}", args, headers={"X-Velto-Token": self.token})
        assert status == 200
        return json.loads(body)

    def raw(self, data):
        """Sends `data` on a socket of its own and reads until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as c:
            c.sendall(data)
            return b"".join(iter(lambda: c.recv(65536), b""))

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def served(env):
    s = Served(env)
    yield s
    s.close()


def test_serve_requires_a_long_token(env):
    p = subprocess.run([DEV, "serve", "--port", "0", "--token", "short"], env=env, capture_output=True, timeout=30)
    assert p.returncode == 2


def test_serve_refuses_requests_without_the_token_or_for_another_host(served):
    assert served.fetch("GET", "/index.html")[0] == 403
    assert served.fetch("GET", f"/index.html?token={served.token[:-1]}x")[0] == 403
    assert served.fetch("GET", f"/?token={served.token}", host="evil.example:80")[0] == 403
    status, _, _ = served.fetch("POST", "/__velto/invoke/install_id", "{}",
                                headers={"X-Velto-Token": served.token, "Origin": "http://evil.example"})
    assert status == 403


def test_serve_gives_the_page_with_its_policy_and_a_session_cookie(served):
    status, headers, body = served.fetch("GET", f"/?token={served.token}")
    assert status == 200 and "<title>VELTO</title>" in body
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    cookie = headers["Set-Cookie"].split(";")[0]
    assert "HttpOnly" in headers["Set-Cookie"] and "SameSite=Strict" in headers["Set-Cookie"]
    status, _, script = served.fetch("GET", "/__velto/ipc.js", headers={"Cookie": cookie})
    assert status == 200 and "__VELTO_IPC__" in script
    assert served.fetch("GET", "/../secret", headers={"Cookie": cookie})[0] == 404


def test_serve_dispatches_and_streams_events(served):
    resp, conn = served.request("GET", "/__velto/events", headers={"X-Velto-Token": served.token})
    try:
        assert resp.status == 200
        assert resp.readline() == b": connected\n"
        assert served.invoke("cancel_task") == {"ok": None}
        assert served.invoke("Get_Logs") == {"err": "command Get_Logs not found"}
        assert "`on`" in served.invoke("set_diag_enabled")["err"]
        for line in iter(resp.readline, b""):
            if line.startswith(b"data: "):
                event = json.loads(line[6:])
                if event["event"] == "log" and event["payload"]["msg"] == "用户取消了当前操作":
                    break
        else:
            pytest.fail("no log event")
    finally:
        conn.close()


def test_serve_refuses_two_hosts_and_drops_a_half_sent_request(env):
    s = Served(dict(env, VELTO_TEST_TIME_SCALE="0.01"))  # the request time becomes its least, 3 s
    try:
        own = f"127.0.0.1:{s.port}".encode()
        head = b"GET /__velto/ipc.js HTTP/1.1\r\nX-Velto-Token: " + s.token.encode() + b"\r\n"
        for hosts in ([own, b"evil.example"], [b"evil.example", own], [own, own]):
            reply = s.raw(head + b"".join(b"Host: " + h + b"\r\n" for h in hosts) + b"\r\n")
            assert reply.startswith(b"HTTP/1.1 400 "), reply[:80]
        assert s.raw(head + b"Host: " + own + b"\r\n\r\n").startswith(b"HTTP/1.1 200 ")
        # Neither an unfinished head nor an unfinished body keeps its connection open.
        assert s.raw(head + b"Host: " + own + b"\r\n") == b""
        assert s.raw(b"POST /__velto/invoke/get_logs HTTP/1.1\r\nHost: " + own +
                     b"\r\nContent-Length: 10\r\n\r\n{}") == b""
        assert s.invoke("cancel_task") == {"ok": None}
    finally:
        s.close()


def test_serve_keeps_accepting_after_running_out_of_descriptors(env):
    limit = 64
    s = Served(env, stderr=subprocess.PIPE,
               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    idle = []
    try:
        # Silent connections hold a descriptor each in the server until accepting fails.
        for _ in range(2 * limit):
            idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=20))
        ready, _, _ = select.select([s.proc.stderr], [], [], 30)
        assert ready, "no word of the failed accept"
        assert "accepting a connection failed" in s.proc.stderr.readline()
        for c in idle:
            c.close()
        idle.clear()
        assert s.invoke("cancel_task") == {"ok": None}
    finally:
        for c in idle:
            c.close()
        s.close()
