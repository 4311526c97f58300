"""The hypervisor stand-in for end-to-end tests: a private store, CorvManage runs, and
a clean end (every VM the test started is powered off, pass or fail); and a client
signed in at the service stand-in with one VM in state.json."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from net_fixtures import log_text
from service_fixtures import keyring  # noqa: F401 (fixture)

SIM = os.environ.get("VELTO_SIM_DIR", "")
CORVMANAGE = os.path.join(SIM, "corvane", "CorvManage")
DEV = os.environ.get("VELTO_DEV", "velto-dev")
ID = "0000abcd"
VM = "VELTO-" + ID
# The oldest image whose VM takes the login password: the VM list offers an SSH
# command for this version and newer.
SSH_IMAGE = "2026.10.25"

sys.path.insert(0, os.path.join(SIM, "service"))
from harness import ServiceSim  # noqa: E402


class Corvane:
    def __init__(self, tmp_path):
        self.home = tmp_path / "corvane"
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VELTO_DATA_DIR", "SIM_CORVANE_HOME", "VELTO_TEST_CORVMANAGE", "VELTO_TEST_TIME_SCALE")}
        self.env.update(SIM_CORVANE_HOME=str(self.home), VELTO_DATA_DIR=str(tmp_path / "data"),
                        VELTO_TEST_CORVMANAGE=CORVMANAGE)

    def run(self, *args, check=True):
        r = subprocess.run([CORVMANAGE, *args], env=self.env, capture_output=True, text=True, timeout=120)
        if check:
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def info(self, vm):
        """showvminfo's machine-readable pairs, values unquoted."""
        out = self.run("showvminfo", vm, "--machinereadable").stdout
        return dict((k, v.strip('"')) for k, v in (line.split("=", 1) for line in out.splitlines()))

    def folder(self, vm):
        return os.path.dirname(self.info(vm)["CfgFile"])

    def props(self, vm, pattern=None):
        args = ["guestproperty", "enumerate", vm] + (["--patterns", pattern] if pattern else [])
        out = self.run(*args).stdout
        props = {}
        for line in out.splitlines():
            name, rest = line[len("Name: "):].split(", value: ", 1)
            value, rest = rest.rsplit(", timestamp: ", 1)
            props[name] = (value, rest.split(", flags: ", 1)[1])
        return props

    def wait_prop(self, vm, key, timeout=60):
        """The value of the guest property `key` once it has one. Between two reads the
        tool's own wait for a change of the key blocks (up to a second), so the wait
        costs one run of the tool per change or second, not one per poll."""
        deadline = time.monotonic() + timeout
        while not (value := self.props(vm, key).get(key)) and time.monotonic() < deadline:
            self.run("guestproperty", "wait", vm, key, "--timeout", "1000")
        assert value, f"{vm} had no {key} after {timeout} s; its properties: {self.props(vm)}"
        return value

    def scenario(self, vm, **settings):
        with open(os.path.join(self.folder(vm), "scenario.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f)


@pytest.fixture
def corvane(tmp_path):
    c = Corvane(tmp_path)
    yield c
    c.run("_sim", "shutdown-all", check=False)


@pytest.fixture
def svc(tmp_path):
    with ServiceSim(tmp_path) as s:
        s.add_account("u@x", "pw")
        yield s


@pytest.fixture
def env(tmp_path, corvane, svc, keyring):
    """Signed in as u@x, with the VM "dev box" in state.json."""
    return signed_in(corvane, svc, keyring)


def signed_in(corvane, svc, keyring):
    """The environment of a client signed in as u@x (an account of `svc`), with the VM
    "dev box" in state.json."""
    e = keyring.env({**svc.env(), **{k: corvane.env[k] for k in
                                     ("SIM_CORVANE_HOME", "VELTO_DATA_DIR", "VELTO_TEST_CORVMANAGE")}})
    r = subprocess.run([DEV, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"})],
                       env=e, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    edit_vm(e, name="dev box", machine=VM)
    return e


def edit_vm(env, **fields):
    """`fields` set on the first VM in state.json (one with the test's id when there is
    none), as another writer of the file changes it: under the lock beside it, and by a
    new file renamed over the old one, so that a client reading it meanwhile finds the
    old or the new state whole."""
    path = os.path.join(env["VELTO_DATA_DIR"], "state.json")
    lock = os.open(path + ".lock", os.O_RDONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
        vms = state.setdefault("vms", [])
        if not vms:
            vms.append({"id": ID})
        vms[0].update(fields)
        fresh = f"{path}.edit-{os.getpid()}"
        with open(fresh, "w", encoding="utf-8") as f:
            json.dump(state, f)
        shutil.copymode(path, fresh)
        os.replace(fresh, path)
    finally:
        os.close(lock)  # which lets the lock go


def log_tail(env, lines=60):
    """The last `lines` lines of the client's log, to show in a failure."""
    return "\n".join(log_text(env).splitlines()[-lines:])
