"""The host proxy endpoint of the service stand-in: GET /api/host-proxy answers the
value of /_sim/config "host_proxy" as it stands (any JSON, so tests can send
replies of every shape), by default the host proxy allowed with one node that
goes direct, so the demo has something to route through."""

from simcore import SIM, Reply, route, user_of

DEFAULT_HOST_PROXY = {
    "allowed": True,
    "reason": "",
    "block_domains": [],
    "nodes": [{"id": 1, "name": "本机直连", "region": "演示", "outbound": {"type": "direct"}}],
}


@route("GET", "/api/host-proxy")
def host_proxy(req):
    user_of(req)
    with SIM.lock:
        return Reply(200, SIM.config.get("host_proxy", DEFAULT_HOST_PROXY))
