"""Helpers for whole-process tests of the shell: start it, read its log, find and close its window.

The runner gives each test an X server (Xvfb) or, with --wayland, a headless sway; the window
helpers speak to whichever is there. On sway a window is its container id."""
import json
import os
import re
import subprocess
import threading
import time

from Xlib import X, display, protocol

WAYLAND = bool(os.environ.get("SWAYSOCK"))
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


def sway_views():
    """Every client window sway shows, as its tree nodes."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True,
                                     check=True).stdout)
    views, pending = [], [tree]
    while pending:
        node = pending.pop()
        if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
            views.append(node)
        pending += node.get("nodes", []) + node.get("floating_nodes", [])
    return views


def sway_view(window):
    """The tree node of one window, or None once it has gone."""
    return next((view for view in sway_views() if view["id"] == window), None)


def windows_named(name=None, pid=None):
    """The windows shown now with this exact title (any title: None), optionally of one process."""
    if WAYLAND:
        return [view["id"] for view in sway_views()
                if (name is None or view.get("name") == name) and (pid is None or view["pid"] == pid)
                and view.get("visible")]
    args = ["xdotool", "search", "--all", "--onlyvisible"]
    if pid is not None:
        args += ["--pid", str(pid)]
    args += ["--name", "." if name is None else f"^{re.escape(name)}$"]
    return [int(w) for w in subprocess.run(args, capture_output=True, text=True).stdout.split()]


def find_windows(name="Ivra Business", pid=None, timeout=20.0):
    """X window ids (sway: container ids) of mapped windows with this exact title (optionally of
    one process)."""
    deadline = time.monotonic() + timeout
    while WAYLAND:
        found = windows_named(name, pid)
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)
    while True:
        args = ["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"]
        if pid is not None:
            args[2:2] = ["--all", "--pid", str(pid)]
        out = subprocess.run(args, capture_output=True, text=True).stdout.split()
        if out or time.monotonic() > deadline:
            return [int(w) for w in out]
        time.sleep(0.1)


def geometry(window):
    if WAYLAND:
        rect = sway_view(window)["rect"]
        return {"X": rect["x"], "Y": rect["y"], "WIDTH": rect["width"], "HEIGHT": rect["height"]}
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                         text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def min_size(window):
    """The smallest size the window accepts. On sway, which shows no size hints, the window is
    asked to shrink to 1 × 1 and its resulting size is what it accepted."""
    if WAYLAND:
        subprocess.run(["swaymsg", f"[con_id={window}]", "resize", "set", "1", "px", "1", "px"], check=True,
                       capture_output=True)
        deadline = time.monotonic() + 20
        last = None
        while time.monotonic() < deadline:
            rect = sway_view(window)["rect"]
            if (rect["width"], rect["height"]) == last:
                return last
            last = (rect["width"], rect["height"])
            time.sleep(0.5)
        return last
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
    if WAYLAND:
        # xdg_toplevel.close, as a click on a close button.
        subprocess.run(["swaymsg", f"[con_id={window}]", "kill"], capture_output=True)
        return
    d = display.Display()
    win = d.create_resource_object("window", window)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=0)
    d.flush()
    d.close()


def screenshot(name):
    if WAYLAND:
        return None  # (no screenshot tool for sway here; the picture is only an artifact)
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], check=False)
    return path


def screen_size():
    if WAYLAND:
        outputs = json.loads(subprocess.run(["swaymsg", "-t", "get_outputs"], capture_output=True, text=True,
                                            check=True).stdout)
        return (outputs[0]["rect"]["width"], outputs[0]["rect"]["height"])
    d = display.Display()
    screen = d.screen()
    size = (screen.width_in_pixels, screen.height_in_pixels)
    d.close()
    return size


def focused_window():
    """The sway container that has the keyboard focus, or None."""
    return next((view["id"] for view in sway_views() if view.get("focused")), None)


def link_display(runtime_dir):
    """Lets clients with `runtime_dir` as XDG_RUNTIME_DIR reach the test's Wayland compositor."""
    if WAYLAND:
        name = os.environ["WAYLAND_DISPLAY"]
        os.symlink(os.readlink(os.path.join(os.environ["XDG_RUNTIME_DIR"], name)), os.path.join(runtime_dir, name))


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


# Polls a condition until it holds or the time is up; tests wait on conditions, never on fixed sleeps.
def wait_until(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True
