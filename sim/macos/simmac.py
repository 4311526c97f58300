"""Shared by the installer stand-ins of this folder (hdiutil, pkgutil, osascript,
installer): the state folder $SIM_MACOS_HOME, a JSON settings file per tool and a
call log per tool (one JSON object a line, "args" and what the tool adds)."""
import json
import os
import sys


def home():
    path = os.environ.get("SIM_MACOS_HOME", "")
    if not path:
        print(os.path.basename(sys.argv[0]) + ": SIM_MACOS_HOME is not set", file=sys.stderr)
        sys.exit(1)
    os.makedirs(path, exist_ok=True)
    return path


def settings(tool):
    """$SIM_MACOS_HOME/<tool>.json, or {} when it is missing."""
    try:
        with open(os.path.join(home(), tool + ".json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(tool, args, **extra):
    with open(os.path.join(home(), tool + ".log"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"args": args, **extra}, ensure_ascii=False) + "\n")


def read_package(path):
    """The stand-in installer package: a JSON object with "identifier" and "signer"."""
    with open(path, encoding="utf-8") as f:
        pkg = json.load(f)
    if not isinstance(pkg, dict) or "identifier" not in pkg:
        raise ValueError("not an installer package")
    return pkg
