"""What the self-update tests share: a copy of the built bundle with velto-dev inside
it (so that the bundle the updater replaces is the copy), release images made with
mksquashfs whose bundle holds a stub client that logs how it was started, and the
macOS stand-ins' folder and logs."""
import json
import os
import shutil
import subprocess

import pytest

BUILD = os.environ["VELTO_BUILD_DIR"]
DEV = os.environ["VELTO_DEV"]
SIM = os.environ["VELTO_SIM_DIR"]


def make_bundle(folder):
    """A copy of build/VELTO.app in `folder`, with velto-dev beside the client; the
    path of that velto-dev."""
    bundle = folder / "VELTO.app"
    shutil.copytree(os.path.join(BUILD, "VELTO.app"), bundle, symlinks=True)
    dev = bundle / "Contents" / "MacOS" / "velto-dev"
    shutil.copy2(DEV, dev)
    return bundle, str(dev)


def make_image(tmp_path, name, stub_log, with_app=True, padding=0):
    """A squashfs release image holding VELTO.app with a stub client that appends
    "started <arguments>" to `stub_log`; `padding` random bytes make it larger."""
    src = tmp_path / (name + ".src")
    macos = src / "VELTO.app" / "Contents" / "MacOS"
    if with_app:
        macos.mkdir(parents=True)
        stub = macos / "velto-client"
        stub.write_text(f"#!/bin/sh\necho \"started $*\" >> '{stub_log}'\n")
        stub.chmod(0o755)
        if padding:
            (src / "VELTO.app" / "Contents" / "padding").write_bytes(os.urandom(padding))
    else:
        src.mkdir()
        (src / "README").write_text("no application in here")
    image = tmp_path / (name + ".dmg")
    subprocess.run(["mksquashfs", str(src), str(image), "-noappend", "-quiet", "-no-progress"], check=True,
                   stdout=subprocess.DEVNULL)
    return image


def log_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def run_dev(dev, env, *args, timeout=120):
    """Runs velto-dev; (events as (name, payload), last line, exit status)."""
    r = subprocess.run([dev, *args], env=env, capture_output=True, text=True, timeout=timeout)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    assert lines and "event" not in lines[-1], r.stdout + r.stderr
    return [(e["event"], e["payload"]) for e in lines[:-1]], lines[-1], r.returncode


@pytest.fixture
def mac(tmp_path):
    """The stand-ins' folder; disk images are extracted, not mounted, unless a test
    asks for FUSE: that path works on every machine."""
    home = tmp_path / "mac"
    home.mkdir()
    (home / "hdiutil.json").write_text(json.dumps({"fuse": False}))
    return home


def update_env(tmp_path, mac, extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("VELTO_DATA_DIR", "SIM_MACOS_HOME")}
    env.update(VELTO_DATA_DIR=str(tmp_path / "data"), SIM_MACOS_HOME=str(mac),
               PATH=os.path.join(SIM, "macos") + os.pathsep + os.environ["PATH"])
    env.update(extra or {})
    return env
