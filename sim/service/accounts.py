"""Account endpoints of the service stand-in: registration, sign-in, token refresh,
sign-out, the account record, password change and releasing a device."""

from simcore import SIM, Account, ApiError, Reply, route, user_of


def credentials(req):
    body = req.json()
    email, password = body.get("email"), body.get("password")
    if not isinstance(email, str) or not isinstance(password, str) or not email:
        raise ApiError(400, "BAD_REQUEST", "邮箱和密码不能为空")
    return email, password


@route("GET", "/healthz")
def healthz(req):
    return Reply(200, "ok")


@route("POST", "/api/register")
def register(req):
    email, password = credentials(req)
    with SIM.lock:
        if email in SIM.accounts:
            raise ApiError(409, "EMAIL_EXISTS", "该邮箱已注册")
        SIM.accounts[email] = Account(email, password)
    return Reply(200, {"ok": True})


@route("POST", "/api/login")
def login(req):
    email, password = credentials(req)
    with SIM.lock:
        account = SIM.accounts.get(email)
        if not account or account.password != password:
            raise ApiError(401, "BAD_CREDENTIALS", "邮箱或密码错误")
        return Reply(200, SIM.issue_tokens(email, SIM.config["token_ttl"]))


@route("POST", "/api/refresh")
def refresh(req):
    token = req.json().get("refresh_token")
    with SIM.lock:
        email = SIM.refresh.pop(token, None) if isinstance(token, str) else None
        if email is None:
            raise ApiError(401, "INVALID_REFRESH_TOKEN", "登录已过期，请重新登录")
        return Reply(200, SIM.issue_tokens(email, SIM.config["refresh_ttl"]))


@route("POST", "/api/logout")
def logout(req):
    account = user_of(req)
    with SIM.lock:
        SIM.access = {t: v for t, v in SIM.access.items() if v[0] != account.email}
        SIM.refresh = {t: e for t, e in SIM.refresh.items() if e != account.email}
    return Reply(200, {"ok": True})


@route("GET", "/api/me")
def me(req):
    a = user_of(req)
    return Reply(200, {"user_id": a.user_id, "email": a.email, "vm_count": a.vm_count,
                       "device_count": len(a.devices), "capabilities": a.capabilities})


@route("POST", "/api/password/change")
def change_password(req):
    account = user_of(req)
    body = req.json()
    if body.get("current_password") != account.password:
        raise ApiError(400, "BAD_CREDENTIALS", "当前密码不正确")
    if not isinstance(body.get("new_password"), str) or not body["new_password"]:
        raise ApiError(400, "BAD_REQUEST", "新密码不能为空")
    with SIM.lock:
        account.password = body["new_password"]
    return Reply(200, {"ok": True})


@route("DELETE", "/api/devices/{device_id}")
def delete_device(req, device_id):
    account = user_of(req)
    with SIM.lock:
        if device_id not in account.devices:
            raise ApiError(404, "NOT_FOUND", "设备不存在")
        account.devices.remove(device_id)
        account.chosen.pop(device_id, None)
    return Reply(200, {"ok": True})
