#!/usr/bin/python3
"""Start-up, memory, UI-thread and idle benchmark of the shell against a bare WebKit view.

All subjects run as whole processes under one private Xvfb display and session bus, alternating
within each round, each with a fresh HOME. The bare subject is a GTK 3 window with one web view
loading the same address (bench/startup_bare.c, built here); --compare adds further builds of the
shell (an earlier commit, a throw-away variant). All carry the same LD_PRELOAD probe
(bench/startup_probe.c), which times the main thread's stretches between two poll() calls, counts
main-loop wake-ups, notes the first load's outcome and end and can make the page follow a link.
Everything else is observed from outside: the window's MapNotify on the X server, the "ready" line
on standard error, /proc for memory and context switches.

--page loopback (the default) runs everything in a private network and mount namespace in which
the service's host names resolve to 127.0.0.1, where bench/loopback_site.py serves an imitation of
the web application and a "no newer release" update answer over HTTPS, with a certificate from a
CA made for this run and added to the namespace's copy of the system trust store. No subject is
told anything: they trust that CA the way they trust any system CA. --page offline keeps the host
names unresolvable, so every first load fails. See bench/README.md for what each figure means.
"""
import argparse
import json
import os
import pathlib
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display as xdisplay

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
HOME_ADDRESS = "https://ivra.example/business/app/"
OUTSIDE = "https://outside.example/"
SERVICE_HOSTS = ("ivra.example", "www.ivra.example", "download.qor.ivra.example")
UPDATE_HOST = "download.qor.ivra.example"
BEACON_PATH = "/business/app/beacon"
SYSTEM_TRUST = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
IN_NAMESPACE = "IVRA_BENCH_IN_NAMESPACE"
X11_SOCKETS = pathlib.Path("/tmp/.X11-unix")


def now_ms():
    return time.monotonic_ns() / 1e6


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def pkg_flags():
    out = run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True, text=True).stdout
    return out.split()


def build_helpers(work):
    flags = pkg_flags()
    probe = work / "startup_probe.so"
    bare = work / "startup_bare"
    run(["cc", "-O2", "-shared", "-fPIC", "-o", str(probe), str(HERE / "startup_probe.c"), *flags, "-ldl"])
    run(["cc", "-O2", "-o", str(bare), str(HERE / "startup_bare.c"), *flags])
    return probe, bare


def start_xvfb(work):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stderr=open(work / "xvfb.log", "w"))
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def start_bus(work):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                           stderr=open(work / "dbus.log", "w"), text=True)
    return bus, bus.stdout.readline().strip()


def write_fake_opener(work):
    """An xdg-open that records its argument. For addresses holding "stays" it keeps running like a
    launcher that waits for the browser, which is the case the shell's launch probe waits longest on."""
    folder = work / "bin"
    folder.mkdir()
    opener = folder / "xdg-open"
    opener.write_text('#!/bin/sh\necho "$1" >> "$IVRA_BENCH_OPENED"\n'
                      'case "$1" in *stays*) exec sleep 3 ;; esac\nexit 0\n')
    opener.chmod(0o755)
    return folder


def enter_private_network():
    """Runs this script again inside new network and mount namespaces (as root, or as the mapped
    root of a new user namespace), where the loopback set-up below changes nothing outside."""
    argv = ["unshare", "--mount", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    os.environ[IN_NAMESPACE] = "1"
    os.execvp(argv[0], argv + [sys.executable, str(pathlib.Path(__file__).resolve()), *sys.argv[1:]])


def make_certificates(folder):
    """A CA made for this run only, and a server certificate it signs for the service's hosts."""
    def openssl(*args):
        run(["openssl", *args], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=ivra bench throw-away CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "site.key",
            "-out", "site.csr", "-subj", "/CN=ivra.example")
    (folder / "site.ext").write_text("subjectAltName=" + ",".join("DNS:" + h for h in SERVICE_HOSTS) +
                                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "site.pem", "-days", "2", "-extfile", "site.ext")
    return folder / "ca.pem", folder / "site.pem", folder / "site.key"


def set_up_loopback_network(work):
    """Inside the private namespaces: the service's names on 127.0.0.1 and the run's CA trusted by
    the system store (both bind-mounted over the system files, visible to this namespace only)."""
    run(["ip", "link", "set", "lo", "up"])
    # getaddrinfo() with AI_ADDRCONFIG, as GIO's resolver asks, finds no IPv4 address at all while
    # 127.0.0.1 is the only one configured: one more loopback address lets the names resolve.
    run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"])
    folder = work / "tls"
    folder.mkdir()
    ca, cert, key = make_certificates(folder)
    hosts = work / "hosts"
    hosts.write_text("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + " ".join(SERVICE_HOSTS) + "\n")
    trust = work / "ca-certificates.crt"
    trust.write_bytes(SYSTEM_TRUST.read_bytes() + b"\n" + ca.read_bytes())
    run(["mount", "--bind", str(hosts), "/etc/hosts"])
    run(["mount", "--bind", str(trust), str(SYSTEM_TRUST)])
    # The X server's socket files in a folder of this namespace's own: another X server started
    # elsewhere on a busy machine may replace a socket file of the same number in the shared one,
    # and a sandboxed web process, which cannot reach the abstract socket, would then find no display.
    X11_SOCKETS.mkdir(mode=0o1777, exist_ok=True)
    run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", str(X11_SOCKETS)])
    return cert, key


def start_site(work, cert, key):
    log = work / "site.log"
    log.touch()
    site = subprocess.Popen([sys.executable, str(HERE / "loopback_site.py"), str(cert), str(key), str(log)],
                            stdout=subprocess.PIPE, stderr=open(work / "site.err", "w"), text=True)
    if site.stdout.readline().strip() != "serving":
        site.kill()
        raise RuntimeError("the loopback site did not start: " + (work / "site.err").read_text())
    return site, log


class Subject:
    def __init__(self, name, argv, ready_text):
        self.name, self.argv, self.ready_text = name, argv, ready_text


class Probe:
    """The probe's folder: event lines, mapped counters, command FIFO."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir(parents=True)
        os.mkfifo(folder / "commands")
        self.offset = 0
        self.events = []

    def read_events(self):
        path = self.folder / "events"
        if not path.exists():
            return self.events
        with open(path) as f:
            f.seek(self.offset)
            for line in f:
                if not line.endswith("\n"):
                    break
                self.offset += len(line)
                what, at, value = line.split()
                self.events.append((what, int(at) / 1e6, int(value) / 1e6))
        return self.events

    def first(self, *names):
        for what, at, _ in self.read_events():
            if what in names:
                return what, at
        return None

    def longest_busy(self, start_ms, end_ms):
        """The longest stretch of main-thread work that ended inside [start, end] (only stretches of
        2 ms or more are written down; shorter ones count as 0)."""
        spans = [value for what, at, value in self.read_events() if what == "busy" and start_ms <= at + value <= end_ms]
        return max(spans, default=0.0)

    def wakes_between(self, kind, start_ms, end_ms):
        return sum(1 for what, at, _ in self.read_events() if what == kind and start_ms <= at <= end_ms)

    def wakeups(self):
        path = self.folder / "counters"
        if not path.exists():
            return 0
        return struct.unpack("<QQ", path.read_bytes()[:16])[0]

    def command(self, line):
        fd = os.open(self.folder / "commands", os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)


def process_tree(root_pid):
    """The root process and its descendants, with their command names."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
    tree, frontier = [root_pid], [root_pid]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent:
                tree.append(pid)
                frontier.append(pid)
    return tree


def role_of(pid, root_pid):
    if pid == root_pid:
        return "ui"
    try:
        comm = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    return "other:" + comm


def memory_of(pid):
    fields = {}
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"):
                fields[parts[0][:-1]] = int(parts[1]) / 1024.0
        # Unique set size: the pages no other process maps. Clean pages of a library drop out of it
        # while any other process on the machine maps the same file, so it moves with the machine's
        # load; the private dirty pages (heap, stacks, written data) do not.
        fields["Dirty"] = fields["Private_Dirty"]
        fields["USS"] = fields.pop("Private_Clean", 0.0) + fields.pop("Private_Dirty", 0.0)
    except OSError:
        return None
    return fields


def unique_by_mapping(pid):
    """The process's unique pages (private clean + dirty) per mapped file or kind of anonymous
    memory, in KB: which library or which heap a difference in USS lies in."""
    totals, name = {}, None
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
            head = line.split(None, 5)
            if len(head) >= 5 and "-" in head[0] and ":" not in head[0]:
                name = head[5].strip() if len(head) > 5 else "[anon]"
            elif head and head[0] in ("Private_Clean:", "Private_Dirty:"):
                totals[name] = totals.get(name, 0) + int(head[1])
    except OSError:
        return {}
    return totals


def cpu_ms(pid, children=True):
    """CPU time of the process and of the children it has waited for (the desktop tools and the
    update check's helper the shell runs after start-up), in milliseconds; without `children`,
    the process's own. Load on the machine stretches wall-clock times, not this."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return sum(int(v) for v in fields[11:15 if children else 13]) * 1000.0 / os.sysconf("SC_CLK_TCK")


def context_switches(pids):
    """Voluntary and involuntary switches of every thread of the processes, by thread id, with the
    thread's name."""
    counts = {}
    for pid in pids:
        for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
            try:
                name, count = "?", 0
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1] if len(line.split()) > 1 else "?"
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        count += int(line.split()[1])
                counts[task.name] = (name, count)
            except OSError:
                pass
    return counts


def switches_between(before, after):
    """Switches made in between, in total and by thread name: threads that ended meanwhile take
    theirs with them, and a thread that started meanwhile counts from zero."""
    by_name = {}
    for tid, (name, count) in after.items():
        moved = count - before.get(tid, (name, 0))[1]
        if moved:
            by_name[name] = by_name.get(name, 0) + moved
    return sum(by_name.values()), by_name


class Run:
    """One subject started, measured and stopped."""

    def __init__(self, subject, env, work, probe_lib, x, options, site_log=None):
        self.subject, self.options, self.x, self.site_log = subject, options, x, site_log
        self.home = work / "home"
        for sub in (".config", ".local/share", ".cache", ".local/state", "runtime"):
            (self.home / sub).mkdir(parents=True, exist_ok=True)
        (self.home / "runtime").chmod(0o700)
        self.probe = Probe(work / "probe")
        self.opened = work / "opened"
        self.env = dict(env, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                        XDG_DATA_HOME=str(self.home / ".local/share"), XDG_CACHE_HOME=str(self.home / ".cache"),
                        XDG_STATE_HOME=str(self.home / ".local/state"), XDG_RUNTIME_DIR=str(self.home / "runtime"),
                        LD_PRELOAD=str(probe_lib), IVRA_BENCH_PROBE_DIR=str(self.probe.folder),
                        IVRA_BENCH_OPENED=str(self.opened))
        self.lines = []
        self.figures = {}

    def read_stderr(self):
        for raw in self.proc.stderr:
            self.lines.append((now_ms(), raw.decode(errors="replace").rstrip("\n")))

    def ready_at(self):
        return next((at for at, line in self.lines if self.subject.ready_text in line), None)

    def is_our_window(self, window):
        try:
            if window.get_attributes().override_redirect:
                return False
            pid = window.get_full_property(self.x.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
            return pid is not None and pid.value[0] == self.proc.pid
        except Exception:  # the window may be gone already
            return False

    def wait_for_start(self, timeout_s=60):
        mapped = None
        deadline = now_ms() + timeout_s * 1000
        while now_ms() < deadline:
            while self.x.pending_events():
                event = self.x.next_event()
                if mapped is None and event.type == X.MapNotify and self.is_our_window(event.window):
                    mapped = now_ms()
            outcome = self.probe.first("load-committed", "load-failed")
            finished = self.probe.first("load-finished")
            # A page that loaded reports its load event to the loopback site; a failed one never does.
            reported = self.site_log is None or (outcome is not None and outcome[0] == "load-failed") \
                or self.page_load_reported_at() is not None
            if mapped is not None and outcome is not None and finished is not None and self.ready_at() is not None \
                    and reported:
                return mapped, outcome
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.subject.name} ended early: " + "\n".join(l for _, l in self.lines[-20:]))
            select.select([self.x.fileno()], [], [], 0.01)
        raise RuntimeError(f"{self.subject.name}: no window, ready line or finished load within {timeout_s} s")

    def site_requests(self):
        if self.site_log is None:
            return []
        lines = self.site_log.read_text().splitlines()
        return lines[self.site_lines_before:]

    def page_load_reported_at(self):
        """When the loopback site received the page's beacon, sent from its own `load` event: the
        server's CLOCK_MONOTONIC stamp, the clock now_ms() reads too."""
        for line in self.site_requests():
            host, path, _, arrived_ns = line.split()[:4]
            if host in SERVICE_HOSTS and path.split("?")[0].endswith(BEACON_PATH):
                return int(arrived_ns) / 1e6
        return None

    def measure(self):
        o = self.options
        self.site_lines_before = len(self.site_log.read_text().splitlines()) if self.site_log else 0
        self.x.sync()
        self.t0 = now_ms()
        self.proc = subprocess.Popen(self.subject.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        threading.Thread(target=self.read_stderr, daemon=True).start()
        try:
            mapped, (outcome, outcome_at) = self.wait_for_start()
            f = self.figures
            f["window mapped (ms)"] = mapped - self.t0
            f["ready line (ms)"] = self.ready_at() - self.t0
            started = self.probe.first("load-started")
            if started is not None:
                f["first load started (ms)"] = started[1] - self.t0
            f["first load outcome (ms)"] = outcome_at - self.t0
            f["first load finished (ms)"] = self.probe.first("load-finished")[1] - self.t0
            if self.page_load_reported_at() is not None:
                f["page load event, as the page reports it (ms)"] = self.page_load_reported_at() - self.t0
            f["outcome"] = outcome
            first_poll = self.probe.first("first-poll")[1]
            f["exec to main loop (ms)"] = first_poll - self.t0
            time.sleep(o.settle)
            f["UI blocked, start-up (ms)"] = self.probe.longest_busy(first_poll, now_ms())
            self.measure_memory()
            self.measure_idle()
            if self.site_log is not None:
                requests = self.site_requests()
                f["site requests"] = sum(1 for r in requests if not r.startswith(UPDATE_HOST) and BEACON_PATH not in r)
                f["update host requests"] = sum(1 for r in requests if r.startswith(UPDATE_HOST))
            self.measure_link("quick", "UI blocked, outside link (ms)")
            self.measure_link("stays", "UI blocked, outside link, launcher stays (ms)")
            f["opener runs"] = len(self.opened.read_text().splitlines()) if self.opened.exists() else 0
            f["log"] = [line for _, line in self.lines]
        except Exception:
            # A subject that died or hung: what it said last is the first clue.
            code = self.proc.poll()
            sys.stderr.write(f"{self.subject.name} failed (exit status {code}); its last lines:\n" +
                             "".join(f"  {line}\n" for _, line in self.lines[-20:]))
            raise
        finally:
            self.stop()
        return self.figures

    def roles(self):
        found = {}
        for pid in process_tree(self.proc.pid):
            role = role_of(pid, self.proc.pid)
            if role:
                found.setdefault(role, []).append(pid)
        return found

    def measure_memory(self):
        totals = {"Rss": 0.0, "Pss": 0.0, "USS": 0.0, "Dirty": 0.0}
        for role, pids in sorted(self.roles().items()):
            if role.startswith("other:"):
                self.figures.setdefault("other processes", []).append(role[6:])
                continue
            for pid in pids:
                mem = memory_of(pid) or {}
                if role == "ui":
                    self.figures["ui USS by mapping (KB)"] = unique_by_mapping(pid)
                for key in totals:
                    self.figures[f"{role} {key} (MB)"] = self.figures.get(f"{role} {key} (MB)", 0.0) + mem.get(key, 0.0)
                    totals[key] += mem.get(key, 0.0)
        cpu_total = 0.0
        for role, pids in sorted(self.roles().items()):
            if not role.startswith("other:"):
                used = sum(cpu_ms(pid) for pid in pids)
                self.figures[f"{role} CPU until settled (ms)"] = used
                if role == "ui":
                    self.figures["ui CPU until settled, own (ms)"] = sum(cpu_ms(pid, children=False) for pid in pids)
                cpu_total += used
        self.figures["total CPU until settled (ms)"] = cpu_total
        self.figures["total RSS (MB)"] = totals["Rss"]
        self.figures["total PSS (MB)"] = totals["Pss"]
        self.figures["total USS (MB)"] = totals["USS"]
        self.figures["total Dirty (MB)"] = totals["Dirty"]

    def measure_idle(self):
        roles = {r: p for r, p in self.roles().items() if not r.startswith("other:")}
        before = {r: context_switches(pids) for r, pids in roles.items()}
        cpu_before = sum(cpu_ms(pid) for pids in roles.values() for pid in pids)
        wakeups = self.probe.wakeups()
        self.probe.command("trace")
        start = now_ms()
        time.sleep(self.options.idle)
        end = now_ms()
        span = f"/{self.options.idle:g} s"
        threads = {}
        for role, pids in roles.items():
            moved, by_name = switches_between(before[role], context_switches(pids))
            self.figures[f"idle {role} context switches {span}"] = moved
            threads[role] = by_name
        self.figures["idle switches by thread"] = threads
        self.figures[f"idle CPU, all processes (ms) {span}"] = sum(cpu_ms(pid) for pids in roles.values()
                                                                  for pid in pids) - cpu_before
        self.figures[f"idle UI main-loop wake-ups {span}"] = self.probe.wakeups() - wakeups
        self.figures[f"  of which a timer ran out {span}"] = self.probe.wakes_between("wake-timer", start, end)
        self.figures["idle wake-ups"] = [(round(at - self.t0), what[5:], round(timeout))
                                         for what, at, timeout in self.probe.read_events()
                                         if what.startswith("wake-") and start <= at <= end]

    def measure_link(self, kind, name):
        start = now_ms()
        self.probe.command("link " + json.dumps(OUTSIDE + kind))
        time.sleep(self.options.link_wait)
        self.figures[name] = self.probe.longest_busy(start, now_ms())

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        # The web and network processes share the group; none may outlive the round.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        self.proc.wait()


def summarise(results, subjects):
    """Medians per figure, each shell against the bare view, then every subject's spread."""
    names = []
    for s in subjects:
        for figures in results[s.name]:
            for key, value in figures.items():
                if isinstance(value, (int, float)) and key not in names:
                    names.append(key)
    width = max(len(n) for n in names)
    shells = [s.name for s in subjects if s.name != "bare"]
    rounds = len(results["bare"])
    header = f"{'figure (median of ' + str(rounds) + ' runs)':<{width}}  {'bare':>9}"
    for name in shells:
        header += f" {name:>9} {'×bare':>6} {'±':>8}"
    print("\n" + header)
    medians, spreads = {}, {}
    for figure in names:
        line = f"{figure:<{width}}"
        for s in subjects:
            values = [f[figure] for f in results[s.name] if figure in f]
            medians[(s.name, figure)] = statistics.median(values) if values else float("nan")
            spreads[(s.name, figure)] = (min(values), max(values)) if values else (float("nan"),) * 2
        bare = medians[("bare", figure)]
        line += f"  {bare:>9.1f}"
        for name in shells:
            value = medians[(name, figure)]
            ratio = value / bare if bare else float("nan")
            line += f" {value:>9.1f} {ratio:>6.3f} {value - bare:>+8.1f}"
        print(line)
    print(f"\n{'spread (min–max of the runs)':<{width}}  " + "  ".join(f"{s.name:>17}" for s in subjects))
    for figure in names:
        print(f"{figure:<{width}}  " + "  ".join(f"{spreads[(s.name, figure)][0]:>8.1f}–{spreads[(s.name, figure)][1]:<8.1f}"
                                              for s in subjects))
    print()
    for s in subjects:
        outcomes = sorted({f.get("outcome") for f in results[s.name]})
        others = sorted({p for f in results[s.name] for p in f.get("other processes", [])})
        print(f"{s.name}: first load outcome {', '.join(outcomes)}" + (f"; other processes {others}" if others else ""))
        # Which threads were awake while idle, summed over the runs: where extra switches come from.
        threads = {}
        for f in results[s.name]:
            for role, by_name in f.get("idle switches by thread", {}).items():
                for thread, count in by_name.items():
                    threads[(role, thread)] = threads.get((role, thread), 0) + count
        busiest = sorted(threads.items(), key=lambda item: -item[1])[:8]
        print("  idle switches by thread, all runs: " +
              (", ".join(f"{role}/{thread} {count}" for (role, thread), count in busiest) or "none"))
        if s.name != "bare":
            # Where the UI process's unique memory differs from the bare view's, by median per mapping.
            def median_by_mapping(name):
                runs = [f.get("ui USS by mapping (KB)", {}) for f in results[name]]
                keys = {k for r in runs for k in r}
                return {k: statistics.median(r.get(k, 0) for r in runs) for k in keys}
            mine, bare = median_by_mapping(s.name), median_by_mapping("bare")
            moved = sorted(((mine.get(k, 0) - bare.get(k, 0), k) for k in set(mine) | set(bare)), key=lambda d: -abs(d[0]))
            print("  ui USS against bare by mapping (KB): " +
                  (", ".join(f"{os.path.basename(k)} {d:+.0f}" for d, k in moved if abs(d) >= 128) or "none"))
        wakes = [w for f in results[s.name] for w in f.get("idle wake-ups", [])]
        print("  idle main-loop wake-ups (ms after exec, timer|fd, poll timeout ms): " +
              (", ".join(f"{at} {kind} {timeout}" for at, kind, timeout in wakes[:24]) or "none"))
    return medians


def parse_compare(text):
    name, sep, path = text.partition("=")
    if not sep or not name or name == "bare":
        raise argparse.ArgumentTypeError("expected NAME=PATH, NAME not 'bare'")
    return name, path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_bin = os.environ.get("IVRA_BIN", str(ROOT / os.environ.get("IVRA_BUILD_DIR", "build") / "app/ivra-qor-desktop"))
    parser.add_argument("--shell", default=default_bin, help="the shell's executable (default: %(default)s)")
    parser.add_argument("--compare", type=parse_compare, action="append", default=[], metavar="NAME=PATH",
                        help="another build of the shell to run alongside, e.g. before=/tmp/old/ivra-qor-desktop")
    parser.add_argument("--page", choices=("loopback", "offline"), default="loopback",
                        help="loopback: the home address is served over loopback HTTPS in private namespaces "
                             "(needs root or unprivileged user namespaces); offline: it does not resolve "
                             "(default: %(default)s)")
    parser.add_argument("--address", default=HOME_ADDRESS, help="the shell's home address, loaded by the bare view")
    parser.add_argument("--runs", type=int, default=5, help="rounds; each starts every subject (default: 5)")
    parser.add_argument("--settle", type=float, default=5, help="seconds after the finished load before memory")
    parser.add_argument("--idle", type=float, default=120, help="seconds of idle counting (default: %(default)s)")
    parser.add_argument("--link-wait", type=float, default=1.5, help="seconds watched after each link")
    parser.add_argument("--bare-sandbox", action="store_true",
                        help="also run the bare view with WebKit's web-process sandbox on (subject 'bare+sandbox'), "
                             "which the shell turns on; the difference is the sandbox's cost, not the shell's")
    parser.add_argument("--json", help="also write every run's figures to this file")
    options = parser.parse_args()
    for path in [options.shell] + [path for _, path in options.compare]:
        if not os.access(path, os.X_OK):
            sys.exit(f"no shell executable at {path} (build it, or pass --shell)")
    if options.page == "loopback" and os.environ.get(IN_NAMESPACE) != "1":
        enter_private_network()

    work = pathlib.Path(tempfile.mkdtemp(prefix="ivra-bench-"))
    xvfb = bus = site = None
    try:
        probe_lib, bare = build_helpers(work)
        site_log = None
        if options.page == "loopback":
            cert, key = set_up_loopback_network(work)
            site, site_log = start_site(work, cert, key)
        xvfb, display_name = start_xvfb(work)
        bus, bus_address = start_bus(work)
        opener_dir = write_fake_opener(work)
        # Every subject finds the system trust store and no proxy: nothing in the environment may
        # point one of them elsewhere.
        dropped = ("XDG_", "DBUS_", "WAYLAND_", "SSL_CERT_", IN_NAMESPACE)
        env = {k: v for k, v in os.environ.items() if not k.startswith(dropped) and not k.lower().endswith("_proxy")}
        env.update(DISPLAY=display_name, DBUS_SESSION_BUS_ADDRESS=bus_address, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   LIBGL_ALWAYS_SOFTWARE="1", PATH=f"{opener_dir}:{os.environ['PATH']}")
        x = xdisplay.Display(display_name)
        x.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        subjects = [Subject("bare", [str(bare), options.address], "[bare] ready"),
                    Subject("shell", [options.shell], "[qor-desktop/boot] ready")]
        if options.bare_sandbox:
            subjects.append(Subject("bare+sandbox", [str(bare), "--sandbox", options.address], "[bare] ready"))
        subjects += [Subject(name, [path], "[qor-desktop/boot] ready") for name, path in options.compare]
        results = {s.name: [] for s in subjects}
        print(f"page: {options.page}; machine load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
        for round_number in range(options.runs):
            # Each round starts with another subject, so drift on the machine hits all alike.
            shift = round_number % len(subjects)
            order = subjects[shift:] + subjects[:shift]
            for subject in order:
                for attempt in range(3):
                    folder = work / f"{subject.name}-{round_number}-{attempt}"
                    try:
                        figures = Run(subject, env, folder, probe_lib, x, options, site_log).measure()
                        break
                    except (RuntimeError, OSError) as failure:
                        # On a shared machine a start can fail for reasons of the machine's (another
                        # X server taking the display's socket file): the round is run again, and
                        # the failure stays on record above.
                        if attempt == 2:
                            raise
                        print(f"round {round_number + 1} {subject.name}: failed, again ({failure})".splitlines()[0],
                              flush=True)
                figures["load average"] = os.getloadavg()[0]
                results[subject.name].append(figures)
                page = figures.get("page load event, as the page reports it (ms)")
                print(f"round {round_number + 1} {subject.name}: mapped {figures['window mapped (ms)']:.0f} ms, "
                      f"finished {figures['first load finished (ms)']:.0f} ms ({figures['outcome']}), "
                      + (f"page load {page:.0f} ms, " if page is not None else "") +
                      f"PSS {figures['total PSS (MB)']:.0f} MB, load {figures['load average']:.1f}", flush=True)
        summarise(results, subjects)
        if options.json:
            pathlib.Path(options.json).write_text(json.dumps(results, indent=1, ensure_ascii=False))
    finally:
        for proc in (bus, xvfb, site):
            if proc is not None:
                proc.terminate()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
