"""Fixtures of the tests that run velto-dev against the service stand-in: `svc`, the
stand-in, `keyring`, a private credential store, and `env`, velto-dev's environment
with that store, a temporary data folder and the stand-in's CA. Import the names a
test uses, with those they build on, into the test module."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["VELTO_SIM_DIR"], "service"))
from harness import ServiceSim  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402


@pytest.fixture
def svc(tmp_path):
    with ServiceSim(tmp_path) as s:
        yield s


@pytest.fixture
def keyring(tmp_path):
    with KeyringSession(tmp_path) as k:
        yield k


@pytest.fixture
def env(tmp_path, svc, keyring):
    return keyring.env({"VELTO_DATA_DIR": str(tmp_path / "data"), **svc.env()})
