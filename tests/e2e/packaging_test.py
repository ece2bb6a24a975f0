"""The Debian and RPM packages made by cpack from the build folder, and the bundle-kind patcher.

Environment (set by ctest): IVRA_BIN (the built executable), IVRA_BUILD_DIR, IVRA_SOURCE_DIR.
The packages are made in a temporary folder (cpack -B), so the build folder stays as it was.
The packages must pass the checkers that distributions and software centres hold them to
(lintian, rpmlint, appstreamcli, desktop-file-validate), all run offline.
"""

import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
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
MANUAL_PAGE = "usr/share/man/man1/ivra-qor-desktop.1.gz"
DOCUMENTATION = ["usr/share/doc/ivra-qor-desktop/copyright", "usr/share/doc/ivra-qor-desktop/changelog.gz"]

# What the program runs or needs besides the libraries it links, as each package format says it.
# Field of the .deb / tag of the .rpm, then the relations it must hold.
TOOLS_DEB = {
    "Depends": ["xdg-utils", "desktop-file-utils", "pkexec | sudo", "bubblewrap", "xdg-dbus-proxy"],
    "Recommends": ["fonts-nanum | fonts-noto-cjk", "hunspell-ko", "hunspell-en-us"],
    "Suggests": ["zenity | kdialog"],
}
TOOLS_RPM = {
    "requires": ["xdg-utils", "desktop-file-utils", "(polkit or sudo)", "bubblewrap", "xdg-dbus-proxy"],
    "recommends": ["font(:lang=ko)", "hunspell-ko", "hunspell-en-US"],
    "suggests": ["(zenity or kdialog)"],
}

# Findings the checkers may report, each with the reason it stays. Anything else fails the test.
ACCEPTED_LINTIAN = {}
ACCEPTED_RPMLINT = {
    # The package is not signed with an rpm key: the updater verifies its own minisign signature
    # before it hands the file to rpm, and a user installing by hand gets the file from the vendor.
    "no-signature": "E",
    # Debian's rpmlint carries no list of valid licences (ValidLicenses is empty), so it names every
    # License tag; LicenseRef-Proprietary is SPDX's form for a licence without an identifier.
    "invalid-license": "W",
    # rpmlint 2.4.0 collects the sections of the manual pages ("1") where it means their names, so
    # it reports every executable, ours included although ivra-qor-desktop(1) is there.
    "no-manual-page-for-binary": "W",
    # rpmlint's built-in default asks for bzip2; rpm's own brp-compress and the Debian package use
    # gzip, and one page serves both packages.
    "manpage-not-compressed": "W",
}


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


def cache_value(key: str) -> str:
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(rf"^{key}:[A-Z]+=(.*)$", cache, re.M).group(1)


def project_version() -> str:
    return cache_value("CMAKE_PROJECT_VERSION")


def embedded_config() -> dict:
    return json.loads(Path(cache_value("IVRA_CONFIG_FILE")).read_text())


def output(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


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
    # Each in its own tools' naming: name_version_arch.deb, name-version-release.arch.rpm.
    version = project_version()
    name = {"deb": f"ivra-qor-desktop_{version}_amd64.deb", "rpm": f"ivra-qor-desktop-{version}-1.x86_64.rpm"}[extension]
    made = sorted(p.name for p in out.glob(f"*.{extension}"))
    if made != [name]:
        raise AssertionError(f"expected exactly {name}, cpack made {made}")
    return out / name


def needed_libraries(executable: Path) -> list[str]:
    dynamic = output("objdump", "-p", str(executable))
    return re.findall(r"^\s+NEEDED\s+(\S+)$", dynamic, re.M)


def owning_packages(soname: str) -> set[str]:
    """The Debian packages that ship the library of this name for the package's architecture."""
    owners = output("dpkg-query", "-S", f"*/x86_64-linux-gnu/{soname}")
    return {name.split(":")[0] for line in owners.splitlines() for name in line.split(": ")[0].split(", ")}


def relation_names(field: str) -> set[str]:
    """The package names a Debian relation field mentions, alternatives included."""
    return {re.split(r"[ (]", d.strip())[0] for alt in field.split(",") for d in alt.split("|") if d.strip()}


def findings(report: str, pattern: str) -> list[tuple[str, str, str]]:
    """(severity letter, tag, the whole line) of each finding in a checker's report."""
    return [(m["severity"], m["tag"], m.group(0)) for m in re.finditer(pattern, report, re.M)]


def unaccepted(found: list[tuple[str, str, str]], accepted: dict[str, str], severities: str) -> list[str]:
    return [line for severity, tag, line in found if severity in severities and accepted.get(tag) != severity]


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
        metainfo = sorted((cls.deb_root / "usr/share/metainfo").glob("*.metainfo.xml"))
        cls.metainfo_path = str(metainfo[0].relative_to(cls.deb_root)) if len(metainfo) == 1 else None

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

    def test_every_linked_library_is_a_dependency_and_nothing_else_is(self):
        libraries = needed_libraries(self.deb_root / EXECUTABLE)
        self.assertIn("libwebkit2gtk-4.1.so.0", libraries)

        fields = {f: output("dpkg-deb", "-f", str(self.deb), f).strip() for f in TOOLS_DEB}
        depends = relation_names(fields["Depends"])
        library_packages = set()
        for soname in libraries:
            with self.subTest(deb=soname):
                owners = owning_packages(soname)
                self.assertTrue(owners & depends, f"{soname} ({owners}) is not in Depends: {fields['Depends']}")
                library_packages |= owners & depends
        for field, relations in TOOLS_DEB.items():
            listed = [r.strip() for r in fields[field].split(",")]
            for relation in relations:
                self.assertIn(relation, listed, field)
        # A hand-written or stale library dependency would show up as a package nothing links.
        tools = {name for relation in TOOLS_DEB["Depends"] for name in relation_names(relation)}
        self.assertEqual(depends - library_packages - tools, set(), fields["Depends"])

        tags = {t: output("rpm", "-qp", f"--{t}", str(self.rpm)).splitlines() for t in TOOLS_RPM}
        requires = [r.split(" ")[0] for r in tags["requires"]]
        for soname in libraries:
            with self.subTest(rpm=soname):
                self.assertIn(f"{soname}()(64bit)", requires)
        for tag, relations in TOOLS_RPM.items():
            for relation in relations:
                self.assertIn(relation, tags[tag], tag)
        # What rpm found itself (sonames, symbol versions, rpm features) against what is named by hand.
        automatic = re.compile(r"^(rpmlib|rtld)\(|^[^ (]+\.so[.\d]*\(")
        named = [r for r in tags["requires"] if not automatic.search(r)]
        self.assertEqual(sorted(named), sorted(TOOLS_RPM["requires"]))

    def test_rpm_owns_only_its_files(self):
        listed = subprocess.run(["rpm", "-qpl", str(self.rpm)], check=True, capture_output=True, text=True).stdout
        files = [EXECUTABLE, DESKTOP_ENTRY, *ICONS, self.metainfo_path, MANUAL_PAGE, *DOCUMENTATION]
        own_directories = ["usr/share/doc/ivra-qor-desktop"]
        self.assertEqual(sorted(listed.split()), sorted("/" + p for p in files + own_directories))
        documentation = output("rpm", "-qpd", str(self.rpm)).split()
        self.assertEqual(sorted(documentation), sorted("/" + p for p in [MANUAL_PAGE, *DOCUMENTATION]))

    def test_lintian_finds_nothing(self):
        # Info and pedantic notes are suggestions; errors and warnings are what a distribution rejects.
        run = subprocess.run(
            ["lintian", "--no-tag-display-limit", "--display-info", str(self.deb)], capture_output=True, text=True
        )
        found = findings(run.stdout, r"^(?P<severity>[A-Z]): ivra-qor-desktop[^:]*: (?P<tag>[a-z0-9-]+).*$")
        self.assertEqual(unaccepted(found, ACCEPTED_LINTIAN, "EW"), [], run.stdout + run.stderr)
        self.assertIn(run.returncode, (0, 2) if ACCEPTED_LINTIAN else (0,), run.stdout + run.stderr)

    def test_rpmlint_finds_nothing_but_the_accepted(self):
        run = subprocess.run(["rpmlint", str(self.rpm)], capture_output=True, text=True)
        found = findings(run.stdout, r"^ivra-qor-desktop\S*: (?P<severity>[EW]): (?P<tag>[a-z0-9-]+).*$")
        self.assertEqual(unaccepted(found, ACCEPTED_RPMLINT, "EW"), [], run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"\d+ packages and \d+ specfiles checked", run.stderr)

    def test_metainfo_validates_and_describes_this_build(self):
        config = embedded_config()
        path = self.metainfo_path
        self.assertEqual(path, f"usr/share/metainfo/{config['identifier']}.metainfo.xml")
        metainfo = self.deb_root / path
        self.assertEqual(self.rpm_files[path], metainfo.read_bytes())
        # validate-tree checks the metainfo together with the desktop entry it launches. --no-net: the
        # machines that make packages have no network; addresses are checked for their form only.
        rpm_root = self.work / "rpm-root"
        for name, data in self.rpm_files.items():
            (rpm_root / name).parent.mkdir(parents=True, exist_ok=True)
            (rpm_root / name).write_bytes(data)
        for root in (self.deb_root, rpm_root):
            with self.subTest(root=root.name):
                run = subprocess.run(["appstreamcli", "validate-tree", "--no-net", "--explain", str(root)],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(findings(run.stdout, r"^\s*(?P<severity>[EW]): (?P<tag>\S+).*$"), [], run.stdout)

        root = ET.parse(metainfo).getroot()
        self.assertEqual(
            {
                "id": root.findtext("id"),
                "name": root.findtext("name"),
                "launchable": root.findtext("launchable[@type='desktop-id']"),
                "content rating": root.find("content_rating").get("type"),
                "newest release": root.find("releases/release").get("version"),
            },
            {
                "id": config["identifier"],
                "name": config["productName"],
                "launchable": Path(DESKTOP_ENTRY).name,
                "content rating": "oars-1.1",
                "newest release": config["version"],
            },
        )

    def test_every_version_the_packages_name_is_the_programs(self):
        debian_changelog = gzip.decompress((self.deb_root / DOCUMENTATION[1]).read_bytes()).decode()
        rpm_changelog = output("rpm", "-qp", "--changelog", str(self.rpm))
        manual_page = gzip.decompress((self.deb_root / MANUAL_PAGE).read_bytes()).decode()
        versions = {
            ".deb Version": output("dpkg-deb", "-f", str(self.deb), "Version").strip(),
            ".rpm version": output("rpm", "-qp", "--queryformat", "%{VERSION}", str(self.rpm)),
            "Debian change log": re.match(r"ivra-qor-desktop \((.+?)\)", debian_changelog)[1],
            "RPM change log": re.search(r" - (\S+)-1$", rpm_changelog, re.M)[1],
            "manual page": re.search(r'^\.TH \S+ 1 \S+ "ivra-qor-desktop (\S+)"', manual_page, re.M)[1],
        }
        self.assertEqual(versions, dict.fromkeys(versions, embedded_config()["version"]))
        self.assertEqual(embedded_config()["version"], project_version())

    def test_summary_and_description_are_the_same_everywhere(self):
        summary, *body = output("dpkg-deb", "-f", str(self.deb), "Description").splitlines()
        metainfo = ET.parse(self.deb_root / self.metainfo_path).getroot()
        self.assertEqual(output("rpm", "-qp", "--queryformat", "%{SUMMARY}", str(self.rpm)), summary)
        self.assertEqual(metainfo.findtext("summary"), summary)
        words = " ".join(line.strip() for line in body if line.strip() != ".").split()
        self.assertEqual(output("rpm", "-qp", "--queryformat", "%{DESCRIPTION}", str(self.rpm)).split(), words)
        self.assertEqual(" ".join(p.text for p in metainfo.iterfind("description/p")).split(), words)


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
