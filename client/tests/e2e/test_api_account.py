"""Sign-in, the session across restarts and sign-out through velto-dev, against the
service stand-in, with the real credential store (gnome-keyring on a private bus)."""

import json
import os
import socket
import subprocess
import threading
import time

from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures; puts the stand-in's harness on the path)
from harness import header  # noqa: E402

DEV = os.environ["VELTO_DEV"]
BASE_ERROR = "服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）"


def call(env, command, args=None):
    r = subprocess.run([DEV, "call", command, json.dumps(args or {})], env=env,
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout.strip().splitlines()[-1])


def state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)


def test_sign_in_stores_session_and_state(env, svc, keyring):
    svc.add_account("a@b.c", " pw ")
    r = call(env, "login", {"server": f"  {svc.url}// ", "email": " a@b.c ", "password": " pw "})
    assert r == {"result": None}

    stored = keyring.lookup("session")
    tokens = json.loads(stored, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in tokens] == ["access_token", "refresh_token", "expires_in", "issued_at"]
    assert stored == json.dumps(dict(tokens), separators=(",", ":"))
    login = svc.requests("/api/login")
    assert [r["body"] for r in login] == ['{"email":"a@b.c","password":" pw "}']
    assert header(login[0], "X-Velto-Client") == "0.2.47"
    assert state(env)["server_url"] == svc.url and state(env)["email"] == "a@b.c"

    # A new process builds its session from state.json and the stored tokens.
    info = call(env, "account_info")["result"]
    assert list(info) == ["user_id", "email", "vm_count", "device_count", "capabilities"]
    assert info["email"] == "a@b.c"
    me = svc.requests("/api/me")
    assert header(me[0], "Authorization") == "Bearer " + dict(tokens)["access_token"]
    assert call(env, "session_info")["result"]["logged_in"] is True


class ConnectionCounter:
    """A loopback listener that counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.count = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
        self.sock.close()
        self.thread.join()


def test_unsafe_addresses_are_refused_before_any_request(env):
    # Every request would have to pass this proxy; none may arrive.
    proxy = ConnectionCounter()
    url = f"http://127.0.0.1:{proxy.sock.getsockname()[1]}"
    proxied = dict(env, HTTP_PROXY=url, HTTPS_PROXY=url, http_proxy=url, https_proxy=url, NO_PROXY="")
    try:
        for server in ["http://example.com", "http://127.0.0.1@example.com", "http://LOCALHOST:80",
                       "https://user:pw@example.com"]:
            assert call(proxied, "login", {"server": server, "email": "a@b.c", "password": "pw"}) == \
                {"error": BASE_ERROR}, server
    finally:
        proxy.close()
    assert proxy.count == 0
    assert not os.path.exists(os.path.join(env["VELTO_DATA_DIR"], "state.json"))


def test_sign_in_to_a_server_out_of_reach_is_coded(env):
    # Nothing listens on a port that is bound but not listening: the connection is refused.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    hangs_up = ConnectionCounter()  # takes the connection and closes it at once
    refused = f"http://127.0.0.1:{closed.getsockname()[1]}"
    cut_short = f"127.0.0.1:{hangs_up.sock.getsockname()[1]}"
    log = os.path.join(env["VELTO_DATA_DIR"], "logs", "velto.log")
    try:
        cases = [
            ("login", refused, ["Failed to connect"]),
            ("register", refused, ["Failed to connect"]),
            # The TLS handshake never completes: no server was reached either. The
            # detail depends on whether the peer read the greeting before it closed.
            ("login", f"https://{cut_short}", ["SSL_connect", "Connection reset by peer"]),
        ]
        for command, server, details in cases:
            r = call(env, command, {"server": server + "/", "email": "a@b.c", "password": "pw"})
            assert r == {"error": f"SERVER_UNREACHABLE|连不上服务器 {server}"}, (command, server)
            with open(log, encoding="utf-8") as f:
                last = f.read().splitlines()[-1]
            assert f"WARN  auth   连不上服务器 {server}：error sending request for url ({server}/api/{command}): " in last
            assert any(d in last for d in details), last
        # Reached, and the answer broke off: not an unreachable server.
        r = call(env, "login", {"server": f"http://{cut_short}", "email": "a@b.c", "password": "pw"})
        assert r["error"].startswith(f"error sending request for url (http://{cut_short}/api/login): ")
    finally:
        closed.close()
        hangs_up.close()
    assert not os.path.exists(os.path.join(env["VELTO_DATA_DIR"], "state.json"))


def test_sign_out_with_the_service_stopped(env, svc, keyring):
    svc.add_account("a@b.c", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    with open(path, "rb") as f:
        before = f.read()
    svc.stop()
    # An address the user typed is never failed over: the transfer's own error.
    assert call(env, "account_info")["error"].startswith(f"error sending request for url ({svc.url}/api/me)")

    started = time.monotonic()
    assert call(env, "logout") == {"result": None}
    assert time.monotonic() - started < 6
    assert keyring.lookup("session") is None
    with open(path, "rb") as f:
        assert f.read() == before
    assert call(env, "account_info") == {"error": "UNAUTHORIZED|未登录"}
    assert call(env, "session_info")["result"] == {
        "logged_in": False, "email": "a@b.c", "server_url": svc.url, "app_version": "0.2.47", "platform": "macos"}


def test_switching_account_with_vms_of_another_is_refused(env, svc, keyring):
    svc.add_account("a@b.c", "pw")
    svc.add_account("x@y.z", "pw")
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    saved = state(env)
    saved["vms"] = [{"id": "0a1b2c3d", "name": "虚拟机 1", "machine": "VELTO-0a1b2c3d"}]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(saved, f)
    assert call(env, "logout") == {"result": None}

    svc.clear_log()
    r = call(env, "login", {"server": svc.url, "email": "x@y.z", "password": "pw"})
    assert r == {"error": "本机已有属于 a@b.c 的虚拟机，请先删除它们后再切换账号"}
    assert svc.requests("/api/login") == []
    assert keyring.lookup("session") is None
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"}) == {"result": None}
    assert state(env)["vms"][0]["id"] == "0a1b2c3d"


def test_service_errors_reach_the_page_with_their_codes(env, svc, keyring):
    svc.add_account("a@b.c", "pw")
    cases = [
        ({"path": "/api/login", "status": 429, "retry_after": "120"}, "TOO_MANY_REQUESTS|尝试太频繁，请 120 秒后再试"),
        ({"path": "/api/login", "status": 502, "body": ""}, "服务器返回 502 Bad Gateway"),
        ({"path": "/api/login", "status": 200, "body": {"access_token": "a"}}, None),
    ]
    for rule, text in cases:
        svc.faults(dict(rule, times=1))
        r = call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"})
        if text:
            assert r == {"error": text}
        else:
            assert r["error"].startswith("error decoding response body")
        assert keyring.lookup("session") is None
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "wrong"}) == \
        {"error": "BAD_CREDENTIALS|邮箱或密码错误"}


def test_replies_out_of_bounds_or_quoting_the_password(env, svc, keyring):
    # A service that quotes the password back has it hidden on the page as in the log;
    # an oversized reply or token is refused before it is kept or stored.
    svc.add_account("a@b.c", "pw")
    rule = {"path": "/api/login", "status": 400, "body": {"error": "密码 hunter2-pass 不符合要求"}, "times": 1}
    svc.faults(rule)
    assert call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "hunter2-pass"}) == \
        {"error": "密码 [已隐藏] 不符合要求"}
    cases = [
        ({"access_token": "a" * 20000, "refresh_token": "r"}, "access_token longer than 16384 bytes"),
        ({"padding": "x" * (9 << 20)}, "response body larger than 8388608 bytes"),
    ]
    for body, text in cases:
        svc.faults(dict(path="/api/login", status=200, body=body, times=1))
        r = call(env, "login", {"server": svc.url, "email": "a@b.c", "password": "pw"})
        assert text in r["error"], r
        assert keyring.lookup("session") is None
