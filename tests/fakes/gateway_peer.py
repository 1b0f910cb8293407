#!/usr/bin/python3
"""An independent gateway peer for interoperability tests.

Written against the python3-websockets package (a separate WebSocket
implementation) and python3-cryptography, so the client is checked against
code that shares nothing with it. Prints "LISTENING <port>" when ready.

    gateway_peer.py --port N --token T

Speaks the gateway's side of the handshake (challenge, signed connect,
answer), then answers "echo" with its params, pushing one event first.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import secrets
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
            if msg.get("method") == "echo":
                await ws.send(json.dumps({"type": "res", "id": msg["id"], "ok": True, "payload": msg["params"]}))
            else:
                await ws.send(json.dumps({"type": "res", "id": msg["id"], "ok": False,
                                          "error": {"message": "unknown method"}}))

    async with websockets.serve(handler, "127.0.0.1", args.port) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"LISTENING {port}", flush=True)
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
