"""The proxy core through velto-dev: core description files, `velto-dev core start` driven over
its standard input, and the stand-in core's switch folder."""
import json
import os
import subprocess

DEV = os.environ.get("VELTO_DEV", "velto-dev")


def core_env(tmp_path, switches=None):
    """velto-dev's environment: a fresh data folder and a switch folder for the
    stand-in core (returned too)."""
    home = tmp_path / "corehome"
    home.mkdir(exist_ok=True)
    if switches is not None:
        (home / "switches.json").write_text(json.dumps(switches))
    env = dict(os.environ)
    env.update(VELTO_DATA_DIR=str(tmp_path / "data"), SIM_CORE_HOME=str(home))
    env.pop("VELTO_TEST_TIME_SCALE", None)
    return env, home


def write_spec(path, **fields):
    spec = {"password": "vm-inbound-pw-8801", "uuid": "6f1c2a90-3b7d-4e8f-9a1b-2c3d4e5f6a7b",
            "flow": "xtls-rprx-vision", "server_name": "www.example.com", "public_key": "pk", "short_id": "0a",
            "fingerprint": "chrome", "port": 0, "entry_port": 1}
    spec.update(fields)
    path.write_text(json.dumps(spec))
    return spec


class CoreRun:
    """`velto-dev core start CORE.json --secret S`, optionally inside a namespace."""

    def __init__(self, spec_path, env, secret="controller-secret-8802", ns=None, dev=DEV):
        args = [dev, "core", "start", str(spec_path), "--secret", secret]
        launch = ns.popen if ns else lambda a, **kw: subprocess.Popen(a, start_new_session=True, **kw)
        self.secret = secret
        self.proc = launch(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, bufsize=1)
        first = self.proc.stdout.readline()
        self.ports = json.loads(first) if first.startswith("{") else None

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        assert self.proc.wait(timeout=30) == 0

    def failure(self, timeout=60):
        """Standard error of a start that failed (exit status 1)."""
        _, err = self.proc.communicate(timeout=timeout)
        assert self.proc.returncode == 1, err
        return err


def cores_of(home):
    """Process ids of stand-in cores started with this switch folder."""
    marker = f"SIM_CORE_HOME={home}".encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "velto-core":
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found
