"""The real executable starts, shows its main window, and ends cleanly."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import shellproc  # noqa: E402


class StartupTest(unittest.TestCase):
    def test_ready_window_geometry_and_clean_exit(self):
        # Started with a link, and on a desktop whose tools are missing, so that the registration
        # task fails at once: however fast it is, its line must follow "ready".
        work = tempfile.mkdtemp(dir=os.environ.get("IVRA_TEST_WORK"))
        no_tools = shellproc.path_without({"xdg-mime", "update-desktop-database"}, os.path.join(work, "bin"))
        shell = shellproc.ShellProcess(["ivra-qor://app/x"], env={"PATH": no_tools})
        try:
            shell.wait_for_line(r"^\[qor-desktop/boot\] ready version=0\.1\.0$")
            windows = shellproc.find_windows(pid=shell.proc.pid)
            self.assertEqual(len(windows), 1, "exactly one window titled Ivra Business")
            if shellproc.WAYLAND:
                # A native Wayland client, not one of an X server.
                view = shellproc.sway_view(windows[0])
                self.assertEqual((view["shell"], view["app_id"]), ("xdg_shell", "ivra-qor-desktop"))
            geo = shellproc.geometry(windows[0])
            self.assertEqual((geo["WIDTH"], geo["HEIGHT"]), (1280, 820))
            width, height = shellproc.screen_size()
            self.assertEqual((geo["X"], geo["Y"]), ((width - 1280) // 2, (height - 820) // 2))
            self.assertEqual(shellproc.min_size(windows[0]), (960, 640))
            shellproc.screenshot("startup.png")

            # "ready" is the last line setup writes, in every area: what follows comes only from the
            # two tasks that setup starts (desktop registration, the first update check).
            shell.wait_for_line(r"^\[qor-desktop/deeplink\] register=failed err=io:NotFound$")
            log = shell.log()
            ready = log.index("[qor-desktop/boot] ready version=0.1.0")
            self.assertIn("[qor-desktop/deeplink] opened total=1 rejected=0", log[:ready])
            from_tasks = re.compile(r"^\[qor-desktop/(deeplink\] register="
                                    r"|update\] (check failed|up_to_date|available) )")
            # (Only the shell's own lines: on Wayland the web process's GDK also reports the missing
            # desktop portal on the same standard error.)
            own = [line for line in log[ready + 1:] if line.startswith("[qor-desktop/")]
            self.assertEqual([line for line in own if not from_tasks.match(line)], [], log)
            self.assertIn("[qor-desktop/deeplink] register=failed err=io:NotFound", log[ready + 1:])

            shellproc.close_window(windows[0], shell.proc)
            self.assertEqual(shell.wait(timeout=30), 0)
        finally:
            shell.kill()

    def test_missing_main_window_configuration_ends_start_up(self):
        binary = os.path.join(shellproc.BUILD_DIR, "tests", "ivra-qor-desktop-nomain")
        shell = shellproc.ShellProcess(binary=binary)
        try:
            code = shell.wait(timeout=60)
            self.assertNotEqual(code, 0)
            text = "\n".join(shell.log())
            self.assertIn("app.json 에 label=main 창 설정이 없다", text)
            self.assertNotIn("ready version", text)
            self.assertEqual(shellproc.find_windows(timeout=0.5), [])
        finally:
            shell.kill()

    def test_a_closed_standard_error_neither_kills_nor_blocks(self):
        import subprocess
        read_end, write_end = os.pipe()
        os.close(read_end)  # every write to standard error now fails with EPIPE
        proc = subprocess.Popen([shellproc.BIN], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=write_end)
        os.close(write_end)
        try:
            windows = shellproc.find_windows(pid=proc.pid)
            self.assertEqual(len(windows), 1)
            shellproc.close_window(windows[0], proc)
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()


if __name__ == "__main__":
    unittest.main()
