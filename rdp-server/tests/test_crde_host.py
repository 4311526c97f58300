"""crde-host with the real plug-in: interface tables, listening, first-byte handling,
X.224 without head-of-line waits, TLS with a deadline, and real RDP clients."""
import json
import os
import socket
import ssl
import subprocess
import time

import pytest

from conftest import CRDE_HOST, CRDP_PLUGIN, connect, free_port, recv_exact, x224_request


def test_probe_tables_reports_every_version_and_refuses_wrong_tables():
    out = subprocess.run([CRDE_HOST, "--probe-tables", "--plugin", CRDP_PLUGIN],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith('{"callbacks"')]
    created = {tuple(l["callbacks"]): l for l in lines if l["status"] == 0}
    assert {k: (v["entries"], v["entry_count"]) for k, v in created.items()} == {
        (1, 112): ([1, 112], 12), (2, 112): ([2, 120], 13), (3, 120): ([3, 136], 15), (4, 120): ([4, 144], 16)}
    refused = {tuple(l["callbacks"]) for l in lines if l["status"] == -11}
    assert {(2, 120), (3, 112), (5, 120)} <= refused


def test_lists_the_nineteen_property_names():
    out = subprocess.run([CRDE_HOST, "--list-properties", "--plugin", CRDP_PLUGIN],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    names = out.stdout.splitlines()
    assert len(names) == 19 and names[0] == "TCP/Ports" and names[-1] == "Audio/LogPath"
    assert "Security/AllowUnencrypted" not in names


def test_listens_on_both_families_with_both_worker_threads(start_host):
    port = free_port()
    host = start_host(ports=str(port))
    host.wait_log(rf"TCP server listening on port {port} \(IPv4 and IPv6\)\.")
    host.wait_line(lambda l: l.get("event") == "port" and l["port"] == port)
    with connect(port):
        pass  # listening from the first enable on
    listening = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    assert f"0.0.0.0:{port} " in listening and f"[::]:{port} " in listening
    names = subprocess.run(["ps", "-L", "-o", "comm=", "-p", str(host.proc.pid)],
                           capture_output=True, text=True).stdout.split()
    assert "CRDP-IN" in names and "CRDP-OUT" in names
    assert host.stop() == 0
    assert host.lines[-1] == {"event": "destroyed"}
    assert {"event": "port", "port": -1} in host.lines


def test_a_taken_first_port_moves_to_the_next(start_host):
    taken, spare = free_port(), free_port()
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as blocker:
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # takes both families
        blocker.bind(("::", taken))
        blocker.listen(1)
        host = start_host(ports=f"{taken},{spare}")
        host.wait_log(rf"TCP server listening on port {spare} \(IPv4 and IPv6\)\.")
        assert not any(f"port {taken} " in l for l in host.log)


def test_policy_request_http_and_oversized_packets(start_host):
    port = free_port()
    host = start_host(ports=str(port))
    connect(port).close()  # the port is bound before it listens: wait until it does
    reply = subprocess.run(["nc", "-N", "127.0.0.1", str(port)], input=b"<policy-file-request/>\0",
                           capture_output=True, timeout=30).stdout
    assert reply.startswith(b'<?xml version="1.0"?><!DOCTYPE cross-domain-policy')
    assert f'to-ports="{port}"'.encode() in reply and reply.endswith(b"\0")

    with connect(port) as http:
        http.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert http.recv(100) == b""  # closed at once, without an answer

    with connect(port) as big:
        big.sendall(bytes([3, 0, 0x40, 0x01]) + bytes(100))
        assert big.recv(100) == b""
    host.wait_log(r"CRDP: Network packet too big 0x4001\. Closing connection\.")
    assert not any(l.get("event") == "connect" for l in host.lines)


def test_a_silent_peer_delays_nobody(start_host):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    silent = connect(port)  # holds its connection without a byte
    with connect(port, timeout=10) as s:
        s.sendall(x224_request(protocols=0))
        confirm = recv_exact(s, 19)
    assert confirm[:11] == bytes([3, 0, 0, 19, 14, 0xD0, 0, 0, 0x34, 0x12, 0])
    assert confirm[11] == 2 and int.from_bytes(confirm[15:19], "little") == 0  # standard security
    with connect(port, timeout=10) as s:
        s.sendall(x224_request(protocols=1))  # TLS refused by the "RDP" method
        confirm = recv_exact(s, 19)
        assert confirm[11] == 3 and int.from_bytes(confirm[15:19], "little") == 2
        assert s.recv(10) == b""
    silent.close()


def test_a_stalled_tls_handshake_has_a_deadline(start_host, certificate):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key)
    stalled = connect(port)
    stalled.sendall(x224_request(protocols=1))
    assert recv_exact(stalled, 19)[11] == 2  # TLS selected; no ClientHello follows
    begun = time.monotonic()
    with connect(port, timeout=5) as s:  # served while the other handshake waits
        s.sendall(x224_request(protocols=1))
        assert recv_exact(s, 19)[11] == 2
    assert time.monotonic() - begun < 5
    host.wait_log(r"Failed to establish a TLS connection \(-40", timeout=30)
    stalled.settimeout(10)
    assert stalled.recv(10) == b""
    stalled.close()


def tls_certificate(port):
    """The certificate a TLS negotiation is served, in DER; None when TLS is refused."""
    with connect(port) as s:
        s.sendall(x224_request(protocols=1))
        if recv_exact(s, 19)[11] != 2:
            return None
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        with ctx.wrap_socket(s) as t:
            return t.getpeercert(binary_form=True)


def test_a_renewed_certificate_serves_the_next_connection(start_host, certificate, tmp_path):
    cert, key = certificate
    port = free_port()
    start_host(ports=str(port), security="TLS", cert=cert, key=key)
    first = ssl.PEM_cert_to_DER_cert(open(cert).read())
    assert tls_certificate(port) == first
    assert tls_certificate(port) == first  # the same files serve again
    new_cert, new_key = tmp_path / "new-cert.pem", tmp_path / "new-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(new_key),
                    "-out", str(new_cert), "-days", "2", "-subj", "/CN=crde-renewed"],
                   check=True, capture_output=True)
    with open(key, "w") as f:  # a key that fits no certificate is refused, and no TLS offered
        f.write(new_key.read_text())
    assert tls_certificate(port) is None
    with open(cert, "w") as f:  # rewritten in place: the pair fits again
        f.write(new_cert.read_text())
    assert tls_certificate(port) == ssl.PEM_cert_to_DER_cert(new_cert.read_text())


def test_xfreerdp_negotiates_tls(start_host, certificate, real_client):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key)
    real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/sec:tls", "/cert:ignore", "/u:alice", "/p:secret", "/d:lab"])
    host.wait_log(r"CRDP: The client requests Enhanced RDP Security\.")
    host.wait_log(r"CRDP: Using TLS connection\. Protocol: TLSv1\.[23]")
    host.wait_log(r"CRDP: Server certificate: \[/CN=crde-test\]")


def test_rdesktop_gets_its_x224_answer(start_host, real_client):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    real_client(["rdesktop", "-u", "alice", "-p", "secret", f"127.0.0.1:{port}"])
    host.wait_log(r"CRDP: Connection opened \(IPv4\): 0")
    host.wait_log(r"CRDP: The client requests (Enhanced|Standard) RDP Security\.")


def test_host_commands_reach_the_entries(start_host):
    host = start_host()
    for command in ["getif image 1 72 1 24", "getif IMAGE 2 72 1 24", "getif CRDE::INPUT 1 24 1 32",
                    "getif NOPE 1 24 1 24", "queryinfo 8 1", "queryinfo 0 3", "queryinfo 14 4",
                    "disconnect 1", "resize 0 800 600"]:
        host.command(command)
    with host.cond:
        assert host.cond.wait_for(lambda: sum(1 for l in host.lines if "command" in l) == 9, 30)
    replies = [l for l in host.lines if l.get("command")]
    assert [r["status"] for r in replies[:4]] == [0, -11, 0, -37]
    assert replies[0]["filled"] == 7 and replies[0]["header"] == [1, 72]
    assert replies[1]["filled"] == 0
    assert replies[4]["size"] == 0 and replies[5]["size"] == 0  # no client; buffer too small
    assert replies[6]["value"] == int(host.config["ports"])
    assert replies[7]["status"] == -2  # no such client
    assert replies[8]["status"] == 0


@pytest.mark.parametrize("bpp", [32, 16, 8])
def test_render_expected_writes_the_client_picture(tmp_path, bpp):
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"screens": [{"width": 320, "height": 200, "bpp": 32}]}))
    out = tmp_path / f"expected-{bpp}.png"
    done = subprocess.run([CRDE_HOST, "--render-expected", str(out), "--config", str(config),
                           "--client-bpp", str(bpp)], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert int.from_bytes(data[16:20], "big") == 320 and int.from_bytes(data[20:24], "big") == 200
