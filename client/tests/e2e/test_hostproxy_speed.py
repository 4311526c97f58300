"""The node speed test on the host proxy rig: through a temporary core while the
service is off (tinyproxy nodes, one of them with its own resolver and so a twin,
and a node on a closed port), through the running core while it is on, and the
refusals before any core starts."""
import socket
import threading

import pytest

from route_rig import free_port
from test_hostproxy_service import ProxyRig, signed_in


@pytest.fixture
def rig(tmp_path):
    r = ProxyRig(tmp_path)
    yield r
    r.close()


def three_nodes(rig, **fields):
    def node(i, port, **extra):
        return {"id": i, "name": f"节点{i}", "region": "本地",
                "outbound": {"type": "http", "server": "127.0.0.1", "server_port": port}, **extra}
    nodes = [node(1, rig.nodes[0][0]), node(2, free_port()), node(3, rig.nodes[1][0], dns=["udp://127.0.0.1:53"])]
    rig.svc.config(host_proxy={"allowed": True, "reason": "", "block_domains": [], "nodes": nodes, **fields})


def delays(status):
    return [n["ms"] for n in status["nodes"]]


def test_speed_test_through_a_temporary_core_and_the_running_one(rig):
    three_nodes(rig)
    signed_in(rig)
    s = rig.ok("hp_test")
    assert not s["on"] and rig.cores() == []
    ms = delays(s)
    assert ms[0] > 0 and ms[1] == 0 and ms[2] > 0
    assert rig.logs("测速：3 个节点通 2 个；有机场 DNS 的 1 个里，只有公共 DNS 解析的通 0 个，只有机场 DNS 解析的通 0 个")
    assert delays(rig.ok("hp_status", {"refresh": False})) == ms

    rig.save_port(free_port())
    assert rig.ok("hp_enable", {"on": True})["on"]
    [core] = rig.cores()
    s = rig.ok("hp_test")
    assert rig.cores() == [core] and s["on"]
    assert [m > 0 for m in delays(s)] == [True, False, True]
    assert len(rig.logs("测速：3 个节点通 2 个")) == 2
    rig.ok("hp_enable", {"on": False})


def test_the_status_answers_while_the_running_core_tests_dead_nodes(rig):
    # A node that takes the connection and never answers: each of its delay asks runs
    # to the probe's limit, and 64 of them are two rounds of 32 in flight.
    silent = socket.create_server(("127.0.0.1", 0), backlog=128)
    held, asked = [], threading.Event()

    def hold():
        while True:
            try:
                conn, _ = silent.accept()
            except OSError:
                return
            held.append(conn)
            asked.set()
    threading.Thread(target=hold, daemon=True).start()
    port = silent.getsockname()[1]
    nodes = [{"id": i, "name": f"节点{i}", "region": "本地",
              "outbound": {"type": "http", "server": "127.0.0.1", "server_port": port}} for i in range(1, 65)]
    rig.svc.config(host_proxy={"allowed": True, "reason": "", "block_domains": [], "nodes": nodes})
    signed_in(rig)
    rig.save_port(free_port())
    assert rig.ok("hp_enable", {"on": True})["on"]

    tested = {}
    runner = threading.Thread(target=lambda: tested.update(rig.invoke("hp_test")))
    runner.start()
    try:
        assert asked.wait(60), "the speed test never reached the nodes"
        s = rig.ok("hp_status", {"refresh": False})
        assert s["on"] and runner.is_alive(), "the status waited for the speed test"
    finally:
        runner.join(120)
        silent.close()
        for conn in held:
            conn.close()
    assert delays(tested["ok"]) == [0] * 64
    rig.ok("hp_enable", {"on": False})


@pytest.mark.parametrize("sign_in, answer, err", [
    (False, {}, "HP_NOT_ON|还没取到节点"),
    (True, {"allowed": False, "reason": "no_sub"}, "HP_NO_SUB|代理服务现在不能用（no_sub）"),
    (True, {"nodes": []}, "HP_NO_NODES|还没有节点"),
])
def test_refusals_leave_the_results_and_start_no_core(rig, sign_in, answer, err):
    three_nodes(rig, **answer)
    if sign_in:
        signed_in(rig)
    else:
        rig.start_serve("--background")
    assert rig.invoke("hp_test")["err"] == err
    assert rig.cores() == [] and not rig.logs("测速：")
