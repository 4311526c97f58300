"""The diagnostics endpoint of the service stand-in: POST /api/diag keeps each body
as the raw bytes it came in (the request log keeps text, which mangles gzip) and
answers {}, or {"enabled": false} while /_sim/config has "diag_enabled": false.
GET /_sim/diag lists the kept bodies, base64-encoded, oldest first."""

import base64

from simcore import SIM, Reply, control_route, route, user_of

BODIES = []


@route("POST", "/api/diag")
def diag(req):
    user_of(req)
    with SIM.lock:
        BODIES.append(req.raw)
        enabled = SIM.config.get("diag_enabled", True)
    return Reply(200, {} if enabled else {"enabled": False})


@control_route("/_sim/diag")
def kept_bodies(req):
    return Reply(200, {"bodies": [base64.b64encode(b).decode() for b in BODIES]})
