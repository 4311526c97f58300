"""The SSH command of a VM's card connects as soon as the card shows it: a real OpenSSH
client runs the command `list_vms` gives, with the card's password typed in, right
after a creation through the stand-ins and again right after a factory reset (which
gives the VM a new system and so a new host key). Each action is its own `velto-dev
call`, so no host-exec link or other session of the client meets the VM in between:
the key the command checks strictly is the one the start learnt."""
import os
import shlex
import subprocess

from net_fixtures import need_root
from test_vm_create import call, mac, world  # noqa: F401 (fixtures)
from test_vm_start import echo, gateway_config  # noqa: F401 (fixture)
from vm_fixtures import SSH_IMAGE, corvane, keyring, svc  # noqa: F401 (fixtures)


def card_login(env, vm_id, tmp_path):
    """The card's command and password for the VM, as `list_vms` gives them."""
    _, last = call(env, "list_vms", {})
    vm = next(v for v in last["result"]["vms"] if v["id"] == vm_id)
    assert vm["state"] == "running" and vm["ssh_cmd"] and vm["ssh_pass"], vm
    return vm["ssh_cmd"], vm["ssh_pass"]


def card_ssh(command, password, tmp_path):
    """The command as a user pastes it, with the password typed in and no other prompt."""
    askpass = tmp_path / "askpass"
    askpass.write_text('#!/bin/sh\nprintf "%s\\n" "$CARD_PASS"\n')
    askpass.chmod(0o700)
    typing = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", CARD_PASS=password)
    return subprocess.run(shlex.split(command) + ["-o", "NumberOfPasswordPrompts=1", "echo ok"], env=typing,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def test_the_cards_ssh_command_connects_after_a_creation_and_after_a_reset(world, corvane, svc, echo, tmp_path):
    need_root()
    svc.release("image", SSH_IMAGE)
    svc.config(device_config=gateway_config(echo()))
    _, created = call(world, "create_vm", {"name": "dev box", "subscriptionId": "s1", "allowCorvaneInstall": True})
    assert "result" in created, created
    vm_id = created["result"]

    keys = []
    for action in ("created", "reset"):
        if action == "reset":
            for command in ("stop_vm", "reset_vm", "start_vm"):
                _, last = call(world, command, {"id": vm_id})
                assert last == {"result": None}, (command, last)
        command, password = card_login(world, vm_id, tmp_path)
        r = card_ssh(command, password, tmp_path)
        assert (r.returncode, r.stdout) == (0, "ok\n"), f"{action}: {command}\n{r.stderr}"
        with open(os.path.join(world["VELTO_DATA_DIR"], "hostx", "known_hosts"), encoding="utf-8") as f:
            keys.append(f.read())
    assert keys[0] != keys[1], keys  # the reset's new system brought a key of its own
