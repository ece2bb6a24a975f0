"""The web content runs in WebKit's sandbox, and what a business page needs still works there.

The real executable shows "https://ivra.example/business/app/" from a loopback HTTPS server: the
test runs it in a mount namespace of its own where the system trust store also holds a throw-away
CA, and points it at a loopback proxy that sends every host to that server. The program itself is
not changed for the test.
"""
import http.server
import json
import os
import pathlib
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("IVRA_SOURCE_DIR", ""), "tests", "support"))
import https_server  # noqa: E402
import shellproc  # noqa: E402

READY = r"^\[qor-desktop/boot\] ready version=0\.1\.0$"
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"
UPLOADED = b"quarterly figures \x00\xff\xfe 42\n" * 64
REPORT = b"name,amount\nrent,1200\n"

# The page: a file input over the whole view (a click anywhere opens the file chooser); the chosen
# file goes up twice, as multipart form data and as the bytes the page itself reads from it, and
# then the page asks for a report that the server sends as an attachment. It prints when told.
HOME_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>home</title></head>
<body style="margin:0"><input id="f" type="file"
 style="position:fixed;left:0;top:0;width:100vw;height:100vh;opacity:0.5">
<script>
fetch("/business/app/loaded");
f.onchange = async () => {
  const file = f.files[0];
  const form = new FormData();
  form.append("file", file);
  await fetch("/business/app/upload-form", {method: "POST", body: form});
  await fetch("/business/app/upload-bytes", {method: "POST", body: await file.arrayBuffer()});
  location.href = "/business/app/report.csv";
};
// Printing waits for the test's word (the server answers 200), so that the print dialog never
// meets the keys meant for the file chooser.
(async () => {
  while ((await fetch("/business/app/may-print")).status !== 200) await new Promise(r => setTimeout(r, 200));
  window.print();
})();
</script></body></html>"""


class Web:
    """The loopback HTTPS server with its request record, and the proxy in front of it."""

    def __init__(self, certs):
        self.requests = []
        self.may_print = False
        self.cond = threading.Condition()
        self.server = https_server.LoopbackServer((https_server.LOOPBACK, 0), self._handler())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "site.pem"), os.path.join(certs, "site.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        https_port = self.server.server_address[1]

        class Proxy(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_CONNECT(self):
                https_server.tunnel(self, (https_server.LOOPBACK, https_port))

        self.proxy = https_server.LoopbackServer((https_server.LOOPBACK, 0), Proxy)
        for server in (self.server, self.proxy):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.proxy_address = f"http://127.0.0.1:{self.proxy.server_address[1]}"

    def _handler(self):
        web = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def record(self, body=b""):
                with web.cond:
                    web.requests.append({"method": self.command, "path": urllib.parse.urlsplit(self.path).path,
                                         "headers": dict(self.headers.items()), "body": body})
                    web.cond.notify_all()

            def answer(self, body, headers):
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.record()
                path = urllib.parse.urlsplit(self.path).path
                if path == "/business/app/":
                    self.answer(HOME_PAGE.encode(), [("Content-Type", "text/html; charset=utf-8"),
                                                     ("Set-Cookie", "session=kept; Max-Age=86400; Secure; Path=/")])
                elif path == "/business/app/may-print":
                    self.send_response(200 if web.may_print else 404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif path == "/business/app/report.csv":
                    self.answer(REPORT, [("Content-Type", "text/csv"),
                                         ("Content-Disposition", 'attachment; filename="report.csv"')])
                else:
                    self.answer(b"", [("Content-Type", "text/plain")])

            def do_POST(self):
                self.record(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                self.answer(b"", [("Content-Type", "text/plain")])

        return Handler

    def wait_for(self, method, path, timeout=60.0):
        """The first request for `path`; AssertionError after the timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for request in self.requests:
                    if request["method"] == method and request["path"] == path:
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {method} {path}; got {[r['path'] for r in self.requests]}")
                self.cond.wait(left)

    def forget(self):
        with self.cond:
            self.requests.clear()
            self.may_print = False

    def close(self):
        for server in (self.server, self.proxy):
            server.shutdown()
            server.server_close()


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, ppid in parents.items() if ppid == parent]
        found += children
        frontier += children
    return found


def web_processes(pid, timeout=30.0):
    """The shell's web-content processes (the sandbox's bwrap parent also names WebKitWebProcess on
    its command line, but not as its own name)."""
    deadline = time.monotonic() + timeout
    while True:
        found = []
        for child in descendants(pid):
            try:
                if pathlib.Path(f"/proc/{child}/comm").read_text().startswith("WebKitWebProces"):
                    found.append(child)
            except OSError:
                pass
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def main_windows(shell):
    return shellproc.windows_named("Ivra Business", shell.proc.pid)


def dialogs_of(shell, main):
    """The process's other visible windows: the file chooser, the print dialog."""
    return [window for window in shellproc.windows_named(None, shell.proc.pid)
            if window != main and window not in main_windows(shell)]


def open_file_chooser(main):
    """A real click on the page's file input, which covers the whole view. sway here has no
    pointer, so there the keyboard takes the input (Tab) and opens it (space); a new virtual
    keyboard needs a moment before the compositor takes its keys."""
    if shellproc.WAYLAND:
        subprocess.run(["wtype", "-s", "1500", "-k", "Tab", "-s", "300", "-k", "space"], check=True)
        return
    geo = shellproc.geometry(main)
    subprocess.run(["xdotool", "mousemove", str(geo["X"] + geo["WIDTH"] // 2),
                    str(geo["Y"] + geo["HEIGHT"] // 2), "click", "1"], check=True)


def type_location(dialog, path):
    """Opens the chooser's location bar and types the path there."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog), "key", "ctrl+l", "sleep", "0.3",
                    "type", "--delay", "5", path], check=True)


def press_return():
    subprocess.run(["xdotool", "key", "Return"], check=True)


class SandboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=os.environ.get("IVRA_TEST_WORK"))
        certs = os.path.join(cls.work, "certs")
        os.makedirs(certs)
        https_server.make_ca(certs, "ca", "/CN=Throwaway Sandbox Test CA")
        https_server.make_leaf(certs, "site", "DNS:ivra.example,DNS:www.ivra.example")
        # The system's store plus the test CA, mounted over the system's file inside the test's
        # namespace only.
        cls.trust_store = os.path.join(cls.work, "ca-certificates.crt")
        with open(cls.trust_store, "wb") as out:
            out.write(pathlib.Path(TRUST_STORE).read_bytes())
            out.write(pathlib.Path(certs, "ca.pem").read_bytes())
        cls.web = Web(certs)

    @classmethod
    def tearDownClass(cls):
        cls.web.close()

    def start(self, hide_bwrap=False):
        """The shell in a mount namespace of its own that trusts the test CA; with hide_bwrap the
        sandbox's launcher is not executable there."""
        mounts = f'mount --bind "{self.trust_store}" {TRUST_STORE}'
        if hide_bwrap:
            mounts += " && mount --bind /dev/null /usr/bin/bwrap"
        self.web.forget()
        return shellproc.ShellProcess(["-m", "--propagation", "private", "sh", "-c", mounts + ' && exec "$0"',
                                       shellproc.BIN], binary="unshare",
                                      env={"https_proxy": self.web.proxy_address, "no_proxy": ""})

    def close(self, shell, window=None):
        if window is None:
            windows = main_windows(shell)
            self.assertEqual(len(windows), 1)
            window = windows[0]
        shellproc.close_window(window, shell.proc)
        self.assertEqual(shell.wait(timeout=30), 0)

    def choose_upload_and_download(self, shell, main, chosen, deadline):
        type_location(dialogs_of(shell, main)[0], chosen)
        # The first Return may only take the location bar's completion; the dialog closes on a
        # later one. Each Return gets time to act: one too many would reach the page's file input,
        # focused again once the dialog has gone, and open a second chooser, whose grab makes the
        # main window ignore the request to close.
        while dialogs_of(shell, main):
            self.assertLess(time.monotonic(), deadline + 30, "the file chooser stays open")
            press_return()
            settle = time.monotonic() + 5
            while dialogs_of(shell, main) and time.monotonic() < settle:
                time.sleep(0.1)

        form = self.web.wait_for("POST", "/business/app/upload-form")
        self.assertIn(UPLOADED, form["body"])
        self.assertIn(b'filename="figures.bin"', form["body"])
        self.assertEqual(self.web.wait_for("POST", "/business/app/upload-bytes")["body"], UPLOADED)

        shell.wait_for_line(r"^\[qor-desktop/download\] finished success=true$")
        self.assertEqual(pathlib.Path(os.environ["HOME"], "Downloads", "report.csv").read_bytes(), REPORT)

    def test_web_process_sees_none_of_home_and_uploads_downloads_and_cookies_work(self):
        home = os.environ["HOME"]
        secret = os.path.join(home, "secret-notes.txt")
        pathlib.Path(secret).write_text("not for web pages\n")
        chosen = os.path.join(home, "Documents", "figures.bin")
        os.makedirs(os.path.dirname(chosen), exist_ok=True)
        pathlib.Path(chosen).write_bytes(UPLOADED)

        shell = self.start()
        try:
            shell.wait_for_line(READY)
            self.web.wait_for("GET", "/business/app/loaded")
            self.assertFalse([line for line in shell.log() if "sandbox off" in line], shell.log())

            # Every web process lives in a root of its own, without the user's home.
            processes = web_processes(shell.proc.pid)
            self.assertTrue(processes)
            for pid in processes:
                root = f"/proc/{pid}/root"
                self.assertTrue(os.path.isdir(root + "/usr/lib"), pid)
                self.assertFalse(os.path.exists(root + secret), pid)
                self.assertFalse(os.path.exists(root + os.path.dirname(chosen)), pid)
                # (WebKit writes a /.flatpak-info of its own there for the desktop portal.)
                allowed = {".flatpak-info", "bin", "dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "run",
                           "sbin", "sys", "tmp", "usr", "var"}
                self.assertLessEqual(set(os.listdir(root)), allowed, pid)

            # A real click opens the file chooser; the file is chosen by typing its path there.
            main = main_windows(shell)[0]
            open_file_chooser(main)
            deadline = time.monotonic() + 30
            while not (dialogs := dialogs_of(shell, main)):
                self.assertLess(time.monotonic(), deadline, "no file chooser")
                time.sleep(0.1)
            if shellproc.WAYLAND:
                # The chooser shows, but on headless sway 1.7 GTK's file chooser receives no key from
                # wtype's virtual keyboard (a plain GTK window does), so the file cannot be chosen
                # there: the upload and the download that follows it run on X11 only.
                shellproc.close_window(dialogs[0])
                self.assertTrue(shellproc.wait_until(lambda: not dialogs_of(shell, main)), "the file chooser stays open")
            else:
                self.choose_upload_and_download(shell, main, chosen, deadline)

            # (The file chooser's X window may outlive the dialog: close the main window seen before.)
            self.close(shell, main)
        finally:
            shell.kill()

        # The session cookie of the first run is sent by the next one.
        shell = self.start()
        try:
            request = self.web.wait_for("GET", "/business/app/")
            self.assertIn("session=kept", request["headers"].get("Cookie", ""))
            shell.wait_for_line(READY)

            # window.print() opens the print dialog.
            main = main_windows(shell)[0]
            self.web.may_print = True
            deadline = time.monotonic() + 30
            while not dialogs_of(shell, main):
                self.assertLess(time.monotonic(), deadline, "no print dialog")
                time.sleep(0.1)
            shellproc.screenshot("sandbox-print.png")
        finally:
            shell.kill()

    def test_without_its_launcher_the_shell_runs_unsandboxed_and_says_so(self):
        shell = self.start(hide_bwrap=True)
        try:
            shell.wait_for_line(READY)
            log = shell.log()
            off = "[qor-desktop/boot] sandbox off reason=no_bwrap"
            self.assertEqual([line for line in log if "sandbox" in line], [off])
            self.assertLess(log.index(off), log.index("[qor-desktop/boot] ready version=0.1.0"))
            # The page is there and its script runs: no blank window.
            self.web.wait_for("GET", "/business/app/loaded")
            for pid in web_processes(shell.proc.pid):
                self.assertTrue(os.path.samefile(f"/proc/{pid}/root", "/"))
            self.close(shell)
        finally:
            shell.kill()


if __name__ == "__main__":
    unittest.main()
