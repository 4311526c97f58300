"""The chat's commands on this machine, driven through velto-dev calls as the page
drives them: files read only after they were dropped on the window, project files
opened in a recording `code`, the project's file list, the export and the folder
chooser through a recording `zenity`, and a notification posted to a notification
daemon on a private session bus."""
import json
import os
import pathlib
import subprocess
import time

import pytest

from test_chat_stream import Calls

PY = "/usr/bin/python3"  # the system's interpreter, which has dbusmock


def recorder(bin_dir, name, body=""):
    """A program `name` on PATH that writes its arguments, one per line, to <name>.args.
    The file appears whole (written aside, then renamed), so a test that sees it can read it."""
    path = bin_dir / name
    path.write_text('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s.args.part"\n'
                    'mv "%s.args.part" "%s.args"\n%s\n' % (path, path, path, body))
    path.chmod(0o755)
    return pathlib.Path(str(path) + ".args")


@pytest.fixture
def host_env(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    env = dict(os.environ, VELTO_DATA_DIR=str(tmp_path / "data"), PATH=str(bin_dir) + ":" + os.environ["PATH"],
               HOME=str(tmp_path / "home"))
    env.pop("DISPLAY", None)
    (tmp_path / "home").mkdir()
    return env, bin_dir


def test_only_dropped_files_are_read(host_env, tmp_path):
    env, _ = host_env
    files = tmp_path / "files"
    files.mkdir()
    exact, over = files / "exact.bin", files / "over.bin"
    for f, size in ((exact, 30 * 1024 * 1024), (over, 30 * 1024 * 1024 + 1)):
        with open(f, "wb") as out:
            out.truncate(size)
    (files / "X.JPG").write_bytes(b"\xff\xd8\xff")
    (files / "nul.txt").write_bytes(b"a\0b")
    paths = [str(p) for p in (exact, over, files / "X.JPG", files / "nul.txt", files)]
    calls = Calls(env)
    try:
        assert calls.call("chat_read_file", {"path": str(exact)}) == {"error": "只能添加拖进窗口的文件"}
        calls.drop(*paths)
        ev = calls.wait_event(lambda e: e["event"] == "file-drop", "the drop")
        assert ev["payload"] == {"type": "drop", "paths": paths}
        assert calls.call("chat_read_file", {"path": str(exact)})["result"]["size"] == 31457280
        assert calls.call("chat_read_file", {"path": str(over)}) == {"error": "over.bin 太大了（超过 30 MB）"}
        assert calls.call("chat_read_file", {"path": paths[2]})["result"]["mime"] == "image/jpeg"
        assert calls.call("chat_read_file", {"path": paths[3]})["result"]["binary"] is True
        assert calls.call("chat_read_file", {"path": str(files)})["result"] == {
            "name": "files", "path": str(files), "dir": True}
        # A path that only resembles a dropped one is not read.
        assert calls.call("chat_read_file", {"path": str(files) + "/"}) == {"error": "只能添加拖进窗口的文件"}
    finally:
        calls.close()


def test_project_files_open_in_the_editor_and_are_listed(host_env, tmp_path):
    env, bin_dir = host_env
    args = recorder(bin_dir, "code")
    proj = tmp_path / "proj"
    for f in (".git/HEAD", "node_modules/m/i.js", ".github/ci.yml", "B.txt", "a.txt", "a.py"):
        (proj / f).parent.mkdir(parents=True, exist_ok=True)
        (proj / f).write_text("x")
    (tmp_path / "secret").write_text("x")
    (proj / "out").symlink_to(tmp_path / "secret")
    calls = Calls(env)
    try:
        for path in ("../x", "/etc/passwd", "src/../../x", "out"):
            assert calls.call("chat_open_file", {"dir": str(proj), "path": path}) == {
                "error": "只能打开项目文件夹里的文件"}, path
        assert not args.exists()
        assert calls.call("chat_open_file", {"dir": str(proj), "path": "./a.py", "line": None}) == {"result": None}
        deadline = time.monotonic() + 30
        while not args.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert args.read_text().splitlines() == ["--goto", "%s/a.py:1" % proj.resolve()]

        files = calls.call("chat_files", {"dir": str(proj)})["result"]
        assert files == {"files": ["B.txt", "a.py", "a.txt", ".github/ci.yml"], "more": False}
        assert calls.call("chat_files", {"dir": "proj"})["result"] == {"files": [], "error": "notdir"}
    finally:
        calls.close()


def test_export_and_folder_choice_go_through_the_dialogs(host_env, tmp_path):
    env, bin_dir = host_env
    chosen = tmp_path / "out" / "saved.md"
    chosen.parent.mkdir()
    answer = tmp_path / "answer"
    args = recorder(bin_dir, "zenity", 'if [ -s "%s" ]; then cat "%s"; else exit 1; fi' % (answer, answer))
    calls = Calls(env)
    try:
        answer.write_text(str(chosen) + "\n")
        assert calls.call("chat_export", {"name": "a/b:c?", "text": "# 你好\n"}) == {"result": str(chosen)}
        got = args.read_text().splitlines()
        assert got[:4] == ["--file-selection", "--save", "--confirm-overwrite", "--filename=a_b_c_.md"]
        assert "--file-filter=Markdown | *.md" in got
        assert chosen.read_text() == "# 你好\n"
        answer.write_text("")
        assert calls.call("chat_export", {"name": "x", "text": "y"}) == {"result": None}

        answer.write_text(str(tmp_path) + "/\n")
        assert calls.call("chat_pick_dir", {"title": "选文件夹", "start": str(tmp_path)}) == {"result": str(tmp_path)}
        got = args.read_text().splitlines()
        assert got == ["--file-selection", "--directory", "--title=选文件夹", "--filename=%s/" % tmp_path]
        assert calls.call("chat_pick_dir", {"title": "t", "start": "/nonexistent"}) == {"result": str(tmp_path)}
        assert not any(a.startswith("--filename") for a in args.read_text().splitlines())
    finally:
        calls.close()


@pytest.mark.parametrize("caps,body", [("body body-markup", "a &amp; &lt;b&gt;"), ("body", "a & <b>")])
def test_a_notification_reaches_the_daemon_as_text(host_env, tmp_path, caps, body):
    env, _ = host_env
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                           text=True)
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        log = tmp_path / "notify.log"
        daemon = subprocess.Popen([PY, "-m", "dbusmock", "--template", "notification_daemon", "-l", str(log),
                                   "-p", json.dumps({"capabilities": caps})], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while subprocess.run(["gdbus", "introspect", "--session", "--dest", "org.freedesktop.Notifications",
                                  "--object-path", "/org/freedesktop/Notifications"], env=env,
                                 capture_output=True).returncode != 0:
                assert time.monotonic() < deadline, "the notification daemon did not come up"
                time.sleep(0.1)
            calls = Calls(env)
            try:
                assert calls.call("chat_notify", {"title": "会话 'x'", "body": "a & <b>", "sound": True}) == {
                    "result": None}
                assert calls.call("chat_notify", {"title": "t", "body": "quiet"}) == {"result": None}
            finally:
                calls.close()
            notes = [l for l in log.read_text().splitlines() if " Notify " in l]
            assert len(notes) == 2, notes
            assert '"会话 \'x\'" "%s"' % body in notes[0] and "sound-name" in notes[0], notes[0]
            assert "sound-name" not in notes[1]
        finally:
            daemon.terminate()
            daemon.wait(timeout=30)
    finally:
        bus.terminate()
        bus.wait(timeout=30)
