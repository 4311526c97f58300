"""The tray item. Under an XEmbed tray host (trayer) a left click on its icon brings
the hidden window back; its menu, read and clicked through its D-Bus menu as a
StatusNotifierItem host would, shows the window and asks before quitting."""
import re
import subprocess

import pytest

from desktop import CLIENT, running_client, search, set_close_action, wait_until, x_session

ITEM = "/org/ayatana/NotificationItem/main"
CLOSE_LINE = "窗口「main」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）"


def gdbus(client, path, method, *args):
    return client.x("gdbus", "call", "--session", "--dest", "app.velto.Client", "--object-path", path,
                    "--method", method, "--", *args)


def tray_menu(client):
    """The tray menu's items as {label: dbusmenu id}, in menu order; empty while the
    menu is not on the bus yet."""
    try:
        layout = gdbus(client, ITEM + "/Menu", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
    except subprocess.CalledProcessError:
        return {}
    return {label: int(item) for item, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)}


def click_menu(client, item_id):
    gdbus(client, ITEM + "/Menu", "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<int32 0>", "0")


def item_property(client, name):
    return gdbus(client, ITEM, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name).strip()


@pytest.fixture
def tray_client(tmp_path):
    set_close_action(tmp_path / "data", "tray")
    with x_session(tray_host=True) as env, running_client(env, tmp_path) as c:
        yield c


def test_closing_to_the_tray_hides_and_a_second_start_or_the_icon_shows_again(tray_client):
    c = tray_client
    c.request_close()
    wait_until("the window to hide", lambda: not c.is_shown())
    assert c.proc.poll() is None

    second = subprocess.run([CLIENT], env=c.env, capture_output=True, timeout=60)
    assert second.returncode == 0
    wait_until("the second start to show the window", c.is_shown)

    c.request_close()
    wait_until("the window to hide", lambda: not c.is_shown())
    icon = wait_until("the tray icon", lambda: search(c.env, "--classname", "velto-tray"))[0]
    wait_until("the icon to be embedded", lambda: "IsViewable" in c.x("xwininfo", "-id", icon))
    # The right button opens the menu (the client's only visible window while the main
    # one is hidden); it does not show the window. The menu holds the pointer until
    # it is closed, so the left click waits for that.
    menu = lambda: search(c.env, "--onlyvisible", "--classname", "velto-client")
    c.x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "3")
    wait_until("the right button to open the menu", menu)
    assert not c.is_shown()
    c.x("xdotool", "key", "Escape")
    wait_until("the menu to close", lambda: not menu())
    c.x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "1")
    wait_until("a left click on the icon to show the window", c.is_shown)

    assert c.events() == [], "closing to the tray does not ask the page"
    assert c.log_lines().count(CLOSE_LINE) == 2
    assert c.proc.poll() is None


def test_tray_menu_shows_the_window_and_quits_on_a_second_request(tmp_path):
    """No tray host runs here: the item is on the session bus all the same."""
    set_close_action(tmp_path / "data", "tray")
    with x_session() as env, running_client(env, tmp_path) as c:
        menu = wait_until("the tray menu on the session bus", lambda: tray_menu(c))
        assert list(menu) == ["打开 VELTO", "退出"]
        assert item_property(c, "Id") == "(<'main'>,)"
        assert item_property(c, "Title") == "(<'VELTO'>,)"
        assert item_property(c, "Status") == "(<'Active'>,)"

        c.request_close()
        wait_until("the window to hide", lambda: not c.is_shown())
        click_menu(c, menu["打开 VELTO"])
        wait_until("the menu to show the window", c.is_shown)

        click_menu(c, menu["退出"])
        c.wait_for_events("confirm-quit")
        assert c.proc.poll() is None
        click_menu(c, menu["退出"])
        assert c.proc.wait(timeout=60) == 0
        lines = c.log_lines()
        assert lines.count("托盘菜单：退出") == 2
        assert lines[-3:] == ["短时间内再次要求退出，直接退出", "收到退出请求（客户端自己要求退出，退出码 0）", "客户端退出"]
