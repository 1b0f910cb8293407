#!/usr/bin/python3
"""An independent gateway peer for interoperability tests.

Written against the python3-websockets package (a separate WebSocket
implementation) and python3-cryptography, so the client is checked against
code that shares nothing with it. Prints "LISTENING <port>" when ready.

    gateway_peer.py --port N --token T [--tls-dir DIR]

Speaks the gateway's side of the handshake (challenge, signed connect,
answer), then answers "echo" with its params, pushing one event first, and
"sni" with the server name the client sent. With --tls-dir it makes a CA
(DIR/ca.pem) and a certificate for "localhost" signed by it, and serves wss.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import datetime
import os
import secrets
import ssl
import sys
import time

import websockets

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from cryptography.exceptions import InvalidSignature
except ImportError:  # the signature check is then skipped
    Ed25519PublicKey = None


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_connect(req, nonce, token):
    if req.get("type") != "req" or req.get("method") != "connect":
        return "expected connect"
    p = req["params"]
    dev = p["device"]
    if dev["nonce"] != nonce:
        return "nonce mismatch"
    pub = b64url(dev["publicKey"])
    if hashlib.sha256(pub).hexdigest() != dev["id"]:
        return "device id mismatch"
    if p["auth"]["token"] != token:
        return "token mismatch"
    signed = "|".join(["v3", dev["id"], p["client"]["id"], p["client"]["mode"], p["role"],
                       ",".join(p["scopes"]), str(dev["signedAt"]), p["auth"]["token"], nonce,
                       p["client"]["platform"]]) + "|"
    if Ed25519PublicKey is not None:
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(b64url(dev["signature"]), signed.encode())
        except InvalidSignature:
            return "bad signature"
    return None


LAST_SNI = {"name": None}


def make_tls(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "marlune test ca")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(directory, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))

    def remember(sock, name, context):
        LAST_SNI["name"] = name
    ctx.sni_callback = remember
    return ctx


async def serve(args):
    async def handler(ws, path=None):
        nonce = secrets.token_hex(12)
        await ws.send(json.dumps({"type": "event", "event": "connect.challenge",
                                  "payload": {"nonce": nonce, "ts": int(time.time() * 1000)}}))
        req = json.loads(await ws.recv())
        problem = check_connect(req, nonce, args.token)
        if problem:
            await ws.send(json.dumps({"type": "res", "id": req.get("id"), "ok": False,
                                      "error": {"message": problem}}))
            return
        await ws.send(json.dumps({"type": "res", "id": req["id"], "ok": True, "payload": {"protocol": 3}}))
        async for text in ws:
            msg = json.loads(text)
            await ws.send(json.dumps({"type": "event", "event": "tick", "payload": {"n": 1}}))
            if msg.get("method") == "sni":
                await ws.send(json.dumps({"type": "res", "id": msg["id"], "ok": True,
                                          "payload": {"sni": LAST_SNI["name"]}}))
            elif msg.get("method") == "echo":
                await ws.send(json.dumps({"type": "res", "id": msg["id"], "ok": True, "payload": msg["params"]}))
            else:
                await ws.send(json.dumps({"type": "res", "id": msg["id"], "ok": False,
                                          "error": {"message": "unknown method"}}))

    tls = make_tls(args.tls_dir) if args.tls_dir else None
    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=tls) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"LISTENING {port}", flush=True)
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="")
    parser.add_argument("--tls-dir", default="")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
