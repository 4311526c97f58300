"""The demo as a newcomer goes through it: scripts/run in a fresh home, then the real
window on its virtual display, driven by what it shows (buttons and fields found by
name through the accessibility tree, clicked and typed into through the X server).

The first run signs in at the address the script prints, creates a VM, checks the
card's host exec from a terminal and a streamed chat answer; edits and resends the
first message and switches the language there and back; opens the VM's apps as windows
(fusion), the shared folder in the file manager and binds Feishu; then stops, resets
and deletes the VM and creates it again. A second run in the same home opens the VM
the first one left, then twice deletes the VM and creates one whose first start the
service refuses once: the creation shows the error and keeps the half-made VM; the
first time its retry brings that VM up, the second time its way back leads to the VM's
card with the error, and the card's open brings it up. Ctrl+C ends each run.

Each step leaves a picture of the window (of the whole display for the fusion steps,
whose windows lie over it) in <build>/demo-shots/ (step number and name). A failed
check is noted, with the piece of work it waits for when it waits for one, and the
flow goes on with the next step it can reach; a step the rest of its run needs ends
that run. The test fails at the end with every noted step."""
import contextlib
import json
import os
import re
import select
import shutil
import signal
import ssl
import subprocess
import time
import urllib.request

import pytest

from desktop import Window, a11y_nodes, end_group, search, wait_for_main_window, wait_until
from page_harness import DevServe
from test_run_script import ADDRESS, DISPLAY_HINT, Run, group_alive, processes_with, run_env
from test_run_script import sign_in as sign_in_form

SOURCE = os.environ["VELTO_SOURCE_DIR"]
BUILD = os.environ["VELTO_BUILD_DIR"]
SHOTS = os.path.join(BUILD, "demo-shots")
# A creation: the image's import, the VM's first boot and its VPN.
CREATE_SECONDS = 900
# A start, a stop, a reset or a delete.
VM_SECONDS = 600
DONE = "INFO  task   全部完成"  # the creation's last progress line in the client's log
# The host-exec check's stages: the login, the link's files, the way back to the host,
# the mount of the host folder and the assistant's launch command.
CHECK_STAGES = ("宿主 → 虚拟机 ssh 登录正常", "本机执行配置在", "虚拟机 → 宿主执行正常", "宿主文件夹已挂到", "启动命令：")


# A line of the console's log box: time, level, area, message.
LOG_LINE = re.compile(r"^\d\d:\d\d:\d\d (DEBUG|INFO|WARN|ERROR) ")


# What a failed check raises: an assertion, a helper program that failed or hung, or
# pytest.fail (scripts/run that ended before its address line).
FAILURES = (AssertionError, subprocess.SubprocessError, pytest.fail.Exception)


class StepFailed(Exception):
    """A step that the rest of its run cannot do without failed (it is noted)."""


class Steps:
    """The flow's numbered steps: each one's picture, and the checks that failed."""

    def __init__(self):
        shutil.rmtree(SHOTS, ignore_errors=True)
        os.makedirs(SHOTS)
        self.number = 0
        self.window = None
        self.failed = []
        self.started = time.monotonic()

    def done(self, name, whole_display=False):
        self.number += 1
        print(f"step {self.number:02d} {name}: at {time.monotonic() - self.started:.0f} s", flush=True)
        if self.window is None:
            return
        path = os.path.join(SHOTS, f"{self.number:02d}-{name}.png")
        with contextlib.suppress(subprocess.SubprocessError, OSError, AssertionError):
            self.window.clear_selection()
            if whole_display:
                self.window.x("import", "-window", "root", path)
            else:
                self.window.screenshot(path)

    @contextlib.contextmanager
    def check(self, name, waits_for="", whole_display=False):
        """A step whose failure is noted; the flow goes on after it. `waits_for` names
        the piece of work the step needs while that is still being made. The step's
        picture is of the client's window, where another window over it comes out black;
        `whole_display` takes the display's instead, for the steps that open windows of
        their own."""
        try:
            yield
        except FAILURES as e:
            self.note(name, waits_for, e)
        finally:
            self.done(name, whole_display)

    @contextlib.contextmanager
    def step(self, name, waits_for=""):
        """A step the rest of the run needs: its failure is noted and ends the run."""
        try:
            yield
        except FAILURES as e:
            self.note(name, waits_for, e)
            self.done(name)
            raise StepFailed(name) from None
        self.done(name)

    def note(self, name, waits_for, error):
        text = f"step {self.number + 1:02d} {name}" + (f" (waits for {waits_for})" if waits_for else "")
        self.failed.append(f"{text}: {str(error)[:3000]}")
        print("FAILED " + self.failed[-1], flush=True)


class Demo:
    """One scripts/run in `home`, and its window once it shows."""

    def __init__(self, home):
        self.home = home
        self.run = Run(home)
        self.window = None
        self.authority = ""

    def attach(self, steps):
        """Reads the script's lines up to the address and finds the window."""
        # A run after a change of the tree builds first, which takes minutes on a busy machine.
        hint = self.run.read_until(DISPLAY_HINT, 1800)
        self.server, self.email, self.password = self.run.read_until(ADDRESS).groups()
        _, _, display, self.authority = hint.groups()
        # The run's session bus leads to its accessibility bus.
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=self.authority,
                   DBUS_SESSION_BUS_ADDRESS=self.run_env()["DBUS_SESSION_BUS_ADDRESS"])
        self.window = Window(env, wait_for_main_window(env, self.run.proc))
        steps.window = self.window

    def log(self):
        try:
            return (self.home / ".local/share/VELTO/logs/velto.log").read_text(encoding="utf-8")
        except FileNotFoundError:
            return ""

    def text(self):
        """What the page shows, without the lines of the console's log box (which repeat
        the words of every earlier step)."""
        return "\n".join(line for line in self.window.page_text().splitlines() if not LOG_LINE.match(line))

    def wait_for_text(self, wanted, seconds=60):
        self.window.wait_for_text(wanted, seconds, self.text)

    def run_env(self):
        return run_env(self.home)

    def wait_for_dev(self):
        """Until velto-dev, which the run builds beside the window, is built: its build
        (cmake in the source folder) has ended, and its log, which the script names,
        says no step failed."""
        wait_until("velto-dev to be built", lambda: not building_dev(), 1800)
        path = self.home / ".velto-sim" / "velto-dev-build.log"
        log = path.read_text(errors="replace") if path.exists() else ""
        assert "FAILED: " not in log and "build stopped" not in log, f"velto-dev did not build:\n{log[-3000:]}"

    def vms(self):
        """`build/bin/velto-dev call list_vms` in that shell: the VM list's records."""
        self.wait_for_dev()
        got = subprocess.run(["build/bin/velto-dev", "call", "list_vms", "{}"], env=self.run_env(), cwd=SOURCE,
                             capture_output=True, text=True, timeout=300)
        lines = got.stdout.strip().splitlines()
        last = json.loads(lines[-1]) if lines else {}
        assert "result" in last, f"velto-dev call list_vms: {got.stdout[-2000:]}{got.stderr[-2000:]}"
        return last["result"]["vms"]

    def only_vm(self):
        vms = self.vms()
        assert len(vms) == 1, f"list_vms: {vms}"
        return vms[0]

    def set_faults(self, rules):
        """The service stand-in's fault rules, set through its control endpoint with the
        run's own CA."""
        ctx = ssl.create_default_context(cafile=self.run_env()["VELTO_TEST_CA_FILE"])
        req = urllib.request.Request(self.server + "/_sim/faults", data=json.dumps({"rules": rules}).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=ctx, timeout=30):
            pass

    def interrupt(self):
        """Ctrl+C in the script's terminal: SIGINT to its process group. Returns the
        script's status once it ended (None when it did not within two minutes)."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.run.proc.pid, signal.SIGINT)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.run.proc.wait(timeout=120)
        self.read_rest(30)
        return self.run.proc.returncode

    def read_rest(self, seconds):
        """What the script printed after the address, up to the end of its output."""
        out = self.run.proc.stdout
        rest = b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and select.select([out], [], [], 1)[0]:
            chunk = os.read(out.fileno(), 65536)
            if not chunk:
                break
            rest += chunk
        self.run.lines += rest.decode(errors="replace").splitlines()

    def close(self):
        end_group(self.run.proc)
        self.run.proc.stdout.close()
        print("\n".join(self.run.lines[-40:]))
        for name in (".velto-sim/client.out", ".local/share/VELTO/logs/velto.log"):
            if (self.home / name).exists():
                print(f"--- {name}\n" + (self.home / name).read_text(errors="replace")[-6000:])


def building_dev():
    """Whether a build of velto-dev runs in the source folder."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if argv[0].endswith(b"cmake") and b"velto-dev" in argv and \
                    os.readlink(f"/proc/{pid}/cwd") == os.path.realpath(SOURCE):
                return True
        except OSError:
            pass
    return False


def run_part(home, steps, label, *parts):
    """scripts/run for parts of the flow, ended with Ctrl+C, which is checked: the run
    and everything it started end, and it printed no Python traceback."""
    demo = Demo(home)
    try:
        with steps.step(f"{label}-window"):
            demo.attach(steps)
        for part in parts:
            part(demo, steps)
    except StepFailed:
        pass
    finally:
        steps.window = None  # the window goes with the run
        with steps.check(f"{label}-ctrl-c"):
            status = demo.interrupt()
            output = "\n".join(demo.run.lines)
            assert status is not None, "Ctrl+C did not end scripts/run within two minutes"
            print(f"scripts/run ended with status {status} after Ctrl+C")
            assert "Traceback" not in output, f"scripts/run printed a traceback:\n{output[-4000:]}"
            wait_until("every program of the run to end", lambda: not group_alive(demo.run.proc.pid) and not (
                demo.authority and processes_with(os.path.dirname(demo.authority))), 60)
        demo.close()


def sign_in(demo):
    """Signs in with the script's last line."""
    sign_in_form(demo.window, demo.server, demo.email, demo.password)
    demo.wait_for_text(f"{demo.email}\n版本 ", 120)


def failed_creation(demo):
    """The creation view's text while it shows a failure (with its retry button)."""
    if not demo.window.controls("重试"):
        return ""
    text = demo.text()
    return text if "正在创建「" in text else ""


def start_creation(demo):
    """创建虚拟机 → the new-VM dialog (with the name it proposes) → 创建."""
    w = demo.window
    w.click("创建虚拟机")
    wait_until("the new-VM dialog", lambda: w.controls("创建"))
    w.click("创建")
    demo.wait_for_text("正在创建「")


def create_vm(demo, steps, label):
    """A creation through to its last progress line, with the console showing the VM
    running, and velto-dev seeing it run too."""
    done_before = demo.log().count(DONE)
    with steps.step(f"{label}-creating"):
        start_creation(demo)
    with steps.step(f"{label}-done"):
        wait_until("the creation to end",
                   lambda: demo.log().count(DONE) > done_before or failed_creation(demo), CREATE_SECONDS)
        assert demo.log().count(DONE) > done_before, f"the creation failed:\n{failed_creation(demo)}"
        demo.wait_for_text("我的虚拟机\n")
        demo.wait_for_text("运行中")
    with steps.check(f"{label}-list-vms"):
        vm = demo.only_vm()
        assert vm["state"] == "running", vm
        wait_until("the card to name the VM",
                   lambda: [n["name"] for n in demo.window.controls(vm["name"])] == [vm["name"]], 30)


def delete_vm(demo, steps, label):
    """删除 on the card and in its dialog, until the set-up view is back."""
    w = demo.window
    with steps.step(label):
        w.click("删除")
        wait_until("the delete dialog", lambda: [n["dialog"].startswith("删除「") for n in w.controls("删除")] == [True])
        w.click("删除")
        wait_until("the set-up view", lambda: w.controls("创建虚拟机"), VM_SECONDS)
    with steps.check(f"{label}-list-vms"):
        assert not demo.vms()


def vm_shows(demo, state_word):
    """Waits until the card is not busy and shows the run state, with no error on the
    page (an alert: the problem card of a failed operation, an error line); returns
    the page's text."""
    demo.wait_for_text(state_word, VM_SECONDS)
    wait_until("the card's buttons", lambda: any(n["enabled"] for n in demo.window.controls("打开")), VM_SECONDS)
    text = demo.text()
    assert not demo.window.controls("", "notification", any_name=True), f"the page shows an error:\n{text}"
    return text


def host_exec_check(demo, steps):
    """The card's 本机执行CC: its dialog has host exec on (switching it on when it is
    off) and ready; then the check its dialog names passes every stage in a terminal
    on this computer, in a project folder."""
    w = demo.window
    with steps.check("hostx-ready"):
        w.click("本机执行CC")
        # The first time, the feature's tips come first and lead on to the dialog.
        wait_until("the host-exec dialog or its tips",
                   lambda: w.controls("知道了") or w.controls("开启本机执行") or w.controls("关闭本机执行"))
        if w.controls("知道了"):
            w.click("知道了")
            wait_until("the host-exec dialog", lambda: w.controls("开启本机执行") or w.controls("关闭本机执行"))
        if w.controls("开启本机执行"):
            w.click("开启本机执行")
            demo.wait_for_text("本机执行已开启")
            w.click("本机执行CC")
        demo.wait_for_text("已就绪，", 180)
        # One read: the page can redraw between two.
        wait_until("the dialog's check command", lambda: any(
            f"{name} --velto-check" in text for text in [demo.text()] for name in ("cc", "claude")))
    with steps.check("hostx-check", waits_for="the assistant check in the demo's VM"):
        project = demo.home / "project"
        project.mkdir(exist_ok=True)
        # The host commands' folder is on a new terminal's PATH (the shell start files).
        env = dict(demo.run_env(), PATH=f"{demo.home}/.local/share/VELTO/bin:{os.environ['PATH']}")
        got = subprocess.run(["cc", "--velto-check"], cwd=project, env=env, capture_output=True, text=True,
                             timeout=300)
        out = got.stdout + got.stderr
        print(out)
        passed = [stage for stage in CHECK_STAGES if f"  ✓ {stage}" in out]
        assert passed == list(CHECK_STAGES), f"cc --velto-check passed {len(passed)} of 5 stages:\n{out}"
        assert got.returncode == 0 and out.rstrip().endswith("全部正常。"), out
        assert "VELTO [" not in out, f"the check warned:\n{out}"
    with contextlib.suppress(AssertionError):
        w.click("关闭")
        wait_until("the dialog to close", lambda: not w.controls("关闭本机执行"))


# The assistant's answer in the demo's chat, and the pieces it streams it in.
REPLY_PIECES = ["echo: ", "hello ", "from ", "the ", "demo"]
REPLY = "".join(REPLY_PIECES)


def guest_scenarios(demo):
    """Where the assistant in each of the run's VMs reads how to answer: the file in its
    user's home, in the folder the hypervisor's stand-in keeps the VM's disk in."""
    homes = (demo.home / ".velto-sim" / "corvane").glob("**/guest/home/vmuser")
    found = [home / ".velto-claude-scenario.json" for home in homes if "Snapshots" not in home.parts]
    assert found, "no VM user's home in the hypervisor stand-in's folders"
    return found


def chat_check(demo, steps):
    """The console's chat card opens the chat page on the demo's VM; a message typed
    there starts a session with the assistant in the VM, whose answer shows piece by
    piece as it streams."""
    w = demo.window
    with steps.check("chat", waits_for="the chat page against the demo's VM"):
        w.click("打开 Claude 对话")
        # The first time, the feature's tips come first.
        if w.shows("知道了", seconds=10):
            w.click("知道了")
        # The assistant in a new VM is not signed in: the page offers a terminal for it
        # (登录 Claude), where the user's first session signs in; then 已登录.
        if w.shows("已登录", seconds=60):
            env = dict(demo.run_env(), PATH=f"{demo.home}/.local/share/VELTO/bin:{os.environ['PATH']}")
            got = subprocess.run(["cc"], cwd=demo.home / "project", env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=300)
            assert got.returncode == 0 and "Login successful." in got.stdout, got.stdout + got.stderr
            w.click("已登录")
        composer = "描述任务，支持粘贴截图"
        wait_until("the chat composer",
                   lambda: [n for n in w.controls("", "entry", any_name=True) if composer in n["name"]], 120)
        name = next(n["name"] for n in w.controls("", "entry", any_name=True) if composer in n["name"])
        # The assistant streams its answer in pieces, as a long answer comes, and sends
        # each next piece only once this test has seen the last one in the window.
        scenarios = guest_scenarios(demo)
        seen_files = [path.with_name(".velto-claude-seen") for path in scenarios]
        for path in seen_files:
            path.unlink(missing_ok=True)
        for path in scenarios:
            path.write_text(json.dumps({"reply": REPLY, "chunks": REPLY_PIECES, "seen": ".velto-claude-seen"}))
        w.fill(name, "hello from the demo")
        w.x("xdotool", "key", "--window", w.window, "Return")
        shown = set()

        def answered():
            for line in chat_text(demo).splitlines():
                piece = line[line.find("echo:"):].strip()
                if "echo:" in line and REPLY.startswith(piece):
                    shown.add(piece)
            for path in seen_files:
                path.write_text(str(len(shown)))
            return REPLY in shown

        try:
            wait_until("the assistant's answer", answered, 300)
        finally:
            for path in scenarios + seen_files:
                path.unlink(missing_ok=True)
        assert len(shown) >= 3, f"the answer came in fewer than three visible steps: {sorted(shown, key=len)}"


def chat_text(demo):
    """The page's text, read from outside the composer (select-all there would copy
    only its own text)."""
    demo.window.x("xdotool", "key", "--window", demo.window.window, "Tab")
    return demo.text()


# The first message as edited, the answer to it and the file the assistant writes then.
EDITED = "hello again from the demo"
EDITED_REPLY = "echo: a file for the demo"
EDITED_WRITE = {"path": "demo-notes.txt", "text": "one\ntwo\nthree\n"}
# The changes button in the chat's header: its file count, lines added and removed.
CHANGES = re.compile(r"^(?:改动|Changed) (\d+) \S+ \+(\d+) −(\d+)$")


def chat_shows(demo):
    """How often the chat page shows the edited message and its answer (lines of its
    text that are exactly them), and the counts of its changes button."""
    lines = chat_text(demo).splitlines()
    counts = [tuple(m.groups()) for n in demo.window.controls("", any_name=True) for m in [CHANGES.match(n["name"])]
              if m]
    return {"message": lines.count(EDITED), "answer": lines.count(EDITED_REPLY), "changes": counts}


def go_to(demo, tab):
    """Clicks the main navigation's tab named `tab` (the topmost control of that name:
    a settings group can be named so too)."""
    w = demo.window
    found = wait_until(f"the tab {tab!r}", lambda: w.controls(tab))
    n = min(found, key=lambda n: n["y"])
    w.click_at(n["x"] + n["w"] // 2, n["y"] + n["h"] // 2)


def chat_edit_check(demo, steps):
    """On the chat page after the first answer: the first message's 编辑 (under it
    while the pointer is over it) opens it in an editor; edited and resent, it gets a
    new answer that writes a file. Then the language switched to English and back,
    each message and its answer shows once and the changes button keeps its counts."""
    w = demo.window
    shown = {}
    with steps.check("chat-edit", waits_for="edit and resend against the demo's VM"):
        # The pointer over the message's line (its time, the first on the page) shows its buttons.
        stamp = wait_until("the first message's time", lambda: [n for n in a11y_nodes(w.env) if n["role"] == "static"])[0]

        def hovered():
            w.x("xdotool", "mousemove", str(stamp["x"] + stamp["w"] // 2), str(stamp["y"] + stamp["h"] // 2))
            return w.controls("编辑")

        [edit] = wait_until("the message's 编辑", hovered)
        w.click_at(edit["x"] + edit["w"] // 2, edit["y"] + edit["h"] // 2)
        [editor] = wait_until("the message's editor", lambda: [
            n for n in w.controls("", "entry", any_name=True) if n.get("text") == "hello from the demo"])
        w.click_at(editor["x"] + editor["w"] // 2, editor["y"] + editor["h"] // 2)
        w.focus()
        w.x("xdotool", "key", "--window", w.window, "ctrl+a", "BackSpace")
        w.x("xdotool", "type", "--window", w.window, EDITED)
        wait_until("the editor to hold the edited message",
                   lambda: [n for n in w.controls("", "entry", any_name=True) if n.get("text") == EDITED])
        scenarios = guest_scenarios(demo)
        for path in scenarios:
            path.write_text(json.dumps({"reply": EDITED_REPLY, "write": EDITED_WRITE}))
        try:
            w.click("重新发送")
            shown.update(wait_until("the new answer and the changes", lambda: next(
                (got for got in [chat_shows(demo)] if got["answer"] and got["changes"]), None), 180))
        finally:
            for path in scenarios:
                path.unlink(missing_ok=True)
        print(f"the chat page after the resend: {shown}")
    with steps.check("chat-language"):
        before = chat_shows(demo)
        assert before == shown, f"the chat page after the answer: {before}"
        go_to(demo, "设置")
        w.click("通用")
        w.click("English")
        go_to(demo, "Chat")
        english = wait_until("the English chat page", lambda: next(
            (got for got in [chat_shows(demo)] if got["answer"]), None))
        assert english == before, f"in English the chat page shows {english}, before {before}"
        go_to(demo, "Settings")
        w.click("General")
        w.click("中文")
        go_to(demo, "对话")
        after = wait_until("the chat page again", lambda: next((got for got in [chat_shows(demo)] if got["answer"]), None))
        assert after == before, f"after the language went back the chat page shows {after}, before {before}"
    with contextlib.suppress(AssertionError):
        w.click("控制台")
        demo.wait_for_text("本机执行CC")


def drawn(demo, suffix, prefix=""):
    """Whether a shown window of the demo's display named so has drawn its content: inside
    its border a fusion window shows one colour until the first picture of the VM's
    window comes."""
    env = demo.window.env
    for i in search(env, "--onlyvisible", "--name", "."):
        name = subprocess.run(["xdotool", "getwindowname", i], env=env, capture_output=True, text=True,
                              timeout=60).stdout.strip()
        if not (name.startswith(prefix) and name.endswith(suffix)):
            continue
        picture = subprocess.run(["import", "-window", i, "png:-"], env=env, capture_output=True, timeout=60).stdout
        colours = subprocess.run(["convert", "png:-", "-shave", "8x8", "-format", "%k", "info:"], input=picture,
                                 capture_output=True, timeout=60).stdout.strip()
        if colours.isdigit() and int(colours) > 1:
            return True
    return False


def fusion_check(demo, steps):
    """融合模式启动 on the running VM's card opens the VM's Claude Desktop as a window
    of the demo's display; the same launch of the VM's terminal, which the page does
    not offer, through velto-dev serve in the run's shell opens the terminal's."""
    w = demo.window
    vm = {}
    with steps.check("fusion-claude", waits_for="the fusion launch in the demo's VM", whole_display=True):
        vm.update(demo.only_vm())
        w.click("融合模式启动")
        # The first time, the feature's tips come first and lead on to the launch.
        if w.shows("知道了", seconds=10):
            w.click("知道了")
        wait_until("the app's window with its content", lambda: drawn(demo, f"Claude · {vm['name']}", "Claude"),
                   VM_SECONDS)
    # A launch's window lasts as long as the program that launched it, here velto-dev serve,
    # which ends after the step's picture.
    with contextlib.ExitStack() as serving:
        with steps.check("fusion-terminal", waits_for="the fusion launch in the demo's VM", whole_display=True):
            assert vm, "no VM"
            served = serving.enter_context(DevServe(demo.run_env()))
            req = urllib.request.Request(f"{served.base}__velto/invoke/fusion_launch",
                                         data=json.dumps({"id": vm["id"], "which": "terminal"}).encode(),
                                         headers={"X-Velto-Token": served.token, "Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=VM_SECONDS) as r:
                reply = json.loads(r.read())
            assert reply.get("ok", "").startswith("终端"), f"fusion_launch: {reply}"
            wait_until("the terminal's window with its content",
                       lambda: drawn(demo, f" · {vm['name']}", "Terminal"), VM_SECONDS)
    # Without a window manager the app's window stays over the client's: the client's
    # comes to the top as a click on it brings it there.
    with contextlib.suppress(subprocess.SubprocessError):
        w.x("xdotool", "windowraise", w.window)


def share_open_check(demo, steps):
    """打开 beside the card's shared folder hands the folder to the desktop's file
    manager (through xdg-open; here the one the test registers in the run's home)."""
    w = demo.window
    with steps.check("share-open"):
        folder = demo.only_vm()["share_dir"]
        assert folder, "the VM has no shared folder"
        opened = demo.home / "file-manager-opened"
        apps = demo.home / ".local/share/applications"
        apps.mkdir(parents=True, exist_ok=True)
        files = demo.home / "files"
        files.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{opened}.new' && mv '{opened}.new' '{opened}'\n")
        files.chmod(0o755)
        (apps / "demo-files.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Files\nExec={files} %f\nMimeType=inode/directory;\n")
        (demo.home / ".config").mkdir(exist_ok=True)
        (demo.home / ".config/mimeapps.list").write_text("[Default Applications]\ninode/directory=demo-files.desktop\n")
        w.click("打开共享文件夹")
        wait_until("the file manager", opened.exists)
        assert opened.read_text() == folder + "\n", f"the file manager was given {opened.read_text()!r}"


def feishu_check(demo, steps):
    """扫码绑定 in the settings opens the Feishu authorization page in a window; its
    确认授权 (what a phone's scan does) binds, and the settings show the binding."""
    w = demo.window
    with steps.check("feishu-bind", waits_for="the Feishu binding in the demo"):
        go_to(demo, "设置")
        w.click("账号")
        w.click("扫码绑定")
        wait_until("the authorization window", lambda: search(w.env, "--onlyvisible", "--name", "^用飞书扫码绑定$"))
        # The page's own dialog is open beside it, so the button is looked for in
        # every window of the client.
        [ok] = wait_until("its 确认授权", lambda: [n for n in a11y_nodes(w.env) if n["role"] == "push button" and
                                                    n["name"] == "确认授权" and n.get("w", 0) > 0])
        w.click_at(ok["x"] + ok["w"] // 2, ok["y"] + ok["h"] // 2)
        demo.wait_for_text("已绑定：", 120)
        assert w.shows("解除绑定"), "the bound account has no 解除绑定"
    with contextlib.suppress(AssertionError):
        go_to(demo, "控制台")
        demo.wait_for_text("本机执行CC")


def first_run(demo, steps):
    w = demo.window
    with steps.step("sign-in"):
        sign_in(demo)
    create_vm(demo, steps, "create")
    with steps.check("card"):
        text = demo.text()
        for wanted in ("运行中", "VPN 已连接", "出口："):
            assert wanted in text, f"the card does not show {wanted!r}:\n{text}"
        assert w.shows("本机执行CC"), "the card has no host-exec button"
    with steps.check("card-ssh", waits_for="the SSH details on the card"):
        vm = demo.only_vm()
        assert vm["ssh_cmd"] and vm["ssh_pass"], f"list_vms gives no SSH login: {vm}"
        text = demo.text()
        assert vm["ssh_cmd"] in text and "密码" in text, f"the card does not show {vm['ssh_cmd']!r}:\n{text}"
        assert vm["ssh_pass"] not in text, "the password stays hidden until asked for"
    with steps.check("usr-local-bin"):
        assert sorted(os.listdir("/usr/local/bin")) == USR_LOCAL_BIN
    host_exec_check(demo, steps)
    chat_check(demo, steps)
    chat_edit_check(demo, steps)
    fusion_check(demo, steps)
    share_open_check(demo, steps)
    feishu_check(demo, steps)
    with steps.step("stop"):
        w.click("关机")
        vm_shows(demo, "未运行")
    with steps.check("stop-list-vms"):
        assert demo.only_vm()["state"] == "poweroff"
    with steps.step("reset"):
        w.click("恢复出厂")
        wait_until("the reset dialog", lambda: [n["dialog"].endswith("」恢复出厂？") for n in w.controls("恢复出厂")] == [True])
        w.click("恢复出厂")
        wait_until("the reset to start", lambda: "」恢复出厂" in demo.log())
        vm_shows(demo, "未运行")
    delete_vm(demo, steps, "delete")
    create_vm(demo, steps, "create-again")


def second_run(demo, steps):
    w = demo.window
    with steps.step("second-run-sign-in"):
        # The first run's keyring went with it, so the sign-in is asked for again.
        sign_in(demo)
        vm_shows(demo, "未运行")
    with steps.step("open"):
        w.click("打开")
        assert "运行中" in vm_shows(demo, "VPN 已连接")
    with steps.check("open-list-vms"):
        assert demo.only_vm()["state"] == "running"


def failed_create(demo, steps, label):
    """A creation whose first start the service refuses, once, after the VM was
    recorded: the creation view shows the service's error and offers a retry, and the
    half-made VM is kept, stopped. Returns its record (empty when velto-dev failed)."""
    delete_vm(demo, steps, f"{label}-make-room")
    with steps.step(f"{label}-creating"):
        demo.set_faults([{"method": "POST", "path": "/api/devices", "status": 503, "times": 1,
                          "body": {"code": "SERVICE_UNAVAILABLE", "error": "服务暂时不可用"}}])
        start_creation(demo)
    with steps.step(f"{label}-failed", waits_for="the retry after a failed create"):
        wait_until("the creation to fail", lambda: failed_creation(demo), CREATE_SECONDS)
        assert "服务暂时不可用" in failed_creation(demo), failed_creation(demo)
    made = {}
    with steps.check(f"{label}-list-vms"):
        made.update(demo.only_vm())
        assert made["state"] == "poweroff", f"the half-made VM is kept, stopped: {made}"
    return made


def started_the_vm_left(demo, steps, label, made):
    """The start after a failed creation brought up the VM that creation left."""
    with steps.check(f"{label}-list-vms"):
        vm = demo.only_vm()
        assert vm["state"] == "running" and vm["id"] == made.get("id"), f"not the VM it left, running: {vm}"


def failed_create_and_retry(demo, steps):
    """重试 on the creation view starts the half-made VM."""
    made = failed_create(demo, steps, "fail")
    with steps.step("retry", waits_for="the retry after a failed create"):
        demo.window.click("重试")
        wait_until("the retry to end", lambda: "我的虚拟机\n" in demo.text() or failed_creation(demo), VM_SECONDS)
        assert "运行中" in vm_shows(demo, "VPN 已连接")
    started_the_vm_left(demo, steps, "retry", made)


def failed_create_and_back(demo, steps):
    """返回 from the failed creation: the console's card shows the half-made VM with
    the error, and its 打开 starts it."""
    w = demo.window
    made = failed_create(demo, steps, "fail-again")
    with steps.step("back-to-card", waits_for="the retry after a failed create"):
        w.click("返回")
        demo.wait_for_text("我的虚拟机\n")
        text = demo.text()
        assert "未运行" in text and "设备注册失败" in text and "服务暂时不可用" in text, text
        assert w.shows(made.get("name", "虚拟机 1")), "the card names the half-made VM"
    with steps.step("open-half-made"):
        w.click("打开")
        assert "运行中" in vm_shows(demo, "VPN 已连接")
    started_the_vm_left(demo, steps, "open-half-made", made)


# What /usr/local/bin holds before the flow; the demo installs nothing there.
USR_LOCAL_BIN = sorted(os.listdir("/usr/local/bin"))


def test_newcomer_demo_flow(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the demo's VM runs in namespaces of its own, which needs root here")
    if os.path.realpath(BUILD) != os.path.realpath(os.path.join(SOURCE, "build")):
        pytest.skip("scripts/run builds the dev preset's tree, and this is another one")
    home = tmp_path / "home"
    # The pre-check reads the free disk space through the Mac's df, played by its
    # stand-in: a fixed answer, so that a full disk on the test machine is not taken
    # for the client's fault.
    mac = home / ".velto-sim" / "macos"
    mac.mkdir(parents=True)
    (mac / "df.json").write_text(json.dumps({"available_kib": 200 << 20}))
    steps = Steps()
    run_part(home, steps, "first-run", first_run)
    run_part(home, steps, "second-run", second_run, failed_create_and_retry, failed_create_and_back)
    with steps.check("usr-local-bin-after"):
        assert sorted(os.listdir("/usr/local/bin")) == USR_LOCAL_BIN
    print(f"the flow took {time.monotonic() - steps.started:.0f} s")
    if steps.failed:
        pytest.fail("\n".join(steps.failed))
