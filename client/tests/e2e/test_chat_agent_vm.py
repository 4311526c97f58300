"""Project settings changed through the chat command in the stand-in VM: an MCP server
added for a project lands where the assistant reads it, is listed, and goes again."""
import json
import os
import subprocess

from test_chat_stream import boot_with_assistant
from test_vm_config import ID, env, keyring, svc  # noqa: F401 (fixtures)
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]


def chat_x(env, op, arg):
    r = subprocess.run([DEV, "call", "chat_x", json.dumps({"id": ID, "op": op, "arg": arg})], env=env,
                       capture_output=True, text=True, timeout=180)
    return json.loads(r.stdout.splitlines()[-1])


def test_an_mcp_server_added_for_a_project_lands_in_the_assistants_config(corvane, env, tmp_path, svc):
    home, _ = boot_with_assistant(corvane, tmp_path, env, svc)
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
