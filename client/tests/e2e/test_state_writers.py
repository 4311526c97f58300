"""state.json with more than one writing process: sign-ins in one process while
others keep re-saving the file lose nothing, because every load-change-save holds
the lock beside the file across processes."""

import json
import os
import subprocess
import threading

from net_fixtures import wait_for
from service_fixtures import env, keyring, svc  # noqa: F401 (fixtures)

DEV = os.environ["VELTO_DEV"]
SIGN_INS = 25


class Resaver:
    """A loop of `velto-dev state resave` runs in a thread; `rounds` counts the runs
    that have ended."""

    def __init__(self, env):
        self.env = env
        self.rounds = 0
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            r = subprocess.run([DEV, "state", "resave"], env=self.env, capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                self.failures.append(r.stderr)
            self.rounds += 1


def email_in_state(env):
    with open(os.path.join(env["VELTO_DATA_DIR"], "state.json"), encoding="utf-8") as f:
        return json.load(f)["email"]


def test_sign_ins_survive_other_processes_resaving_the_state(env, svc):
    for i in range(SIGN_INS):
        svc.add_account(f"u{i}@x", "pw")
    subprocess.run([DEV, "state", "resave"], env=env, check=True, capture_output=True, timeout=60)
    resavers = [Resaver(env) for _ in range(3)]
    kept = []
    try:
        for i in range(SIGN_INS):
            r = subprocess.run([DEV, "call", "login", json.dumps({"server": svc.url, "email": f"u{i}@x", "password": "pw"})],
                               env=env, capture_output=True, text=True, timeout=60)
            assert json.loads(r.stdout.splitlines()[-1]) == {"result": None}, r.stdout + r.stderr
            # Every re-save that could have read the file before this sign-in wrote
            # it has ended once each loop has finished two more runs.
            marks = [s.rounds for s in resavers]
            wait_for(lambda: all(s.rounds >= m + 2 for s, m in zip(resavers, marks)), "the re-saves to go round",
                     timeout=60)
            kept.append(email_in_state(env) == f"u{i}@x")
    finally:
        for s in resavers:
            s.stop.set()
        for s in resavers:
            s.thread.join(timeout=60)
    assert kept.count(True) == SIGN_INS, kept
    assert not any(s.failures for s in resavers), [s.failures for s in resavers]
