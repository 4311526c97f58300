"""system_fonts through the real dispatcher against the machine's fontconfig list."""
import json
import os
import re
import subprocess

DEV = os.environ["VELTO_DEV"]


def call(env, command):
    r = subprocess.run([DEV, "call", command, "{}"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])["result"]


def fc_families():
    """name -> mono, chosen from fc-list's own output as the command must choose."""
    out = subprocess.run(["fc-list", ":", "family", "familylang", "spacing", "fontformat"], capture_output=True,
                         text=True, check=True).stdout
    families = {}
    for line in out.splitlines():
        fields = dict(f.split("=", 1) for f in re.split(r"(?<!\\):", line)[1:])
        if fields.get("fontformat") not in ("TrueType", "CFF"):
            continue
        names = [n.replace("\\", "") for n in re.split(r"(?<!\\),", re.split(r"(?<!\\):", line)[0])]
        langs = fields.get("familylang", "").split(",")
        name = next((n for n, lang in zip(names, langs) if lang == "en"), names[0])
        if not name or name.startswith("."):
            continue
        families[name] = families.get(name, False) or int(fields.get("spacing", "0")) >= 90
    return families


def test_lists_the_fontconfig_families(tmp_path):
    env = dict(os.environ, VELTO_DATA_DIR=str(tmp_path))
    got = call(env, "system_fonts")
    names = [f["name"] for f in got]
    assert names == sorted(names, key=lambda n: n.encode())
    expected = fc_families()
    assert {f["name"]: f["mono"] for f in got} == expected
    assert "Noto Sans CJK SC" in expected, "fonts-noto-cjk is not installed"
    assert expected["DejaVu Sans Mono"] is True


def test_without_home_still_answers(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    env["VELTO_DATA_DIR"] = str(tmp_path)
    assert any(f["name"] == "DejaVu Sans" for f in call(env, "system_fonts"))
