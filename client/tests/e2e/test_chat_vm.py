"""The chat agent runner against the stand-in VM: the first calls connect once and
deploy the agent once, later runs find it in place, the agent's errors and the
runner's own reach the caller in their words."""
import hashlib
import json
import os
import pathlib
import subprocess

from net_fixtures import log_text
from test_hostx_link import boot_linked_vm, in_vm
from test_vm_config import ENTRY, ID, VM, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
AGENT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "chat" / "velto-chat"


def chat(env, *args, timeout=120):
    r = subprocess.run([DEV, "chat", "agent", ID, *args], env=env, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout


def logins(corvane):
    with open(os.path.join(corvane.folder(VM), "Logs", "VM.log"), encoding="utf-8", errors="replace") as f:
        return f.read().count("Accepted password for vmuser")


def test_the_runner_deploys_once_and_passes_the_agents_words_on(corvane, env, tmp_path, svc):
    port, _ = boot_linked_vm(corvane, tmp_path, env, svc)
    before = logins(corvane)
    code, out = chat(env, "--parallel", "2", "version")
    assert (code, out) == (0, "1\n1\n")
    assert logins(corvane) == before + 1

    tag = hashlib.sha256(AGENT.read_bytes()).hexdigest()[:16]
    r = in_vm(env, port, "stat -c %a ~/.velto/chat; cat ~/.velto/chat/velto-chat.sha", key=env["TEST_KEY"],
              known=False)
    assert r.stdout == f"700\n{tag}\n", r.stderr
    assert chat(env, "version") == (0, "1\n")
    assert log_text(env).count(f"对话组件已更新到虚拟机（{tag}）") == 1

    code, out = chat(env, "start", "ABC", "x")
    assert (code, json.loads(out)) == (1, {"error": "VELTO [虚拟机·对话] #sid 会话编号不对"})
    code, out = chat(env, "--limit", "2", "watch")
    assert (code, json.loads(out)) == (1, {"error": "虚拟机里的命令超时（~/.velto/chat/velto-chat watch）"})

    subprocess.run([DEV, "cred", "set", ENTRY, "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6c"], env=env, check=True,
                   capture_output=True, timeout=60)
    code, out = chat(env, "version")
    assert (code, json.loads(out)) == (1, {"error": "虚拟机没让登录，可能刚开机还没准备好，请稍后再试"})
    subprocess.run([DEV, "cred", "delete", ENTRY], env=env, check=True, capture_output=True, timeout=60)
    before = logins(corvane)
    code, out = chat(env, "version")
    assert (code, json.loads(out)) == (1, {"error": "这台虚拟机还没准备好，请先在控制台启动它"})
    assert logins(corvane) == before
