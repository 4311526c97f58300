"""A VM's whole life in one `velto-dev serve` backend, as the window lives it: created
from nothing (hypervisor, image, clone, start), stopped, started again, stopped,
reset to its factory state, deleted, and the client quit, with the stand-in VM, its
agent and its host-exec link running for real. Nothing goes wrong along the way, so
the application log holds no warning, and each action ends with its own line."""
import http.client

from net_fixtures import log_text, need_root, wait_log
from test_vm_create import mac, world  # noqa: F401 (fixtures)
from test_vm_start import Served, echo, gateway_config  # noqa: F401 (fixture)
from vm_fixtures import corvane, keyring, svc  # noqa: F401 (fixtures)


def test_create_start_stop_reset_delete_and_quit_log_no_warning(world, corvane, svc, echo):
    need_root()
    svc.config(device_config=gateway_config(echo()))
    # At the real pace: a scaled clock would cut the forwarder's connect attempts short
    # of what a busy machine needs, and count that as a fault.
    served = Served(dict(world, VELTO_TEST_TIME_SCALE="1"))
    try:
        created = served.invoke("create_vm", {"name": "dev box", "planId": None, "subscriptionId": "s1",
                                              "allowCorvaneInstall": True})
        assert "ok" in created, created
        vm = {"id": created["ok"]}
        # The host-exec link is up before the VM goes: its end is part of what is checked.
        wait_log(world, "本机执行已就绪", "the host-exec link", timeout=120)
        for command in ("stop_vm", "start_vm", "stop_vm", "reset_vm"):
            assert served.invoke(command, vm) == {"ok": None}, command
        assert "ok" in served.invoke("delete_vm", vm)
        try:
            served.invoke("quit_app", {})
        except (OSError, http.client.HTTPException, ValueError):
            pass  # the backend may be gone before its answer leaves
        served.proc.wait(timeout=60)
    finally:
        if served.proc.poll() is None:
            served.close()

    log = log_text(world)
    warnings = [line for line in log.splitlines() if "WARN" in line]
    assert warnings == [], "\n".join(warnings)
    for line in ("已创建「dev box」", "「dev box」已关闭", "「dev box」恢复出厂", "「dev box」已恢复出厂设置",
                 "已删除「dev box」（订阅不受影响）", "用户确认退出客户端"):
        assert line in log, line
    assert log.count("「dev box」已关闭") == 2
    assert "dev box：虚拟机关机了，本机执行随之断开" in log
