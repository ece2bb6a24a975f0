"""Helpers for whole-process tests of the shell: start it, read its log, find and close its window."""
import os
import re
import subprocess
import threading
import time

from Xlib import X, display, protocol

BIN = os.environ.get("IVRA_BIN", "")
BUILD_DIR = os.environ.get("IVRA_BUILD_DIR", "")
TEST_DATA = os.environ.get("IVRA_TEST_DATA", "")
ARTIFACTS = os.path.join(BUILD_DIR or ".", "test-artifacts")


class ShellProcess:
    """One running shell with its standard error collected line by line."""

    def __init__(self, args=(), binary=None, env=None, cwd=None):
        self.lines = []
        self._cond = threading.Condition()
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary or BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()
        self.proc.stderr.close()

    def wait_for_line(self, pattern, timeout=30.0):
        """The first log line matching the regular expression; AssertionError after the timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def log(self):
        with self._cond:
            return list(self.lines)

    def wait(self, timeout=30.0):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def find_windows(name="Ivra Business", pid=None, timeout=20.0):
    """X window ids of mapped windows with this exact title (optionally of one process)."""
    deadline = time.monotonic() + timeout
    while True:
        args = ["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"]
        if pid is not None:
            args[2:2] = ["--all", "--pid", str(pid)]
        out = subprocess.run(args, capture_output=True, text=True).stdout.split()
        if out or time.monotonic() > deadline:
            return [int(w) for w in out]
        time.sleep(0.1)


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                         text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def min_size(window):
    out = subprocess.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    match = re.search(r"minimum size: (\d+) by (\d+)", out)
    return (int(match.group(1)), int(match.group(2))) if match else None


def close_window(window, proc=None, timeout=30.0):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW). With the process
    given, asks again every two seconds until it ends, as a user clicks the close button again: under
    Xvfb a request sent within the first seconds after mapping is sometimes not delivered."""
    send_delete(window)
    if proc is None:
        return
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            send_delete(window)


def send_delete(window):
    d = display.Display()
    win = d.create_resource_object("window", window)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=0)
    d.flush()
    d.close()


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], check=False)
    return path


def screen_size():
    d = display.Display()
    screen = d.screen()
    size = (screen.width_in_pixels, screen.height_in_pixels)
    d.close()
    return size


def path_without(tools, folder):
    """A PATH folder of links to every program on PATH except `tools` (a name or a set of names):
    a folder merely put in front would not hide the real ones."""
    tools = {tools} if isinstance(tools, str) else set(tools)
    os.makedirs(folder)
    for directory in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            link = os.path.join(folder, name)
            if name not in tools and not os.path.lexists(link):
                os.symlink(os.path.join(directory, name), link)
    return folder
