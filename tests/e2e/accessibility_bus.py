"""The session's accessibility bus for whole-process tests that read the shell's widgets the way a
screen reader does (AT-SPI).

Importing this module lets the shells a test starts from now on join the bus: the test runner turns
the accessibility bridge off for every other test, and pyatspi reads the bus address only when it is
first imported."""
import os
import subprocess
import time

os.environ.pop("NO_AT_BRIDGE", None)
import pyatspi  # noqa: E402


class AccessibilityBus:
    """The bus with its registry, started by the session's launcher."""

    def __init__(self):
        self.launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.launcher.terminate()
        self.launcher.wait(timeout=30)


def application_of(pid, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that went away while we looked
                continue
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} never appeared on the accessibility bus")
        time.sleep(0.2)


def menu_bar(app):
    bar = pyatspi.utils.findDescendant(app, lambda a: a.getRole() == pyatspi.ROLE_MENU_BAR, breadth_first=True)
    assert bar is not None, "no menu bar on the accessibility bus"
    return bar


def has_state(accessible, state):
    """The state as the application reports it now: the bridge's cache is not kept up to date
    unless someone listens for its events."""
    accessible.clear_cache()
    return accessible.getState().contains(state)
