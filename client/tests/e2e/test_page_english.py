"""The English page says nothing in Chinese. Every text the backend makes for the page
carries the key of its English entry: the keys the backend names match the page's
table, placeholder for placeholder. Then a user walks the English page in a real
browser against the real backend and the stand-ins (sign-in, the set-up check, a
creation that fails and one that succeeds, the VM's card running, stopped and with a
problem, the settings, the billing page and the store) and no visible text but the
application log's holds a Chinese character; the quit dialog counts one VM in the
singular."""
import os
import re

from page_harness import SIGN_IN_SETTLED, DevServe, ok, open_settings
from test_page_vm_create import recorded_vm
from test_vm_create import call, fault, mac, world  # noqa: F401 (fixtures)
from test_vm_start import echo, gateway_config  # noqa: F401 (fixture)
from net_fixtures import need_root
from vm_fixtures import corvane, keyring, svc  # noqa: F401 (fixtures)

SOURCE = os.environ["VELTO_SOURCE_DIR"]
SRC = os.path.join(SOURCE, "client", "src")
UI = os.path.join(SOURCE, "client", "ui")

# page_text("key", "Chinese words" ...): the key and the words, adjacent literals joined.
PAGE_TEXT = re.compile(r'page_text\(\s*"([^"]+)"\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# 'key': 'value' (or "value"), in the page's scripts.
ENTRY = re.compile(r"""^\s*'([^']+)':\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"),?\s*$""", re.M)
PLACEHOLDER = re.compile(r"\{(\w+)\}")


def backend_texts():
    """key -> the set of Chinese templates the backend makes it with."""
    texts = {}
    for folder, _, files in os.walk(SRC):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    source = f.read()
                for key, literals in PAGE_TEXT.findall(source):
                    words = "".join(LITERAL.findall(literals))
                    texts.setdefault(key, set()).add(words)
    return texts


def table(script, language=None):
    """The entries of a page script; of i18n.js, those of `language`'s dictionary."""
    with open(os.path.join(UI, script), encoding="utf-8") as f:
        text = f.read()
    if language:
        zh, en = text.index("\n  zh: {"), text.index("\n  en: {")
        text = text[zh:en] if language == "zh" else text[en:]
    return {k: (single or double).replace("\\'", "'") for k, single, double in ENTRY.findall(text)}


def test_every_backend_text_has_its_english_entry():
    made = backend_texts()
    assert len(made) > 100, "the backend's texts were not found"
    english = table("i18n.js", "en") | table("backend-texts.js")
    chinese = table("i18n.js", "zh")
    problems = []
    for key, templates in sorted(made.items()):
        if len(templates) != 1:
            problems.append(f"{key}: made with different words {sorted(templates)}")
            continue
        zh = next(iter(templates))
        if key not in english:
            problems.append(f"{key}: no English entry")
            continue
        if set(PLACEHOLDER.findall(zh)) != set(PLACEHOLDER.findall(english[key])):
            problems.append(f"{key}: placeholders {zh!r} against {english[key]!r}")
        # A key of the page's own table holds the same Chinese words there.
        if not key.startswith("be.") and chinese.get(key) != zh:
            problems.append(f"{key}: the page's Chinese {chinese.get(key)!r} is not the backend's {zh!r}")
    for key, value in table("backend-texts.js").items():
        base = key[:-4] if key.endswith("_one") else key
        if key.startswith("be.") and base not in made:
            problems.append(f"{key}: no backend text has this key")
        if key.endswith("_one") and not set(PLACEHOLDER.findall(value)) <= set(PLACEHOLDER.findall(english[base])):
            problems.append(f"{key}: a placeholder its plural lacks")
    assert problems == []


# Visible text with a CJK character or CJK punctuation, outside the application log and
# outside what is marked as Chinese on purpose (the language switch's own name).
CJK_JS = r"""(() => {
  const cjk = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
  const marked = (el) => {
    const own = el.closest('[lang]');
    return own && own !== document.documentElement && own.lang.startsWith('zh');
  };
  const exempt = (el) => el.closest('.logbox') || marked(el);
  const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (el && cjk.test(n.textContent) && !exempt(el) && shown(el)) found.push(n.textContent.trim());
  }
  for (const el of document.querySelectorAll('input, textarea, [title], [aria-label]')) {
    if (exempt(el) || !shown(el)) continue;
    for (const v of [el.value, el.placeholder, el.title, el.getAttribute('aria-label')])
      if (v && cjk.test(v)) found.push(v);
  }
  return found;
})()"""


def assert_english(b, where):
    found = b.eval(CJK_JS)
    assert found == [], f"Chinese on the English page ({where}): {found}"


def test_a_user_walks_the_english_page(world, corvane, svc, echo, browser):
    need_root()
    svc.config(device_config=gateway_config(echo()))
    svc.store("u@x", plans=[{"id": "p-std", "name": "Standard", "price_cents": 9900, "period": "month"}])
    assert call(world, "logout", {})[1] == {"result": None}
    with DevServe(world) as served:
        b = browser
        b.open(served.url, storage={"velto.lang": "en"}, answers={"client_announcements": ok([])})
        b.wait_view("auth")
        assert_english(b, "sign-in")

        # The service's refusal in the page's words; then the sign-in.
        b.fill("#auth-pw", "wrong")
        b.click("#auth-go")
        b.wait_for(SIGN_IN_SETTLED)
        b.wait_text(".err-line", "The e-mail or password is not correct")
        assert_english(b, "sign-in refused")
        b.fill("#auth-pw", "pw")
        b.click("#auth-go")
        b.wait(".setup .check.ok", timeout=60000)
        b.wait(".setup [data-act=create-open]")
        b.wait_text(".setup", has="GB (at least 8 GB recommended)")
        assert_english(b, "set-up check")

        # A creation whose image download the service refuses, in English, with its VM
        # named in English; then the retry creates it.
        svc.faults({"path": "/dl/image/velto-1.0.0.ova", "status": 500})
        b.click("[data-act=create-open]")
        b.wait("#newvm-name")
        b.wait_value("document.getElementById('newvm-name').value", want="VM 1")
        assert_english(b, "new VM dialog")
        b.click("[data-act=newvm-go]")
        b.wait(".dlg-corvane [data-act=corvane-create]", timeout=60000)
        assert_english(b, "hypervisor dialog")
        b.click("[data-act=corvane-create]")
        b.wait_long(".creating [data-act=create-retry]")
        b.wait_text(".creating .err-line", has="the server answered 500")
        assert_english(b, "failed creation")
        svc.faults()
        b.click("[data-act=create-retry]")
        vm_id = recorded_vm(world)
        card = f".card.vm[data-vm='{vm_id}']"
        b.wait_long(f"{card} .vpn.up")
        b.wait_text(card, has="VM 1")
        assert_english(b, "console, VM running")
        b.emit("confirm-quit")
        b.wait(".dlg-quit")
        b.wait_text(".dlg-quit", has="1 virtual machine is running")
        assert_english(b, "quit dialog")
        b.click(".dlg-quit [data-act=dlg-close]")

        b.click(f"{card} [data-act=stop-vm]")
        b.wait_long(f"{card} .state.idle")
        assert_english(b, "console, VM stopped")

        # A start the hypervisor refuses leaves its problem on the card.
        fault(corvane, {"args": ["startvm"], "stderr": "the machine is locked by another session", "times": 1})
        b.click(f"{card} [data-act=open-vm]")
        b.wait_long(f"{card} .problem")
        b.wait_text(f"{card} .problem", has="CorvManage startvm failed: the machine is locked")
        assert_english(b, "console, VM with a problem")

        open_settings(b)
        for group in b.eval("[...document.querySelectorAll('[data-act=set-group]')].map((e) => e.dataset.g)"):
            b.click(f"[data-act=set-group][data-g={group}]")
            b.wait(f".set-g.on[data-g={group}]")
            assert_english(b, f"settings, {group}")

        b.click("[data-act=nav][data-key=billing]")
        b.wait_view("billing")
        b.wait(".billing .sub-row[data-sub]")
        assert_english(b, "billing")
        b.click("[data-act=buy-open]")
        b.wait(".plan")
        assert_english(b, "store")
        assert b.problems() == []

        # The same look-out finds the Chinese of the Chinese page.
        b.click(".dlg [data-act=dlg-close]")
        open_settings(b, "general")
        b.click("[data-act=set-lang][data-v=zh]")
        b.wait("html[lang=zh-CN]", state="attached")
        assert b.eval(CJK_JS) != []
