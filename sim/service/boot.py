"""The service's address list: GET /api/public/boot answers the text tests set with
/_sim/config {"boot_text": TEXT} (a config code, usually), and 404 while none is set."""

from simcore import SIM, Reply, route


@route("GET", "/api/public/boot")
def public_boot(req):
    with SIM.lock:
        text = SIM.config.get("boot_text")
    if text is None:
        return Reply(404, {"code": "NOT_FOUND", "error": "没有地址列表"})
    return Reply(200, text, {"Content-Type": "text/plain; charset=utf-8"})
