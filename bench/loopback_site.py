#!/usr/bin/python3
"""The service's web application and update host, imitated on loopback HTTPS for bench/startup.py.

Run by startup.py inside its private network and mount namespace, where the service's host names
resolve to 127.0.0.1 and the throw-away CA that signed CERT is part of the system trust store:

    loopback_site.py CERT KEY LOG

Serves on 127.0.0.1:443
- https://ivra.example/business/app/ (and www.): bench/site/index.html with its stylesheet, script
  and the data.json that the script fetches, setting a session cookie as a signed-in application does;
- https://download.qor.ivra.example/desktop/latest.json: 204, "no newer release";
- a POST to .../business/app/beacon, which the page's script sends once its `load` event has fired: 204;
- 404 for anything else.
Appends one line per request to LOG ("<host> <path> <status> <CLOCK_MONOTONIC ns at arrival>") and
prints "serving" once it listens.
"""
import http.server
import json
import pathlib
import ssl
import sys
import threading
import time

SITE = pathlib.Path(__file__).resolve().parent / "site"
APP_PREFIX = "/business/app/"
APP_HOSTS = ("ivra.example", "www.ivra.example")
UPDATE_HOST = "download.qor.ivra.example"
TYPES = {".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8",
         ".js": "text/javascript; charset=utf-8", ".json": "application/json"}


def inbox(count=300):
    """A fixed inbox, the same bytes for every request and every run."""
    senders = ["김민준", "이서연", "박지호", "최수아", "정하준", "강지유", "Support Team", "billing@vendor.example"]
    subjects = ["주간 보고서", "회의 일정 변경", "견적서 검토 요청", "Invoice #{n}", "프로젝트 진행 상황", "계약서 초안"]
    return json.dumps([{"from": senders[n % len(senders)], "subject": subjects[n % len(subjects)].format(n=1000 + n),
                        "received": 1767225600000 - n * 3600_000, "size": 800 + (n * 7919) % 250_000,
                        "unread": n % 5 == 0} for n in range(count)], ensure_ascii=False).encode()


class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None
    log_lock = threading.Lock()
    data = inbox()

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def note(self, status):
        with self.log_lock:
            self.log_file.write(f"{self.headers.get('Host', '-')} {self.path} {status} {self.arrived_ns}\n")
            self.log_file.flush()

    def answer(self, status, body=b"", content_type=None, extra=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.note(status)

    def parse_request(self):
        # Stamped as soon as the request line is in, before anything is answered.
        self.arrived_ns = time.monotonic_ns()
        return super().parse_request()

    def do_POST(self):
        host = self.headers.get("Host", "").split(":")[0].lower()
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(min(length, 65536))
        if host in APP_HOSTS and self.path.split("?")[0] == APP_PREFIX + "beacon":
            return self.answer(204)
        return self.answer(404, b"not found", "text/plain")

    def do_GET(self):
        host = self.headers.get("Host", "").split(":")[0].lower()
        path = self.path.split("?")[0]
        if host == UPDATE_HOST and path == "/desktop/latest.json":
            return self.answer(204)
        if host not in APP_HOSTS or not path.startswith(APP_PREFIX):
            return self.answer(404, b"not found", "text/plain")
        name = path[len(APP_PREFIX):] or "index.html"
        if name == "data.json":
            return self.answer(200, self.data, TYPES[".json"], [("Cache-Control", "no-store")])
        file = SITE / name
        if "/" in name or not file.is_file():
            return self.answer(404, b"not found", "text/plain")
        extra = [("Cache-Control", "no-cache")]
        if name == "index.html":
            extra.append(("Set-Cookie", "session=bench-session; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=86400"))
        return self.answer(200, file.read_bytes(), TYPES.get(file.suffix, "application/octet-stream"), extra)


def main():
    cert, key, log = sys.argv[1:4]
    Site.log_file = open(log, "a", encoding="utf-8")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Site)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs on the request's own thread, at its first read, not in the accepting loop.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("serving", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
