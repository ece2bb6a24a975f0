"""The real program remembers its window: a size changed by the user comes back at the next start,
and a state file it cannot use gives the configured size and one line."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import shellproc  # noqa: E402

READY = r"^\[qor-desktop/boot\] ready version=0\.1\.0$"
STATE_LINE = "[qor-desktop/window] "


def state_home():
    return tempfile.mkdtemp(prefix="state.", dir=os.environ.get("IVRA_TEST_WORK"))


def state_file(home):
    return os.path.join(home, "ivra-qor-desktop", "window-state")


def read_state(home):
    with open(state_file(home), encoding="utf-8") as f:
        return dict(line.split("=", 1) for line in f.read().splitlines())


def wait_for_size(window, size, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        geo = shellproc.geometry(window)
        if (geo["WIDTH"], geo["HEIGHT"]) == size or time.monotonic() > deadline:
            return (geo["WIDTH"], geo["HEIGHT"])
        time.sleep(0.1)


class Run:
    """One start of the program with its state in `home`: the window, then a polite close."""

    def __init__(self, home):
        self.shell = shellproc.ShellProcess(env={"XDG_STATE_HOME": home})
        self.shell.wait_for_line(READY)
        windows = shellproc.find_windows(pid=self.shell.proc.pid)
        assert len(windows) == 1, windows
        self.window = windows[0]

    def close(self):
        shellproc.close_window(self.window, self.shell.proc)
        return self.shell.wait(timeout=30)

    def state_lines(self):
        return [line for line in self.shell.log() if line.startswith(STATE_LINE)]


class WindowStateTest(unittest.TestCase):
    def test_a_resized_window_comes_back_at_its_size(self):
        home = state_home()
        first = Run(home)
        try:
            self.assertEqual(wait_for_size(first.window, (1280, 820)), (1280, 820))
            subprocess.run(["xdotool", "windowsize", str(first.window), "1100", "700"], check=True)
            self.assertEqual(wait_for_size(first.window, (1100, 700)), (1100, 700))
            self.assertEqual(first.close(), 0)
        finally:
            first.shell.kill()
        self.assertEqual(read_state(home), {"width": "1100", "height": "700", "maximized": "false", "zoom": "1"})
        self.assertEqual(oct(os.stat(state_file(home)).st_mode & 0o777), oct(0o600))

        second = Run(home)
        try:
            self.assertEqual(wait_for_size(second.window, (1100, 700)), (1100, 700))
            # Still centred, at its new size.
            width, height = shellproc.screen_size()
            geo = shellproc.geometry(second.window)
            self.assertEqual((geo["X"], geo["Y"]), ((width - 1100) // 2, (height - 700) // 2))
            self.assertEqual(second.state_lines(), [])
            self.assertEqual(second.close(), 0)
        finally:
            second.shell.kill()

    def test_state_files_it_cannot_use(self):
        width, height = shellproc.screen_size()
        cases = [
            # what, how to make it, the size expected, the line expected (None: no line)
            ("garbage", lambda p: open(p, "wb").write(b"\x00\xffgarbage\n"), (1280, 820), "garbled"),
            ("negative", lambda p: open(p, "w").write("width=-1100\nheight=700\n"), (1280, 820), "garbled"),
            ("NaN zoom", lambda p: open(p, "w").write("width=1100\nheight=700\nzoom=nan\n"), (1280, 820),
             "garbled"),
            ("huge file", lambda p: open(p, "w").write("width=1100\nheight=700\n" + "\n" * 100000), (1280, 820),
             "too_large"),
            ("a directory", lambda p: os.mkdir(p), (1280, 820), "not_regular"),
            ("a link", lambda p: os.symlink("/dev/zero", p), (1280, 820), "symlink"),
            ("larger than the screen", lambda p: open(p, "w").write("width=99999\nheight=99999\n"),
             (width, height), None),
            ("below the minimum", lambda p: open(p, "w").write("width=10\nheight=10\nzoom=9\n"), (960, 640), None),
        ]
        for what, make, size, reason in cases:
            with self.subTest(what):
                home = state_home()
                os.makedirs(os.path.dirname(state_file(home)))
                make(state_file(home))
                run = Run(home)
                try:
                    self.assertEqual(wait_for_size(run.window, size), size)
                    expected = [] if reason is None else [f"{STATE_LINE}state ignored reason={reason}"]
                    self.assertEqual(run.state_lines(), expected)
                    self.assertEqual(run.close(), 0)
                finally:
                    run.shell.kill()
                if what == "below the minimum":
                    self.assertEqual(read_state(home)["zoom"], "3")


if __name__ == "__main__":
    unittest.main()
