#!/usr/bin/python3
"""Peak memory and time of the real program while its updater meets release servers.

Runs the loopback-endpoint variant of the program (built for the whole-process update test) under
its own display and bus (run it through tests/run-headless.sh), against loopback HTTPS servers:

  baseline  a small manifest offering 1.2.0: the program's VmHWM once the check is done and the
            process has settled is the idle figure;
  package   then one click on the update item downloads a package of --package-mb MiB, signed
            for another version so that nothing is installed after the download and verification;
            once for every server named by --servers, each time in a fresh process:
              python       the tests' own loopback server (HTTP/1.1)
              nginx-http1  real nginx, HTTPS without HTTP/2
              nginx-http2  real nginx with `http2` on (what release hosts and CDNs offer)
            The manifest always comes from the program's fixed loopback endpoint; its package
            address points at the server under test. The time runs from the click to the failure
            line for the signed version, so it covers the download and the verification.
  manifest  a fresh process whose start-up check is answered with a manifest of --manifest-mb MiB.

Every round runs each server once (--rounds, default 3). Prints one JSON object: VmRSS/VmHWM in
MiB for each phase, the peaks over the idle figure, the download times with their medians, and the
median HTTP/2 time over the median HTTP/1.1 time when both nginx servers ran. Exits 1
when a peak is more than 64 MiB over idle or HTTP/2 takes more than 1.5 times as long as HTTP/1.1.

Usage: tests/run-headless.sh bench/update_memory.py --build build [--package-mb 500] [--manifest-mb 100]
                                                    [--servers python,nginx-http2,nginx-http1] [--rounds 3]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
os.environ.setdefault("IVRA_TEST_DATA", str(ROOT / "tests" / "data"))
import https_server  # noqa: E402
import shellproc  # noqa: E402
import update_test  # noqa: E402

MIB = 1024 * 1024


def memory(pid):
    """VmRSS and VmHWM of the process in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) / 1024
    return fields


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def signed_site(site, tool, package_mb, package_port):
    """A manifest offering 1.2.0 whose package is signed for 1.2.1: downloaded and verified in full,
    then refused for its signed version, so the measurement never installs anything."""
    os.makedirs(os.path.join(site, "desktop"), exist_ok=True)
    package = os.path.join(site, "app.AppImage")
    if not os.path.exists(package):
        sparse_file(package, package_mb * MIB)
    manifest = os.path.join(site, "desktop", "latest.json")
    subprocess.run([tool, "sign", "--package", package, "--version", "1.2.1", "--secret-key", update_test.SECRET_KEY,
                    "--url", f"https://127.0.0.1:{package_port}/app.AppImage", "--platform", "linux-x86_64-appimage",
                    "--out", manifest], check=True)
    with open(manifest, encoding="utf-8") as f:
        document = json.load(f)
    document["version"] = "1.2.0"
    with open(manifest, "w", encoding="utf-8") as f:
        json.dump(document, f)


def huge_manifest(site, manifest_mb):
    """A manifest that would be valid but for its notes of manifest_mb MiB."""
    os.makedirs(os.path.join(site, "desktop"), exist_ok=True)
    with open(os.path.join(site, "desktop", "latest.json"), "w", encoding="utf-8") as f:
        f.write('{"version":"1.2.0","url":"https://127.0.0.1/p","signature":"c2ln","notes":"')
        chunk = "x" * MIB
        for _ in range(manifest_mb):
            f.write(chunk)
        f.write('"}')


class Nginx:
    """Real nginx serving the site on a free loopback port (tests/support/real_peers.py)."""

    def __init__(self, site, certs, http2):
        port_file = os.path.join(tempfile.mkdtemp(prefix="nginx-port."), "port")
        command = [sys.executable, str(ROOT / "tests" / "support" / "real_peers.py"), "nginx", "--root", site,
                   "--certs", certs, "--port-file", port_file]
        self.proc = subprocess.Popen(command + (["--http2"] if http2 else []))
        deadline = time.monotonic() + 120
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("nginx did not start")
            time.sleep(0.05)
        with open(port_file, encoding="ascii") as f:
            self.port = int(f.read())

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def package_run(name, binary, tool, work, certs, temporary, endpoint, package_mb):
    """One fresh process that checks, then downloads the package from the server called name."""
    site = os.path.join(work, "site-package")
    os.makedirs(site, exist_ok=True)
    package_server = None
    if name.startswith("nginx"):
        package_server = Nginx(site, certs, http2=name == "nginx-http2")
    signed_site(site, tool, package_mb, package_server.port if package_server else endpoint.port)
    server = update_test.ReleaseServer(endpoint.port, site, certs)
    shell = start(binary, os.path.join(work, f"{name}.AppImage"), certs, temporary)
    run = {}
    try:
        shell.wait_for_line(update_test.update_line("available current=0.1.0 next=1.2.0 manual=false"), timeout=120)
        run["idle"] = settle(shell.proc.pid)
        window = shellproc.find_windows(pid=shell.proc.pid)[0]
        began = time.monotonic()
        update_test.choose_update_item(window)
        shell.wait_for_line(update_test.update_line(
            f"install failed next=1.2.0 bytes={package_mb * MIB} err=other"), timeout=900)
        run["seconds"] = round(time.monotonic() - began, 2)
        run["after_package"] = settle(shell.proc.pid)
        run["peak_over_idle_mib"] = round(run["after_package"]["VmHWM"] - run["idle"]["VmHWM"], 1)
        run["leftovers_in_tmp"] = os.listdir(temporary)
    finally:
        shell.kill()
        server.close()
        if package_server:
            package_server.close()
    return run


def settle(pid, seconds=2.0):
    time.sleep(seconds)
    return memory(pid)


def start(binary, installed, certs, temporary):
    shutil.copyfile(binary, installed)
    os.chmod(installed, 0o755)
    return shellproc.ShellProcess(binary=installed, env={"APPIMAGE": installed,
                                                         "SSL_CERT_FILE": os.path.join(certs, "ca.pem"),
                                                         "TMPDIR": temporary})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--package-mb", type=int, default=500)
    parser.add_argument("--manifest-mb", type=int, default=100)
    parser.add_argument("--servers", default="python,nginx-http2,nginx-http1")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    binary = str(build / "tests" / "ivra-qor-desktop-update-loopback")
    tool = str(build / "tools" / "ivra-release")
    endpoint = update_test.loopback_endpoint()

    work = tempfile.mkdtemp(prefix="update-memory.")
    certs = os.path.join(work, "certs")
    https_server.make_certs(certs)
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary)
    result = {"package_mib": args.package_mb, "manifest_mib": args.manifest_mb, "package": {}}
    peaks = []

    # The machine's other work moves single timings by a second or more: every round runs each
    # server once, starting with the next one in turn, and the median is compared.
    servers = args.servers.split(",")
    for round_number in range(args.rounds):
        order = servers[round_number % len(servers):] + servers[:round_number % len(servers)]
        for name in order:
            run = package_run(name, binary, tool, work, certs, temporary, endpoint, args.package_mb)
            result["package"].setdefault(name, {"runs": []})["runs"].append(run)
            peaks.append(run["peak_over_idle_mib"])
    for summary in result["package"].values():
        summary["median_seconds"] = statistics.median(run["seconds"] for run in summary["runs"])
        summary["max_peak_over_idle_mib"] = max(run["peak_over_idle_mib"] for run in summary["runs"])

    site = os.path.join(work, "site-manifest")
    huge_manifest(site, args.manifest_mb)
    server = update_test.ReleaseServer(endpoint.port, site, certs)
    shell = start(binary, os.path.join(work, "manifest.AppImage"), certs, temporary)
    try:
        shell.wait_for_line(update_test.update_line("check failed stage=fetch err=http manual=false"), timeout=300)
        result["after_manifest"] = settle(shell.proc.pid)
    finally:
        shell.kill()
        server.close()
    shutil.rmtree(work, ignore_errors=True)

    first = next(iter(result["package"].values()))["runs"][0]
    result["manifest_peak_over_idle_mib"] = round(result["after_manifest"]["VmHWM"] - first["idle"]["VmHWM"], 1)
    peaks.append(result["manifest_peak_over_idle_mib"])
    ok = max(peaks) <= 64
    runs = result["package"]
    if "nginx-http2" in runs and "nginx-http1" in runs:
        ratio = runs["nginx-http2"]["median_seconds"] / max(runs["nginx-http1"]["median_seconds"], 0.01)
        result["http2_over_http1_time"] = round(ratio, 2)
        ok = ok and ratio <= 1.5
    print(json.dumps(result, indent=2))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
