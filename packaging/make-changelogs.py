#!/usr/bin/env python3
"""Writes the Debian and RPM change logs from the release history of the AppStream metainfo.

The metainfo's <releases> is the one place where releases are written down; both package
formats want the same history in their own notation. Each paragraph and each list item of a
release's description becomes one entry line. The newest release must be the version being
packed: a package whose change log names another version is refused by the distributions' tools
and confuses the user who reads it.

Usage: make-changelogs.py METAINFO VERSION RELEASE MAINTAINER DEBIAN_OUT RPM_OUT
  VERSION is the package version, RELEASE the RPM release number, MAINTAINER "Name <mail>".
  DEBIAN_OUT is written gzip-compressed (maximum compression, no name, no time stamp), as
  Debian's documentation directory wants it.
"""

import datetime
import gzip
import sys
import textwrap
import xml.etree.ElementTree as ET


def releases(metainfo: str) -> tuple[str, list[tuple[str, datetime.date, list[str]]]]:
    """The package name (the launchable's desktop id without .desktop) and the releases, newest first."""
    root = ET.parse(metainfo).getroot()
    launchable = root.findtext("launchable[@type='desktop-id']", "").removesuffix(".desktop")
    found = []
    for release in root.findall("releases/release"):
        notes = [" ".join(e.text.split()) for e in release.iter() if e.tag in ("p", "li") and e.text]
        found.append((release.get("version"), datetime.date.fromisoformat(release.get("date")), notes))
    return launchable, sorted(found, key=lambda r: r[1], reverse=True)


def debian_changelog(package: str, history, maintainer: str) -> str:
    entries = []
    for version, date, notes in history:
        lines = [f"{package} ({version}) stable; urgency=medium", ""]
        for note in notes:
            lines += textwrap.wrap(note, 78, initial_indent="  * ", subsequent_indent="    ")
        stamp = datetime.datetime.combine(date, datetime.time(), datetime.timezone.utc)
        lines += ["", f" -- {maintainer}  {stamp.strftime('%a, %d %b %Y %H:%M:%S %z')}", ""]
        entries.append("\n".join(lines))
    return "\n".join(entries)


def rpm_changelog(history, release: str, maintainer: str) -> str:
    entries = []
    for version, date, notes in history:
        lines = [f"* {date.strftime('%a %b %d %Y')} {maintainer} - {version}-{release}"]
        for note in notes:
            lines += textwrap.wrap(note, 79, initial_indent="- ", subsequent_indent="  ")
        entries.append("\n".join(lines) + "\n")
    return "\n".join(entries)


def main(argv: list[str]) -> int:
    if len(argv) != 7:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    metainfo, version, release, maintainer, debian_out, rpm_out = argv[1:]
    package, history = releases(metainfo)
    if not history or history[0][0] != version:
        newest = history[0][0] if history else "none"
        print(f"make-changelogs: {metainfo}: the newest release is {newest}, the package is {version}; "
              "add the release to the metainfo", file=sys.stderr)
        return 1
    text = debian_changelog(package, history, maintainer)
    with open(debian_out, "wb") as out:
        out.write(gzip.compress(text.encode(), compresslevel=9, mtime=0))
    with open(rpm_out, "w", encoding="utf-8") as out:
        out.write(rpm_changelog(history, release, maintainer))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
