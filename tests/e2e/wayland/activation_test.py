"""A link launched from the desktop while the shell runs brings its window to the front on a Wayland
compositor that guards the focus (sway, which moves it only for a valid activation token).

A launcher window stands in for the desktop: a real key press (wtype) in it starts the shell's own
handler file with the link through GIO, which obtains a token from the compositor for that key
press when the entry asks for startup notification."""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import shellproc  # noqa: E402

READY = r"^\[qor-desktop/boot\] ready version=0\.1\.0$"
FOCUS = "[qor-desktop/instance] second_launch → focus_main"
OPENED = "[qor-desktop/deeplink] opened total=1 rejected=0"
LAUNCHER = os.path.join(os.environ.get("IVRA_SOURCE_DIR", ""), "tests", "support", "launcher.py")


class Launcher:
    """The launcher window, with its output lines."""

    def __init__(self, entry, uri):
        self.proc = subprocess.Popen(["/usr/bin/python3", LAUNCHER, entry, uri], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.strip()) for line in self.proc.stdout],
                         daemon=True).start()

    def wait_for(self, word, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.lines.get(timeout=max(0.0, deadline - time.monotonic())) == word:
                    return
            except queue.Empty:
                raise AssertionError(f"the launcher never said {word!r}") from None

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class ActivationTest(unittest.TestCase):
    def test_a_launched_link_takes_the_focus_only_with_the_launchers_token(self):
        shell = shellproc.ShellProcess()
        try:
            shell.wait_for_line(READY)
            shell.wait_for_line(r"^\[qor-desktop/deeplink\] register=runtime$")
            (main,) = shellproc.find_windows(pid=shell.proc.pid)
            handler = os.path.join(os.environ["XDG_DATA_HOME"], "applications", "ivra-qor-desktop-handler.desktop")
            with open(handler, encoding="utf-8") as f:
                entry = f.read()
            self.assertIn("\nStartupNotify=true\n", entry)
            without = os.path.join(os.environ["IVRA_TEST_WORK"], "no-startup-notify.desktop")
            with open(without, "w", encoding="utf-8") as f:
                f.write(entry.replace("\nStartupNotify=true\n", "\nStartupNotify=false\n"))

            cases = [
                # First, so that the focus it must not take is not already there.
                ("no startup notification: no token, the focus stays with the launcher", without, False),
                ("the handler file: the token comes along and the window takes the focus", handler, True),
            ]
            for name, desktop_file, focused in cases:
                with self.subTest(name):
                    start = len(shell.log())
                    launcher = Launcher(desktop_file, "ivra-qor://app/inbox")
                    try:
                        launcher.wait_for("ready")
                        self.assertTrue(shellproc.wait_until(lambda: shellproc.focused_window() in
                                                   shellproc.windows_named("launcher")), "the launcher has the focus")
                        subprocess.run(["wtype", "-s", "1500", "-k", "Return"], check=True, timeout=60)
                        launcher.wait_for("launched")
                        self.assertTrue(shellproc.wait_until(lambda: FOCUS in shell.log()[start:], timeout=60), shell.log())
                        self.assertEqual([line for line in shell.log()[start:] if "deeplink] opened" in line
                                          or line == FOCUS], [OPENED, FOCUS])
                        if focused:
                            self.assertTrue(shellproc.wait_until(lambda: shellproc.focused_window() == main),
                                            shellproc.sway_views())
                        else:
                            # The compositor's refusal is silent: watch for a while that nothing moves.
                            self.assertFalse(shellproc.wait_until(lambda: shellproc.focused_window() == main, timeout=3))
                    finally:
                        launcher.close()

            shellproc.close_window(main, shell.proc)
            self.assertEqual(shell.wait(timeout=30), 0)
        finally:
            shell.kill()


if __name__ == "__main__":
    unittest.main()
