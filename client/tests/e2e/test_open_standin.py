"""The Mac's `open` as its stand-in plays it: every call is recorded, and in a run that
asks for it (the demo) an address or a path reaches this desktop's own opener."""
import json
import os
import subprocess

import pytest

from net_fixtures import wait_for

OPEN = os.path.join(os.environ["VELTO_SIM_DIR"], "macos", "open")


@pytest.fixture
def run_open(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    handed = tmp_path / "handed"
    # A recording opener: writes aside and renames, so a reader never sees half a line.
    (bin_dir / "xdg-open").write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" > {handed}.tmp && mv {handed}.tmp {handed}\n')
    (bin_dir / "xdg-open").chmod(0o755)

    def run(*args, desktop=True):
        env = dict(os.environ, SIM_MACOS_HOME=str(tmp_path / "mac"), PATH=f"{bin_dir}:{os.environ['PATH']}")
        env.pop("SIM_OPEN_DESKTOP", None)
        if desktop:
            env["SIM_OPEN_DESKTOP"] = "1"
        if handed.exists():
            handed.unlink()
        r = subprocess.run([OPEN, *args], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return r

    run.handed = handed
    run.calls = lambda: [json.loads(line) for line in (tmp_path / "mac" / "open.log").read_text().splitlines()]
    return run


@pytest.mark.parametrize("args, want", [
    (["https://velto.test/pay?id=1"], "https://velto.test/pay?id=1"),
    (["/srv/shared folder"], "/srv/shared folder"),
    (["-R", "/srv/diag/report.zip"], "/srv/diag"),
])
def test_the_demo_hands_addresses_and_paths_to_the_desktop(run_open, args, want):
    run_open(*args)
    wait_for(run_open.handed.exists, "the desktop's opener to be called", timeout=60)
    assert run_open.handed.read_text() == want + "\n"
    assert run_open.calls() == [args]


def test_without_the_demo_s_setting_calls_are_only_recorded(run_open):
    run_open("https://velto.test/", desktop=False)
    run_open("-a", "Terminal", "/srv")  # not one address or path: never handed on
    assert run_open.calls() == [["https://velto.test/"], ["-a", "Terminal", "/srv"]]
    assert not run_open.handed.exists()
