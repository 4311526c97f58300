"""The host-exec SSH server of `velto-dev hostexec serve` on loopback, with its
kit folder (config, identity, known_hosts) for OpenSSH's ssh, sftp, scp and sshfs."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from net_fixtures import wait_line

DEV = os.environ["VELTO_DEV"]


class HostExec:
    def __init__(self, kit, proc, port, log):
        self.kit = kit
        self.proc = proc
        self.port = port
        self.log_path = log
        self.config = str(kit / "config")

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=60):
        """Waits until the server's log holds `text`; returns the log."""
        wait_line(self.log_path, text, timeout=timeout)
        return self.log()

    def ssh_args(self, *extra, one_connection=True):
        args = ["ssh", "-F", self.config]
        if one_connection:
            args += ["-o", "ControlPath=none"]
        return args + list(extra)

    def ssh(self, *args, input=None, env=None, timeout=60, one_connection=True):
        full_env = dict(os.environ, **(env or {}))
        return subprocess.run(self.ssh_args(*args, one_connection=one_connection), input=input, env=full_env,
                              capture_output=True, timeout=timeout)

    def sftp(self, script, timeout=120):
        return subprocess.run(["sftp", "-F", self.config, "-o", "ControlPath=none", "-b", "-", "host"],
                              input=script.encode(), capture_output=True, timeout=timeout)


def start_server(tmp_root, cwd, env=None, share=None, wrapper=()):
    """The server, started through `wrapper` (a command that runs the rest) when one is given."""
    # Short folder names: the multiplexer socket path (kit/mux-<40 hex>) must fit in 108 bytes.
    kit = Path(tempfile.mkdtemp(prefix="hx", dir="/tmp"))
    log = kit / "server.log"
    args = [*wrapper, DEV, "hostexec", "serve", "--kit", str(kit / "k"), "--cwd", str(cwd), "--name", "测试机"]
    if share:
        args += ["--share", str(share)]
    full_env = dict(os.environ, VELTO_DATA_DIR=str(tmp_root / "data"), SHELL="", **(env or {}))
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=open(log, "wb"), env=full_env)
    line = proc.stdout.readline()
    port = json.loads(line)["port"]
    return HostExec(kit / "k", proc, port, log), kit


def stop_server(server, kit):
    # End any connection sharing master the tests left behind.
    subprocess.run(["ssh", "-F", server.config, "-O", "exit", "host"], capture_output=True, timeout=10)
    server.proc.send_signal(signal.SIGTERM)
    try:
        server.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.proc.kill()
        server.proc.wait()
    shutil.rmtree(kit, ignore_errors=True)


@pytest.fixture
def hostexec(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    server, kit = start_server(tmp_path, work)
    server.work = work
    yield server
    stop_server(server, kit)
