#!/usr/bin/env python3
"""Adds seeds from the project's test data to the corpora (fuzz/corpus/<target>/).

Run it when the test data changes, then `scripts/fuzz --merge`, which keeps only a minimal set of
inputs that covers everything the seeds and the fuzzer's own finds reach.
"""
import base64
import hashlib
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
CORPUS = ROOT / "fuzz" / "corpus"


def write(target, content):
    if isinstance(content, str):
        content = content.encode()
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("seed-" + hashlib.sha1(content).hexdigest()[:16])).write_bytes(content)


def url_seeds():
    rows = json.loads((DATA / "wpt-url" / "urltestdata.json").read_text())
    for row in rows:
        if isinstance(row, dict):
            write("url", row["input"])
            if row.get("base"):
                write("url", row["base"])
    for line in (ROOT / "tests" / "unit" / "instance" / "router_test.cpp").read_text().splitlines():
        for link in re.findall(r'"(ivra-qor:[^"]*)"', line):
            write("deep_link", link.replace("\\\\", "\\"))


def semver_seeds():
    doc = json.loads((DATA / "semver.json").read_text())
    for row in doc["valid"] + doc["invalid"]:
        write("semver", row["v"])
    for row in doc["comparisons"]:
        write("semver", row["a"] + "\0" + row["b"])


def rfc3339_seeds():
    for row in json.loads((DATA / "rfc3339.json").read_text())["cases"]:
        write("rfc3339", row["input"])


def minisign_seeds():
    folder = DATA / "minisign"
    for path in sorted((folder / "sigs").iterdir()) + sorted((folder / "keys").glob("*.pub")):
        write("minisign", path.read_bytes())
    for path in sorted((folder / "b64").iterdir()):
        write("minisign", path.read_bytes().strip())
    write("minisign", "timestamp:1\tversion:v1.2.0-rc.1\0" + "1.2.0-rc.1")


def manifest_seeds():
    for path in sorted((DATA / "minisign" / "manifests").iterdir()):
        write("manifest", path.read_bytes())
    write("manifest", '{"version":"1.0.0","url":"https://download.qor.ivra.example/a.AppImage","signature":"x"}')
    write("manifest", '{"name":"v2.0.0","notes":null,"pub_date":"2024-05-01T09:30:00+09:00","platforms":'
                      '{"linux-x86_64":{"url":"https://h/a","signature":"s"},"linux-x86_64-deb":'
                      '{"url":"https://h/b","signature":"s","extra":[1,{"a":2}]}}}')


def desktop_entry_seeds():
    template = ("[Desktop Entry]\nType=Application\nName=Ivra Business\n"
                "Exec=\"/opt/Ivra Business/ivra-qor-desktop\" %u\nTerminal=false\n"
                "MimeType=x-scheme-handler/ivra-qor\nNoDisplay=true\n")
    write("desktop_entry", template)
    write("desktop_entry", template.replace("\n", "\r\n"))
    write("desktop_entry", "# mine\n[Desktop Entry]\nName=Other\nExec=old %u\nMimeType=text/plain;\n"
                           "[Desktop Action new]\nExec=other\n[Desktop Entry]\nIcon=x\n")
    write("desktop_entry", "[Other Group]\nKey=value\n")
    write("desktop_entry", "not an ini file")
    write("desktop_entry", "[Desktop Entry]\nName=x\0/home/u/a \"b\" $c `d` \\e %f\0Name\twith\nbreaks")


for seeds in (url_seeds, semver_seeds, rfc3339_seeds, minisign_seeds, manifest_seeds, desktop_entry_seeds):
    seeds()
