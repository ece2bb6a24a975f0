"""What a screen reader finds in the real executable's menu over AT-SPI (the accessibility bus of
this test's own session): every entry with its shortcut. Then the quit and close keys, pressed as a
user presses them, end the program."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import shellproc  # noqa: E402
from accessibility_bus import AccessibilityBus, application_of, menu_bar, pyatspi  # noqa: E402

# Each entry's label and the accelerator part of its AT-SPI key binding ("" for none). The update
# item is left out: the first update check relabels it while the test reads the menu.
MENU = {
    "Ivra Business 정보": "",
    "Ivra Business 종료": "<Primary>q",
    "실행 취소": "<Primary>z",
    "다시 실행": "<Primary><Shift>z",
    "잘라내기": "<Primary>x",
    "복사": "<Primary>c",
    "붙여넣기": "<Primary>v",
    "모두 선택": "<Primary>a",
    "홈": "",
    "새로고침": "<Primary>r",
    "브라우저에서 열기": "",
    "확대": "<Primary>plus",
    "축소": "<Primary>minus",
    "실제 크기": "<Primary>0",
    "최소화": "",
    "확대/축소": "",
    "창 닫기": "<Primary>w",
}


def menu_entries(app):
    """Label → accelerator of every entry below the menu bar's submenus."""
    entries = {}
    for submenu in menu_bar(app):
        for index in range(submenu.childCount):
            item = submenu.getChildAtIndex(index)
            if item.getRole() == pyatspi.ROLE_SEPARATOR:
                continue
            binding = item.queryAction().getKeyBinding(0) if item.queryAction().nActions > 0 else ""
            entries[item.name] = binding.split(";")[-1]
    return {name: key for name, key in entries.items() if not name.startswith("업데이트")}


class AccessibilityTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.bus = AccessibilityBus()

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()

    def test_every_menu_entry_names_its_shortcut_and_the_window_keys_end_the_program(self):
        for key in ("ctrl+q", "ctrl+w"):
            with self.subTest(key=key):
                shell = shellproc.ShellProcess()
                try:
                    shell.wait_for_line(r"^\[qor-desktop/boot\] ready version=")
                    if key == "ctrl+q":
                        self.assertEqual(menu_entries(application_of(shell.proc.pid)), MENU)
                    windows = shellproc.find_windows(pid=shell.proc.pid)
                    self.assertEqual(len(windows), 1)
                    subprocess.run(["xdotool", "windowfocus", "--sync", str(windows[0])], check=True, timeout=30)
                    subprocess.run(["xdotool", "key", key], check=True, timeout=30)
                    self.assertEqual(shell.wait(timeout=60), 0)
                finally:
                    shell.kill()


if __name__ == "__main__":
    unittest.main()
