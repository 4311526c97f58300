"""Config codes and backend fail-over through velto-dev, against stand-ins on loopback:
the service stand-in started as API bases, the outside-services stand-in as the
DNS-over-HTTPS resolvers, the plain file host, the package registries and CDNs, and
codes made by a signer of the test's own (key pair, key text and tag line)."""

import base64
import json
import os

import dns.flags
import dns.message
import dns.rdatatype

from boot_fixtures import (CDN1, CDN2, DNS_NAME, DOH1, DOH2, FILES, MIRROR, NOT_FOUND, PACKAGE, REGISTRY,  # noqa: F401
                           SIGNATURE, discovery, rig, wrapped)

def test_decode_accepts_pasted_codes_and_refuses_every_damaged_one(rig):
    good = rig.code(5, api=[rig.b.url + "//", "http://plain.example"], src=["dns:Other.Example", "npm:Bad"])
    want = {"result": {"v": 1, "seq": 5, "api": [rig.b.url], "src": ["dns:Other.Example"]}}
    assert rig.dev("boot", "decode", good) == want
    assert rig.dev("boot", "decode", "-", stdin=f'配置码："{wrapped(good)}"。\n') == want

    # A code whose text holds a URL-safe character, to write it in the standard alphabet.
    url_safe = next(c for c in (rig.code(5) for _ in range(50)) if "-" in c[7:] or "_" in c[7:])
    flipped = good[:40] + ("A" if good[40] != "A" else "B") + good[41:]
    other_key = discovery.CodeSigner(rig.tmp, name="other").code({"v": 1, "seq": 5, "api": [rig.b.url]})
    other_tag = discovery.CodeSigner(rig.tmp, name="tag", tag_line="velto-else-v1\n")
    other_tag.key, other_tag.public_key = rig.signer.key, rig.signer.public_key
    other_text = discovery.CodeSigner(rig.tmp, name="text", key_text="x" * 34)
    other_text.key = rig.signer.key
    payload = {"v": 1, "seq": 5, "api": [rig.b.url]}
    cases = {
        "flipped byte": flipped,
        "standard alphabet": url_safe.replace("-", "+").replace("_", "/"),
        "another key": other_key,
        "another tag line": other_tag.code(payload),
        "another key text": other_text.code(payload),
        "cut short": good[:len(good) // 2],
        "not deflate": rig.signer.code(payload, deflated=b"\xff\xfe\xfd"),
        "payload over 64 KiB": rig.signer.code({**payload, "pad": "a" * 70000}),
        "over 4096 characters": rig.signer.code({**payload, "pad": os.urandom(3200).hex()}),
        "not JSON": rig.signer.code('{"v":1,"seq":5,"api":["' + rig.b.url + '"]'),
        "duplicate key": rig.signer.code('{"v":1,"seq":5,"seq":6,"api":["' + rig.b.url + '"]}'),
        "no usable base": rig.signer.code({"v": 1, "seq": 5, "api": ["http://127.0.0.1:1"]}),
        "version 2": rig.signer.code({**payload, "v": 2}),
    }
    for what, text in cases.items():
        assert rig.dev("boot", "decode", text) == {"error": SIGNATURE}, what
    assert rig.dev("boot", "decode", "VELTO1." + good[7:]) == {"error": NOT_FOUND}


def test_apply_boot_code_stores_newer_codes_only_and_moves_the_saved_server(rig):
    five = rig.code(5)
    r = rig.call("apply_boot_code", {"code": f'"{wrapped(five)}"'})
    assert r == {"result": {"api": [rig.b.url], "reachable": rig.b.url, "newer": True}}
    cache = json.loads(rig.boot_json())
    assert list(cache) == ["text", "from"] and cache == {"text": five, "from": "手动配置码"}
    assert rig.boot_json() == json.dumps(cache, indent=2, ensure_ascii=False)
    assert not (rig.data / "state.json").exists()  # no saved server: nothing written
    assert "后台地址列表已更新（序号 5，来自 手动配置码）：" + rig.b.url in rig.log()
    assert "配置码已应用，后台地址换到 " + rig.b.url in rig.log()

    before = os.stat(rig.data / "boot.json")
    assert rig.call("apply_boot_code", {"code": five})["result"]["newer"] is False
    after = os.stat(rig.data / "boot.json")
    assert (after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino)

    assert rig.call("apply_boot_code", {"code": rig.code(3)}) == {
        "error": "BOOT_OLD|这个配置码比本机已有的旧（3 < 5），不用它"}
    assert rig.call("apply_boot_code", {"code": "VELTO1.abc"}) == {"error": NOT_FOUND}
    assert rig.call("apply_boot_code", {"code": ""}) == {"error": NOT_FOUND}

    # A saved managed server moves to the reachable base; a code whose bases are all
    # down is still stored.
    rig.write_state(rig.a)
    r = rig.call("apply_boot_code", {"code": rig.code(6, api=[rig.x, rig.b.url])})
    assert r["result"] == {"api": [rig.x, rig.b.url], "reachable": rig.b.url, "newer": True}
    assert rig.server_url() == rig.b.url
    r = rig.call("apply_boot_code", {"code": rig.code(7, api=[rig.y])})
    assert r["result"] == {"api": [rig.y], "reachable": None, "newer": True}

    # A cache edited by hand no longer counts: a code of any number is taken.
    cache = json.loads(rig.boot_json())
    cache["text"] = cache["text"][:-3] + ("AAA" if not cache["text"].endswith("AAA") else "BBB")
    (rig.data / "boot.json").write_text(json.dumps(cache))
    assert rig.call("apply_boot_code", {"code": rig.code(2)})["result"]["newer"] is True


def test_sign_in_fails_over_through_a_split_dns_record(rig):
    rig.b.add_account("a@b.c", "pw")
    code = rig.code(4)
    rig.out.txt(DNS_NAME, [["v=spf1 -all"], [code[:100], code[100:]]])
    rig.out.faults({"port": rig.out.ports[DOH1], "status": 500})

    r = rig.call("login", {"server": rig.a, "email": "a@b.c", "password": "pw"})
    assert r == {"result": None}
    log = rig.log()
    assert f"后台 {rig.a} 连不上，从 dns:{DNS_NAME} 拿到新地址 {rig.b.url}" in log
    assert rig.server_url() == rig.b.url
    assert json.loads(rig.boot_json())["from"] == f"dns:{DNS_NAME}"

    asked = [q for q in rig.out.requests() if q["dns"]]
    assert [q["port"] for q in asked] == [rig.out.ports[DOH1], rig.out.ports[DOH2]]
    query = dns.message.from_wire(base64.b64decode(asked[1]["dns"]))
    assert query.id == 0 and query.flags == dns.flags.RD == 0x0100
    assert len(query.question) == 1 and query.question[0].rdtype == dns.rdatatype.TXT
    assert query.question[0].name.to_text() == DNS_NAME + "."
    assert not query.answer and not query.authority and not query.additional


def signed_in(rig, server):
    """A session for `server` as a restart finds it: state.json and stored tokens."""
    rig.write_state(server)
    tokens = {"access_token": "a", "refresh_token": "r", "expires_in": 0, "issued_at": 0}
    assert rig.dev("cred", "set", "session", json.dumps(tokens)) == {"ok": True}


def test_npm_source_still_tries_both_latest_paths_when_the_registries_fail(rig):
    signed_in(rig, rig.a)
    rig.out.package(PACKAGE, rig.code(9))
    rig.out.faults({"port": rig.out.ports[MIRROR], "status": 500}, {"port": rig.out.ports[REGISTRY], "status": 500},
                   {"port": rig.out.ports[CDN1], "status": 500})
    assert rig.dev("boot", "failover", rig.a) == {"result": rig.b.url}

    paths = [(q["port"], q["path"]) for q in rig.out.requests() if not q["dns"]]
    ports = rig.out.ports
    assert paths == [
        (ports[FILES], "/boot/boot.txt"),
        (ports[MIRROR], "/@velto%2Fboot/latest"),
        (ports[REGISTRY], "/@velto%2Fboot/latest"),
        (ports[CDN1], f"/npm/{PACKAGE}@latest/boot.txt"),
        (ports[CDN2], f"/{PACKAGE}@latest/boot.txt"),
    ]
    log = rig.log()
    assert f"来源 dns:{DNS_NAME} 取不到：{DNS_NAME} 没有 TXT 记录" in log
    assert f"来源 {rig.out.url(FILES)}/boot/boot.txt 取不到：{rig.out.url(FILES)}/boot/boot.txt 返回 404 Not Found" in log
    assert f"后台 {rig.a} 连不上，从 npm:{PACKAGE} 拿到新地址 {rig.b.url}" in log
    assert rig.server_url() == rig.b.url


def test_a_registry_version_that_is_no_version_text_never_goes_into_an_address(rig):
    signed_in(rig, rig.a)
    rig.out.package(PACKAGE, rig.code(9), version="1.0.0/../../../evil")
    rig.out.faults({"port": rig.out.ports[CDN1], "status": 500})
    assert rig.dev("boot", "failover", rig.a) == {"result": rig.b.url}
    paths = [(q["port"], q["path"]) for q in rig.out.requests() if not q["dns"]]
    ports = rig.out.ports
    assert paths[1:] == [
        (ports[MIRROR], "/@velto%2Fboot/latest"),
        (ports[REGISTRY], "/@velto%2Fboot/latest"),
        (ports[CDN1], f"/npm/{PACKAGE}@latest/boot.txt"),
        (ports[CDN2], f"/{PACKAGE}@latest/boot.txt"),
    ]


def test_a_versioned_package_is_read_from_the_mirror_and_chains_stop_after_three_rounds(rig):
    signed_in(rig, rig.a)
    # Round 1: the file host's code lists a dead base and a new source; round 2 reads
    # that source, whose code names a third; round 3 reads it; a fourth is never read.
    chain = [f"{rig.out.url(FILES)}/chain/{i}.txt" for i in range(4)]
    rig.out.file("/boot/boot.txt", "说明\n" + rig.code(2, api=[rig.x], src=[chain[0]]) + "\n")
    for i in range(3):
        rig.out.file(f"/chain/{i}.txt", rig.code(3 + i, api=[rig.y], src=[chain[i + 1]]))
    rig.out.file("/chain/3.txt", rig.code(10))
    rig.out.package(PACKAGE, rig.code(1), version="1.4.2")
    assert rig.dev("boot", "failover", rig.a) == {"result": None}

    paths = [q["path"] for q in rig.out.requests() if not q["dns"]]
    assert "/chain/1.txt" in paths and "/chain/2.txt" not in paths
    assert f"/{PACKAGE}/1.4.2/files/boot.txt" in paths
    log = rig.log()
    assert "这个配置码比本机已有的旧（1 < 2），不用它" in log
    assert f"后台 {rig.a} 连不上，也没找到别的能连上的地址（试过 2 个地址、5 个来源）" in log


def test_a_source_with_the_cached_number_is_used_but_not_stored(rig):
    signed_in(rig, rig.a)
    assert rig.call("apply_boot_code", {"code": rig.code(5, api=[rig.x])})["result"]["reachable"] is None
    before = rig.boot_json()
    rig.out.file("/boot/boot.txt", rig.code(5, api=[rig.x, rig.b.url]))
    assert rig.dev("boot", "failover", rig.a) == {"result": rig.b.url}
    assert rig.boot_json() == before
    assert f"后台 {rig.a} 连不上，从 {rig.out.url(FILES)}/boot/boot.txt 拿到新地址 {rig.b.url}" in rig.log()


def test_a_doh_answer_that_breaks_off_ends_the_dns_source(rig):
    signed_in(rig, rig.a)
    rig.out.txt(DNS_NAME, [[rig.code(4)]])
    rig.out.faults({"port": rig.out.ports[DOH1], "cut": True})
    rig.out.file("/boot/boot.txt", rig.code(4))
    assert rig.dev("boot", "failover", rig.a) == {"result": rig.b.url}
    assert [q["port"] for q in rig.out.requests() if q["dns"]] == [rig.out.ports[DOH1]]
    log = rig.log()
    assert f"来源 dns:{DNS_NAME} 取不到：" in log
    assert f"从 {rig.out.url(FILES)}/boot/boot.txt 拿到新地址 {rig.b.url}" in log
