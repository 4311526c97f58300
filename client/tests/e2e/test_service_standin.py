"""The service stand-in's own end: the demo's Ctrl+C reaches it, and its script's
SIGTERM follows a moment later, while the stand-in removes the release key's folder."""

import os
import signal
import time

from service_fixtures import ServiceSim


def test_signals_while_it_ends_leave_no_traceback_and_no_key_folder(tmp_path):
    errors = tmp_path / "stderr"
    with open(errors, "w") as err:
        svc = ServiceSim(tmp_path, stderr=err)
        try:
            # The assistant's release makes the key's folder and its GnuPG agent.
            key_dir = os.path.dirname(svc.control("release", {"kind": "claude", "version": "2.1.7"})["key"])
            assert os.path.isdir(key_dir)
            signals = [signal.SIGINT, signal.SIGTERM]
            deadline = time.monotonic() + 30
            sent = 0
            while svc.proc.poll() is None and time.monotonic() < deadline:
                try:
                    svc.proc.send_signal(signals[sent % 2])
                except ProcessLookupError:
                    break
                sent += 1
                time.sleep(0.002)
        finally:
            svc.proc.kill()
            svc.stop()
    text = errors.read_text()
    assert sent > 1
    # A signal that comes as the interpreter shuts down, after the clean-up, may end it.
    assert svc.proc.returncode in (0, -signal.SIGINT, -signal.SIGTERM), text
    # Neither a traceback nor "Exception ignored" nor "Signal 15 ignored due to race condition".
    assert "Traceback" not in text and "ignored" not in text, text
    assert not os.path.exists(key_dir)
