#!/usr/bin/env python3
"""Writes the protocol's known-answer vectors, computed apart from the C++ code.

Digests, HMAC and PBKDF2 come from Python's hashlib and hmac; Ed25519 keys and signatures from
the openssl command line (Python's standard library has no Ed25519). Canonical messages, the
form encoding of queries and the ticket layout are rebuilt here from the format's rules.

Run from the repository root: python3 scripts/protocol_vectors.py
"""

import base64
import datetime
import hashlib
import hmac
import os
import struct
import subprocess
import tempfile
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PKCS8_ED25519_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
SPKI_ED25519_PREFIX = bytes.fromhex("302a300506032b6570032100")


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def openssl(args, stdin=None) -> bytes:
    return subprocess.run(["openssl"] + args, input=stdin, check=True,
                          capture_output=True).stdout


def ed25519_public(seed: bytes) -> bytes:
    with tempfile.NamedTemporaryFile(suffix=".der") as key:
        key.write(PKCS8_ED25519_PREFIX + seed)
        key.flush()
        spki = openssl(["pkey", "-inform", "DER", "-in", key.name, "-pubout", "-outform", "DER"])
    assert spki.startswith(SPKI_ED25519_PREFIX) and len(spki) == 44
    return spki[12:]


def ed25519_sign(seed: bytes, message: bytes) -> bytes:
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.der")
        msg = os.path.join(tmp, "msg")
        with open(key, "wb") as f:
            f.write(PKCS8_ED25519_PREFIX + seed)
        with open(msg, "wb") as f:
            f.write(message)
        sig = openssl(["pkeyutl", "-sign", "-keyform", "DER", "-inkey", key, "-rawin",
                       "-in", msg])
    assert len(sig) == 64
    return sig


def write(path, records, header):
    path = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("# " + header + "\n# Written by scripts/protocol_vectors.py; do not edit.\n")
        for record in records:
            f.write("\n")
            for key, value in record:
                assert "\n" not in value and value == value.strip(), (key, value)
                f.write(f"{key} {value}\n")


def join_vectors():
    salt = hashlib.sha256(b"corvanlink-join-proof-seed-v2").digest()
    # (name as given, its normalised form, secret as given, the trimmed secret)
    cases = [
        ("home-lab", "home-lab", "correct horse battery staple", "correct horse battery staple"),
        (" Caf\u00e9-\u00dcNICODE.01 ", "caf\u00e9-\u00fcnicode.01",
         "\tS3cret with inner  spaces & \u00fcml\u00e4uts\n",
         "S3cret with inner  spaces & \u00fcml\u00e4uts"),
    ]
    records = []
    for name, normalised, secret, trimmed in cases:
        seed = hashlib.pbkdf2_hmac("sha256", trimmed.encode(), salt, 600000, 32)
        public = ed25519_public(seed)
        selector = hashlib.sha256(b"corvanlink-join-selector-v2\x00" + normalised.encode() +
                                  b"\x00" + public).digest()
        records.append([
            ("name_hex", name.encode().hex()),
            ("secret_hex", secret.encode().hex()),
            ("seed_hex", seed.hex()),
            ("public_key_hex", public.hex()),
            ("selector", b64(selector)),
        ])
    write("protocol/requestproof/testdata/join_vectors.txt", records,
          "Join key pairs: PBKDF2-HMAC-SHA-256 seed, Ed25519 public key, join selector.")


def form_encode(s: str) -> str:
    return urllib.parse.quote_plus(s, safe="-_.~")


def canonical_query(raw: str) -> str:
    pairs = urllib.parse.parse_qsl(raw.strip(), keep_blank_values=True, strict_parsing=True,
                                   separator="&")
    pairs.sort(key=lambda kv: (kv[0].encode(), kv[1].encode()))
    return "&".join(form_encode(k) + "=" + form_encode(v) for k, v in pairs)


def device_proof_vector():
    seed = bytes(range(100, 132))
    public = ed25519_public(seed)
    identity = b64(hashlib.sha256(public).digest())
    method, path, query = "post", "/v1/networks/peers", "b=2&a=1&a=0&x=a%20b&y=%C3%A9"
    token = "s3ss10n-t0k3n"
    body = b'{"networkId":"net"}'
    timestamp = "2026-03-01T12:00:05.25Z"
    nonce = bytes(range(16, 48))
    lines = [
        "request-proof-v2", "device", method.strip().upper(), path, canonical_query(query),
        b64(hashlib.sha256(body).digest()), str(len(body)), timestamp, b64(nonce), identity,
        b64(hashlib.sha256(token.encode()).digest()),
    ]
    message = "\n".join(lines).encode()
    signature = ed25519_sign(seed, message)
    header = ";".join([
        "v2", "k=device", "i=" + identity, "t=" + timestamp, "n=" + b64(nonce),
        "b=" + b64(hashlib.sha256(body).digest()), f"z={len(body)}", "s=" + b64(signature),
    ])
    write("protocol/requestproof/testdata/device_proof_vector.txt", [[
        ("seed_hex", seed.hex()),
        ("method", method), ("path", path), ("query", query), ("token", token),
        ("body_hex", body.hex()), ("timestamp", timestamp), ("nonce_hex", nonce.hex()),
        ("message_hex", message.hex()),
        ("header", header),
    ]], "A device proof: its canonical message and header, signed with openssl.")


def join_signature_vector():
    seed = bytes(range(100, 132))
    public = ed25519_public(seed)
    nonce = bytes(range(16, 48))
    timestamp = "2026-03-01T12:00:05.25Z"
    unix = int(datetime.datetime(2026, 3, 1, 12, 0, 5, tzinfo=datetime.timezone.utc).timestamp())
    nanos = 250000000
    network = "office"
    message = (b"corvanlink-join-device-signature-v1\x00" +
               struct.pack(">H", len(nonce)) + nonce +
               struct.pack(">qI", unix, nanos) +
               struct.pack(">H", len(network.encode())) + network.encode() +
               public)
    signature = ed25519_sign(seed, message)
    write("protocol/joinsignature/testdata/vector.txt", [[
        ("seed_hex", seed.hex()), ("public_key", b64(public)),
        ("nonce_hex", nonce.hex()), ("timestamp", timestamp), ("network_name", network),
        ("message_hex", message.hex()),
        ("device_signature", b64(signature)),
    ]], "A join's device signature: its message and signature, signed with openssl.")


def discovery_vectors():
    records = []
    for token in ["s3ss10n-t0k3n", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG", ""]:
        records.append([
            ("token_hex", token.encode().hex() or "-"),
            ("discovery_id_hex",
             hmac.new(b"corvanlink udp discovery id v1", token.encode(), "sha256").hexdigest()),
            ("discovery_key_hex",
             hmac.new(b"corvanlink udp discovery key v1", token.encode(), "sha256").hexdigest()),
        ])
    write("protocol/discoverymaterial/testdata/vectors.txt", records,
          "Discovery material: HMAC-SHA-256 under the two labels (token_hex - is empty).")


def ticket_vector():
    seed = bytes(range(1, 33))
    public = ed25519_public(seed)
    network = bytes([0x10]) * 32
    device_public = bytes(range(200, 232))
    device = hashlib.sha256(device_public).digest()
    revision = hashlib.sha256(b"policy").digest()
    issued, expires = 1772366405, 1772366405 + 3600
    payload = (bytes([1]) + network + device + device_public + bytes([10, 253, 0, 7]) +
               revision + struct.pack(">QQ", issued, expires))
    assert len(payload) == 149
    signature = ed25519_sign(seed, b"corvanlink-membership-ticket-v1\x00" + payload)
    write("protocol/ticket/testdata/vectors.txt", [[
        ("private_key_hex", (seed + public).hex()),
        ("network_id", b64(network)), ("device_id", b64(device)),
        ("device_public_key", b64(device_public)), ("virtual_ip", "10.253.0.7"),
        ("policy_revision", b64(revision)),
        ("issued_at_unix", str(issued)), ("expires_at_unix", str(expires)),
        ("ticket", b64(payload + signature)),
    ]], "A membership ticket signed with openssl under a fixed key.")


if __name__ == "__main__":
    join_vectors()
    device_proof_vector()
    join_signature_vector()
    discovery_vectors()
    ticket_vector()
