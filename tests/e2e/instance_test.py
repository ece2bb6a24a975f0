"""One instance per session and deep links, with the real executable on a real session bus.

The runner gives this file its own display and session bus, so the first instance of each test owns
the name "example.ivra.qor.SingleInstance" for the whole bus; the tests therefore run one at a time
and end every process they start.
"""
import contextlib
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import shellproc  # noqa: E402

BUS_NAME = "example.ivra.qor.SingleInstance"
OBJECT_PATH = "/example/ivra/qor/SingleInstance"
METHOD = "org.SingleInstance.DBus.ExecuteCallback"

READY = r"^\[qor-desktop/boot\] ready version=0\.1\.0$"
FOCUS = "[qor-desktop/instance] second_launch → focus_main"


def opened(total, rejected):
    return f"[qor-desktop/deeplink] opened total={total} rejected={rejected}"


def exact(line):
    return "^" + re.escape(line) + "$"


def routing_lines(lines):
    """The lines a forwarded command line can cause. Registration and the update check run on
    their own schedule and are left out."""
    return [line for line in lines
            if line.startswith("[qor-desktop/instance]")
            or (line.startswith("[qor-desktop/deeplink]") and not line.startswith("[qor-desktop/deeplink] register="))]


def lines_since(shell, start, until, timeout=30.0):
    """The log lines from index `start` on, once one of them equals `until`."""
    deadline = time.monotonic() + timeout
    while True:
        lines = shell.log()[start:]
        if until in lines:
            return lines
        if time.monotonic() > deadline:
            raise AssertionError(f"no line {until!r} after line {start}; got:\n" + "\n".join(shell.log()))
        time.sleep(0.02)


def later_launch(*args, env=None):
    return subprocess.run([shellproc.BIN, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60, env={**os.environ, **(env or {})})


def child_environments(pid):
    """The environment of each process whose parent is `pid`, as it was when it started."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if entry.isdigit() and int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    found.append(dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item))
        except (OSError, ValueError):
            continue
    return found


def bus_call(*parameters):
    return subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                           "--method", METHOD, *parameters], capture_output=True, text=True, timeout=60)


@contextlib.contextmanager
def running(*shells):
    try:
        yield shells
    finally:
        for shell in shells:
            shell.kill()


def windows_of(shell, timeout=20.0):
    """The process's mapped windows titled "Ivra Business". shellproc.find_windows(pid=...) lets
    xdotool join its criteria with "or", which counts every window of that title."""
    deadline = time.monotonic() + timeout
    while True:
        out = shellproc.windows_named("Ivra Business", shell.proc.pid)
        if out or time.monotonic() > deadline:
            return out
        time.sleep(0.1)


def close_and_wait(test, shell):
    windows = windows_of(shell)
    test.assertEqual(len(windows), 1)
    shellproc.close_window(windows[0], shell.proc)
    test.assertEqual(shell.wait(timeout=30), 0)


@contextlib.contextmanager
def patched_environ(**changes):
    """os.environ with these variables set (None: removed) for a while; ShellProcess and the
    X helpers of shellproc read it when they run."""
    saved = {name: os.environ.get(name) for name in changes}
    try:
        for name, value in changes.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class HeldDisplay:
    """An X server of this test's own, stopped until resume(): a program that opens it waits in its
    start-up, after its facilities and before its event loop. On Wayland the test's compositor is
    held instead; `env` is what a program needs to use the held display."""

    def __enter__(self):
        if shellproc.WAYLAND:
            self.server = None
            self.env = {}
            os.kill(int(os.environ["IVRA_COMPOSITOR_PID"]), signal.SIGSTOP)
            return self
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24",
                                        "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            self.name = ":" + announced.readline().strip()
        self.env = {"DISPLAY": self.name}
        os.kill(self.server.pid, signal.SIGSTOP)
        return self

    def resume(self):
        os.kill(self.server.pid if self.server else int(os.environ["IVRA_COMPOSITOR_PID"]), signal.SIGCONT)

    def __exit__(self, *exc):
        self.resume()
        if self.server:
            self.server.terminate()
            self.server.wait(timeout=30)


class BusMonitor:
    """Watches the session bus for calls of the single-instance interface."""

    def __enter__(self):
        self.proc = subprocess.Popen(["dbus-monitor", "--session",
                                      "type='method_call',interface='org.SingleInstance.DBus'"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout], daemon=True).start()
        # A monitor gives up its own name once it is in place, and says so.
        self.wait_for("member=NameLost")
        return self

    def wait_for(self, text, timeout=30.0):
        """The lines up to and including the first that holds `text`."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            try:
                seen.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
                if text in seen[-1]:
                    return seen
            except queue.Empty:
                raise AssertionError(f"dbus-monitor showed no {text!r}") from None

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


class SingleInstanceTest(unittest.TestCase):
    def test_first_instance_takes_later_launches_and_bus_calls(self):
        with running(shellproc.ShellProcess(["ivra-qor://app/x"])) as (first,):
            first.wait_for_line(READY)
            # The link of the first launch is routed by setup, before "ready".
            log = first.log()
            self.assertIn(opened(1, 0), log)
            self.assertLess(log.index(opened(1, 0)), log.index("[qor-desktop/boot] ready version=0.1.0"))

            introspection = subprocess.run(["gdbus", "introspect", "--session", "--dest", BUS_NAME,
                                            "--object-path", OBJECT_PATH], capture_output=True, text=True,
                                           timeout=60)
            self.assertEqual(introspection.returncode, 0, introspection.stderr)
            self.assertIn("interface org.SingleInstance.DBus {", introspection.stdout)
            self.assertRegex(introspection.stdout, r"ExecuteCallback\(in\s+as argv,\s+in\s+s cwd\);")

            cases = [
                ("launch without arguments", lambda: later_launch(), [FOCUS]),
                ("launch with one link", lambda: later_launch("ivra-qor://app/inbox"), [opened(1, 0), FOCUS]),
                ("launch with a link and another argument",
                 lambda: later_launch("ivra-qor://app/inbox", "--other"), [FOCUS]),
                ("bus call with a link", lambda: bus_call("['x', 'ivra-qor://app/x']", "/tmp"), [opened(1, 0), FOCUS]),
            ]
            for name, action, expected in cases:
                with self.subTest(name):
                    start = len(first.log())
                    result = action()
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # The reply comes only after the callback, so every line it causes is already written.
                    self.assertEqual(routing_lines(lines_since(first, start, FOCUS)), expected)
                    # A forwarding launch ends before it logs or shows anything.
                    self.assertNotIn("[qor-desktop/", result.stderr)

            with self.subTest("bus call with the wrong signature"):
                start = len(first.log())
                refused = bus_call("['x', 'ivra-qor://app/x']")
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn("InvalidArgs", refused.stderr)
                # A valid call behind it shows that the refused one left no line on its way.
                self.assertEqual(bus_call("['x']", "/").returncode, 0)
                self.assertEqual(routing_lines(lines_since(first, start, FOCUS)), [FOCUS])

            self.assertEqual(len(shellproc.find_windows()), 1, "no later launch opened a window")

            entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", "ivra-qor-desktop-handler.desktop")
            first.wait_for_line(exact("[qor-desktop/deeplink] register=runtime"))
            with open(entry, encoding="utf-8") as f:
                self.assertIn(f'\nExec="{os.path.realpath(shellproc.BIN)}" %u\n', f.read())

            close_and_wait(self, first)

    def test_the_launchers_token_travels_with_the_forward_and_no_further(self):
        launched_with = {"XDG_ACTIVATION_TOKEN": "own-token", "DESKTOP_STARTUP_ID": "own-id_TIME7"}
        with BusMonitor() as monitor, running(shellproc.ShellProcess(env=launched_with)) as (first,):
            first.wait_for_line(READY)
            # The web engine's processes, started after start-up took the token, do not inherit it.
            children = child_environments(first.proc.pid)
            self.assertTrue(children)
            for environment in children:
                self.assertNotIn(b"XDG_ACTIVATION_TOKEN", environment)
                self.assertNotIn(b"DESKTOP_STARTUP_ID", environment)

            cases = [
                ("XDG_ACTIVATION_TOKEN first", {"XDG_ACTIVATION_TOKEN": "xdg-1", "DESKTOP_STARTUP_ID": "dsi-1"}, "xdg-1"),
                ("an empty one counts as none", {"XDG_ACTIVATION_TOKEN": "", "DESKTOP_STARTUP_ID": "dsi-2_TIME9"},
                 "dsi-2_TIME9"),
                ("no token", {"XDG_ACTIVATION_TOKEN": "", "DESKTOP_STARTUP_ID": ""}, None),
            ]
            for name, env, token in cases:
                with self.subTest(name):
                    result = later_launch("ivra-qor://app/inbox", env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    monitor.wait_for("member=ExecuteCallbackWithPlatformData")
                    # A call behind it marks the end of the forward's arguments in the monitor's output.
                    self.assertEqual(bus_call("['marker']", "/").returncode, 0)
                    call = "".join(monitor.wait_for("member=ExecuteCallback\n"))
                    self.assertIn('string "ivra-qor://app/inbox"', call)
                    if token is None:
                        self.assertNotIn("activation-token", call)
                    else:
                        self.assertRegex(call, r'string "activation-token"\s+variant\s+string "' + re.escape(token) + '"')
            close_and_wait(self, first)

    def test_link_forwarded_while_the_first_instance_starts(self):
        # The first instance takes the name, then waits for its (stopped) display: the link arrives
        # before its event loop runs, and both processes must still end properly.
        with HeldDisplay() as display, BusMonitor() as monitor:
            with running(shellproc.ShellProcess(env=display.env)) as (first,):
                subprocess.run(["gdbus", "wait", "--session", "--timeout", "60", BUS_NAME], check=True, timeout=90)
                later = subprocess.Popen([shellproc.BIN, "ivra-qor://app/early"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    monitor.wait_for("member=ExecuteCallback")
                    display.resume()
                    _, errors = later.communicate(timeout=60)
                    self.assertEqual(later.returncode, 0, errors)
                finally:
                    if later.poll() is None:
                        later.kill()
                        later.wait()

                # Delivered once, through the store that setup reads, and only then is the window
                # (which exists by now) focused.
                self.assertEqual(routing_lines(lines_since(first, 0, FOCUS)), [opened(1, 0), FOCUS])
                first.wait_for_line(READY)
                with patched_environ(**display.env):
                    close_and_wait(self, first)

    def test_without_a_session_bus_every_launch_runs_on_its_own(self):
        # The two launches also carry two start-up cases that need no bus, to spare process starts:
        # a command-line link that the router rejects, and a desktop without xdg-mime.
        work = tempfile.mkdtemp(dir=os.environ.get("IVRA_TEST_WORK"))
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        shellproc.link_display(runtime)
        no_xdg_mime = shellproc.path_without("xdg-mime", os.path.join(work, "bin"))
        with patched_environ(DBUS_SESSION_BUS_ADDRESS=None):
            one = shellproc.ShellProcess(["ivra-qor://home/"], env={"XDG_RUNTIME_DIR": runtime})
            two = shellproc.ShellProcess(env={"XDG_RUNTIME_DIR": runtime, "PATH": no_xdg_mime})
        with running(one, two):
            for shell in (one, two):
                shell.wait_for_line(READY)
                self.assertEqual(len(windows_of(shell)), 1)
            self.assertEqual(len(shellproc.find_windows()), 2)

            one.wait_for_line(exact("[qor-desktop/deeplink] register=runtime"))
            log = routing_lines(one.log())
            self.assertEqual(log, ["[qor-desktop/deeplink] rejected reason=host scheme=ivra-qor",
                                   "[qor-desktop/deeplink] nothing to open total=1 rejected=1"])

            two.wait_for_line(exact("[qor-desktop/deeplink] register=failed err=io:NotFound"))
            self.assertEqual(routing_lines(two.log()), [])

            for shell in (one, two):
                self.assertFalse([line for line in shell.log() if "run failed" in line], shell.log())
                close_and_wait(self, shell)


if __name__ == "__main__":
    unittest.main()
