"""Real RDP clients log on through the host's callback, stay connected and send input
that reaches the host: xfreerdp under TLS and under standard RDP security, rdesktop on
the second of two screens; typing and clicking are driven by xdotool."""
import time

from conftest import free_port

# Scan codes of the letters on a US keyboard.
SCAN = dict(zip("abcdefghijklmnopqrstuvwxyz",
                [0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
                 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C]))


def xfreerdp(port, *extra):
    return ["xfreerdp", f"/v:127.0.0.1:{port}", "/u:alice", "/d:lab", "/size:800x600", *extra]


def events(host, name):
    return [l for l in host.lines if l.get("event") == name]


def scan_codes(host):
    return [l["data"][0] for l in host.lines if l.get("event") == "input" and l["type"] == 0]


def test_xfreerdp_logs_on_under_tls_and_a_wrong_password_is_refused(start_host, certificate, real_client):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key)
    client = real_client(xfreerdp(port, "/sec:tls", "/cert:ignore", "/p:secret"))
    host.wait_log(r"CRDP: Logon: \S+ \(127\.0\.0\.1\) build \d+\. User: \[alice\] Domain: \[lab\] Screen: 0")
    host.wait_line(lambda l: l.get("event") == "connect")
    # The client asks for its own size on the screen it shows.
    host.wait_line(lambda l: l.get("event") == "mode-hint" and (l["width"], l["height"]) == (800, 600))
    client.window("xfreerdp")
    time.sleep(2)  # a settled connection does not drop by itself
    assert client.proc.poll() is None and not events(host, "disconnect")

    refused = real_client(xfreerdp(port, "/sec:tls", "/cert:ignore", "/p:Wr0ngPa55"))
    host.wait_log(r"CRDP: The host refused the logon")
    refused.proc.wait(timeout=60)
    assert client.proc.poll() is None  # the first client is not disturbed
    assert not any("secret" in l or "Wr0ngPa55" in l for l in host.log)


def test_xfreerdp_under_standard_security_types_through_key_updates(start_host, real_client):
    port = free_port()
    host = start_host(ports=str(port), security="RDP")
    client = real_client(xfreerdp(port, "/sec:rdp", "/p:secret"))
    host.wait_line(lambda l: l.get("event") == "connect")
    window = client.window("xfreerdp")
    client.xdotool("windowfocus", "--sync", window)
    # The client releases every key it holds when it sees the focus arrive; one key
    # typed and seen at the host first makes sure that has happened before the count.
    client.xdotool("key", "Escape")
    host.wait_line(lambda l: l.get("event") == "input" and l["type"] == 0 and l["data"][0] == 0x81)
    text = ("thequickbrownfoxjumpsoverthelazydog" * 143)[:5000]
    expected = [c for ch in text for c in (SCAN[ch], SCAN[ch] | 0x80)]
    letters = set(expected)
    with host.cond:
        host.lines.clear()
    client.xdotool("type", "--delay", "1", text)
    with host.cond:
        done = host.cond.wait_for(lambda: len([c for c in scan_codes(host) if c in letters]) >= len(expected), 300)
    typed = [c for c in scan_codes(host) if c in letters]
    assert done, f"{len(typed)} of {len(expected)} scan codes arrived"
    assert typed == expected  # every one of 10,000 packets, in order, across two key updates
    assert client.proc.poll() is None


def test_a_click_lands_where_the_single_monitor_map_puts_it(start_host, certificate, real_client):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key)  # a 640x480 screen
    client = real_client(xfreerdp(port, "/sec:tls", "/cert:ignore", "/p:secret"))
    host.wait_line(lambda l: l.get("event") == "connect")
    window = client.window("xfreerdp")
    # Centred in 800x600 the screen starts at (80, 60).
    client.xdotool("mousemove", "--window", window, "180", "160", "click", "1")
    press = host.wait_line(lambda l: l.get("event") == "input" and l["type"] == 1 and l["data"][2] == 1)
    assert press["data"] == [100, 100, 1]
    host.wait_line(lambda l: l.get("event") == "input" and l["type"] == 1 and l["data"] == [100, 100, 0])


def test_rdesktop_logs_on_to_the_second_screen(start_host, real_client):
    port = free_port()
    host = start_host(ports=str(port), security="RDP",
                      screens=[{"width": 640, "height": 480}, {"width": 800, "height": 600}])
    real_client(["rdesktop", "-u", "alice", "-p", "secret", "-d", "lab@2", f"127.0.0.1:{port}"])
    host.wait_log(r"CRDP: Client seems to be rdesktop\.")
    host.wait_log(r"User: \[alice\] Domain: \[lab\] Screen: 1")
    host.wait_line(lambda l: l.get("event") == "connect")
    host.command("queryinfo 9 64")
    assert host.wait_line(lambda l: l.get("command") == "queryinfo")["value"] == "lab"
    assert not events(host, "mode-hint")  # an rdesktop-like client takes the size it gets
