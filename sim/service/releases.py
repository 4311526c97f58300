"""Release endpoints of the service stand-in: the signed release manifest.

Tests set the reply with /_sim/config: "manifest" (a JSON value) or "manifest_text"
(raw text, for replies that are not valid JSON or repeat a key)."""

from simcore import SIM, Reply, route, user_of


@route("GET", "/api/manifest")
def manifest(req):
    user_of(req)
    with SIM.lock:
        text = SIM.config.get("manifest_text")
        body = SIM.config.get("manifest", {})
    return Reply(200, text if text is not None else body, {"Content-Type": "application/json"})
