"""What the client does once at start: sets a large log aside, logs its start,
reports the previous self-update, runs the start-up restore, fits the window to a
small screen, and sends "poll-tick" on its schedule (scaled down for the test)."""
import json
import time

from desktop import running_client, wait_until, x_session

VERSION = "0.2.47"
LOG_LIMIT = 2_097_152
TICK_SCALE = 0.002  # 600 s become 1.2 s


def test_start_sets_the_log_aside_reports_the_update_and_fits_the_window(tmp_path):
    data = tmp_path / "data"
    (data / "logs").mkdir(parents=True)
    (data / "logs" / "velto.log").write_bytes(b"x" * (LOG_LIMIT + 1))
    (data / "update-status.json").write_text('{"pending": ["0.2.46", "0.2.48", true], "silent_failed": ""}')

    with x_session(screen="1280x720") as env, running_client(env, tmp_path) as c:
        c.wait_for_log(f"上次从 0.2.46 更新到 0.2.48 没有成功（现在还是 {VERSION}）")
        assert (data / "logs" / "velto.old").stat().st_size == LOG_LIMIT + 1
        first, *rest = c.log().splitlines()
        assert first.endswith(f"INFO  app    VELTO {VERSION} 已启动")
        assert any(line.endswith(f"WARN  update 上次从 0.2.46 更新到 0.2.48 没有成功（现在还是 {VERSION}）")
                   for line in rest)
        record = {"pending": None, "silent_failed": "0.2.48"}
        wait_until("the record to be rewritten", lambda: json.loads((data / "update-status.json").read_text()) == record)
        # The start-up restore ran: nobody is signed in, so it only says so.
        c.wait_for_log("未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）")
        update = wait_until("client-update", lambda: [p for n, p in c.events() if n == "client-update"])
        assert update[0]["last_failed"] == "0.2.48" and update[0]["just_updated"] == ""

        # 95 % of 720 is 684: the window loses 156 pixels of height and is centred.
        wait_until("the window to fit the screen", lambda: c.geometry() == (100, 18, 1080, 684))


def test_poll_tick_comes_one_period_after_start_and_then_every_period(tmp_path):
    with x_session() as env, running_client(env, tmp_path, {"VELTO_TEST_TIME_SCALE": str(TICK_SCALE)}) as c:
        period = 600 * TICK_SCALE
        wait_until("the first poll-tick", lambda: ("poll-tick", None) in c.events())
        assert time.monotonic() - c.started >= period, "no poll-tick at start"
        wait_until("more poll-ticks", lambda: c.events().count(("poll-tick", None)) >= 3)
