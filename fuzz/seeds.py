#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/), one small file per seed.

Each seed is a valid or nearly valid input in the layout its target reads (see the comment at the
top of each fuzz/*.cpp), so that fuzzing starts past the first checks. Keys and times match the
targets' fixed keys and their fixed clock, 2026-01-01T00:00:00Z. Crash inputs added to a corpus
by hand (named crash-*) are kept. Ed25519 comes from the openssl command line, as in
scripts/protocol_vectors.py.

Run from the repository root: python3 fuzz/seeds.py
"""

import base64
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
import protocol_vectors as pv  # noqa: E402

ROOT = pv.ROOT
NOW = 1767225600  # 2026-01-01T00:00:00Z
NOW_TEXT = "2026-01-01T00:00:00Z"
b64 = pv.b64


def corpus(target, seeds):
    d = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name in os.listdir(d):
        if not name.startswith("crash-"):
            os.remove(os.path.join(d, name))
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def device_id(public):
    return b64(hashlib.sha256(public).digest())


def selector(name, public):
    return b64(hashlib.sha256(b"corvanlink-join-selector-v2\x00" + name.encode() + b"\x00" +
                              public).digest())


DEVICE_SEED = bytes([0x21]) * 32
JOINER_SEED = bytes([0x22]) * 32
JOIN_SEED = bytes([0x31]) * 32
NETWORK_ID = b64(bytes([0x11]) * 32)


def request_proof():
    vector = open(os.path.join(ROOT, "protocol/requestproof/testdata/device_proof_vector.txt")).read()
    device = next(l[7:] for l in vector.splitlines() if l.startswith("header "))
    join_public = pv.ed25519_public(JOIN_SEED)
    join = ("v2;k=join;i=%s;t=%s;n=%s;b=%s;z=0;s=%s" %
            (selector("home", join_public), NOW_TEXT, b64(bytes(range(16))),
             b64(hashlib.sha256(b"").digest()), b64(bytes(64))))
    spaced = " v2 ; k = device ; i = dev-1 ; t = 2026-01-01T00:00:00.5Z ; n = %s ; b = %s ; z = 7 ; s = %s " % (
        b64(bytes(64)), b64(bytes(32)), b64(bytes(range(64))))
    corpus("request_proof", {"device": device, "join": join, "spaced": spaced,
                             "swapped": device.replace(";k=device", ";z=1;k=device", 1)})


def canonical_query():
    corpus("canonical_query", {
        "sorted": "b=2&a=1&a=0&x=a%20b&y=%C3%A9",
        "semicolon": "a=1;b=2",
        "bad-escape": "a=%zz&b",
        "plus": " x+y=%2B&&=&k ",
        "path": "/v1/a%2Fb c/%E2%82%AC[x]",
    })


def api_request():
    device_public = pv.ed25519_public(DEVICE_SEED)
    joiner_public = pv.ed25519_public(JOINER_SEED)
    nonce = bytes(range(32))
    message = (b"session-v1\n" + device_id(device_public).encode() + b"\n" + NOW_TEXT.encode() +
               b"\n" + nonce)
    session = {"deviceId": device_id(device_public), "timestamp": NOW_TEXT, "nonce": b64(nonce),
               "signature": b64(pv.ed25519_sign(DEVICE_SEED, message))}
    network = json.dumps({"networkId": NETWORK_ID})
    seeds = {
        "sessions": b"\x00" + json.dumps(session).encode(),
        "rename": b"\x01" + json.dumps({"name": "desk \u00e9"}).encode(),
        "endpoints": b"\x02" + json.dumps({"endpoints": [
            {"addr": "192.168.1.20:41641", "source": "reported"},
            {"addr": "[2001:db8::7]:41641", "source": "observed", "attestation": b64(bytes(96))},
            {"addr": "203.0.113.9:41641", "source": None}]}).encode(),
        "endpoints-null": b"\x02null",
        "join": b"\x03" + json.dumps({"networkName": "Home", "name": "phone",
                                      "publicKey": b64(joiner_public)}).encode(),
        "peers": b"\x04" + network.encode(),
        "connect": b"\x05" + network.encode(),
        "disconnect": b"\x06" + network.encode(),
        "leave": b"\x07" + network.encode(),
        "me": b"\x08",
        "networks": b"\x09",
        "trailing": b"\x01{\"name\":\"x\"} {}",
    }
    corpus("api_request", seeds)


def endpoint():
    corpus("endpoint", {
        "v4": "192.168.1.20:41641", "v6": "[2001:db8::1]:443", "zone": "[fe80::1%eth0]:1",
        "mapped": "[::ffff:203.0.113.7]:9", "prefix4": "10.0.0.0/8", "prefix6": "2001:db8::/32",
        "cgnat": "100.64.0.1:5", "addr": "::ffff:1.2.3.4",
    })


def store_file():
    join_public = pv.ed25519_public(JOIN_SEED)
    devices = [pv.ed25519_public(DEVICE_SEED), pv.ed25519_public(JOINER_SEED)]
    ids = [device_id(p) for p in devices]
    doc = {
        "version": 2,
        "devices": [{"id": ids[i], "name": ["laptop <&>", "phone"][i], "publicKey": b64(p),
                     "createdAt": NOW_TEXT, "lastSeenAt": "2026-01-01T00:00:01.5+01:00"}
                    for i, p in enumerate(devices)],
        "endpoints": {ids[0]: [{"addr": "198.51.100.7:9", "source": "observed",
                                "updatedAt": NOW_TEXT}]},
        "networks": [{"id": NETWORK_ID, "name": "home", "joinProofSelector":
                      selector("home", join_public), "joinProofPublicKey": b64(join_public),
                      "broadcastMode": "filtered", "underlayIpMode": "ipv4-only",
                      "endpointTtlSeconds": 45, "virtualIpv4Cidr": "10.20.0.0/24",
                      "memberLimit": 254, "createdAt": NOW_TEXT, "updatedAt": NOW_TEXT}],
        "memberships": [{"networkId": NETWORK_ID, "deviceId": ids[i], "role": "member",
                         "state": ["active", "blocked"][i], "autoConnect": i == 0,
                         "virtualIp": "10.20.0.%d" % (i + 2), "joinedAt": NOW_TEXT,
                         "lastSeenAt": NOW_TEXT} for i in range(2)],
    }
    doc["devices"][1]["blockedAt"] = NOW_TEXT
    contested = json.loads(json.dumps(doc))
    contested["memberships"][1]["virtualIp"] = "10.20.0.2"
    corpus("store_file", {
        "full": json.dumps(doc, indent=2) + "\n",
        "contested-ip": json.dumps(contested),
        "empty": '{"version": 2, "devices": null}\n',
    })


def env_file():
    corpus("env_file", {
        "plain": "# comment\nCORVANLINK_LISTEN=:8443\n\nCORVANLINK_STORE='json'\r\n"
                 "CORVANLINK_DATA_DIR=\"/var/lib/corvanlink\"\n  SPACED = value with spaces  \n",
        "no-newline": "A=1\nB=\"unterminated",
        "bad-key": "1A=x\n",
        "no-equals": "JUSTAKEY\n",
    })


def secret_file():
    key32 = b64(bytes(range(32)))
    key64 = b64(bytes(range(64)))
    corpus("secret_file", {
        "key32": b"\x00\x00" + key32.encode() + b"\n",
        "key64": b"\x01\x00" + key64.encode(),
        "group-readable": b"\x00\x02" + key32.encode(),
        "padded": b"\x00\x00 " + key32.encode() + b"\r\n",
        "noncanonical": b"\x02\x00" + b64(bytes(16))[:-1].encode() + b"B",
    })


def join_secret_file():
    corpus("join_secret_file", {
        "plain": "correct horse battery staple\n",
        "bom": "\ufeff  a join secret with inner  spaces & \u00fcml\u00e4uts\n",
        "short": "too short\n",
        "control": "a secret with a tab\tinside of it ok\n",
        "invalid-utf8": b"\xff\xfe a secret of enough length here",
    })


def ticket_payload(issued, expires, ident, key):
    return bytes([1]) + struct.pack(">QQ", issued, expires) + ident + key


def attestation_payload(issued, expires, ident, family, port, addr):
    return (bytes([1]) + struct.pack(">QQ", issued, expires) + ident + bytes([family]) +
            struct.pack(">H", port) + addr.ljust(16, b"\x00"))


def discovery():
    ident = bytes([0xA5]) * 32
    key = bytes([0x5A]) * 32
    ticket = ticket_payload(NOW - 60, NOW + 3600, ident, key)

    def request(version=1, sent=NOW, padding=0):
        return bytes([version]) + struct.pack(">Q", sent) + bytes(range(16)) + b"\xab" * padding

    def source(family, addr, port):
        return bytes([family]) + addr.ljust(16, b"\x00") + struct.pack(">H", port)

    v4 = bytes([203, 0, 113, 5])
    v6 = bytes.fromhex("20010db8000000000000000000000007")
    corpus("discovery_request", {
        "v4": b"\x01" + ticket + source(0, v4, 40000) + request(),
        "v6-padded": b"\x01" + ticket + source(1, v6, 3478) + request(padding=40),
        "mapped": b"\x01" + ticket + source(2, v4, 1) + request(),
        "zone": b"\x01" + ticket + source(3, v6, 2) + request(),
        "refused": b"\x03" + ticket + source(0, v4, 40000) + request(),
        "stale": b"\x01" + ticket + source(0, v4, 40000) + request(sent=NOW - 301),
        "version": b"\x01" + ticket + source(0, v4, 40000) + request(version=2),
        "raw": b"\x00" + bytes(range(200)),
    })
    corpus("discovery_ticket", {
        "valid": b"\x01" + ticket,
        "expired": b"\x01" + ticket_payload(NOW - 7200, NOW - 3600, ident, key),
        "ahead": b"\x01" + ticket_payload(NOW + 31, NOW + 3600, ident, key),
        "backwards": b"\x01" + ticket_payload(NOW, NOW - 1, ident, key),
        "raw": b"\x00" + bytes(range(109)),
    })
    corpus("endpoint_attestation", {
        "v4": b"\x01" + attestation_payload(NOW - 5, NOW + 100, ident, 4, 41641, v4),
        "v6": b"\x01" + attestation_payload(NOW, NOW + 120, ident, 6, 443, v6),
        "mapped": b"\x01" + attestation_payload(NOW, NOW + 1, ident, 6, 9,
                                                bytes(10) + b"\xff\xff" + v4),
        "filler": b"\x01" + attestation_payload(NOW, NOW + 60, ident, 4, 9, v4 + b"\x01"),
        "long": b"\x01" + attestation_payload(NOW, NOW + 301, ident, 4, 9, v4),
        "raw": b"\x00" + bytes(range(96)),
    })


def http1():
    corpus("http1", {
        "get": "GET /v1/me?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
        "post": "POST /v1/sessions HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "chunked": "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n",
        "continue": "POST /c HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                    "Content-Length: 2\r\n\r\nok",
        "head": "HEAD /h HTTP/1.1\r\nHost: a\r\nx-fuzz-status: 204\r\nx-fuzz-echo: e\r\n\r\n",
        "http10": "GET /%41%2F?q HTTP/1.0\r\n\r\n",
        "keepalive": "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n"
                     "Connection: close\r\n\r\n",
    })


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    def string(s):
        assert len(s) < 127
        return bytes([len(s)]) + s
    return b"\x00" + string(name.encode()) + string(value.encode())


def headers(method, path, extra=()):
    block = literal(":method", method) + literal(":scheme", "https") + literal(":path", path)
    block += literal(":authority", "a")
    for n, v in extra:
        block += literal(n, v)
    return block


def http2():
    settings = frame(4, 0, 0, struct.pack(">HI", 4, 65535))
    get = frame(1, 0x5, 1, headers("GET", "/v1/me?a=1"))
    post = frame(1, 0x4, 3, headers("POST", "/p", [("content-length", "4")])) + \
        frame(0, 0x1, 3, b"body")
    block = headers("GET", "/split", [("x-fuzz-echo", "v")])
    split = frame(1, 0x1, 5, block[:10]) + frame(9, 0x4, 5, block[10:])
    corpus("http2", {
        "get": settings + get,
        "post": settings + post + frame(8, 0, 0, struct.pack(">I", 1000)),
        "continuation": settings + split,
        "ping-reset": settings + frame(6, 0, 0, bytes(8)) +
        frame(1, 0x4, 7, headers("POST", "/r")) + frame(3, 0, 7, struct.pack(">I", 8)),
        "head-status": settings + frame(1, 0x5, 9, headers("HEAD", "/h", [("x-fuzz-status", "304")])),
        "padded-priority": settings + frame(1, 0x2D, 11, bytes([2]) + bytes(5) +
                                            headers("GET", "/pp") + bytes(2)),
    })


if __name__ == "__main__":
    request_proof()
    canonical_query()
    api_request()
    endpoint()
    store_file()
    env_file()
    secret_file()
    join_secret_file()
    discovery()
    http1()
    http2()
