#!/usr/bin/env python3
"""A loopback proxy that pretends every host of the internet lives on two local servers.

  nav_proxy.py --https-port N [--http-port M] --port-file FILE [--lifetime SECONDS]

CONNECT to any host and port is tunnelled to 127.0.0.1:N (an HTTPS server of https_server.py);
an absolute-form GET for any http:// address is sent to 127.0.0.1:M with its path, or gets 502
without --http-port. A web view under test then reaches "https://ivra.example/..." or
"https://example.com/..." offline, and the servers' own request logs tell which addresses it
really asked for.
"""
import argparse
import http.server
import os
import signal
import sys
import urllib.parse

# The scripted servers' plumbing (tunnel, forwarding, threaded server, port file, parent watch).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_server  # noqa: E402


def handler(https_port, http_port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_CONNECT(self):
            https_server.tunnel(self, (https_server.LOOPBACK, https_port))

        def do_GET(self):
            target = urllib.parse.urlsplit(self.path)
            if target.scheme != "http" or http_port is None:
                self.send_error(502)
                return
            https_server.forward_get(self, (https_server.LOOPBACK, http_port), target)

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--http-port", type=int)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    https_server.end_with_parent_or_lifetime(args.lifetime)
    server = https_server.LoopbackServer(
        (https_server.LOOPBACK, 0),
        handler(args.https_port, args.http_port))
    https_server.write_port_file(args.port_file, server.server_address[1])
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
