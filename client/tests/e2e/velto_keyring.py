"""A private Secret Service for a test: a D-Bus session bus with gnome-keyring on it,
in a fresh HOME, so the client's real credential store can be used and inspected
with secret-tool. Nothing is left running after stop().

    with KeyringSession(tmp_path) as kr:
        subprocess.run([...], env=kr.env(extra))
        kr.lookup("session")
"""

import os
import select
import subprocess

import ssh_port_block  # noqa: F401 (gives this process's VMs SSH ports of their own)

SCRIPT = ('echo -n velto-test | gnome-keyring-daemon -r -d --unlock --components=secrets >/dev/null 2>&1;'
          ' echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null')


class KeyringSession:
    def __init__(self, folder):
        self.home = os.path.join(str(folder), "keyring-home")
        os.makedirs(self.home, exist_ok=True)
        base = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "GNOME_KEYRING"))}
        base.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "share"),
                    XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        os.makedirs(base["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # The bus lives as long as the shell's `cat`; closing its input ends the
        # bus, and gnome-keyring leaves with it.
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", SCRIPT], env=base,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        address = self.proc.stdout.readline().strip() if ready else ""
        if not address:
            self.stop()
            raise RuntimeError("no D-Bus session for the keyring")
        self._env = dict(base, DBUS_SESSION_BUS_ADDRESS=address)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()

    def env(self, extra=None):
        return dict(self._env, **(extra or {}))

    def lookup(self, account, service="VELTO"):
        """The secret of the item, or None when there is none."""
        r = subprocess.run(["secret-tool", "lookup", "service", service, "account", account],
                           env=self._env, capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def store(self, account, secret, service="VELTO"):
        subprocess.run(["secret-tool", "store", "--label", account, "service", service, "account", account],
                       env=self._env, input=secret, text=True, check=True, timeout=20)
