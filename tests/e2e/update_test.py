"""The updater of the real program: the start-up check without network, and one click on the update
item that installs a signed release from a loopback server and restarts into it.

Environment (set by ctest): IVRA_BIN, IVRA_TEST_DATA, and from tests/cmake/update.cmake
IVRA_UPDATE_VARIANT (the program with a loopback endpoint on a fixed port), IVRA_UPDATE_NEW_RELEASE
(the program of the new release) and IVRA_RELEASE_TOOL (signs the release and writes its manifest).
"""
import errno
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import https_server  # noqa: E402
import shellproc  # noqa: E402

# The programs started here must reach loopback directly, whatever proxies the machine names.
for _name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY"):
    os.environ.pop(_name, None)

TEST_DATA = shellproc.TEST_DATA
VARIANT = os.environ.get("IVRA_UPDATE_VARIANT", "")
NEW_RELEASE = os.environ.get("IVRA_UPDATE_NEW_RELEASE", "")
RELEASE_TOOL = os.environ.get("IVRA_RELEASE_TOOL", "")
SECRET_KEY = os.path.join(TEST_DATA, "minisign", "keys", "fixture.key")

READY = r"^\[qor-desktop/boot\] ready version=0\.1\.0$"


HELPER_ARGUMENT = "--update-check-helper"


def processes():
    """(pid, parent pid, argv) of every process that can be read."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [arg.decode(errors="replace") for arg in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        found.append((int(entry), int(stat[stat.rindex(")") + 2:].split()[1]), argv))
    return found


def alive(pid):
    """Running, not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def update_line(message):
    return r"^\[qor-desktop/update\] " + re.escape(message) + "$"


def loopback_endpoint():
    with open(os.path.join(os.environ["IVRA_BUILD_DIR"], "tests", "config", "update-loopback.json"), encoding="utf-8") as f:
        endpoint = json.load(f)["plugins"]["updater"]["endpoints"][0]
    return urllib.parse.urlsplit(endpoint)


def work_dir(name):
    return tempfile.mkdtemp(prefix=name + ".", dir=os.environ.get("IVRA_TEST_WORK"))


class ReleaseServer:
    """The variant's update endpoint: HTTPS on its fixed loopback port, serving the files below root."""

    def __init__(self, port, root, certs):
        handler = https_server.route_handler({}, os.path.realpath(root), https_server.RequestLog(None))
        # The port is compiled into the variant: another build's run of this test on the same
        # machine may hold it for a while.
        deadline = time.monotonic() + 300
        while True:
            try:
                self.server = https_server.LoopbackServer((https_server.LOOPBACK, port), handler)
                break
            except OSError as error:
                if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_probe(path, timeout=30.0):
    """The fields the new release's program recorded when it ran."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("the new release never ran")
        time.sleep(0.05)
    with open(path, "rb") as f:
        return [field.decode() for field in f.read().split(b"\0")[:-1]]


def choose_update_item(window):
    """Opens the first menu with the keyboard and activates its update item (below the about item)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
    subprocess.run(["xdotool", "key", "F10"], check=True)
    subprocess.run(["xdotool", "key", "Down", "Down", "Return"], check=True)


class ShippedProgramTest(unittest.TestCase):
    def test_start_up_check_without_network_fails_with_http(self):
        shell = shellproc.ShellProcess()
        try:
            # A resolver that has to time out first may take a while; nothing else here does.
            shell.wait_for_line(update_line("check failed stage=fetch err=http manual=false"), timeout=90)
            windows = shellproc.find_windows(pid=shell.proc.pid)
            self.assertEqual(len(windows), 1)
            shellproc.close_window(windows[0], shell.proc)
            self.assertEqual(shell.wait(), 0)
        finally:
            shell.kill()

    def test_window_and_exit_do_not_wait_for_the_check(self):
        # A proxy that accepts the check's connection and never answers holds the check open
        # for the client's whole connect limit.
        with socket.create_server((https_server.LOOPBACK, 0)) as silent_proxy:
            silent_proxy.settimeout(30)
            port = silent_proxy.getsockname()[1]
            shell = shellproc.ShellProcess(env={"https_proxy": f"http://127.0.0.1:{port}"})
            try:
                shell.wait_for_line(READY)
                windows = shellproc.find_windows(pid=shell.proc.pid)
                self.assertEqual(len(windows), 1)
                held, _ = silent_proxy.accept()
                with held:
                    self.assertFalse([line for line in shell.log() if "check failed" in line])
                    # The check runs in a helper, a child of the shell (once the first load, which
                    # this proxy holds too, has had its time).
                    def helpers():
                        return [pid for pid, ppid, argv in processes()
                                if ppid == shell.proc.pid and argv[1:] == [HELPER_ARGUMENT]]
                    self.assertTrue(shellproc.wait_until(helpers), processes())
                    helper = helpers()[0]
                    shellproc.close_window(windows[0], shell.proc)
                    self.assertEqual(shell.wait(), 0)
                # It ends with the shell, still blocked as it is.
                self.assertTrue(shellproc.wait_until(lambda: not alive(helper)), f"helper {helper} outlived the shell")
                self.assertFalse([line for line in shell.log() if "[qor-desktop/update]" in line], shell.log())
            finally:
                shell.kill()

    def test_the_helper_mode_is_not_selected_from_outside(self):
        # Its variable, even with the argument, from a process that is not the one it names: no
        # window, no bus name, no check, an error status.
        for parent in (str(os.getpid() + 1), "1", "x"):
            env = dict(os.environ, IVRA_QOR_UPDATE_CHECK_PARENT=parent)
            done = subprocess.run([shellproc.BIN, HELPER_ARGUMENT], env=env, stdin=subprocess.DEVNULL,
                                  pass_fds=(), capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 2, parent)
            self.assertEqual(done.stderr, b"", parent)
        # The argument alone, as any command line could carry it, is an ordinary start.
        shell = shellproc.ShellProcess([HELPER_ARGUMENT])
        try:
            shell.wait_for_line(READY)
            windows = shellproc.find_windows(pid=shell.proc.pid)
            self.assertEqual(len(windows), 1)
            shellproc.close_window(windows[0], shell.proc)
            self.assertEqual(shell.wait(), 0)
        finally:
            shell.kill()


class InstalledAppImage:
    """The loopback variant installed as an AppImage in a work folder, a signed release of `package`
    on the variant's endpoint, and the program started from the AppImage's path."""

    def __init__(self, name, package, args=()):
        self.endpoint = loopback_endpoint()
        self.work = work_dir(name)
        certs = os.path.join(self.work, "certs")
        https_server.make_certs(certs)
        self.path = os.path.join(self.work, "installed", "app.AppImage")
        os.makedirs(os.path.dirname(self.path))
        shutil.copyfile(VARIANT, self.path)
        os.chmod(self.path, 0o751)
        with open(self.path, "rb") as f:
            self.old_program = f.read()
        self.temporary = os.path.join(self.work, "tmp")
        os.makedirs(self.temporary)
        self.probe = os.path.join(self.work, "probe")

        site = os.path.join(self.work, "site")
        os.makedirs(os.path.join(site, "desktop"))
        shutil.copyfile(package, os.path.join(site, "app.AppImage"))
        subprocess.run([RELEASE_TOOL, "sign", "--package", os.path.join(site, "app.AppImage"), "--version", "1.2.0",
                        "--secret-key", SECRET_KEY, "--url",
                        f"https://127.0.0.1:{self.endpoint.port}/app.AppImage", "--platform",
                        "linux-x86_64-appimage", "--out", os.path.join(site, self.endpoint.path.lstrip("/"))],
                       check=True)
        with open(package, "rb") as f:
            self.new_program = f.read()
        self.env = {"APPIMAGE": self.path, "SSL_CERT_FILE": os.path.join(certs, "ca.pem"),
                    "TMPDIR": self.temporary, "UPDATE_PROBE_FILE": self.probe}
        self.server = ReleaseServer(self.endpoint.port, site, certs)
        self.shell = shellproc.ShellProcess(args=args, binary=self.path, env=self.env)

    def choose_update_once_available(self):
        self.shell.wait_for_line(update_line("available current=0.1.0 next=1.2.0 manual=false"))
        windows = shellproc.find_windows(pid=self.shell.proc.pid)
        assert len(windows) == 1, windows
        choose_update_item(windows[0])
        try:
            self.shell.wait_for_line(update_line(f"installed next=1.2.0 bytes={len(self.new_program)} → restart"))
        except AssertionError:
            shellproc.screenshot("update-menu.png")
            raise
        return windows[0]

    def installed_program(self):
        with open(self.path, "rb") as f:
            return f.read()

    def leftovers(self):
        """Private directories, backups and half-written images the installation left."""
        return ([n for n in os.listdir(self.temporary) if n.startswith("ivra-qor-")] +
                [n for n in os.listdir(os.path.dirname(self.path)) if n != "app.AppImage"])

    def close(self):
        self.shell.kill()
        self.server.close()


class InstallAndRestartTest(unittest.TestCase):
    def test_one_click_installs_the_release_and_restarts_into_it(self):
        # The link opened this launch; the new release must not open it again.
        installed = InstalledAppImage("update-e2e", NEW_RELEASE,
                                      args=["--first", "ivra-qor://app/inbox", "two words", "IVRA-QOR:app/x"])
        try:
            installed.choose_update_once_available()
            self.assertEqual(installed.shell.wait(), 0)

            self.assertEqual(read_probe(installed.probe),
                             [installed.path, "sigpipe=default", "--first", "two words"])
            self.assertEqual(installed.installed_program(), installed.new_program)
            self.assertEqual(stat.S_IMODE(os.stat(installed.path).st_mode), 0o751)
            # The old program was kept until the new one ran, and not a moment longer.
            self.assertEqual(installed.leftovers(), [])
        finally:
            installed.close()

    def test_a_release_that_cannot_start_gives_way_to_the_old_program_which_keeps_the_lock(self):
        not_a_program = os.path.join(work_dir("not-a-program"), "app.AppImage")
        with open(not_a_program, "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + bytes(4089))
        installed = InstalledAppImage("update-restart-fails", not_a_program)
        try:
            window = installed.choose_update_once_available()
            installed.shell.wait_for_line(r"^\[qor-desktop/update\] restart failed err=")
            installed.shell.wait_for_line(r"^\[qor-desktop/instance\] lock reclaimed$")
            self.assertEqual(installed.installed_program(), installed.old_program)
            self.assertEqual(stat.S_IMODE(os.stat(installed.path).st_mode), 0o751)
            self.assertEqual(installed.leftovers(), [])

            # A later launch with a link reaches the running program instead of opening a window.
            later = subprocess.run([installed.path, "ivra-qor://app/inbox"], env={**os.environ, **installed.env},
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(later.returncode, 0, later.stderr.decode(errors="replace"))
            installed.shell.wait_for_line(r"^\[qor-desktop/deeplink\] opened total=1 rejected=0$")
            installed.shell.wait_for_line(r"^\[qor-desktop/instance\] second_launch → focus_main$")
            self.assertEqual(shellproc.find_windows(pid=installed.shell.proc.pid), [window])

            shellproc.close_window(window, installed.shell.proc)
            self.assertEqual(installed.shell.wait(), 0)
            self.assertFalse(os.path.exists(installed.probe))
        finally:
            installed.close()


if __name__ == "__main__":
    unittest.main()
