#!/usr/bin/env python3
"""Real third-party peers for tests, started from Debian's packages on a free loopback port.

Each command writes its configuration into a fresh private folder, starts the peer in the
foreground, writes the port to --port-file once the peer accepts connections, and stops the peer
on SIGTERM or when the process that started it goes away.

  real_peers.py nginx --root DIR --certs DIR --port-file FILE [--http2] [--log FILE]
      nginx serving DIR over HTTPS with the certificate pair server.pem/server.key in DIR (see
      https_server.py certs), with `gzip on` for every type, `gzip_static on` (a FILE.gz beside
      FILE is sent as it is to clients that take gzip) and a redirect: /moved/PATH answers 302 to
      /PATH. --log gets one line per request: protocol, path, Accept-Encoding, status, tab-separated.

  real_peers.py squid --users FILE --port-file FILE [--deny-port N]
      squid as a forward proxy that asks for Basic authentication (basic_ncsa_auth with FILE, lines
      user:hash as `openssl passwd -apr1` makes them). CONNECT and GET to port --deny-port are
      refused with 403 before any authentication.
"""
import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
START_SECONDS = 60
# squid refuses to work as root; started by root it works as this user, in a folder of its own.
UNPRIVILEGED = "nobody"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=1):
            return True
    except OSError:
        return False


def nginx_config(prefix, args, port):
    # A master running as root hands the work to an unprivileged user that could not read a
    # private test folder; any other master ignores the directive.
    user = "user root;" if os.geteuid() == 0 else ""
    listen = f"listen {LOOPBACK}:{port} ssl{' http2' if args.http2 else ''};"
    temp = os.path.join(prefix, "temp")
    log = args.log or os.path.join(prefix, "access.log")
    return f"""
daemon off;
{user}
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format peer "$server_protocol\t$request_uri\t$http_accept_encoding\t$status";
  access_log {log} peer;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  types {{ application/json json; application/octet-stream AppImage deb rpm; }}
  default_type application/octet-stream;
  server {{
    {listen}
    ssl_certificate {args.certs}/server.pem;
    ssl_certificate_key {args.certs}/server.key;
    root {os.path.realpath(args.root)};
    gzip on;
    gzip_types *;
    gzip_min_length 1;
    gzip_static on;
    location /moved/ {{ rewrite ^/moved/(.*)$ /$1 redirect; }}
  }}
}}
"""


def squid_config(prefix, args, port):
    deny = ""
    if args.deny_port:
        deny = f"acl denied_port port {args.deny_port}\nhttp_access deny denied_port\n"
    user = pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() != 0 else UNPRIVILEGED
    return f"""
http_port {LOOPBACK}:{port}
cache_effective_user {user}
pid_filename {prefix}/squid.pid
cache_log {prefix}/cache.log
access_log stdio:{prefix}/access.log
cache_store_log none
coredump_dir {prefix}
netdb_filename none
pinger_enable off
visible_hostname localhost
shutdown_lifetime 0 seconds
cache deny all
memory_cache_shared off
auth_param basic program /usr/lib/squid/basic_ncsa_auth {prefix}/users
auth_param basic children 1 startup=1 idle=1
auth_param basic realm ivra-test-proxy
acl authenticated proxy_auth REQUIRED
{deny}http_access allow authenticated
http_access deny all
"""


def peer_command(name, prefix, args, port):
    if name == "nginx":
        os.makedirs(os.path.join(prefix, "temp"), exist_ok=True)
        config = os.path.join(prefix, "nginx.conf")
        with open(config, "w", encoding="ascii") as f:
            f.write(nginx_config(prefix, args, port))
        return ["nginx", "-p", prefix, "-c", config, "-e", os.path.join(prefix, "error.log")]
    shutil.copyfile(args.users, os.path.join(prefix, "users"))
    config = os.path.join(prefix, "squid.conf")
    with open(config, "w", encoding="ascii") as f:
        f.write(squid_config(prefix, args, port))
    if os.geteuid() == 0:
        user = pwd.getpwnam(UNPRIVILEGED)
        for name in ("users", "squid.conf"):
            os.chown(os.path.join(prefix, name), user.pw_uid, user.pw_gid)
    # The service name keeps the shared memory segments of squids running side by side apart.
    return ["squid", "-N", "-n", f"ivrapeer{port}", "-f", config]


def start(name, prefix, args, stopping):
    """The running peer and its port; a port another process took meanwhile means another try."""
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline and not stopping.is_set():
        port = free_port()
        peer = subprocess.Popen(peer_command(name, prefix, args, port), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(prefix, "stderr"), "ab"))
        while time.monotonic() < deadline and peer.poll() is None and not stopping.is_set():
            if accepts(port):
                return peer, port
            time.sleep(0.05)
        if peer.poll() is None:
            peer.kill()
        peer.wait()
    if stopping.is_set():
        raise SystemExit(0)
    with open(os.path.join(prefix, "stderr"), encoding="utf-8", errors="replace") as f:
        sys.stderr.write(f.read())
    raise SystemExit(f"{name} did not start")


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    nginx = commands.add_parser("nginx")
    nginx.add_argument("--root", required=True)
    nginx.add_argument("--certs", required=True)
    nginx.add_argument("--http2", action="store_true")
    nginx.add_argument("--log")
    squid = commands.add_parser("squid")
    squid.add_argument("--users", required=True)
    squid.add_argument("--deny-port", type=int)
    for command in (nginx, squid):
        command.add_argument("--port-file", required=True)
    args = parser.parse_args()

    as_root_squid = args.command == "squid" and os.geteuid() == 0
    # A private TMPDIR of a test may not be reachable for squid's unprivileged user.
    prefix = tempfile.mkdtemp(prefix=f"{args.command}-peer.", dir="/tmp" if as_root_squid else None)
    if as_root_squid:
        user = pwd.getpwnam(UNPRIVILEGED)
        os.chown(prefix, user.pw_uid, user.pw_gid)
    parent = os.getppid()
    peer = None
    stopping = threading.Event()

    def stop(*_):
        stopping.set()

    def watch_parent():
        # A test that crashes cannot stop its peer, so the peer's keeper watches for that itself.
        while os.getppid() == parent:
            time.sleep(0.2)
        stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=watch_parent, daemon=True).start()
    try:
        peer, port = start(args.command, prefix, args, stopping)
        write_port_file(args.port_file, port)
        while not stopping.is_set() and peer.poll() is None:
            stopping.wait(0.2)
    finally:
        if peer is not None and peer.poll() is None:
            peer.terminate()
            try:
                peer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                peer.kill()
                peer.wait()
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
