"""velto-dev starts without the window toolkit: its program links none of the
toolkit's libraries (the window shell is velto-window-dev's), and the main screen is
measured through the display library loaded when it is first needed, a display
library that cannot be loaded counting as no display."""
import os
import subprocess

from test_vm_prepare import VM, display, extra, prepare, prepared_vm
from vm_fixtures import corvane  # noqa: F401 (fixture)

DEV = os.environ["VELTO_DEV"]
WINDOW_DEV = os.environ["VELTO_WINDOW_DEV"]
# Sonames of the window toolkit, its web view, drawing and text libraries, and X.
TOOLKIT = ("libgtk-3.", "libgdk-3.", "libwebkit2gtk-", "libjavascriptcoregtk-", "libpango", "libcairo", "libX11.")
DISPLAY_LIBRARY = "libgdk-3.so.0"


def linked(program):
    r = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def test_velto_dev_links_no_toolkit_library_and_the_window_program_does():
    dev = linked(DEV)
    assert [lib for lib in dev if lib.startswith(TOOLKIT)] == [], dev
    window = linked(WINDOW_DEV)
    for lib in ("libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", DISPLAY_LIBRARY):
        assert lib in window, window


class WithoutDisplayLibrary:
    """Runs a program in a mount namespace of its own where the display library's
    file is an empty one: loading it fails as on a machine without it."""

    def __init__(self, tmp_path):
        self.empty = tmp_path / "empty.so"
        self.empty.write_bytes(b"")
        found = [line.split(" => ")[1] for line in
                 subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout.splitlines()
                 if line.strip().startswith(DISPLAY_LIBRARY + " ")]
        assert found, f"{DISPLAY_LIBRARY} is not installed"
        self.files = sorted({os.path.realpath(f.strip()) for f in found})

    def run(self, args, env, timeout):
        hide = " && ".join(f'mount --bind "{self.empty}" "{f}"' for f in self.files)
        return subprocess.run(["unshare", "--mount", "sh", "-c", hide + ' && exec "$@"', "sh", *args], env=env,
                              capture_output=True, text=True, timeout=timeout)


def test_a_display_library_that_cannot_be_loaded_counts_as_no_display(corvane, tmp_path):
    env = prepared_vm(corvane, tmp_path)
    with display("2880x1800") as number:
        on_display = dict(env, DISPLAY=number)
        line, log = prepare(on_display, ns=WithoutDisplayLibrary(tmp_path))
        assert line["result"]["ssh_ready"] is True, log
        assert corvane.run("guestproperty", "get", VM, "/velto/host/screen").stdout.strip() == "No value set!"
        assert extra(corvane, VM, "GUI/LastGuestSizeHint") == "Value: 1920,1080"
        # The same display with the library there is measured.
        prepare(on_display)
        assert corvane.run("guestproperty", "get", VM, "/velto/host/screen").stdout.strip() == "Value: 2880x1800@1"
        assert extra(corvane, VM, "GUI/LastGuestSizeHint") == "Value: 2880,1800"
