"""The real page in headless Chromium against the real backend, for the page tests.

    with DevServe(env) as served, Browser() as b:
        b.open(served.url)
        b.wait("#auth-email")
        b.answer({"login": err("BAD_CREDENTIALS|邮箱或密码错误")})
        b.click("#auth-go")
        assert b.wait_call("login")[0]["args"]["password"] == ""
        b.wait_text(".err-line", has="邮箱或密码错误")

DevServe runs `velto-dev serve` on a loopback port with a random token; Browser
steers client/tests/page/driver.mjs (playwright-core with Debian's chromium) one
JSON line at a time. Both end what they started on close.

The page draws again whenever its state changes (a status poll every few seconds,
an event), so a test never waits for an element and then reads it in a second step:
wait_text, wait_texts and wait_value wait for a value inside the page and hand back
the very value they waited for. Every wait waits for a state, with a generous limit
(the suite runs on a loaded 2-core machine), and a wait in vain says what it waited
for and what the page showed instead.

The tests drive the page as a user does: clicks, typing and keys, what the document
shows, and the bridge calls the page makes (recorded by the driver, which can also
answer chosen commands in the backend's stead and deliver backend events).
"""

import contextlib
import json
import os
import secrets
import select
import signal
import subprocess
import time

DEV = os.environ["VELTO_DEV"]
SOURCE = os.environ["VELTO_SOURCE_DIR"]
DRIVER = os.path.join(SOURCE, "client", "tests", "page", "driver.mjs")


class Child:
    """A child process that a with block ends."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DevServe(Child):
    def __init__(self, env, extra=()):
        self.token = secrets.token_hex(16)
        self.proc = subprocess.Popen([DEV, "serve", "--port", "0", "--token", self.token, *extra], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.close()
            raise RuntimeError("velto-dev serve did not start")
        self.base = json.loads(line)["listening"]
        self.url = f"{self.base}?token={self.token}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        # The exit undoes what the run changed (a system proxy through several runs of
        # the settings tool, a core's end), which takes a while on a loaded machine.
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


class PageError(AssertionError):
    pass


# How long a wait waits by default: far more than the page needs, so that only a page
# that never gets there fails it.
WAIT_MS = 45000

ANY = object()  # no condition beyond the value being there


class Browser(Child):
    def __init__(self):
        self.proc = subprocess.Popen(["node", DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     cwd=os.path.dirname(DRIVER))
        self.next_id = 0
        # Set once a call went unanswered: the driver may still be busy with it, and
        # its late answer would be taken for the next call's.
        self.broken = False

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "close"}) + "\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def call(self, op, **fields):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 90)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.broken = True
            raise PageError(f"the browser driver gave no answer to {op}")
        answer = json.loads(line)
        if "err" in answer:
            raise PageError(f"{op} failed: {answer['err']}")
        return answer["ok"]

    def open(self, url, **fields):
        return self.call("open", url=url, **fields)

    def reset(self):
        """Closes the page and forgets its answers, calls and held calls."""
        return self.call("reset")

    def reload(self):
        return self.call("reload")

    def eval(self, js):
        return self.call("eval", js=js)

    def click(self, sel):
        return self.call("click", sel=sel)

    def hover(self, sel):
        return self.call("hover", sel=sel)

    def dblclick(self, sel):
        return self.call("dblclick", sel=sel)

    def drag(self, sel, dx, dy=0):
        """The mouse pressed on the middle of `sel`, moved by dx, dy and released."""
        return self.call("drag", sel=sel, dx=dx, dy=dy)

    def fill(self, sel, text):
        return self.call("fill", sel=sel, text=text)

    def type(self, sel, text, delay=0):
        return self.call("type", sel=sel, text=text, delay=delay)

    def press(self, sel, key):
        return self.call("press", sel=sel, key=key)

    def wait(self, sel, state="visible", timeout=WAIT_MS):
        return self.call("wait", sel=sel, state=state, timeout=timeout)

    def wait_for(self, js, timeout=WAIT_MS):
        """Until the page expression is truthy; its value then."""
        return self.call("waitFn", js=js, timeout=timeout)

    def wait_value(self, js, want=ANY, has=ANY, start=ANY, what=None, timeout=WAIT_MS):
        """Until the page expression's value is there (not null/undefined), equals `want`,
        holds `has` (a substring of a string, an item or a substring of an item of a
        list) or starts with `start`; that value, from the same evaluation that met the
        wait."""
        fields = {"js": js, "what": what, "timeout": timeout}
        for name, value in (("want", want), ("has", has), ("start", start)):
            if value is not ANY:
                fields[name] = value
        return self.call("waitValue", **fields)["value"]

    def wait_text(self, sel, text=ANY, has=ANY, start=ANY, visible=False, timeout=WAIT_MS):
        """Until the first match of `sel` is there (and shown, with visible=True) with its
        text equal to `text`, holding `has` or starting with `start`; that text."""
        check = " || !el.checkVisibility()" if visible else ""
        js = (f"(() => {{ const el = document.querySelector({json.dumps(sel)});"
              f" return !el{check} ? null : el.innerText; }})()")
        return self.wait_value(js, want=text, has=has, start=start, what=f"the text of {sel}", timeout=timeout)

    def wait_texts(self, sel, texts=ANY, has=ANY, timeout=WAIT_MS):
        """Until the texts of all matches of `sel` are `texts` (or hold `has`; without
        either, until there is a match); that list."""
        empty = "l" if texts is not ANY else "(l.length ? l : null)"
        js = (f"(() => {{ const l = [...document.querySelectorAll({json.dumps(sel)})].map((e) => e.innerText);"
              f" return {empty}; }})()")
        return self.wait_value(js, want=texts, has=has, what=f"the texts of {sel}", timeout=timeout)

    def wait_long(self, sel, state="visible", limit=300):
        """wait for a whole VM start or creation, which on a loaded machine outlasts one
        call to the driver: rounds of 60 s until `limit` seconds have passed."""
        deadline = time.monotonic() + limit
        while True:
            try:
                return self.wait(sel, state=state, timeout=60000)
            except PageError:
                if time.monotonic() > deadline:
                    raise

    def shown(self, region="body", most=2000):
        """The visible text of `region`, its white space collapsed and cut to `most` characters."""
        try:
            text = self.eval(f"document.querySelector({json.dumps(region)})?.innerText ?? '(no {region})'")
        except PageError as e:
            return f"(unreadable: {e})"
        text = " ".join(str(text).split())
        return text if len(text) <= most else text[:most] + " …"

    def screenshot(self, path):
        return self.call("screenshot", path=str(path))

    def problems(self):
        return self.call("problems")

    def text(self, sel):
        """The text of the first match as the page has it now (None without one). What
        the test waits for, it reads with wait_text."""
        return self.eval(f"document.querySelector({json.dumps(sel)})?.innerText ?? null")

    def answer(self, answers):
        """Commands answered by the driver from now on: name -> ok(...), err(...), FAIL or None."""
        return self.call("answer", answers=answers)

    def calls(self, cmd=None):
        """The page's bridge calls so far, oldest first: {cmd, args, reply}; only `cmd`'s when
        given. A window call's cmd is "window:" and its name."""
        return [c for c in self.call("calls") if cmd is None or c["cmd"] == cmd]

    def wait_call(self, cmd, count=1, timeout=WAIT_MS):
        """Until `count` calls of `cmd` have had their reply; those calls."""
        return self.call("waitCall", cmd=cmd, count=count, timeout=timeout)

    def wait_made(self, cmd, count=1, timeout=WAIT_MS / 1000):
        """Until `count` calls of `cmd` have been made, answered or not (held); those calls."""
        deadline = time.monotonic() + timeout
        while True:
            made = self.calls(cmd)
            if len(made) >= count:
                return made
            if time.monotonic() > deadline:
                raise PageError(f"{len(made)} of {count} {cmd} call(s) made within {timeout} s;"
                                f" the page shows: {self.shown()}")
            time.sleep(0.05)

    def clock(self, pause=False, run=0):
        """The page's time (the page opened with clock=True): stopped a second ahead of
        where it is (or where it stood, when a loaded machine let it pass that stop on
        the way) and moved on exactly one more second, which fires the timers due by then at
        the stop (a timer of each second then runs in step with the stopped time); or
        moved on by `run` ms with the timers that fall due fired."""
        return self.call("clock", pause=pause, run=run)

    def emit(self, event, payload=None):
        """A backend event, delivered through the page's bridge."""
        return self.call("emit", event=event, payload=payload)

    def hold(self, cmd, timeout=WAIT_MS / 1000):
        """Answers `cmd` with HOLD from now on and waits until a call of it is held: a
        command the page polls (a status every few seconds) is parked there, and what its
        answer would draw stays undrawn until release."""
        self.answer({cmd: HOLD})
        deadline = time.monotonic() + timeout
        while True:
            held = self.call("held")
            if cmd in held:
                return
            if time.monotonic() > deadline:
                raise PageError(f"no {cmd} call was held within {timeout} s; held: {held}")
            time.sleep(0.05)

    def release(self, cmd, reply):
        """Answers the calls of `cmd` held by a HOLD answer; how many there were."""
        return self.call("release", cmd=cmd, reply=reply)

    def view(self):
        """The name of the view the document shows, or None."""
        return self.eval(VIEW_JS)

    def wait_view(self, name, timeout=WAIT_MS):
        return self.wait(VIEWS[name], timeout=timeout)


class BrowserPool:
    """One browser lent to one test after another. Starting Chromium costs a few
    processor-seconds, a fresh context for each page next to nothing. A browser that
    left a call unanswered, or could not be reset, is ended, and the next test gets a
    new one."""

    def __init__(self):
        self.idle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @contextlib.contextmanager
    def lend(self):
        b, self.idle = self.idle, None
        if b is None or b.proc.poll() is not None:
            if b is not None:
                b.close()
            b = Browser()
        try:
            yield b
        finally:
            if b.broken or b.proc.poll() is not None:
                b.close()
            else:
                try:
                    b.reset()
                    self.idle = b
                except (PageError, OSError, ValueError):
                    b.close()

    def close(self):
        if self.idle is not None:
            self.idle.close()
            self.idle = None


def ok(value):
    return {"ok": value}


def err(text):
    return {"err": text}


FAIL = {"fail": True}  # the request breaks off as a lost connection does
HOLD = {"hold": True}  # no answer until Browser.release

# What each of the frame's views draws, to tell from the document which one is shown.
VIEWS = {
    "boot": "#app > .boot",
    "auth": "main.page.auth",
    "empty": ".empty-hero",
    "setup": ".setup",
    "dash": ".vm-grid",
    "net": ".net-head",
    "settings": ".settings",
    "billing": ".billing",
}
VIEW_JS = f"Object.entries({json.dumps(VIEWS)}).find(([, sel]) => document.querySelector(sel))?.[0] ?? null"

# The sign-in form, and the password dialog, after an answer: the button is back and
# the error line says why it failed.
# Between the sign-in form and the view it lands on, neither form nor view is there:
# an element that has gone means "not settled yet", not an error.
SIGN_IN_SETTLED = ("document.getElementById('auth-go')?.disabled === false"
                   " && !!document.querySelector('.err-line')?.textContent")
PASSWORD_SETTLED = ("document.querySelector('.dlg [data-act=pw-go]')?.disabled === false"
                    " && !!document.querySelector('.dlg .err-line')?.textContent")


def open_settings(b, group=None):
    """Goes to the settings page through its tab, and to `group` there when given."""
    b.click("[data-act=nav][data-key=settings]")
    b.wait(".set-row")
    if group:
        b.click(f"[data-act=set-group][data-g={group}]")
        b.wait(f".set-g.on[data-g={group}]")


NO_VMS = {"vms": [], "selected": "", "running": 0, "max_running": 3, "corvane_found": True, "template_ready": False,
          "image_version": ""}

# A signed-in account with no VM, answered in the backend's stead; commands not
# named here go to the real backend.
SIGNED_IN = {
    "session_info": ok({"logged_in": True, "email": "a@b.c", "server_url": "", "app_version": "0.2.47",
                        "platform": "macos"}),
    "account_info": ok({"user_id": 7, "email": "a@b.c", "vm_count": 0, "device_count": 0,
                        "capabilities": {"auto_renew": False}}),
    "list_vms": ok(NO_VMS),
    "client_announcements": ok([]),
}


# Every character the page shows must be covered by a shipped web font of the
# interface stack, so that no text falls back to whatever the machine has.
UNCOVERED_JS = r"""(() => {
  const families = ['Inter Variable', 'Noto Sans SC Variable', 'Newsreader Variable', 'Noto Serif SC Variable',
                    'JetBrains Mono Variable'];
  const ranges = [];
  for (const sheet of document.styleSheets) {
    let rules;
    try { rules = sheet.cssRules; } catch (e) { continue; }
    for (const r of rules) {
      if (!(r instanceof CSSFontFaceRule)) continue;
      const fam = r.style.getPropertyValue('font-family').replace(/['"]/g, '').trim();
      if (!families.includes(fam)) continue;
      for (const part of (r.style.getPropertyValue('unicode-range') || 'U+0-10FFFF').split(',')) {
        const m = /U\+([0-9a-f]+)(?:-([0-9a-f]+))?/i.exec(part.trim());
        if (m) ranges.push([parseInt(m[1], 16), parseInt(m[2] || m[1], 16)]);
      }
    }
  }
  const seen = new Set();
  const texts = [document.body.innerText];
  for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) texts.push(el.placeholder);
  for (const el of document.querySelectorAll('input:not([type=password]), textarea')) texts.push(el.value);
  for (const text of texts) for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp <= 0x20 || seen.has(ch)) continue;
    if (!ranges.some(([a, b]) => cp >= a && cp <= b)) seen.add(ch);
  }
  const failed = [...document.fonts].filter((f) => f.status === 'error').map((f) => f.family);
  return { uncovered: [...seen].join(''), failed, ranges: ranges.length };
})()"""


def assert_finished_look(browser, shot):
    """Fonts loaded, every glyph covered by a shipped font, every style sheet applied."""
    browser.screenshot(shot)
    report = browser.eval(UNCOVERED_JS)
    assert report["ranges"] > 100, "the web fonts' style sheet is not loaded"
    assert report["failed"] == [], f"web fonts failed to load: {report['failed']}"
    assert report["uncovered"] == "", f"characters without a shipped font: {report['uncovered']!r}"
    styled = browser.eval("getComputedStyle(document.body).backgroundColor")
    assert styled != "rgba(0, 0, 0, 0)", "style.css is not applied"
    assert browser.problems() == []
