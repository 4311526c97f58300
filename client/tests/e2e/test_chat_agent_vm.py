"""Project settings changed through the chat command in the stand-in VM: an MCP server
added for a project lands where the assistant reads it, is listed, and goes again."""
import json
import os
import pathlib
import shutil
import subprocess

from test_hostx_link import boot_linked_vm
from test_vm_config import ID, VM, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
STAND_IN = pathlib.Path(__file__).resolve().parents[3] / "sim" / "vm" / "claude"


def chat_x(env, op, arg):
    r = subprocess.run([DEV, "call", "chat_x", json.dumps({"id": ID, "op": op, "arg": arg})], env=env,
                       capture_output=True, text=True, timeout=180)
    return json.loads(r.stdout.splitlines()[-1])


def test_an_mcp_server_added_for_a_project_lands_in_the_assistants_config(corvane, env, tmp_path, svc):
    home = None

    def with_assistant():
        nonlocal home
        home = pathlib.Path(corvane.folder(VM)) / "guest" / "home" / "vmuser"
        (home / ".local" / "bin").mkdir(parents=True)
        shutil.copy(STAND_IN, home / ".local" / "bin" / "claude")
        (home / "p").mkdir()

    boot_linked_vm(corvane, tmp_path, env, svc, before_start=with_assistant)
    add = {"op": "mcp_add", "cwd": "~/p", "name": "files", "scope": "local", "type": "stdio",
           "target": "npx -y 'files server' --root /srv"}
    assert "error" not in chat_x(env, "proj_set", add)

    config = json.loads((home / ".claude.json").read_text())
    (folder, project), = config["projects"].items()
    assert folder.endswith("/p")
    assert project["mcpServers"]["files"] == {"type": "stdio", "command": "npx",
                                              "args": ["-y", "files server", "--root", "/srv"], "env": {}}
    listed = chat_x(env, "proj", {"cwd": "~/p"})["result"][0]["mcp"]
    assert listed == [{"name": "files", "scope": "local", "type": "stdio", "target": "npx -y files server --root /srv"}]

    assert chat_x(env, "proj_set", dict(add, type="sse", target="ftp://x")) == {
        "error": "VELTO [虚拟机·对话] #badurl 网址要以 http:// 或 https:// 开头"}
    assert "error" not in chat_x(env, "proj_set", {"op": "mcp_rm", "cwd": "~/p", "name": "files", "scope": "local"})
    assert json.loads((home / ".claude.json").read_text())["projects"][folder]["mcpServers"] == {}
