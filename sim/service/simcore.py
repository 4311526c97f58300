"""The core of the online service stand-in: HTTPS on loopback with a throw-away CA,
routing, the request log, fault switches and the control endpoints under /_sim/.

Endpoint modules register their handlers with @route(method, pattern); a pattern is
a path whose segments may be "{name}" placeholders. A handler gets (req, **params)
and returns a Reply (or raises ApiError). Everything here runs on the server's
request threads; shared state is guarded by Sim.lock.
"""

import json
import os
import re
import secrets
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = []
CONTROLS = {}  # extra control paths of endpoint modules: path -> handler(req) -> Reply


def route(method, pattern):
    regex = re.compile("^" + re.sub(r"\{(\w+)\}", r"(?P<\1>[^/]+)", pattern) + "$")

    def register(fn):
        ROUTES.append((method, regex, fn))
        return fn

    return register


def control_route(path):
    """Registers a control endpoint under /_sim/; it runs holding Sim.lock."""

    def register(fn):
        CONTROLS[path] = fn
        return fn

    return register


class Reply:
    def __init__(self, status=200, body=None, headers=None):
        self.status = status
        self.body = body
        self.headers = headers or {}

    def encoded(self):
        if self.body is None:
            return b""
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body, ensure_ascii=False).encode()


class ApiError(Exception):
    """An error answer in the service's form: {"code": ..., "error": ...}."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.reply = Reply(status, {"code": code, "error": message})


class Account:
    def __init__(self, email, password, **extra):
        self.email = email
        self.password = password
        self.user_id = extra.get("user_id", 1000 + len(SIM.accounts))
        self.vm_count = extra.get("vm_count", 1)
        self.devices = list(extra.get("devices", []))
        self.chosen = {}  # device id -> the subscription id its registration named
        self.capabilities = extra.get("capabilities", {"auto_renew": True})


class Sim:
    """Everything the stand-in remembers; tests change it through /_sim/."""

    def __init__(self):
        self.lock = threading.Lock()
        self.accounts = {}
        self.access = {}   # access token -> (email, expires at)
        self.refresh = {}  # refresh token -> email
        self.devices = {}  # (email, device credential) -> device id
        self.log = []
        self.faults = []
        self.config = {"token_ttl": 3600, "refresh_ttl": 3600, "issued_at": True}
        self.connections = 0
        self.folder = ""  # the stand-in's own folder (--dir)

    def issue_tokens(self, email, ttl):
        access, refresh = secrets.token_hex(16), secrets.token_hex(16)
        now = int(time.time())
        self.access[access] = (email, now + ttl)
        self.refresh[refresh] = email
        reply = {"access_token": access, "refresh_token": refresh, "expires_in": ttl, "token_type": "Bearer"}
        if self.config["issued_at"]:
            reply["issued_at"] = now
        return reply

    def take_fault(self, method, path):
        for rule in self.faults:
            if rule.get("method", method) != method or not path_matches(rule["path"], path):
                continue
            if rule.get("times") is not None:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return dict(rule)
        return None


SIM = Sim()


def path_matches(pattern, path):
    return path.startswith(pattern[:-1]) if pattern.endswith("*") else path == pattern


def user_of(req):
    """The account of the request's bearer token, or a 401 in the service's form."""
    auth = req.headers.get("Authorization", "")
    token = auth[7:] if auth.startswith("Bearer ") else ""
    with SIM.lock:
        entry = SIM.access.get(token)
        if entry and entry[1] >= time.time():
            return SIM.accounts[entry[0]]
    raise ApiError(401, "UNAUTHORIZED", "登录已过期，请重新登录")


class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path.split("?", 1)[0]
        self.headers = handler.headers
        self.peer = handler.client_address[0]
        self.raw = body

    def json(self):
        try:
            value = json.loads(self.raw or b"null")
        except ValueError:
            raise ApiError(400, "BAD_REQUEST", "请求格式不正确")
        if not isinstance(value, dict):
            raise ApiError(400, "BAD_REQUEST", "请求格式不正确")
        return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse can be counted

    def setup(self):
        super().setup()
        with SIM.lock:
            SIM.connections += 1
            self.conn_id = SIM.connections

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Request(self, body)
        if req.path.startswith("/_sim/"):
            return self.send(control(req))
        with SIM.lock:
            SIM.log.append({
                "method": req.method, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"), "conn": self.conn_id, "time": time.time(),
            })
            fault = SIM.take_fault(req.method, req.path)
        if fault:
            if fault.get("delay"):
                time.sleep(fault["delay"])
            if fault.get("drop"):
                self.close_connection = True
                return
            if "redirect" in fault:
                return self.send(Reply(fault.get("redirect_status", 307), "", {"Location": fault["redirect"]}))
            if "status" in fault:
                headers = dict(fault.get("headers", {}))
                if "retry_after" in fault:
                    headers["Retry-After"] = str(fault["retry_after"])
                return self.send(Reply(fault["status"], fault.get("body"), headers))
        self.send(dispatch(req))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def send(self, reply):
        data = reply.encoded()
        self.send_response(reply.status)
        headers = {"Content-Type": "application/json; charset=utf-8"} if isinstance(reply.body, (dict, list)) else {}
        headers.update(reply.headers)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def dispatch(req):
    for method, regex, fn in ROUTES:
        m = regex.match(req.path)
        if m and method == req.method:
            try:
                return fn(req, **m.groupdict())
            except ApiError as e:
                return e.reply
    return Reply(404, {"code": "NOT_FOUND", "error": "没有这个接口"})


def control(req):
    """The test switches: the request log, fault rules, token settings, accounts."""
    with SIM.lock:
        if req.path == "/_sim/log":
            return Reply(200, {"requests": SIM.log, "connections": SIM.connections})
        if req.path == "/_sim/log/clear":
            SIM.log.clear()
            return Reply(200, {})
        if req.path == "/_sim/faults":
            SIM.faults = req.json().get("rules", [])
            return Reply(200, {})
        if req.path == "/_sim/config":
            SIM.config.update(req.json())
            return Reply(200, SIM.config)
        if req.path == "/_sim/accounts":
            spec = req.json()
            SIM.accounts[spec["email"]] = Account(**spec)
            return Reply(200, {})
        if req.path in CONTROLS:
            return CONTROLS[req.path](req)
    return Reply(404, {})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, ctx, handler=None):
        super().__init__(address, handler or Handler)
        self.ctx = ctx

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, never in the accept loop.
        # No Nagle delay: headers and body go out as separate writes.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


def make_ca(folder, names=(), ca_folder=None):
    """A server certificate for 127.0.0.1, ::1, localhost and `names`, issued by the
    throw-away CA in `ca_folder` (default `folder`), which is made when it is missing:
    stand-ins given the same CA folder are all trusted through one CA file."""
    ca_folder = ca_folder or folder
    os.makedirs(folder, exist_ok=True)
    os.makedirs(ca_folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    ca_key, ca_pem = os.path.join(ca_folder, "ca.key"), os.path.join(ca_folder, "ca.pem")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    if not os.path.exists(ca_pem):
        run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
            "-subj", "/CN=Velto service stand-in CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost," + "".join(f"DNS:{n}," for n in names) + "IP:127.0.0.1,IP:::1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", ca_pem, "-CAkey", ca_key,
        "-set_serial", str(secrets.randbits(63)), "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(p("server.pem"), p("server.key"))
    return ctx, ca_pem
