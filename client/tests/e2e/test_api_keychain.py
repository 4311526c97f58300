"""The credential store on the real Secret Service (gnome-keyring on a private bus),
through velto-dev's cred subcommand and checked with secret-tool."""

import json
import os
import subprocess

from service_fixtures import keyring  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]


def cred(env, *args):
    r = subprocess.run([DEV, "cred", *args], env=env, capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout)


def items(keyring, account):
    r = subprocess.run(["secret-tool", "search", "--all", "service", "VELTO", "account", account],
                       env=keyring.env(), capture_output=True, text=True, timeout=20)
    return r.stdout.count("secret = ")


def test_entries_are_created_replaced_and_deleted(keyring):
    env = keyring.env()
    assert cred(env, "get", "credential:a@b.c:0a1b2c3d") == {"value": None}
    assert cred(env, "set", "credential:a@b.c:0a1b2c3d", "first") == {"ok": True}
    assert cred(env, "set", "credential:a@b.c:0a1b2c3d", "second ✓") == {"ok": True}
    assert items(keyring, "credential:a@b.c:0a1b2c3d") == 1
    assert keyring.lookup("credential:a@b.c:0a1b2c3d") == "second ✓"
    # An empty e-mail part is a name of its own.
    assert cred(env, "set", "credential::0a1b2c3d", "other") == {"ok": True}
    assert cred(env, "get", "credential:a@b.c:0a1b2c3d") == {"value": "second ✓"}
    assert cred(env, "get", "credential::0a1b2c3d") == {"value": "other"}

    assert cred(env, "delete", "credential:a@b.c:0a1b2c3d") == {"ok": True}
    assert keyring.lookup("credential:a@b.c:0a1b2c3d") is None
    assert cred(env, "delete", "credential:a@b.c:0a1b2c3d") == {"ok": True}  # nothing there: no error
    assert keyring.lookup("credential::0a1b2c3d") == "other"


def test_items_of_other_tools_are_read_and_bad_data_reads_as_nothing(keyring):
    env = keyring.env()
    keyring.store("relay:a@b.c:0a1b2c3d", "secret from elsewhere")
    assert cred(env, "get", "relay:a@b.c:0a1b2c3d") == {"value": "secret from elsewhere"}
    subprocess.run(["secret-tool", "store", "--label", "x", "service", "VELTO", "account", "binary"],
                   env=env, input=b"\xff\xfe not utf-8", check=True, timeout=20)
    assert cred(env, "get", "binary") == {"value": None}


def test_refused_names_and_an_unreachable_store(keyring, tmp_path):
    assert cred(keyring.env(), "set", "", "x") == {"error": "凭据库不接受空的条目名"}
    gone = keyring.env({"DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"})
    r = cred(gone, "set", "session", "x")
    assert r["error"].startswith("写入系统凭据库失败: "), r
    assert cred(gone, "get", "session") == {"value": None}
