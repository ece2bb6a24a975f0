"""The menu bar of the real executable, driven by the keyboard as a user drives it (XTest key events
to the focused window; items are never clicked by screen position)."""
import os
import subprocess
import sys
import time
import unittest

from Xlib import X, display, error

sys.path.insert(0, os.path.dirname(__file__))
import shellproc  # noqa: E402


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def open_popups():
    """Left edges of the mapped override-redirect windows, by id: GTK's open menus."""
    d = display.Display()
    try:
        popups = {}
        for window in d.screen().root.query_tree().children:
            try:
                attributes = window.get_attributes()
                if not attributes.override_redirect or attributes.map_state != X.IsViewable:
                    continue
                geometry = window.get_geometry()
                if geometry.width > 1 and geometry.height > 1:
                    popups[window.id] = geometry.x
            except error.BadWindow:
                continue  # closed while we looked
        return popups
    finally:
        d.close()


def wait_for_single_popup(timeout=10.0, not_at=None):
    """The left edge of the one open menu, once exactly one is open (and not at `not_at`)."""
    deadline = time.monotonic() + timeout
    while True:
        popups = open_popups()
        if len(popups) == 1 and next(iter(popups.values())) != not_at:
            return next(iter(popups.values()))
        if time.monotonic() > deadline:
            raise AssertionError(f"expected one open menu (not at x={not_at}), found {popups}")
        time.sleep(0.05)


class MenuKeyboardTest(unittest.TestCase):
    def test_control_r_reloads_and_the_window_menu_closes_the_window(self):
        shell = shellproc.ShellProcess()
        try:
            shell.wait_for_line(r"^\[qor-desktop/boot\] ready version=")
            windows = shellproc.find_windows(pid=shell.proc.pid)
            self.assertEqual(len(windows), 1)
            xdotool("windowfocus", "--sync", str(windows[0]))

            xdotool("key", "ctrl+r")
            shell.wait_for_line(r"^\[qor-desktop/menu\] done id=reload$", timeout=20)

            self.assertEqual(open_popups(), {})
            xdotool("key", "F10")
            first = wait_for_single_popup()
            shellproc.screenshot("menu-open.png")

            # Right moves along the bar, each step opening the next submenu further right; the
            # positions show that the fourth ("창") is open before an item is chosen, so neither
            # "Ivra Business 종료" nor anything else that ends the process can be taken by mistake.
            edge = first
            for _ in range(3):
                xdotool("key", "Right")
                moved = wait_for_single_popup(not_at=edge)
                self.assertGreater(moved, edge)
                edge = moved
            # A submenu opened from the bar has no item selected yet; Up then takes the last one
            # (and from the first item it would wrap to the last as well): "창 닫기".
            xdotool("key", "Up", "Return")

            self.assertEqual(shell.wait(timeout=30), 0)
            log = shell.log()
            self.assertEqual([l for l in log if l.startswith("[qor-desktop/menu]")],
                             ["[qor-desktop/menu] done id=reload"], log)
        finally:
            shell.kill()


if __name__ == "__main__":
    unittest.main()
