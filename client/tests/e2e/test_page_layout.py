"""The page's layout as a user sees it, in a real browser against the real backend
(velto-dev serve): at the window's default size and at its minimum, in both themes and
both languages, no two visible texts of the settings page, the host-exec dialog, the
creation card and the purchase dialog lie over each other, and the store without plans
says so at once. A screenshot of each view at each size, theme and language is kept in
the build folder's page-shots/."""
import json
import os

import pytest

from page_harness import HOLD, NO_VMS, SIGNED_IN, Browser, DevServe, err, ok, open_settings

SHOTS = os.path.join(os.environ["VELTO_BUILD_DIR"], "page-shots")
SIZES = [(1080, 720), (860, 680)]  # the main window's default width, and its minimum size

VM_ID = "4f2a9c1e"
HOSTX = {"enabled": True, "dir": "/Users/someone/projects/a-rather-long-project-folder-name", "cmd": "claude",
         "cli": ["claude", "cc", "ai"], "status": "ok", "why": "", "port": 22022,
         "mount": "/home/vmuser/HostProjects/p-4f2a9c1e", "active": 2}
VM = {"id": VM_ID, "name": "研发用的虚拟机 dev box with a long name", "state": "running", "vpn": "up",
      "device_id": "9b1f0c2d7e3a4b5c", "image_version": "1.4.0", "exit_ip": "203.0.113.7", "exit_country": "jp",
      "hostx": HOSTX}
SUBS = [{"id": "sub-0001", "plan_id": "p-pro", "plan_name": "专业版", "status": "active", "expires_at": 1893456000,
         "auto_renew": False, "price_cents": 9900, "in_use": True, "device_id": "9b1f0c2d7e3a4b5c"},
        {"id": "sub-0002", "plan_id": "p-pro", "plan_name": "专业版", "status": "active", "expires_at": 1893456000,
         "auto_renew": False, "price_cents": 9900, "in_use": False, "device_id": ""}]
ANSWERS = {
    **SIGNED_IN,
    "account_info": ok({"user_id": 1048576, "email": "a@b.c", "vm_count": 2, "device_count": 1,
                        "capabilities": {"auto_renew": False}}),
    "list_vms": ok(dict(NO_VMS, vms=[VM], selected=VM_ID, running=1, image_version="1.4.0")),
    "subscriptions": ok(SUBS),
    "client_tips": ok(None),
    "image_status": ok({"file_name": "velto-1.4.0.ova", "local_dir": "/Users/someone/Library/Application Support/VELTO/images"}),
    "plans": ok([]),
    "vm_resources": ok({"custom": True, "cpus": 4, "mem_mb": 8192, "max_cpus": 8, "min_mem_mb": 4096,
                        "max_mem_mb": 16384, "auto_cpus": 4, "auto_mem_mb": 8192}),
}

# The visible boxes that hold text (an element with a text node of its own, or a text
# field) inside `scope`, each cut to what the boxes around it that hide their overflow
# let show; every pair of them, neither inside the other, that shares more than a pixel
# each way. The nav-column check: how far the settings' left column reaches past the
# start of the right one.
OVERLAPS_JS = r"""((scope) => {
  const root = document.querySelector(scope);
  if (!root) return ['nothing matches ' + scope];
  const boxes = [];
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (el.closest('svg')) continue;
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    const field = el.matches('input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea, select');
    if (!own && !field) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const r = el.getBoundingClientRect();
    let [l, t, rt, b] = [r.left, r.top, r.right, r.bottom];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const cs = getComputedStyle(a);
      const ar = a.getBoundingClientRect();
      if (cs.overflowX === 'hidden' || cs.overflowX === 'clip') { l = Math.max(l, ar.left); rt = Math.min(rt, ar.right); }
      if (cs.overflowY === 'hidden' || cs.overflowY === 'clip') { t = Math.max(t, ar.top); b = Math.min(b, ar.bottom); }
    }
    boxes.push({ el, l, t, r: rt, b });
  }
  const name = (el) => {
    const text = (el.value || el.placeholder || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${el.tagName.toLowerCase()}${[...el.classList].map((c) => '.' + c).join('')} "${text}"`;
  };
  const found = [];
  // A text cut to less than a character's width is as unreadable as one covered.
  for (const { el, l, r } of boxes) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const natural = el.matches('input, textarea, select') ? Infinity : range.getBoundingClientRect().width;
    if (r - l < Math.min(8, natural - 0.5)) found.push(`${name(el)} is cut to ${Math.max(0, r - l).toFixed(1)} px`);
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      if (a.el.contains(b.el) || b.el.contains(a.el) || a.r - a.l < 1 || b.r - b.l < 1 || a.b - a.t < 1 || b.b - b.t < 1) continue;
      const w = Math.min(a.r, b.r) - Math.max(a.l, b.l);
      const h = Math.min(a.b, b.b) - Math.max(a.t, b.t);
      if (w > 1 && h > 1) found.push(`${name(a.el)} and ${name(b.el)} overlap by ${w.toFixed(1)}x${h.toFixed(1)} px`);
    }
  }
  return found;
})"""

NAV_PAST_BODY_JS = """(() => {
  const body = document.querySelector('.set-body').getBoundingClientRect().left;
  const right = Math.max(...[...document.querySelectorAll('.set-nav, .set-nav *')].map((e) => e.getBoundingClientRect().right));
  return right - body;
})()"""

# The selection lists' look: drawn by the page, or left to the engine's own box.
SELECTS_JS = """[...document.querySelectorAll('.dlg select')].map((el) => {
  const cs = getComputedStyle(el);
  const light = (c) => { const [r, g, b] = c.match(/[\\d.]+/g).map(Number); return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; };
  return [cs.appearance, Math.round(light(cs.backgroundColor) * 100) / 100, Math.round(light(cs.color) * 100) / 100];
})"""

# Until every animation that ends has ended (a dialog's pop, a view's entry), so that
# what is measured is what stays on the screen.
SETTLED_JS = """document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity
                                     || a.playState !== 'running')"""


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    with DevServe(dict(os.environ, VELTO_DATA_DIR=str(tmp_path_factory.mktemp("data")))) as s:
        yield s


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def looks_right(b, scope, shot):
    """No texts over each other in `scope`; the screenshot kept under `shot`."""
    b.wait_for(SETTLED_JS)
    b.screenshot(os.path.join(SHOTS, shot + ".png"))
    overlaps = b.eval(f"{OVERLAPS_JS}({json.dumps(scope)})")
    assert overlaps == [], f"{shot}: " + "; ".join(overlaps)


@pytest.mark.parametrize("lang", ["zh", "en"])
@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize("size", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_texts_never_lie_over_each_other(served, browser, size, theme, lang):
    os.makedirs(SHOTS, exist_ok=True)
    w, h = size
    tag = f"{w}x{h}-{theme}-{lang}"
    b = browser
    b.open(served.url, width=w, height=h, colorScheme=theme, answers=ANSWERS,
           storage={"velto.lang": lang, "velto.theme": theme})
    b.wait_view("dash")
    # Every VM card is as wide as the others, whatever the window's width or scroll bar.
    b.wait_value("[...document.querySelectorAll('.vm-grid .vm')].map((c) => c.getBoundingClientRect().width)", want=[320])
    # The card's ID is the one of this computer, named apart from the service's VM ID.
    chip = "[...document.querySelectorAll('%s .idchip')].map((c) => [c.querySelector('.idk').textContent, c.querySelector('code').textContent])"
    b.wait_value(chip % ".vm-grid", want=[["本机编号" if lang == "zh" else "Local ID", VM_ID]])

    # Settings: each group, and a search whose results head the right column.
    open_settings(b)
    for group in ["account", "vms", "general", "about"]:
        b.click(f"[data-act=set-group][data-g={group}]")
        b.wait(f".set-g.on[data-g={group}]")
        if group == "vms":
            assert b.eval(chip % ".set-vm") == [["虚拟机 ID" if lang == "zh" else "VM ID", VM["device_id"]],
                                                 ["订阅 ID" if lang == "zh" else "Subscription ID", "sub-0001"]]
        looks_right(b, "#app", f"settings-{group}-{tag}")
        assert b.eval(NAV_PAST_BODY_JS) <= 0, f"the settings' group list reaches into the page beside it ({group}, {tag})"
    b.fill("#set-q", "语言" if lang == "zh" else "language")
    b.wait(".set-res")
    looks_right(b, "#app", f"settings-search-{tag}")
    assert b.eval(NAV_PAST_BODY_JS) <= 0

    # The store without plans says so and what to do, within 2 s of opening.
    b.click("[data-act=set-clear]")
    b.click("[data-act=set-group][data-g=vms]")
    b.click(".set-vm-foot [data-act=buy-open]")
    b.wait(".plans-note.none")
    looks_right(b, ".dlg", f"store-empty-{tag}")
    b.press("body", "Escape")
    b.wait(".modal", state="detached")

    # The resources dialog's lists take the theme's colours, not the engine's light box.
    b.click(f".set-vm [data-act=vmcfg-open][data-id='{VM_ID}']")
    b.wait("#vmcfg-mem")
    looks_right(b, ".dlg", f"resources-{tag}")
    for appearance, back, text in b.eval(SELECTS_JS):
        assert appearance == "none", "a selection list is left to the engine's own look"
        assert (back < 0.25 and text > 0.75) if theme == "dark" else (back > 0.9 and text < 0.25), (back, text)
    b.press("body", "Escape")
    b.wait(".modal", state="detached")

    # The host-exec dialog, after its tip, with a refusal over its buttons.
    b.click("[data-act=nav][data-key=home]")
    b.wait_view("dash")
    b.click(f"[data-act=hostx-open][data-id='{VM_ID}']")
    b.wait(".dlg-tip")
    b.click("[data-act=tip-ok]")
    b.wait("#hostx-dir")
    b.answer({"hostx_set": err("BAD_DIR|项目目录要写完整路径（比如 /Users/你/project），这台电脑上找不到这个文件夹")})
    b.click("[data-act=hostx-save]")
    b.wait_for("!!document.querySelector('.dlg .err-line').textContent")
    looks_right(b, ".dlg", f"hostx-{tag}")
    b.press("body", "Escape")
    b.wait(".modal", state="detached")

    # The creation card: while the image downloads, then with the error of a failed attempt.
    b.click("[data-act=nav][data-key=settings]")
    b.click("[data-act=set-group][data-g=vms]")
    b.click(".set-vm-foot [data-act=create-open]")
    b.wait("#newvm-name")
    b.answer({"create_vm": HOLD})
    b.fill("#newvm-name", "第二台 second VM")
    b.click("[data-act=newvm-go]")
    b.wait(".creating")
    b.emit("progress", {"step": "image", "sub": "", "pct": 42.5, "done": 912261120, "total": 2147483648,
                        "msg": "正在下载系统 velto-1.4.0.ova（870 MB / 2048 MB）", "stage": ""})
    b.wait(".creating .dl-line")
    looks_right(b, "#app", f"create-running-{tag}")
    b.release("create_vm", err("VM_IMPORT|导入系统失败：磁盘空间不够，还需要 12 GB。请清理磁盘后重试，或者换一个放虚拟机的磁盘。"))
    b.wait(".creating .err-line")
    looks_right(b, "#app", f"create-failed-{tag}")
    assert b.problems() == [], b.problems()
