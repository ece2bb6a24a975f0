#!/usr/bin/env python3
"""Writes the bundle-kind code into a built ivra-qor-desktop executable.

The program reads a 27-byte marker from its own read-only data at run time: the prefix
"IVRA_QOR_BUNDLE_KIND_V1:" and a 3-letter code ("APP" as built, "DEB" or "RPM" once packed).
This overwrites the code in place. It refuses when the marker is not found exactly once: a
second copy would mean that the program may read the one left unpatched.

Usage: patch-bundle-kind.py FILE CODE
"""

import re
import sys

PREFIX = b"IVRA_QOR_BUNDLE_KIND_V1:"
MARKER = re.compile(re.escape(PREFIX) + rb"[A-Za-z]{3}")


def patch(path: str, code: str) -> str:
    """Patches the file and returns the code it replaced; raises ValueError or OSError."""
    if not re.fullmatch(r"[A-Za-z]{3}", code):
        raise ValueError(f"the code must be 3 ASCII letters, not {code!r}")
    with open(path, "r+b") as f:
        data = f.read()
        found = [m.start() for m in MARKER.finditer(data)]
        if len(found) != 1:
            raise ValueError(
                f"{path}: expected the marker {PREFIX.decode()}XXX exactly once, found it {len(found)} times"
            )
        at = found[0] + len(PREFIX)
        old = data[at : at + 3].decode("ascii")
        f.seek(at)
        f.write(code.encode("ascii"))
    return old


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: patch-bundle-kind.py FILE CODE", file=sys.stderr)
        return 2
    try:
        old = patch(argv[1], argv[2])
    except (ValueError, OSError) as error:
        print(f"patch-bundle-kind: {error}", file=sys.stderr)
        return 1
    print(f"patch-bundle-kind: {argv[1]}: {old} -> {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
