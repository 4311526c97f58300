"""The chat agent's operations on a session's history and on a project's settings, run
directly on this machine with a temporary HOME: versions and forks, reverts and single
undone passages, the settings, instruction files, memory notes and MCP servers, usage,
file lists and sub-agent steps, each on transcripts and files made here."""

import json
import os
import pathlib
import subprocess
import time

import pytest

from test_chat_agent import answer, home, prompt, sid, user, write_transcript, x  # noqa: F401 (fixture)

TAG = "VELTO [虚拟机·对话] #"


def op(home, name, arg, **kw):
    return home.run("x", name, "-", stdin=x(arg), **kw)


def ok(r):
    assert (r.returncode, r.stdout) == (0, "ok\n"), r.stderr
    return r


def fails(r, code, exit_code):
    assert (r.returncode, r.stderr.split(" ")[2:3]) == (exit_code, ["#" + code]), (r.returncode, r.stderr)
    return r


def one(home, name, arg):
    r = op(home, name, arg)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def tool_use(uid, parent, path, **kw):
    return dict({"type": "assistant", "uuid": uid, "parentUuid": parent,
                 "message": {"role": "assistant", "content": [
                     {"type": "tool_use", "id": "t" + uid, "name": "Edit", "input": {"file_path": path}}]}}, **kw)


def snapshot(backups):
    return {"type": "file-history-snapshot", "messageId": "m", "snapshot": {"trackedFileBackups": backups}}


def leftovers(folder):
    return [p.name for p in pathlib.Path(folder).iterdir() if p.name.endswith(".tmp")]


# ---- versions ----

def edited_session(home, s):
    """A question edited once: the second version is the newest line."""
    return write_transcript(home, "-p", s, [
        prompt("one", "a1"), answer("r1", "a2", "a1"),
        prompt("two", "b1", "a2"), answer("r2", "b2", "b1"),
        prompt("two, edited", "b3", "a2", timestamp="2026-01-02T05:00:00.000Z"), answer("r2'", "b4", "b3"),
        dict(answer("side", "s1", "b4"), isSidechain=True),
    ])


def test_branches_list_the_versions_of_an_edited_message(home):
    s = sid()
    edited_session(home, s)
    assert home.lines("x", "branches", x({"sid": s})) == [{"uuid": "b3", "idx": 1, "sibs": [
        {"uuid": "b1", "leaf": "b2", "t": "2026-01-02T03:04:05.000Z", "text": "two"},
        {"uuid": "b3", "leaf": "b4", "t": "2026-01-02T05:00:00.000Z", "text": "two, edited"}]}]
    assert home.lines("x", "branches", x({"sid": sid()})) == []
    fails(home.run("x", "branches", x({"sid": "NOPE"})), "sid", 2)


def test_a_fork_copies_one_version_and_never_replaces_a_transcript(home):
    s, taken, new = sid(), sid(), sid()
    path = edited_session(home, s)
    other = write_transcript(home, "-p", taken, [prompt("mine", "z1")])
    before = (path.read_bytes(), other.read_bytes())
    fails(op(home, "branch_fork", {"sid": s, "leaf": "b2", "nsid": taken}), "sidtaken", 4)
    assert (path.read_bytes(), other.read_bytes()) == before
    fails(op(home, "branch_fork", {"sid": sid(), "leaf": "b2", "nsid": new}), "nosess", 4)
    fails(op(home, "branch_fork", {"sid": s, "leaf": "b2", "nsid": "../x"}), "sid", 2)

    ok(op(home, "branch_fork", {"sid": s, "leaf": "b2", "nsid": new}))
    forked = [json.loads(line) for line in (path.parent / (new + ".jsonl")).read_text().splitlines()]
    assert [e["uuid"] for e in forked] == ["a1", "a2", "b1", "b2"]
    assert {e["sessionId"] for e in forked} == {new}
    assert [e["uuid"] for e in home.lines("history", new)] == ["a1", "a2", "b1", "b2"]
    assert leftovers(path.parent) == []

    empty, target = sid(), sid()
    write_transcript(home, "-p", empty, [{"type": "summary", "summary": "nothing said"}])
    fails(op(home, "branch_fork", {"sid": empty, "leaf": None, "nsid": target}), "nover", 4)
    assert not (path.parent / (target + ".jsonl")).exists()



def test_a_fork_of_a_compacted_conversation_keeps_what_came_before_the_compaction(home):
    s, new = sid(), sid()
    path = write_transcript(home, "-p", s, [
        prompt("one", "a1"), answer("r1", "a2", "a1"),
        {"type": "system", "subtype": "compact_boundary", "uuid": "c1", "parentUuid": None, "logicalParentUuid": "a2"},
        prompt("two", "b1", "c1"), dict(answer("agent step", "s1", "b1"), isSidechain=True), answer("r2", "b2", "b1"),
    ])
    ok(op(home, "branch_fork", {"sid": s, "leaf": "nope", "nsid": new}))
    forked = [json.loads(line) for line in (path.parent / (new + ".jsonl")).read_text().splitlines()]
    assert [e["uuid"] for e in forked] == ["a1", "a2", "c1", "b1", "b2"]

# ---- reverts ----

@pytest.fixture
def edits(home):
    """A session that changed `changed.txt` twice, created `made.txt`, changed `rel.txt` by a
    relative path, and backups only the first state of each."""
    s = sid()
    work = home.path / "work"
    work.mkdir()
    saved = home.path / ".claude" / "file-history" / s
    saved.mkdir(parents=True)
    (saved / "c@v1").write_bytes(b"original\r\nbytes\x00\n")
    (saved / "c@v2").write_bytes(b"after the first change\n")
    (saved / "r@v1").write_bytes(b"relative before\n")
    for name, text in (("changed.txt", "now"), ("made.txt", "new"), ("rel.txt", "rel now"), ("other.txt", "x")):
        (work / name).write_text(text)
    os.chmod(work / "changed.txt", 0o640)
    changed, made = str(work / "changed.txt"), str(work / "made.txt")
    write_transcript(home, "-p", s, [
        prompt("change things", "u1"),
        snapshot({changed: {"backupFileName": "c@v1", "version": 1}}),
        {"type": "file-history-delta", "trackingPath": made, "backup": {"backupFileName": None}},
        {"type": "file-history-delta", "trackingPath": "rel.txt",
         "backup": {"backupFileName": "r@v1", "realParentDir": str(work)}},
        {"type": "file-history-delta", "trackingPath": "lost.txt", "backup": {"backupFileName": "r@v1"}},
        snapshot({changed: {"backupFileName": "c@v2", "version": 2}}),
        "a line that is no entry",
    ])
    return s, work, saved


def test_revert_restores_the_state_before_the_first_change(home, edits):
    s, work, saved = edits
    ok(home.run("revert", s, x(str(work / "changed.txt"))))
    assert (work / "changed.txt").read_bytes() == (saved / "c@v1").read_bytes()
    assert os.stat(work / "changed.txt").st_mode & 0o777 == 0o640
    ok(home.run("revert", s, x(str(work / "made.txt"))))
    assert not (work / "made.txt").exists()
    ok(home.run("revert", s, x("rel.txt")))
    assert (work / "rel.txt").read_text() == "relative before\n"


@pytest.mark.parametrize("path, code, exit_code", [
    ("{work}/other.txt", "notours", 4),
    ("other.txt", "notours", 4),
    ("lost.txt", "nopath", 4),
])
def test_revert_refuses_what_it_cannot_place(home, edits, path, code, exit_code):
    s, work, _ = edits
    fails(home.run("revert", s, x(path.format(work=work))), code, exit_code)
    assert (work / "other.txt").read_text() == "x"


def test_revert_without_a_transcript_and_through_a_link(home, edits):
    s, work, _ = edits
    r = home.run("revert", sid(), x(str(work / "changed.txt")))
    assert (r.returncode, r.stderr) == (1, TAG + "nosess 找不到会话记录\n")
    (work / "changed.txt").unlink()
    (work / "changed.txt").symlink_to(work / "other.txt")
    fails(home.run("revert", s, x(str(work / "changed.txt"))), "link", 4)
    assert (work / "other.txt").read_text() == "x"


# ---- undoing one passage ----

@pytest.mark.parametrize("before, old, new, after", [
    (b"a\r\nNEW\r\nb\r\n", "old\r\nline", "NEW", b"a\r\nold\r\nline\r\nb\r\n"),
    # The assistant's edit speaks "\n"; the file keeps its CRLF.
    (b"a\r\nnew one\r\nnew two\r\nb\r\n", "old\n", "new one\nnew two\n", b"a\r\nold\r\nb\r\n"),
    (b"keep \xe4\xb8\xad NEW", "", "NEW", "keep 中 ".encode()),
])
def test_unhunk_replaces_the_one_passage_and_keeps_endings_and_mode(home, before, old, new, after):
    s, f = sid(), home.path / "src.txt"
    f.write_bytes(before)
    os.chmod(f, 0o751)
    write_transcript(home, "-p", s, [prompt("edit", "u1"), tool_use("a1", "u1", str(f))])
    ok(op(home, "proj_set", {"op": "unhunk", "sid": s, "path": str(f), "old": old, "new": new}))
    assert f.read_bytes() == after
    assert os.stat(f).st_mode & 0o7777 == 0o751
    assert leftovers(home.path) == []


@pytest.mark.parametrize("content, path, new, code", [
    ("x NEW y NEW", "src.txt", "NEW", "hunkchanged"),
    ("x y", "src.txt", "NEW", "hunkchanged"),
    ("x NEW y", "src.txt", None, "hunkchanged"),
    ("x NEW y", "other.txt", "NEW", "notours"),
    (None, "src.txt", "NEW", "readfail"),
])
def test_unhunk_refuses_a_changed_passage_or_a_foreign_file(home, content, path, new, code):
    s, f = sid(), home.path / "src.txt"
    if content is not None:
        f.write_text(content)
    (home.path / "other.txt").write_text("x NEW y")
    write_transcript(home, "-p", s, [prompt("edit", "u1"), tool_use("a1", "u1", str(f))])
    fails(op(home, "proj_set", {"op": "unhunk", "sid": s, "path": str(home.path / path), "old": "o", "new": new}),
          code, 4)
    if content is not None:
        assert f.read_text() == content
    assert (home.path / "other.txt").read_text() == "x NEW y"


# ---- project settings ----

@pytest.fixture
def project(home):
    """~/src/app with settings at every scope, instruction files above it and MCP servers."""
    folder = home.path / "src" / "app"
    (folder / ".claude").mkdir(parents=True)
    (home.path / ".claude").mkdir(exist_ok=True)
    (home.path / ".claude" / "settings.json").write_text(json.dumps(
        {"permissions": {"allow": ["Bash(ls)", 3], "deny": "nope"}, "autoMemoryEnabled": False}))
    (folder / ".claude" / "settings.json").write_text(json.dumps({"permissions": {"ask": ["Read"]}}))
    (folder / ".claude" / "settings.local.json").write_text("{broken")
    (home.path / "CLAUDE.md").write_text("home wide\n")
    (home.path / "src" / "CLAUDE.local.md").write_text("src one\ntwo\n")
    (folder / ".claude" / "CLAUDE.md").write_text("in .claude")
    (home.path / ".claude.json").write_text(json.dumps({
        "mcpServers": {"web": {"url": "https://w.example/mcp", "headers": {"Authorization": "secret"}},
                       "bad": 1},
        "projects": {str(folder): {"mcpServers": {"db": {"command": "db-mcp", "args": ["--ro", "x"],
                                                          "env": {"KEY": "secret"}}}}}}))
    (folder / ".mcp.json").write_text(json.dumps({"mcpServers": {"s": {"type": "sse", "url": "http://s"}}}))
    return folder


def test_proj_shows_what_applies_to_a_folder(home, project):
    got = one(home, "proj", {"cwd": "~/src/app"})
    assert got["cwd"] == str(project)
    assert [(r["scope"], r["exists"], r["allow"], r["deny"], r["ask"]) for r in got["rules"]] == [
        ("user", True, ["Bash(ls)"], [], []), ("project", True, [], [], ["Read"]), ("local", False, [], [], [])]
    assert got["mcp"] == [
        {"name": "web", "scope": "user", "type": "http", "target": "https://w.example/mcp"},
        {"name": "db", "scope": "local", "type": "stdio", "target": "db-mcp --ro x"},
        {"name": "s", "scope": "project", "type": "sse", "target": "http://s"}]
    assert "secret" not in json.dumps(got)
    assert [(m["scope"], m["path"].replace(str(home.path), "~"), m["exists"], m["lines"], m["wide"])
            for m in got["memo"]] == [
        ("user", "~/.claude/CLAUDE.md", False, 0, False),
        ("parent", "~/CLAUDE.md", True, 1, True),
        ("parent", "~/src/CLAUDE.local.md", True, 2, False),
        ("project", "~/src/app/.claude/CLAUDE.md", True, 1, False),
        ("local", "~/src/app/CLAUDE.local.md", False, 0, False)]
    auto = got["auto"]
    key = str(project).replace("/", "-").replace(".", "-").replace("_", "-")
    assert (auto["dir"], auto["on"], auto["user"], auto["proj"], auto["items"], auto["index"]) == (
        str(home.path / ".claude" / "projects" / key / "memory"), False, False, None, [], 0)

    alone = one(home, "proj", {"cwd": "/no/such/folder"})
    assert (alone["cwd"], [r["scope"] for r in alone["rules"]], [m["scope"] for m in alone["memo"]]) == (
        None, ["user"], ["user"])
    assert [m["scope"] for m in alone["mcp"]] == ["user"] and alone["auto"]["dir"] is None


def test_a_shared_project_setting_cannot_move_the_memory_folder(home, project):
    elsewhere = home.path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "notes.md").write_text("keep me")
    (project / ".claude" / "settings.json").write_text(json.dumps({"autoMemoryDirectory": str(elsewhere)}))
    default = one(home, "proj", {"cwd": str(project)})["auto"]["dir"]
    assert default.startswith(str(home.path / ".claude" / "projects"))
    ok(op(home, "proj_set", {"op": "mem_clear", "cwd": str(project)}))
    assert (elsewhere / "notes.md").read_text() == "keep me"
    # The user's own and the local settings do move it.
    (project / ".claude" / "settings.local.json").write_text(json.dumps({"autoMemoryDirectory": "~/elsewhere"}))
    assert one(home, "proj", {"cwd": str(project)})["auto"]["dir"] == str(elsewhere)


def test_long_instruction_files_are_cut_and_refused(home, project):
    (project / "CLAUDE.md").write_text("é" * 250000)
    memo = [m for m in one(home, "proj", {"cwd": str(project)})["memo"] if m["scope"] == "project"][0]
    assert (memo["path"], len(memo["text"]), memo["cut"]) == (str(project / "CLAUDE.md"), 200000, True)
    fails(op(home, "proj_set", {"op": "memo_set", "cwd": str(project), "scope": "project", "text": "é" * 200001}),
          "toolong", 2)
    assert len((project / "CLAUDE.md").read_text()) == 250000


@pytest.mark.parametrize("change, file, expect", [
    ({"op": "rule_rm", "scope": "user", "list": "allow", "rule": "Bash(ls)"}, ".claude/settings.json",
     {"permissions": {"allow": [3], "deny": "nope"}, "autoMemoryEnabled": False}),
    ({"op": "rule_rm", "scope": "project", "list": "ask", "rule": "Read"}, "src/app/.claude/settings.json",
     {"permissions": {"ask": []}}),
    ({"op": "auto_set", "scope": "user", "on": 1}, ".claude/settings.json",
     {"permissions": {"allow": ["Bash(ls)", 3], "deny": "nope"}, "autoMemoryEnabled": True}),
    ({"op": "memo_set", "scope": "local", "text": "本地\r\n"}, "src/app/CLAUDE.local.md", "本地\r\n"),
    ({"op": "memo_set", "scope": "parent", "text": "p"}, "src/CLAUDE.local.md", "p"),
    ({"op": "memo_set", "path": "{home}/CLAUDE.md", "scope": "local", "text": "h"}, "CLAUDE.md", "h"),
    ({"op": "memo_set", "scope": "user", "text": "u"}, ".claude/CLAUDE.md", "u"),
])
def test_proj_set_writes_the_right_file(home, project, change, file, expect):
    change = dict(change, cwd=str(project), **({"path": change["path"].format(home=home.path)}
                                                if "path" in change else {}))
    ok(op(home, "proj_set", change))
    target = home.path / file
    text = target.read_bytes().decode()
    if isinstance(expect, dict):
        assert json.loads(text) == expect and text.endswith("}\n") and "\n  " in text
    else:
        assert text == expect
    assert leftovers(target.parent) == []


def test_auto_set_creates_the_local_settings(home, project):
    (project / ".claude" / "settings.local.json").unlink()
    ok(op(home, "proj_set", {"op": "auto_set", "cwd": str(project), "scope": "project", "on": True}))
    assert json.loads((project / ".claude" / "settings.local.json").read_text()) == {"autoMemoryEnabled": True}
    got = one(home, "proj", {"cwd": str(project)})["auto"]
    assert (got["on"], got["user"], got["proj"]) == (True, False, True)
    r = home.run("x", "proj", "-", stdin=x({"cwd": str(project)}), env={"CLAUDE_CODE_DISABLE_AUTO_MEMORY": "true"})
    assert json.loads(r.stdout)["auto"]["on"] is False


@pytest.mark.parametrize("change, code, exit_code", [
    ({"op": "rule_rm", "scope": "local", "list": "allow", "rule": "x"}, "badsettings", 4),
    ({"op": "rule_rm", "scope": "user", "list": "other", "rule": "x"}, "badrule", 2),
    ({"op": "rule_rm", "scope": "parent", "list": "allow", "rule": "x"}, "badrule", 2),
    ({"op": "auto_set", "scope": "local", "on": True}, "badsettings", 4),
    ({"op": "auto_set", "scope": "project", "on": True, "cwd": "/nowhere"}, "badmemo", 2),
    ({"op": "memo_set", "scope": "nowhere", "text": "x"}, "badmemo", 2),
    ({"op": "mem_set", "file": "MEMORY.md", "text": "x"}, "badmem", 2),
    ({"op": "mem_set", "file": "../up.md", "text": "x"}, "badmem", 2),
    ({"op": "mem_set", "file": ".hidden.md", "text": "x"}, "badmem", 2),
    ({"op": "mem_set", "file": "a.md", "text": "x" * 50001}, "toolong", 2),
    ({"op": "mem_rm", "file": "a.md", "cwd": "/nowhere"}, "badmem", 2),
    ({"op": "mcp_add", "name": "a b", "scope": "user", "target": "x"}, "badname", 2),
    ({"op": "mcp_add", "name": "a", "scope": "global", "target": "x"}, "badname", 2),
    ({"op": "mcp_add", "name": "a", "scope": "local", "target": "x", "cwd": "/nowhere"}, "badname", 2),
    ({"op": "mcp_add", "name": "a", "scope": "user", "target": "  "}, "notarget", 2),
    ({"op": "mcp_add", "name": "a", "scope": "user", "type": "sse", "target": "ftp://x"}, "badurl", 2),
    ({"op": "mcp_add", "name": "a", "scope": "user", "type": "stdio", "target": 'run "unpaired'}, "badquote", 2),
    ({"op": "mcp_rm", "name": "missing", "scope": "user"}, "mcpfail", 4),
    ({"op": "explode"}, "badop", 2),
])
def test_proj_set_refusals_change_nothing(home, project, change, code, exit_code):
    def snapshot_tree():
        return {str(p): p.read_bytes() for p in home.path.rglob("*")
                if p.is_file() and ".velto-claude-calls" not in p.name}
    before = snapshot_tree()
    fails(op(home, "proj_set", dict({"cwd": str(project)}, **change)), code, exit_code)
    assert snapshot_tree() == before


def test_memory_notes_are_written_removed_and_cleared(home, project):
    ok(op(home, "proj_set", {"op": "mem_set", "cwd": str(project), "file": "style.md",
                             "text": "---\nname: 'Code style'\ndescription: tabs\ntype: feedback\n---\nUse tabs."}))
    ok(op(home, "proj_set", {"op": "mem_set", "cwd": str(project), "file": "other.md", "text": "plain"}))
    mdir = pathlib.Path(one(home, "proj", {"cwd": str(project)})["auto"]["dir"])
    (mdir / "MEMORY.md").write_bytes(b"# Index\r\n- [style](style.md)\r\n- see [[Code style]]\r\n- [other](other.md)\r\n")
    os.utime(mdir / "style.md", (1, 1))
    auto = one(home, "proj", {"cwd": str(project)})["auto"]
    assert [(i["file"], i["name"], i["desc"], i["type"]) for i in auto["items"]] == [
        ("other.md", "other", "", ""), ("style.md", "Code style", "tabs", "feedback")]
    assert auto["index"] == 4

    ok(op(home, "proj_set", {"op": "mem_rm", "cwd": str(project), "file": "style.md"}))
    assert not (mdir / "style.md").exists()
    assert (mdir / "MEMORY.md").read_bytes() == b"# Index\r\n- [other](other.md)\r\n"

    (mdir / "keep.txt").write_text("not a note")
    (home.path / "outside.md").write_text("outside")
    (mdir / "linked.md").symlink_to(home.path / "outside.md")
    ok(op(home, "proj_set", {"op": "mem_clear", "cwd": str(project)}))
    assert sorted(p.name for p in mdir.iterdir()) == ["keep.txt", "linked.md"]
    assert (home.path / "outside.md").read_text() == "outside"
    fails(op(home, "proj_set", {"op": "mem_set", "cwd": str(project), "file": "linked.md", "text": "x"}), "link", 4)
    fails(op(home, "proj_set", {"op": "mem_rm", "cwd": str(project), "file": "linked.md"}), "link", 4)
    assert (home.path / "outside.md").read_text() == "outside"


def test_an_instruction_file_that_is_a_link_is_not_written_through(home, project):
    (home.path / "target.md").write_text("target")
    (project / "CLAUDE.local.md").symlink_to(home.path / "target.md")
    fails(op(home, "proj_set", {"op": "memo_set", "cwd": str(project), "scope": "local", "text": "x"}), "link", 4)
    assert (home.path / "target.md").read_text() == "target"


def test_mcp_servers_are_added_and_removed_through_the_assistant(home, project):
    ok(op(home, "proj_set", {"op": "mcp_add", "cwd": str(project), "name": "fs", "scope": "local",
                             "target": "npx -y 'my server' --root \"/a b\""}))
    ok(op(home, "proj_set", {"op": "mcp_add", "cwd": str(project), "name": "api", "scope": "project",
                             "type": "http", "target": " https://api.example/mcp "}))
    ok(op(home, "proj_set", {"op": "mcp_add", "cwd": str(project), "name": "ev", "scope": "user",
                             "type": "sse", "target": "http://127.0.0.1:9/sse"}))
    got = {(m["name"], m["scope"]): (m["type"], m["target"]) for m in one(home, "proj", {"cwd": str(project)})["mcp"]}
    assert got[("fs", "local")] == ("stdio", "npx -y my server --root /a b")
    assert got[("api", "project")] == ("http", "https://api.example/mcp")
    assert got[("ev", "user")] == ("sse", "http://127.0.0.1:9/sse")
    config = json.loads((home.path / ".claude.json").read_text())
    assert config["projects"][str(project)]["mcpServers"]["fs"]["args"] == ["-y", "my server", "--root", "/a b"]
    fails(op(home, "proj_set", {"op": "mcp_add", "cwd": str(project), "name": "fs", "scope": "local",
                                "target": "other"}), "mcpfail", 4)
    ok(op(home, "proj_set", {"op": "mcp_rm", "cwd": str(project), "name": "api", "scope": "project"}))
    assert json.loads((project / ".mcp.json").read_text())["mcpServers"] == {"s": {"type": "sse", "url": "http://s"}}


# ---- usage ----

def usage_line(mid, hour, model, i, o, cr=0, cw=0, cwd=None, **kw):
    e = {"type": "assistant", "uuid": kw.pop("uuid", mid + hour), "timestamp": hour and hour + ":10:00.000Z",
         "message": {"id": mid, "model": model, "role": "assistant", "content": [],
                     "usage": {"input_tokens": i, "output_tokens": o, "cache_read_input_tokens": cr,
                               "cache_creation_input_tokens": cw}}}
    if cwd:
        e["cwd"] = cwd
    return e


def test_usage_counts_each_answer_once_per_hour_and_model(home):
    s, old, older = sid(), sid(), sid()
    (home.chat).mkdir(parents=True)
    (home.chat / "projects.json").write_text(json.dumps({"/w/app": {"name": "App"}}))
    write_transcript(home, "-p", s, [
        dict(prompt("q", "u1"), cwd="/w/app"),
        usage_line("m1", "2026-01-02T03", "opus", 10, 5, 100, 7),
        usage_line("m1", "2026-01-02T03", "opus", 10, 5, 100, 7, uuid="second-block"),
        usage_line("m2", "2026-01-02T03", "opus", 1, 1),
        usage_line("m3", "2026-01-02T04", "haiku", 2, "lots", None, True),
        usage_line("m4", "", "opus", 9, 9),
    ])
    write_transcript(home, "-q", old, [usage_line("o1", "2025-10-01T00", "opus", 1, 2, cwd="/w/HostProjects/web-3fa2c1")],
                     age=80 * 86400)
    write_transcript(home, "-q", older, [usage_line("o2", "2025-09-01T00", "opus", 1, 2)], age=100 * 86400)
    rows = home.lines("x", "usage", x({}))
    assert sorted((r["s"], r["h"], r["p"], r["m"], r["i"], r["o"], r["cr"], r["cw"], r["n"]) for r in rows) == sorted([
        (s, "2026-01-02T03", "App", "opus", 11, 6, 100, 7, 2),
        (s, "2026-01-02T04", "App", "haiku", 2, 0, 0, 0, 1)])
    assert {r["s"] for r in home.lines("x", "usage", x({"days": 365}))} == {s, old}
    assert [r["p"] for r in home.lines("x", "usage", x({"days": 365})) if r["s"] == old] == ["web"]

    # A second pass reads the cache, not the transcript, while its size and time stay.
    cache = json.loads((home.chat / "usage.json").read_text())
    assert sorted(cache) == sorted(str(p) for p in (home.path / ".claude" / "projects").rglob("*.jsonl")
                                   if older not in p.name)
    path = next(k for k in cache if s in k)
    cache[path]["rows"] = {"2026-01-01T00|cached": [1, 1, 1, 1, 1]}
    (home.chat / "usage.json").write_text(json.dumps(cache))
    assert [r["m"] for r in home.lines("x", "usage", x({"days": 1}))] == ["cached"]


# ---- files ----

def tree(folder, paths):
    for rel in paths:
        p = folder / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(rel)


def test_files_in_a_repository_follow_git_without_the_skipped_folders(home):
    repo = home.path / "repo"
    tree(repo, ["README.md", "src/a.rs", "src/b.rs", "ignored.log", "node_modules/m/i.js", "sub/dist/x.js",
                "new file.txt", ".github/ci.yml", "vendor/build/keep.c"])
    (repo / ".gitignore").write_text("*.log\n")
    git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "README.md", "src", "node_modules", "vendor"], check=True)
    subprocess.run(git + ["commit", "-qm", "c"], check=True)
    listed = subprocess.run(git[:3] + ["ls-files", "-co", "--exclude-standard"], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    expected = [p for p in listed if not p.startswith(("node_modules/", "sub/dist/", "vendor/build/"))]
    got = one(home, "files", {"cwd": str(repo)})
    assert got == {"files": expected, "more": False}
    assert "ignored.log" not in got["files"] and ".github/ci.yml" in got["files"]


def test_files_outside_git_walk_the_folder(home):
    folder = home.path / "plain"
    tree(folder, ["b.txt", "a/z.txt", "a/b/c.txt", "node_modules/x.js", ".venv/lib.py", ".github/w.yml",
                  ".claude/s.json", ".hidden/h.txt", "build/o.o", ".env"])
    assert one(home, "files", {"cwd": "~/plain"}) == {"more": False, "files": [
        ".env", "b.txt", ".claude/s.json", ".github/w.yml", "a/z.txt", "a/b/c.txt"]}
    assert one(home, "files", {"cwd": "relative"}) == {"files": [], "error": "notdir"}


def test_files_stop_near_the_limit(home):
    folder = home.path / "many"
    for d in range(3):
        (folder / ("d%d" % d)).mkdir(parents=True)
        for i in range(8000):
            (folder / ("d%d" % d) / ("f%05d" % i)).touch()
    got = one(home, "files", {"cwd": str(folder)})
    assert (len(got["files"]), got["more"], got["files"][-1]) == (20000, True, "d2/f03999")


# ---- sub-agent steps ----

def test_agent_log_returns_the_steps_without_images(home):
    s = sid()
    path = write_transcript(home, "-p", s, [prompt("q", "u1")])
    log = path.parent / s / "subagents" / "deep" / "agent-a1.jsonl"
    log.parent.mkdir(parents=True)
    img = {"type": "image", "source": {"type": "base64", "data": "AAAA"}}
    lines = [
        {"type": "user", "uuid": "1", "message": {"content": [img, {"type": "text", "text": "look"}]}, "cwd": "/x"},
        {"type": "assistant", "uuid": "2", "message": {"content": [{"type": "text", "text": "ok"}]},
         "toolUseResult": None},
        {"type": "user", "uuid": "3", "message": {"content": [
            {"type": "tool_result", "content": [img, {"type": "text", "text": "shot"}]}]}},
        {"type": "system", "uuid": "4"},
    ]
    log.write_text("\n".join(json.dumps(e) for e in lines) + "\nnot json\n")
    got = one(home, "agent_log", {"sid": s, "id": "a1"})
    assert got["size"] == log.stat().st_size
    assert got["entries"] == [
        {"type": "user", "uuid": "1", "message": {"content": [
            {"type": "image", "source": {"type": "omitted"}}, {"type": "text", "text": "look"}]}},
        {"type": "assistant", "uuid": "2", "message": {"content": [{"type": "text", "text": "ok"}]}},
        {"type": "user", "uuid": "3", "message": {"content": [
            {"type": "tool_result", "content": [{"type": "text", "text": "shot"}]}]}}]
    assert one(home, "agent_log", {"sid": s, "id": "a2"}) == {"entries": [], "missing": True}
    assert one(home, "agent_log", {"sid": sid(), "id": "a1"}) == {"entries": [], "missing": True}
    r = op(home, "agent_log", {"sid": s, "id": "../a1"})
    assert (r.returncode, json.loads(r.stdout)) == (2, {"error": "bad_id"})


def test_agent_log_keeps_the_tail_of_a_large_log(home):
    s = sid()
    path = write_transcript(home, "-p", s, [prompt("q", "u1")])
    log = path.parent / s / "subagents" / "agent-big.jsonl"
    log.parent.mkdir(parents=True)
    pad = "p" * 5000
    with open(log, "w") as f:
        for i in range(1000):
            f.write(json.dumps({"type": "assistant", "uuid": str(i), "message": {"content": pad}}) + "\n")
    got = one(home, "agent_log", {"sid": s, "id": "big"})
    assert len(got["entries"]) == 400 and got["entries"][-1]["uuid"] == "999"
    assert got["size"] == log.stat().st_size > 4 << 20


def test_x_needs_a_known_operation_and_an_object(home):
    for args in (["x", "nope", x({})], ["x", "proj", x([1])], ["x", "proj"]):
        r = home.run(*args)
        assert (r.returncode, r.stderr) == (2, "VELTO [虚拟机·对话] 用法不对：" + " ".join(args) + "\n")


# ---- the assistant stand-in's file writes and rewinds, through a live session ----

def control(rid, subtype, **fields):
    return {"type": "control_request", "request_id": rid, "request": dict(fields, subtype=subtype)}


def answer_to(got, rid):
    return next(e["response"] for e in got if e.get("type") == "control_response"
                and e["response"].get("request_id") == rid)


def test_written_files_are_backed_up_for_rewinds_and_reverts(home):
    s, proj = sid(), home.path / "p"
    proj.mkdir()
    (proj / "keep.txt").write_text("before\n")
    home.scenario(write=[{"path": "keep.txt", "text": "after one\n"}, {"path": "new.txt", "text": "fresh"}])
    home.start(s, cwd="~/p")
    home.attach(s, [user("write", "u-1")], until='["u-1"]')
    assert ((proj / "keep.txt").read_text(), (proj / "new.txt").read_text()) == ("after one\n", "fresh")
    home.scenario(write={"path": "keep.txt", "text": "after two\n"})
    got = home.attach(s, [user("again", "u-2")], until='["u-2"]')
    assert any(b.get("name") == "Write" for e in got if e.get("type") == "assistant"
               for b in e["message"]["content"])
    assert (proj / "keep.txt").read_text() == "after two\n"

    got = home.attach(s, [control("rw1", "rewind_files", user_message_id="u-2"),
                          control("rw2", "rewind_files", user_message_id="nope")], until='"rw2"')
    assert answer_to(got, "rw1")["subtype"] == "success"
    assert answer_to(got, "rw2")["subtype"] == "error"
    assert ((proj / "keep.txt").read_text(), (proj / "new.txt").exists()) == ("after one\n", True)

    # The agent's revert reads the same backups: the state before the session's first change.
    ok(home.run("revert", s, x(str(proj / "keep.txt"))))
    ok(home.run("revert", s, x(str(proj / "new.txt"))))
    assert ((proj / "keep.txt").read_text(), (proj / "new.txt").exists()) == ("before\n", False)

    home.scenario(reply="second version")
    got = home.attach(s, [control("rc1", "rewind_conversation", target_message_uuid="u-2",
                                  last_seen_user_message_uuid="u-2")], until='"rc1"')
    assert answer_to(got, "rc1")["response"] == {"rewound": True, "prefillText": "again"}
    home.attach(s, [user("again, edited", "u-3")], until='["u-3"]')
    versions = home.lines("x", "branches", x({"sid": s}))
    assert [(v["uuid"], v["idx"], [t["uuid"] for t in v["sibs"]]) for v in versions] == [("u-3", 1, ["u-2", "u-3"])]
