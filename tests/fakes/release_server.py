#!/usr/bin/env python3
"""A loopback release feed and file server for the updater's tests.

Usage: release_server.py ROOT [--tls]

Prints one line "PORTS <http port> <https port or 0>" once listening, then
serves until killed. With --tls a second listener speaks HTTPS with a
self-signed certificate for 127.0.0.1, written to ROOT/cert.pem (give that
file to the client as its trusted certificates).

Routes come from ROOT/routes.json, read afresh on every request, so a test
may change them while the server runs. Each key is a request path (the query
part included when the key has one); each value is an object:

  status       HTTP status (default 200)
  body         the body as text, or
  file         a file under ROOT to send as the body
  delay        seconds to wait before the response head
  rate         bytes per second for the body (a slow body)
  stall_after  bytes after which the body stops (the connection stays open
               until the client leaves or 120 s pass)
  no_length    true: no Content-Length (the body ends when the connection closes)
  length       the Content-Length to announce instead of the real one
  location     redirect target (with status 302 unless given)

Every request is appended to ROOT/requests.log as one JSON line with the
path and the User-Agent.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]


def routes():
    try:
        with open(os.path.join(ROOT, "routes.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "ua": self.headers.get("User-Agent", "")}) + "\n")
        table = routes()
        route = table.get(self.path)
        if route is None:
            route = table.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "not here"}
        time.sleep(route.get("delay", 0))
        status = route.get("status", 302 if "location" in route else 200)
        if "file" in route:
            path = os.path.join(ROOT, route["file"])
            size = os.path.getsize(path)
            source = open(path, "rb")
        else:
            data = route.get("body", "").encode("utf-8")
            size = len(data)
            source = None
        self.send_response(status)
        if "location" in route:
            self.send_header("Location", route["location"])
        if not route.get("no_length"):
            self.send_header("Content-Length", str(route.get("length", size)))
        self.send_header("Content-Type", "application/octet-stream" if source else "application/json")
        self.end_headers()
        try:
            self.send_body(route, source, data if source is None else None, size)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        finally:
            if source:
                source.close()

    def send_body(self, route, source, data, size):
        rate = route.get("rate")
        stall_after = route.get("stall_after")
        chunk = 1 << 20
        if rate:
            chunk = max(1, int(rate) // 20)
        sent = 0
        while sent < size:
            n = chunk if stall_after is None else min(chunk, stall_after - sent)
            if n <= 0:
                break
            piece = source.read(n) if source else data[sent:sent + n]
            if not piece:
                break
            self.wfile.write(piece)
            sent += len(piece)
            if rate:
                self.wfile.flush()
                time.sleep(len(piece) / rate)
        if stall_after is not None:
            self.wfile.flush()
            deadline = time.time() + 120
            self.connection.settimeout(0.2)
            while time.time() < deadline:
                try:
                    if self.connection.recv(1) == b"":
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return


def make_cert():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import datetime
    import ipaddress

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(ROOT, "cert.pem")
    key_path = os.path.join(ROOT, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def main():
    ThreadingHTTPServer.daemon_threads = True
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    servers = [plain]
    tls_port = 0
    if "--tls" in sys.argv:
        secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cert, key = make_cert()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
        servers.append(secure)
        tls_port = secure.server_address[1]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"PORTS {plain.server_address[1]} {tls_port}", flush=True)
    plain.serve_forever()


if __name__ == "__main__":
    main()
