"""Peers for the downloader's end-to-end tests: nginx on loopback with a throw-away
prefix, a small fault-injecting HTTP server, and a runner for `velto-dev download`."""

import http.server
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

INTERRUPTED = "下载中断，请检查网络后重试（已保存进度，可续传）"
MISMATCH = "文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试"
STOPPED = "下载已停止"
PART = 8 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


class Nginx:
    """nginx serving `www` on a loopback port. /slow/ caps every connection at
    `rate` bytes/s, /noranges/ refuses ranges. The access log has one line per
    request: connection id, Range header, status and body bytes."""

    def __init__(self, root, rate="8m"):
        self.dir = Path(root)
        self.www = self.dir / "www"
        for sub in ("www", "www/slow", "www/noranges", "tmp"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = self.dir / "access.log"
        user = "user root;" if os.geteuid() == 0 else ""
        tmp = self.dir / "tmp"
        conf = f"""
{user}
worker_processes 2;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 128; }}
http {{
  log_format dl '$connection "$http_range" $status $body_bytes_sent $uri';
  access_log {self.log} dl;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy; fastcgi_temp_path {tmp}/fcgi;
  uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.www};
    location /slow/ {{ limit_rate {rate}; }}
    location /noranges/ {{ max_ranges 0; }}
  }}
}}
"""
        (self.dir / "nginx.conf").write_text(conf)
        self.proc = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"), "-e", str(self.dir / "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def requests(self):
        """(connection, range, status, bytes, uri) of every logged request."""
        out = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                m = re.match(r'(\d+) "([^"]*)" (\d+) (\d+) (\S+)', line)
                if m:
                    rng = "" if m[2] == "-" else m[2]
                    out.append((int(m[1]), rng, int(m[3]), int(m[4]), m[5]))
        return out

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class FaultServer:
    """An HTTP/1.1 server of one file whose misbehaviour is chosen per request by
    `fault(request_number, range_start, range_header)`, returning one of:
    None (serve honestly), "extra", "early-close", "stall", "trickle" (one byte
    every 0.1 s), "mute" (no reply at all, for up to a minute), "full" (200 for a
    range), "416", "404", "huge-total" (a range answer announcing a file of 2^63-1
    bytes). Every request is recorded as (range header, fault).
    A range answer that covers the file offset `corrupt_at` carries that byte flipped."""

    def __init__(self, content, fault=lambda n, start, rng: None, corrupt_at=None):
        self.content = content
        self.fault = fault
        self.corrupt_at = corrupt_at
        self.log = []
        self.closing = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.serve(self)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name="file.bin"):
        return f"http://127.0.0.1:{self.port}/{name}"

    def requests(self):
        return list(self.log)

    def serve(self, h):
        data = self.content
        rng = h.headers.get("Range")
        start, end = 0, len(data) - 1
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng or "")
        if m:
            start = int(m[1])
            end = min(int(m[2]), len(data) - 1) if m[2] else len(data) - 1
        fault = self.fault(len(self.log), start, rng)
        self.log.append((rng, fault))
        if fault == "mute":
            self.closing.wait(60)
            h.close_connection = True
            return
        if fault == "404":
            return self.reply(h, 404, b"missing\n")
        if fault == "416" or (m and start >= len(data)):
            return self.reply(h, 416, b"", {"Content-Range": f"bytes */{len(data)}"})
        if not m or fault == "full":
            body, status, headers = data, 200, {}
        else:
            body, status = data[start:end + 1], 206
            total = (1 << 63) - 1 if fault == "huge-total" else len(data)
            headers = {"Content-Range": f"bytes {start}-{end}/{total}"}
            if self.corrupt_at is not None and start <= self.corrupt_at <= end:
                i = self.corrupt_at - start
                body = body[:i] + bytes([body[i] ^ 0xFF]) + body[i + 1:]
        if fault == "extra":
            body = body + b"surplus bytes"
        if fault == "trickle":
            self.head(h, status, headers, len(body))
            try:
                for i in range(len(body)):
                    if self.closing.wait(0.1):
                        break
                    h.wfile.write(body[i:i + 1])
                    h.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            h.close_connection = True
            return
        if fault in ("early-close", "stall"):
            self.head(h, status, headers, len(body))
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            if fault == "stall":
                self.closing.wait(5)
            h.close_connection = True
            return
        self.reply(h, status, body, headers)

    def head(self, h, status, headers, length):
        h.send_response(status)
        for k, v in headers.items():
            h.send_header(k, v)
        h.send_header("Content-Length", str(length))
        h.end_headers()

    def reply(self, h, status, body, headers={}):
        self.head(h, status, headers, len(body))
        try:
            h.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            h.close_connection = True

    def stop(self):
        self.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def sha256(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def dev_env(data_dir, time_scale="0.1"):
    env = dict(os.environ)
    env["VELTO_DATA_DIR"] = str(data_dir)
    env["VELTO_TEST_TIME_SCALE"] = time_scale
    for k in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(k, None)
    return env


def start_download(url, dest, digest, data_dir, time_scale="0.1", size=None):
    return subprocess.Popen([os.environ["VELTO_DEV"], "download", url, str(dest), digest]
                            + ([str(size)] if size is not None else []),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dev_env(data_dir, time_scale))


def finish(proc, timeout=120):
    """(events, result, error) of a finished `velto-dev download`."""
    out, err = proc.communicate(timeout=timeout)
    events, result, error = [], None, None
    for line in out.splitlines():
        j = json.loads(line)
        if "event" in j:
            events.append(j["payload"])
        elif "result" in j:
            result = j["result"]
        elif "error" in j:
            error = j["error"]
    assert (result is None) != (error is None), (out, err)
    assert proc.returncode == (0 if error is None else 1)
    return events, result, error


def download(url, dest, digest, data_dir, timeout=120, size=None):
    return finish(start_download(url, dest, digest, data_dir, size=size), timeout)


def wait_for(cond, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("condition not met in time")
