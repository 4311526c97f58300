"""The hypervisor stand-in for end-to-end tests: a private store, CorvManage runs, and
a clean end (every VM the test started is powered off, pass or fail)."""
import json
import os
import subprocess

import pytest

SIM = os.environ.get("VELTO_SIM_DIR", "")
CORVMANAGE = os.path.join(SIM, "corvane", "CorvManage")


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

    def scenario(self, vm, **settings):
        with open(os.path.join(self.folder(vm), "scenario.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f)


@pytest.fixture
def corvane(tmp_path):
    c = Corvane(tmp_path)
    yield c
    c.run("_sim", "shutdown-all", check=False)
