#!/usr/bin/env python3
"""Loopback servers for tests: HTTPS (or plain HTTP) with scripted answers, a proxy, a tarpit.

Every server binds 127.0.0.1 on a free port, writes that port to --port-file once it listens,
and ends on SIGTERM, when the process that started it goes away, or after --lifetime seconds when
that is given (by default a server lives as long as the test program that started it, however long a
loaded machine makes that).

  https_server.py certs DIR
      Makes throw-away certificates with openssl in DIR:
        ca.pem, ca.key                 the test CA (trust it through SSL_CERT_FILE)
        server.pem, server.key         signed by the test CA for IP 127.0.0.1, IP ::1, DNS localhost
        wrong-host.pem, wrong-host.key signed by the test CA for DNS wrong-host.invalid only
        other-ca.pem                   a second CA that signed nothing served here

  https_server.py serve (--routes FILE | --root DIR | both) (--certs DIR [--cert-name NAME] | --plain)
                        --port-file FILE [--log FILE] [--lifetime SECONDS]
      Answers GET requests from a JSON description of routes, keyed by path without the query:
        {"/latest.json": {"status": 200, "reason": "OK", "headers": {"Content-Type": "application/json"},
                          "body": "text" | "body_base64": "..." | "body_file": "path",
                          "content_length": "auto" | null | "any text sent as is",
                          "stall_after": N, "stall_before_head": true,
                          "chunked": true, "trickle": SECONDS}}
      Defaults: status 200, the standard reason, body "", content_length "auto" (the body's length).
      With content_length null or a given text the connection closes after the body, which then
      ends the body. "stall_after": N sends the head and N body bytes, then keeps the connection
      open without sending more. "chunked" sends the body in chunked transfer coding (beside any
      content_length given). "trickle" sends the body one byte every SECONDS. "stall_before_head" reads the request and never answers.
      A path without a route is served from the --root directory when the file is there, else
      it gets 404. A redirect is a status 3xx with a "Location" header.
      Each request is appended to --log as one JSON line {"method", "path", "headers"} before it
      is answered. --cert-name picks the certificate pair in DIR (default "server").

  https_server.py proxy --port-file FILE [--log FILE] [--lifetime SECONDS]
      A plain-HTTP proxy: CONNECT host:port opens a tunnel, an absolute-form GET is forwarded.
      Each request is logged as {"method", "target"}.

  https_server.py tarpit --port-file FILE [--lifetime SECONDS]
      Accepts connections and never sends a byte (a TLS handshake that never completes).
"""
import argparse
import base64
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOOPBACK = "127.0.0.1"
STALL_SECONDS = 3600


def run_openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(directory, name, subject):
    run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3650", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)


def make_leaf(directory, name, alt_names):
    ext = os.path.join(directory, f"{name}.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write(f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run_openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=directory)
    run_openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "825", "-extfile", ext, cwd=directory)


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)
    make_ca(directory, "ca", "/CN=Throwaway Test CA")
    make_ca(directory, "other-ca", "/CN=Another Throwaway CA")
    make_leaf(directory, "server", "IP:127.0.0.1,IP:::1,DNS:localhost")
    make_leaf(directory, "wrong-host", "DNS:wrong-host.invalid")


class RequestLog:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def load_routes(path):
    with open(path, encoding="utf-8") as f:
        routes = json.load(f)
    base = os.path.dirname(os.path.abspath(path))
    for route in routes.values():
        if "body_file" in route:
            with open(os.path.join(base, route["body_file"]), "rb") as body:
                route["_body"] = body.read()
        elif "body_base64" in route:
            route["_body"] = base64.b64decode(route["body_base64"])
        else:
            route["_body"] = route.get("body", "").encode("utf-8")
    return routes


def header_items(headers):
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(pair) for pair in headers]


def file_route(root, url_path):
    """The route for a file below root, or None; nothing outside root is ever served."""
    if not root:
        return None
    relative = urllib.parse.unquote(url_path).lstrip("/")
    path = os.path.realpath(os.path.join(root, relative))
    if os.path.commonpath([path, root]) != root or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return {"_body": f.read()}


def route_handler(routes, root, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive by default: the client must ask for the close

        def log_message(self, *args):
            pass

        def do_GET(self):
            log.write({"method": "GET", "path": self.path, "headers": {k: v for k, v in self.headers.items()}})
            url_path = urllib.parse.urlsplit(self.path).path
            route = routes.get(url_path) or file_route(root, url_path)
            if route is None:
                route = {"status": 404, "body": "no route", "_body": b"no route"}
            if route.get("stall_before_head"):
                time.sleep(STALL_SECONDS)
                return
            self.answer(route)

        def answer(self, route):
            body = route["_body"]
            self.send_response(route.get("status", 200), route.get("reason"))
            for name, value in header_items(route.get("headers", {})):
                self.send_header(name, value)
            length = route.get("content_length", "auto")
            if length == "auto":
                self.send_header("Content-Length", str(len(body)))
            else:
                if length is not None:
                    self.send_header("Content-Length", length)
                self.send_header("Connection", "close")
                self.close_connection = True
            if route.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                body = b"".join(b"%x\r\n%s\r\n" % (len(part), part)
                                for part in (body[i:i + 7] for i in range(0, len(body), 7))) + b"0\r\n\r\n"
            self.end_headers()
            if route.get("trickle") is not None:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(route["trickle"])
                return
            stall_after = route.get("stall_after")
            if stall_after is None:
                self.wfile.write(body)
                return
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            time.sleep(STALL_SECONDS)

    return Handler


class LoopbackServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that refuse the certificate or hang up early are what tests do


def serve(args):
    routes = load_routes(args.routes) if args.routes else {}
    root = os.path.realpath(args.root) if args.root else None
    server = LoopbackServer((LOOPBACK, 0), route_handler(routes, root, RequestLog(args.log)))
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.certs, f"{args.cert_name}.pem"),
                                os.path.join(args.certs, f"{args.cert_name}.key"))
        # The handshake happens in the request's own thread, so one client that never finishes
        # it cannot hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def pump(a, b):
    """Copies bytes both ways until one side closes."""
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], STALL_SECONDS)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def tunnel(handler, address):
    """Answers a CONNECT by joining the client to `address`; 502 when that cannot be reached."""
    try:
        upstream = socket.create_connection(address, timeout=10)
    except OSError:
        handler.send_error(502)
        return
    handler.send_response(200, "Connection established")
    handler.end_headers()
    handler.close_connection = True
    with upstream:
        pump(handler.connection, upstream)


def forward_get(handler, address, target):
    """Sends an absolute-form GET for `target` (a split URL) to `address` in origin form and relays
    the answer; 502 when `address` cannot be reached."""
    path = (target.path or "/") + ("?" + target.query if target.query else "")
    request = f"GET {path} HTTP/1.1\r\n"
    for name, value in handler.headers.items():
        if name.lower() not in ("proxy-connection", "connection"):
            request += f"{name}: {value}\r\n"
    request += "Connection: close\r\n\r\n"
    try:
        upstream = socket.create_connection(address, timeout=10)
    except OSError:
        handler.send_error(502)
        return
    handler.close_connection = True
    with upstream:
        upstream.sendall(request.encode("latin-1"))
        while data := upstream.recv(65536):
            handler.connection.sendall(data)


def proxy_handler(log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_CONNECT(self):
            log.write({"method": "CONNECT", "target": self.path})
            host, _, port = self.path.rpartition(":")
            tunnel(self, (host.strip("[]"), int(port)))

        def do_GET(self):
            log.write({"method": "GET", "target": self.path})
            target = urllib.parse.urlsplit(self.path)
            if target.scheme != "http" or not target.hostname:
                self.send_error(400)
                return
            forward_get(self, (target.hostname, target.port or 80), target)

    return Handler


def proxy(args):
    return LoopbackServer((LOOPBACK, 0), proxy_handler(RequestLog(args.log)))


class Tarpit:
    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind((LOOPBACK, 0))
        self.socket.listen(16)
        self.server_address = self.socket.getsockname()
        self.held = []

    def serve_forever(self):
        while True:
            connection, _ = self.socket.accept()
            self.held.append(connection)


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.replace(temporary, path)


def end_with_parent_or_lifetime(lifetime=None):
    """A test that crashes cannot stop its server, so the server watches for that itself."""
    parent = os.getppid()
    deadline = None if lifetime is None else time.monotonic() + lifetime

    def watch():
        while os.getppid() == parent and (deadline is None or time.monotonic() < deadline):
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    certs = commands.add_parser("certs")
    certs.add_argument("dir")
    for name in ("serve", "proxy", "tarpit"):
        command = commands.add_parser(name)
        command.add_argument("--port-file", required=True)
        command.add_argument("--lifetime", type=float)
        if name != "tarpit":
            command.add_argument("--log")
        if name == "serve":
            command.add_argument("--routes")
            command.add_argument("--root")
            transport = command.add_mutually_exclusive_group(required=True)
            transport.add_argument("--certs")
            transport.add_argument("--plain", action="store_true")
            command.add_argument("--cert-name", default="server")
    args = parser.parse_args()
    if args.command == "serve" and not (args.routes or args.root):
        parser.error("serve needs --routes, --root or both")

    if args.command == "certs":
        make_certs(args.dir)
        return 0
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    end_with_parent_or_lifetime(args.lifetime)
    server = {"serve": serve, "proxy": proxy, "tarpit": lambda _: Tarpit()}[args.command](args)
    write_port_file(args.port_file, server.server_address[1])
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
