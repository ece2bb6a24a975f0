"""The Debian and RPM packages made by cpack from the build folder, and the bundle-kind patcher.

Environment (set by ctest): IVRA_BIN (the built executable), IVRA_BUILD_DIR, IVRA_SOURCE_DIR.
The packages are made in a temporary folder (cpack -B), so the build folder stays as it was.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD_DIR = Path(os.environ["IVRA_BUILD_DIR"])
SOURCE_DIR = Path(os.environ["IVRA_SOURCE_DIR"])
BUILT_EXECUTABLE = Path(os.environ["IVRA_BIN"])
PATCHER = SOURCE_DIR / "packaging" / "patch-bundle-kind.py"

MARKER = re.compile(rb"IVRA_QOR_BUNDLE_KIND_V1:([A-Za-z]{3})")
EXECUTABLE = "usr/bin/ivra-qor-desktop"
DESKTOP_ENTRY = "usr/share/applications/ivra-qor-desktop.desktop"
ICONS = {
    "usr/share/icons/hicolor/32x32/apps/ivra-qor-desktop.png": 32,
    "usr/share/icons/hicolor/256x256/apps/ivra-qor-desktop.png": 256,
}
LIBRARIES_DEB = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libsodium23", "libarchive13", "libicu72"]
LIBRARIES_RPM = ["gtk3", "webkit2gtk4.1", "libsoup3", "glib-networking", "libsodium", "libarchive", "libicu"]


def marker_codes(data: bytes) -> list[str]:
    return [m.decode() for m in MARKER.findall(data)]


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])


def cpio_newc_members(stream: bytes) -> dict[str, bytes]:
    """The regular files of an uncompressed cpio archive in the "newc" format (what rpm2cpio gives)."""
    members, at = {}, 0
    while True:
        header = stream[at : at + 110]
        if header[:6] not in (b"070701", b"070702"):
            raise ValueError(f"not a newc cpio header at {at}")
        fields = [int(header[6 + 8 * i : 14 + 8 * i], 16) for i in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name_at = at + 110
        name = stream[name_at : name_at + name_size - 1].decode()
        data_at = (name_at + name_size + 3) & ~3
        if name == "TRAILER!!!":
            return members
        if mode & 0o170000 == 0o100000:
            members[name.removeprefix("./").lstrip("/")] = stream[data_at : data_at + size]
        at = (data_at + size + 3) & ~3


def project_version() -> str:
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def make_package(generator: str, out: Path) -> Path:
    config = BUILD_DIR / "CPackConfig.cmake"
    if not config.exists():
        raise AssertionError(f"{config} is missing: the build was configured without packaging/Packaging.cmake")
    run = subprocess.run(
        ["cpack", "--config", str(config), "-G", generator, "-B", str(out)], capture_output=True, text=True
    )
    if run.returncode != 0:
        raise AssertionError(f"cpack -G {generator} failed:\n{run.stdout}\n{run.stderr}")
    extension = generator.lower()
    name = f"ivra-qor-desktop_{project_version()}_amd64.{extension}"
    made = sorted(p.name for p in out.glob(f"*.{extension}"))
    if made != [name]:
        raise AssertionError(f"expected exactly {name}, cpack made {made}")
    return out / name


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="packaging.", dir=os.environ.get("IVRA_TEST_WORK")))
        cls.deb = make_package("DEB", cls.work / "out")
        cls.rpm = make_package("RPM", cls.work / "out")
        cls.deb_root = cls.work / "deb-root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.deb_root)], check=True)
        payload = subprocess.run(["rpm2cpio", str(cls.rpm)], check=True, capture_output=True).stdout
        cls.rpm_files = cpio_newc_members(payload)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_each_package_carries_its_own_bundle_code_and_the_build_keeps_app(self):
        self.assertEqual(marker_codes((self.deb_root / EXECUTABLE).read_bytes()), ["DEB"])
        self.assertEqual(marker_codes(self.rpm_files[EXECUTABLE]), ["RPM"])
        self.assertEqual(marker_codes(BUILT_EXECUTABLE.read_bytes()), ["APP"])
        self.assertTrue(os.access(self.deb_root / EXECUTABLE, os.X_OK))

    def test_desktop_entry_is_valid_and_announces_the_scheme(self):
        entry = self.deb_root / DESKTOP_ENTRY
        run = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        keys = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
        self.assertEqual(
            {k: keys.get(k) for k in ("Name", "Exec", "Icon", "Categories", "MimeType")},
            {
                "Name": "Ivra Business",
                "Exec": "ivra-qor-desktop %u",
                "Icon": "ivra-qor-desktop",
                "Categories": "Office;Network;",
                "MimeType": "x-scheme-handler/ivra-qor;",
            },
        )
        self.assertEqual(self.rpm_files[DESKTOP_ENTRY], entry.read_bytes())

    def test_icons_have_their_theme_sizes(self):
        for path, size in ICONS.items():
            with self.subTest(path=path):
                self.assertEqual(png_size((self.deb_root / path).read_bytes()), (size, size))
                self.assertEqual(png_size(self.rpm_files[path]), (size, size))

    def test_packages_declare_the_libraries(self):
        depends = subprocess.run(
            ["dpkg-deb", "-f", str(self.deb), "Depends"], check=True, capture_output=True, text=True
        ).stdout
        names = {re.split(r"[ (]", d.strip())[0] for alt in depends.split(",") for d in alt.split("|")}
        for library in LIBRARIES_DEB:
            self.assertIn(library, names, depends)
        requires = subprocess.run(
            ["rpm", "-qp", "--requires", str(self.rpm)], check=True, capture_output=True, text=True
        ).stdout.split()
        for library in LIBRARIES_RPM:
            self.assertIn(library, requires)

    def test_rpm_owns_only_its_files(self):
        listed = subprocess.run(["rpm", "-qpl", str(self.rpm)], check=True, capture_output=True, text=True).stdout
        self.assertEqual(sorted(listed.split()), sorted("/" + p for p in [EXECUTABLE, DESKTOP_ENTRY, *ICONS]))


class PatcherTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="patcher.", dir=os.environ.get("IVRA_TEST_WORK")))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def patch(self, content: bytes, code: str) -> tuple[subprocess.CompletedProcess, bytes]:
        target = self.dir / "program"
        target.write_bytes(content)
        run = subprocess.run([sys.executable, str(PATCHER), str(target), code], capture_output=True, text=True)
        return run, target.read_bytes()

    def test_patches_the_one_marker_and_refuses_anything_else(self):
        one = b"\x7fELF\0\0IVRA_QOR_BUNDLE_KIND_V1:APP\0tail"
        deb = one.replace(b":APP", b":DEB")
        # name, file content, code, the file afterwards (None: unchanged), what stderr says
        cases = [
            ("one marker", one, "DEB", deb, ""),
            ("an already patched marker", one.replace(b":APP", b":RPM"), "DEB", deb, ""),
            ("no marker", b"\x7fELF nothing here", "DEB", None, "exactly once, found it 0 times"),
            ("the prefix without a code", b"IVRA_QOR_BUNDLE_KIND_V1:\0\0\0", "DEB", None, "found it 0 times"),
            ("two markers", one + one, "DEB", None, "exactly once, found it 2 times"),
            ("a code of two letters", one, "DE", None, "3 ASCII letters"),
            ("a code that is not letters", one, "D3B", None, "3 ASCII letters"),
        ]
        for name, content, code, expected, why in cases:
            with self.subTest(name):
                run, after = self.patch(content, code)
                self.assertEqual(run.returncode, 0 if expected else 1, run.stderr)
                self.assertEqual(after, expected or content)
                self.assertIn(why, run.stderr)


if __name__ == "__main__":
    unittest.main()
