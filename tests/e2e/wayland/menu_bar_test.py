"""The menu bar of the real executable on a Wayland compositor, opened from the keyboard as a user
opens it (F10, pressed through the compositor's virtual keyboard). GTK's menus are xdg popups
there, which the compositor's tree does not list, so the test watches them over AT-SPI.

Keys pressed while the menu is open (arrows, Escape) come through this virtual keyboard to the
window, without a timestamp, but GTK's open menu does not act on them, so the menu is closed the way
a screen reader closes it. (Keys a compositor injects itself do move the menu, Return included.)
GTK ignores a request to close the window while one of its menus is open, so it is closed first."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import shellproc  # noqa: E402
from accessibility_bus import AccessibilityBus, application_of, has_state, menu_bar, pyatspi  # noqa: E402

READY = r"^\[qor-desktop/boot\] ready version="


def press(key):
    # Each run of wtype attaches a new virtual keyboard; the pause lets the compositor and the
    # client take its keymap before the key arrives.
    subprocess.run(["wtype", "-s", "1500", "-k", key], check=True, timeout=60)


def is_open(menu):
    """The bar's item is selected and its menu's entries are on screen."""
    return has_state(menu, pyatspi.STATE_SELECTED) and all(
        has_state(menu.getChildAtIndex(index), pyatspi.STATE_SHOWING) for index in range(menu.childCount))


def is_closed(menu):
    """Not selected, with none of its entries on screen."""
    return not has_state(menu, pyatspi.STATE_SELECTED) and not any(
        has_state(menu.getChildAtIndex(index), pyatspi.STATE_SHOWING) for index in range(menu.childCount))


class MenuBarTest(unittest.TestCase):
    def setUp(self):
        self.bus = AccessibilityBus()
        self.addCleanup(self.bus.close)

    def test_f10_opens_the_first_menu(self):
        shell = shellproc.ShellProcess()
        try:
            shell.wait_for_line(READY, timeout=60)
            (main,) = shellproc.find_windows(pid=shell.proc.pid, timeout=60)
            self.assertTrue(shellproc.wait_until(lambda: shellproc.focused_window() == main), shellproc.sway_views())
            menus = list(menu_bar(application_of(shell.proc.pid)))
            self.assertEqual([menu.name for menu in menus], ["Ivra Business", "편집", "보기", "창"])
            self.assertTrue(all(is_closed(menu) for menu in menus))

            press("F10")
            self.assertTrue(shellproc.wait_until(lambda: is_open(menus[0]), timeout=60), "F10 did not open the first menu")
            self.assertTrue(all(is_closed(menu) for menu in menus[1:]))

            menus[0].parent.querySelection().clearSelection()
            self.assertTrue(shellproc.wait_until(lambda: is_closed(menus[0]), timeout=60), "the menu did not close")

            shellproc.close_window(main, shell.proc)
            self.assertEqual(shell.wait(timeout=60), 0)
            self.assertEqual([line for line in shell.log() if line.startswith("[qor-desktop/menu]")], [])
        finally:
            shell.kill()


if __name__ == "__main__":
    unittest.main()
