"""Device endpoints of the service stand-in: a VM's registration (which answers with
its network configuration), its SSO state, its airport node list and the gateway's
latency samples, the caller's public address as the service sees it, and the
service's announcements and feature-tip overrides.

Tests steer the replies with /_sim/config: "device_config" (the `config` of the
registration reply; DEFAULT_CONFIG when unset), "sso_done" (the SSO state, false
when unset), "airport" (the whole reply of the node list, {"nodes": []} when
unset), "latency" (the whole reply of the latency samples, {"supported": false}
when unset), "netinfo" (the reply of /api/netinfo; the peer's address and
"ZZ" when unset), "announcements" (the list) and "tips_reply" (the whole reply of
/api/tips, {"tips": null} when unset). A registration that names a subscription
binds the device to it (see store.py). Error answers come from the fault rules,
e.g. {"path": "/api/devices", "status": 409, "body": {"code": "CONFLICT", "error":
"..."}, "times": 1}. Every request body is in the request log."""

from simcore import SIM, ApiError, Reply, route, user_of

# A configuration a client can use as it is: one gateway reached through the
# client's entrance forwarder, an exit, and the host-core switch on.
DEFAULT_CONFIG = {
    "protocol": "vless-reality",
    "servers": [{"host": "gw1.velto.test", "port": 443, "flow": "xtls-rprx-vision", "sni": "www.velto.test",
                 "public_key": "q8Tm1bQ9Yx2gWv7rK4pHn6sZc3LdF0eJ5uAiO1yXbE0", "short_id": "6ba85179e30d4fc2",
                 "fingerprint": "chrome", "region": "us-west", "label": "US West"}],
    "exit": {"ip": "203.0.113.7", "country": "us", "city": "Los Angeles", "timezone": "America/Los_Angeles",
             "locale": "en_US.UTF-8"},
    "host_core": True,
}


@route("POST", "/api/devices")
def register_device(req):
    account = user_of(req)
    body = req.json()
    if not isinstance(body.get("credential"), str) or not isinstance(body.get("name"), str):
        raise ApiError(400, "BAD_REQUEST", "缺少设备凭证或名称")
    with SIM.lock:
        device_id = SIM.devices.get((account.email, body["credential"]))
        if device_id is None:
            device_id = f"dev-{len(SIM.devices) + 1:04d}"
            SIM.devices[(account.email, body["credential"])] = device_id
        if device_id not in account.devices:
            account.devices.append(device_id)
        if isinstance(body.get("subscription_id"), str):
            account.chosen[device_id] = body["subscription_id"]
        config = SIM.config.get("device_config", DEFAULT_CONFIG)
    return Reply(200, {"device_id": device_id, "config": config})


def own_device_reply(req, device_id, key, default):
    """The configured reply for one of the account's own devices; 404 for others."""
    account = user_of(req)
    with SIM.lock:
        if device_id not in account.devices:
            raise ApiError(404, "NOT_FOUND", "设备不存在")
        return Reply(200, SIM.config.get(key, default))


@route("GET", "/api/devices/{device_id}/sso")
def sso_state(req, device_id):
    done = own_device_reply(req, device_id, "sso_done", False).body
    return Reply(200, {"done": done})


@route("GET", "/api/devices/{device_id}/airport")
def airport_nodes(req, device_id):
    return own_device_reply(req, device_id, "airport", {"nodes": []})


@route("GET", "/api/devices/{device_id}/latency")
def gateway_latency(req, device_id):
    return own_device_reply(req, device_id, "latency", {"supported": False})


@route("GET", "/api/netinfo")
def netinfo(req):
    user_of(req)
    with SIM.lock:
        return Reply(200, SIM.config.get("netinfo", {"ip": req.peer, "country": "ZZ"}))


@route("GET", "/api/announcements")
def announcements(req):
    user_of(req)
    with SIM.lock:
        return Reply(200, {"announcements": SIM.config.get("announcements", [])})


@route("GET", "/api/tips")
def tips(req):
    user_of(req)
    with SIM.lock:
        return Reply(200, SIM.config.get("tips_reply", {"tips": None}))
