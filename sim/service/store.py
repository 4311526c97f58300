"""Store endpoints of the service stand-in: plans, orders, payment records,
subscriptions and the account's device list.

Tests fill them per account through /_sim/store with {"email": ..., and any of
"plans", "subscriptions", "records", "devices" (the lists as the service answers
them), "pay_url" (the payment address of new orders; absent: none is sent)}. An
account's device list defaults to its registered devices, each with its identifier
only. Its subscriptions default to one per purchased VM ("sub-0001" on, active for a
month from the store's start, of the first plan), each used by the device whose
registration named it, the other devices taking the free ones in order. A repeated
Idempotency-Key of one account answers with the order it made.
/_sim/order {"order_id", "status"} moves an order to "paid", "canceled" or
"refunded"; paying adds the order's VMs to the account (or a month to the renewed
subscription) and a payment record. Error answers come from the fault rules."""

import time

from simcore import SIM, ApiError, Reply, control_route, route, user_of

MONTH = 30 * 86400
# The plan of the subscriptions made from the purchased count when no plan is filled in.
PLAN = {"id": "p-std", "name": "标准版", "price_cents": 9900}


class Shop:
    """One account's store: what the test filled in and the orders made."""

    def __init__(self):
        self.plans = []
        self.subscriptions = None  # None: one per purchased VM, see subscriptions_of
        self.since = int(time.time())
        self.expiry = {}  # renewed end of a subscription made from the purchased count
        self.records = []
        self.devices = None  # None: the account's registered devices
        self.pay_url = None
        self.orders = {}  # order id -> order
        self.keys = {}    # idempotency key -> order id


SHOPS = {}  # e-mail -> Shop


def shop_of(account):
    return SHOPS.setdefault(account.email, Shop())


def subscriptions_of(shop, account):
    """The account's subscriptions: the filled-in list, or one per purchased VM."""
    if shop.subscriptions is not None:
        return shop.subscriptions
    plan = shop.plans[0] if shop.plans else PLAN
    ids = [f"sub-{i + 1:04d}" for i in range(account.vm_count)]
    user = {}  # subscription id -> device id
    for device in account.devices:
        chosen = account.chosen.get(device)
        if chosen in ids and chosen not in user:
            user[chosen] = device
    placed = set(user.values())
    free = iter([s for s in ids if s not in user])
    for device in account.devices:
        if device not in placed:
            sid = next(free, None)
            if sid is None:
                break
            user[sid] = device
    return [{"id": sid, "plan_id": plan["id"], "plan_name": plan["name"], "status": "active",
             "expires_at": shop.expiry.get(sid, shop.since + MONTH), "auto_renew": False,
             "price_cents": plan["price_cents"], "in_use": sid in user, "device_id": user.get(sid, "")}
            for sid in ids]


def order_reply(order):
    reply = {"order_id": order["order_id"], "status": order["status"]}
    if order["pay_url"] is not None:
        reply["pay_url"] = order["pay_url"]
    return reply


@route("GET", "/api/plans")
def plans(req):
    account = user_of(req)
    with SIM.lock:
        return Reply(200, {"plans": shop_of(account).plans})


@route("POST", "/api/orders")
def create_order(req):
    account = user_of(req)
    body = req.json()
    key = req.headers.get("Idempotency-Key", "")
    with SIM.lock:
        shop = shop_of(account)
        if key and key in shop.keys:
            return Reply(200, order_reply(shop.orders[shop.keys[key]]))
        quantity = body.get("quantity")
        if not isinstance(quantity, int) or quantity < 1:
            raise ApiError(400, "BAD_REQUEST", "购买数量不正确")
        sub = body.get("subscription_id")
        if sub is not None and not any(s.get("id") == sub for s in subscriptions_of(shop, account)):
            raise ApiError(404, "NOT_FOUND", "订阅不存在")
        plan = next((p for p in shop.plans if p.get("id") == body.get("plan_id")), None)
        if sub is None and plan is None:
            raise ApiError(400, "BAD_PLAN", "套餐不存在")
        order_id = f"ord-{sum(len(s.orders) for s in SHOPS.values()) + 1:04d}"
        order = {"order_id": order_id, "status": "pending", "pay_url": shop.pay_url, "quantity": quantity,
                 "plan": plan, "subscription_id": sub}
        shop.orders[order_id] = order
        if key:
            shop.keys[key] = order_id
    return Reply(200, order_reply(order))


@route("GET", "/api/orders/{order_id}")
def order_status(req, order_id):
    account = user_of(req)
    with SIM.lock:
        order = shop_of(account).orders.get(order_id)
        if order is None:
            raise ApiError(404, "NOT_FOUND", "订单不存在")
        return Reply(200, order_reply(order))


@route("GET", "/api/billing")
def billing(req):
    account = user_of(req)
    with SIM.lock:
        return Reply(200, {"records": shop_of(account).records})


@route("GET", "/api/subscriptions")
def subscriptions(req):
    account = user_of(req)
    with SIM.lock:
        return Reply(200, {"subscriptions": subscriptions_of(shop_of(account), account)})


@route("GET", "/api/devices")
def devices(req):
    account = user_of(req)
    with SIM.lock:
        listed = shop_of(account).devices
        if listed is None:
            listed = [{"device_id": d} for d in account.devices]
        return Reply(200, {"devices": listed})


@control_route("/_sim/store")
def fill_store(req):
    spec = req.json()
    shop = SHOPS.setdefault(spec["email"], Shop())
    for key in ("plans", "subscriptions", "records", "devices", "pay_url"):
        if key in spec:
            setattr(shop, key, spec[key])
    return Reply(200, {})


def settle(shop, account, order):
    """What a payment changes on the account."""
    plan = order["plan"] or {}
    if order["subscription_id"] is not None:
        sub = next(s for s in subscriptions_of(shop, account) if s.get("id") == order["subscription_id"])
        sub["expires_at"] = max(sub.get("expires_at", 0), int(time.time())) + MONTH
        sub["status"] = "active"
        shop.expiry[sub["id"]] = sub["expires_at"]
        name, price = sub.get("plan_name", ""), sub.get("price_cents", 0)
    else:
        account.vm_count += order["quantity"]
        name, price = plan.get("name", ""), plan.get("price_cents", 0) * order["quantity"]
    shop.records.insert(0, {"order_id": order["order_id"], "plan_name": name, "quantity": order["quantity"],
                            "amount_cents": price, "paid_at": int(time.time()), "status": "paid"})


@control_route("/_sim/order")
def move_order(req):
    spec = req.json()
    for email, shop in SHOPS.items():
        order = shop.orders.get(spec["order_id"])
        if order is None:
            continue
        if spec["status"] == "paid" and order["status"] != "paid":
            settle(shop, SIM.accounts[email], order)
        order["status"] = spec["status"]
        return Reply(200, order_reply(order))
    return Reply(404, {})
