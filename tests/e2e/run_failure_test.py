"""A start that cannot be completed: one line saying why, and status 1, before any window."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import shellproc  # noqa: E402


class RunFailure(unittest.TestCase):
    def test_the_reason_is_logged_and_the_status_is_1(self):
        without_display = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            ("no display", shellproc.BIN, without_display,
             "[qor-desktop/boot] run failed err=cannot open the display"),
            ("an updater section the program cannot use", os.environ["IVRA_BAD_UPDATER_VARIANT"], dict(os.environ),
             "[qor-desktop/boot] run failed err=invalid updater configuration: the updater setting `pubkey` must be a string"),
        ]
        for name, binary, env, line in cases:
            with self.subTest(name):
                done = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines(), [line])


if __name__ == "__main__":
    unittest.main()
