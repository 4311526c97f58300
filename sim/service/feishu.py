"""Feishu binding and relay of the service stand-in.

Per account: `available`, `bound`, `name`, `bound_at`, `n_ask`, `n_done` (GET
/api/feishu and every binding call answer them). Binding: POST /api/feishu/bind/start
answers an authorization page on the stand-in itself,
https://localhost:<port>/_feishu/authorize?sid=..., and a redirect address there
(/_feishu/callback, which nobody should ever load). The page waits until it is
"scanned", by its own buttons (confirm or refuse, in the phone's stead) or by a test
(/_sim/feishu/scan), then goes through /_feishu/go/<sid>, which redirects
(HTTP 302) to the redirect address with `code` and `state`, or `error`. POST
/api/feishu/bind checks them and binds the name given at the scan.

Relay: GET /api/feishu/relay is held until commands are queued (/_sim/feishu/cmds) or
the hold time (`hold`, seconds) ends, and answers {"cmds", "follow"}; 409 CONFLICT
while unbound. POST /api/feishu/relay bodies are kept for /_sim/feishu/posts; one
over 64 KiB is refused with 400 BAD_REQUEST. The fault switches of simcore apply.

Control (all POST with a JSON body; `email` may be left out when there is one account):
  /_sim/feishu        set any of available, bound, name, n_ask, n_done, hold, follow;
                      answers the account's state (an empty body only answers it)
  /_sim/feishu/scan   {name} or {error}, or a raw {query} or {fragment} for the
                      redirect; `sid` picks a page (default: the latest one)
  /_sim/feishu/cmds   {cmds: [...], follow: [...]} for the next relay answer
  /_sim/feishu/posts  the kept posts, the pages' bridge probes and the scans so far
"""

import json
import secrets
import threading
import time
from urllib.parse import quote

from simcore import SIM, ApiError, Reply, control_route, route, user_of

MAX_POST = 64 * 1024
WAIT = threading.Condition()  # guards everything below; never taken while waiting for SIM.lock
STATE = {}     # email -> the account's Feishu record
RELAY = {}     # email -> {"cmds": [...], "follow": [...] or None}
PAGES = {}     # sid -> {"email", "state", "redirect", "scan", "code"}
POSTS = []     # [{"email", "body"}]
PROBES = {}    # sid -> whether the page found the client's bridge
LATEST = [None]
HOLD = [20.0]


def record(email):
    return STATE.setdefault(email, {"available": True, "bound": False, "name": "", "bound_at": "",
                                    "n_ask": True, "n_done": True})


def status(email):
    r = record(email)
    return {k: r[k] for k in ("available", "bound", "name", "bound_at", "n_ask", "n_done")}


def origin(req):
    port = req.headers.get("Host", "").rpartition(":")[2]
    return f"https://localhost:{port}"


@route("GET", "/api/feishu")
def get_status(req):
    email = user_of(req).email
    with WAIT:
        return Reply(200, status(email))


@route("POST", "/api/feishu/bind/start")
def bind_start(req):
    email = user_of(req).email
    base = origin(req)
    sid = secrets.token_hex(8)
    with WAIT:
        if not record(email)["available"]:
            raise ApiError(403, "FORBIDDEN", "当前账号未开通飞书")
        PAGES[sid] = {"email": email, "state": secrets.token_hex(8), "redirect": base + "/_feishu/callback",
                      "scan": None, "code": None}
        LATEST[0] = sid
    return Reply(200, {"url": f"{base}/_feishu/authorize?sid={sid}", "redirect": base + "/_feishu/callback"})


@route("POST", "/api/feishu/bind")
def bind(req):
    email = user_of(req).email
    body = req.json()
    with WAIT:
        page = next((p for p in PAGES.values() if p["code"] and p["code"] == body.get("code")), None)
        if not page or page["email"] != email or page["state"] != body.get("state"):
            raise ApiError(400, "BAD_REQUEST", "授权已失效，请重新扫码")
        page["code"] = None
        r = record(email)
        r.update(bound=True, name=page["scan"].get("name") or "飞书用户",
                 bound_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
        return Reply(200, status(email))


@route("DELETE", "/api/feishu/bind")
def unbind(req):
    email = user_of(req).email
    with WAIT:
        record(email).update(bound=False, name="", bound_at="")
        WAIT.notify_all()
        return Reply(200, status(email))


@route("PUT", "/api/feishu/prefs")
def prefs(req):
    email = user_of(req).email
    body = req.json()
    with WAIT:
        for key in ("n_ask", "n_done"):
            if isinstance(body.get(key), bool):
                record(email)[key] = body[key]
        return Reply(200, status(email))


@route("GET", "/api/feishu/relay")
def relay_poll(req):
    email = user_of(req).email
    deadline = time.monotonic() + HOLD[0]
    with WAIT:
        while True:
            if not record(email)["bound"]:
                raise ApiError(409, "CONFLICT", "未绑定飞书")
            queue = relay_of(email)
            left = deadline - time.monotonic()
            if queue["cmds"] or left <= 0:
                break
            WAIT.wait(left)
        cmds, queue["cmds"] = queue["cmds"], []
        reply = {"cmds": cmds}
        if queue["follow"] is not None:
            reply["follow"] = queue["follow"]
        return Reply(200, reply)


@route("POST", "/api/feishu/relay")
def relay_post(req):
    email = user_of(req).email
    if len(req.raw) > MAX_POST:
        raise ApiError(400, "BAD_REQUEST", "请求太大")
    body = req.json()
    with WAIT:
        POSTS.append({"email": email, "body": body})
    return Reply(200, {"ok": True})


# What a phone does with the code: the page's own buttons take its place. Confirming
# or refusing is the same scan as the control route's; "close" asks the window to go,
# as its close button would.
AUTHORIZE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>飞书授权（模拟）</title></head>
<body style="font-family:sans-serif;text-align:center;padding-top:60px">
<h2>飞书授权（模拟）</h2><p id="line">请用飞书扫码</p>
<div aria-hidden="true" style="margin:16px auto;width:132px;height:132px;border:6px solid #222;
  background:repeating-conic-gradient(#222 0 25%,#fff 0 50%) 0 0/22px 22px"></div>
<p style="color:#666">这是模拟的授权页：没有手机可扫，下面的按钮代替手机上的操作。</p>
<p><button id="ok" autofocus>确认授权</button> <button id="no">拒绝授权</button>
<button id="close">关闭</button></p>
<script>
const sid = new URLSearchParams(location.search).get('sid') || '';
const bridge = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velto);
const line = document.getElementById('line');
fetch('/_feishu/probe/' + sid + '/' + (bridge ? 1 : 0), {method: 'POST'}).catch(() => {});
async function answer(what) {
  try {
    const r = await fetch('/_feishu/answer/' + sid + '/' + what, {method: 'POST'});
    line.textContent = r.ok ? '已在手机上操作，正在返回…' : '这个授权页已经用过了';
  } catch (e) {
    line.textContent = '连不上授权服务';
  }
}
document.getElementById('ok').onclick = () => answer('confirm');
document.getElementById('no').onclick = () => answer('refuse');
document.getElementById('close').onclick = () => window.close();
async function wait() {
  for (;;) {
    try {
      const r = await (await fetch('/_feishu/wait/' + sid)).json();
      if (r.ready) { location.href = '/_feishu/go/' + sid; return; }
    } catch (e) { await new Promise(ok => setTimeout(ok, 500)); }
  }
}
wait();
</script></body></html>
"""

# The phone's two answers, as scans.
ANSWERS = {"confirm": {"name": "飞书用户"}, "refuse": {"error": "access_denied"}}


@route("GET", "/_feishu/authorize")
def authorize(req):
    return Reply(200, AUTHORIZE_PAGE, {"Content-Type": "text/html; charset=utf-8"})


@route("POST", "/_feishu/probe/{sid}/{bridge}")
def probe(req, sid, bridge):
    with WAIT:
        PROBES[sid] = bridge == "1"
    return Reply(200, {})


@route("POST", "/_feishu/answer/{sid}/{what}")
def answer(req, sid, what):
    """The page's buttons: the first answer for a page counts, as one scan does."""
    if what not in ANSWERS:
        return Reply(404, {"error": "no such answer"})
    with WAIT:
        page = PAGES.get(sid)
        if not page:
            return Reply(404, {"error": "no such authorization page"})
        if page["scan"] is not None:
            return Reply(409, {"error": "already answered"})
        page["scan"] = dict(ANSWERS[what])
        WAIT.notify_all()
        return Reply(200, {})


@route("GET", "/_feishu/wait/{sid}")
def wait_scan(req, sid):
    deadline = time.monotonic() + 10
    with WAIT:
        while sid in PAGES and PAGES[sid]["scan"] is None and time.monotonic() < deadline:
            WAIT.wait(deadline - time.monotonic())
        return Reply(200, {"ready": sid in PAGES and PAGES[sid]["scan"] is not None})


@route("GET", "/_feishu/go/{sid}")
def go(req, sid):
    with WAIT:
        page = PAGES.get(sid)
        if not page or page["scan"] is None:
            return Reply(404, "no scan yet")
        scan, target = page["scan"], page["redirect"]
        if "query" in scan or "fragment" in scan:
            target += ("?" + scan["query"]) if "query" in scan else ""
            target += ("#" + scan["fragment"]) if "fragment" in scan else ""
        elif scan.get("error"):
            target += "?error=" + quote(scan["error"]) + "&state=" + page["state"]
        else:
            page["code"] = secrets.token_hex(8)
            target += "?code=" + page["code"] + "&state=" + page["state"]
    return Reply(302, "", {"Location": target})


def account_email(spec):
    email = spec.get("email")
    if not email and len(SIM.accounts) == 1:
        email = next(iter(SIM.accounts))
    if not email:
        raise ApiError(400, "BAD_REQUEST", "email is needed")
    return email


def relay_of(email):
    """The account's relay queue (under WAIT)."""
    return RELAY.setdefault(email, {"cmds": [], "follow": None})


def body_of(req):
    return req.json() if req.raw else {}


@control_route("/_sim/feishu")
def control_state(req):
    try:
        spec = body_of(req)
        email = account_email(spec)
    except ApiError as e:
        return e.reply
    with WAIT:
        r = record(email)
        for key in ("available", "bound", "name", "n_ask", "n_done"):
            if key in spec:
                r[key] = spec[key]
        if spec.get("bound") and not r["bound_at"]:
            r["bound_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        if "hold" in spec:
            HOLD[0] = float(spec["hold"])
        if "follow" in spec:
            relay_of(email)["follow"] = spec["follow"]
        WAIT.notify_all()
        return Reply(200, status(email))


@control_route("/_sim/feishu/scan")
def control_scan(req):
    spec = body_of(req)
    with WAIT:
        sid = spec.get("sid") or LATEST[0]
        if sid not in PAGES:
            return Reply(404, {"error": "no authorization page was handed out"})
        PAGES[sid]["scan"] = {k: v for k, v in spec.items() if k != "sid"}
        WAIT.notify_all()
        return Reply(200, {"sid": sid})


@control_route("/_sim/feishu/cmds")
def control_cmds(req):
    try:
        spec = body_of(req)
        email = account_email(spec)
    except ApiError as e:
        return e.reply
    with WAIT:
        queue = relay_of(email)
        queue["cmds"].extend(spec.get("cmds", []))
        if "follow" in spec:
            queue["follow"] = spec["follow"]
        WAIT.notify_all()
        return Reply(200, {})


@control_route("/_sim/feishu/posts")
def control_posts(req):
    with WAIT:
        return Reply(200, {"posts": [p["body"] for p in POSTS], "probes": PROBES,
                           "scans": {sid: p["scan"] for sid, p in PAGES.items() if p["scan"] is not None}})
