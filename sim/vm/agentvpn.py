"""The agent stand-in's VPN: what it does with one pushed network configuration.

After a pick-up the agent calls follow(...) in a thread of its own. The scenario
(vmshared.py) decides the outcome:

  vpn          "follow" (default): connect for real to the pushed host:port, send a
               line and wait for its echo; the echo makes /velto/status/vpn "up".
               A failed try is repeated every 2 s (so the Mac's entrance forwarder
               counts each failure) up to `vpn_tries` (5) tries, then "failed" with
               last_error "gateway_unreachable".
               "up" / "failed": that outcome at once (last_error from the scenario);
               "connecting": nothing more.
  last_error   /velto/status/last_error with a "failed" outcome
  stage        /velto/status/stage, written before the outcome ("check-exit" while
               the exit is checked)
  timing       /velto/status/timing, written with the outcome
  pushes       a list: entry n (0-based) overrides the keys above for the n-th push
  target       "host:port" that a host-core connection asks the core for; the
               core's route carries the line there and back

With protocol "ss-host" the connection speaks the core's Shadowsocks inbound (the
AEAD wire of the core stand-in, the pushed ss_key as passphrase) and asks for
`target`; any other protocol gets the line echoed by whatever listens on host:port.
In the reduced mode (no network namespace) 10.0.2.2, the Mac seen from the VM, is
the host's own 127.0.0.1.
"""

import importlib.machinery
import importlib.util
import os
import socket
import sys
import threading
import time

import vmshared

HERE = os.path.dirname(os.path.realpath(__file__))
MAC = "10.0.2.2"
TRY_EVERY = 2.0
CONNECT_LIMIT = 10.0


def core_wire():
    """The core stand-in's own AEAD wire, so both ends share one implementation."""
    sys.path.append("/usr/lib/python3/dist-packages")  # the agent runs without site
    path = os.path.join(os.path.dirname(HERE), "core", "velto-core")
    loader = importlib.machinery.SourceFileLoader("velto_core", path)
    spec = importlib.util.spec_from_loader("velto_core", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def outcome_for(scenario, push):
    """The scenario's keys with the push's own overrides."""
    settings = {k: scenario[k] for k in ("vpn", "last_error", "stage", "timing", "vpn_tries", "target")
                if k in scenario}
    pushes = scenario.get("pushes", [])
    if push < len(pushes):
        settings.update(pushes[push])
    return settings


def echo_once(net, target, reduced):
    """One connection: True when the line came back."""
    host, port = net.get("host", "").strip(), int(net.get("port", "0") or 0)
    if reduced and host == MAC:
        host = "127.0.0.1"
    line = b"velto-agent hello\n"
    with socket.create_connection((host, port), timeout=CONNECT_LIMIT) as s:
        s.settimeout(CONNECT_LIMIT)
        if net.get("protocol") == "ss-host":
            wire = core_wire()
            t_host, t_port = target.rsplit(":", 1)
            key = wire.passphrase_key(net.get("ss_key", ""))
            writer = wire.AeadWriter(key)
            s.sendall(writer.encode(wire.address_bytes(t_host, int(t_port))) + writer.encode(line))
            reader, got = wire.AeadReader(s, key), b""
            while len(got) < len(line):
                piece = reader.read()
                if not piece:
                    break
                got += piece
        else:
            s.sendall(line)
            got = b""
            while len(got) < len(line):
                piece = s.recv(len(line) - len(got))
                if not piece:
                    break
                got += piece
    return got == line


def follow(status, net, scenario, push, current, reduced, log):
    """Reports the VPN outcome of push number `push`; gives up once `current()` names
    a newer push."""
    settings = outcome_for(scenario, push)
    mode = settings.get("vpn", "follow")
    if settings.get("stage"):
        status("stage", settings["stage"])

    def report(vpn, last_error=None):
        if current() != push:
            return
        if settings.get("timing"):
            status("timing", settings["timing"])
        if last_error:
            status("last_error", last_error)
        status("vpn", vpn)
        log(f"push {push}: vpn {vpn}" + (f" ({last_error})" if last_error else ""))

    if mode == "connecting":
        return
    if mode in ("up", "failed"):
        report(mode, settings.get("last_error") if mode == "failed" else None)
        return
    tries = int(settings.get("vpn_tries", 5))
    for n in range(tries):
        if current() != push:
            return
        try:
            if echo_once(net, settings.get("target", ""), reduced):
                report("up")
                return
            log(f"push {push}: try {n + 1} got no echo")
        except (OSError, ValueError) as e:
            log(f"push {push}: try {n + 1} failed: {e}")
        if n + 1 < tries:
            time.sleep(vmshared.scaled(TRY_EVERY))
    report("failed", settings.get("last_error", "gateway_unreachable"))


def start(status, net, scenario, push, current, reduced, log):
    threading.Thread(target=follow, args=(status, net, scenario, push, current, reduced, log), daemon=True).start()
