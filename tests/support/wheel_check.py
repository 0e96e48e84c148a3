"""Judges a wheel of the Python package as the wheel format asks, without
the script that wrote it: its file name, its exact list of files, WHEEL and
METADATA, every RECORD row's sha256 and size against the bytes, the
package's files against the tree's, and the one library inside (or none).

pip does not check RECORD's hashes when it installs, so this is where a
wheel whose contents and RECORD disagree is caught.
"""
import base64
import csv
import hashlib
import io
import os
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
VERSION = "2.0.0"
INFO = f"pelcor-{VERSION}.dist-info"
# The package's files, as the tree has them in python/pelcor/.
SOURCES = ("pelcor/__init__.py", "pelcor/_ports.py", "pelcor/py.typed")


def name_of(tag):
    return f"pelcor-{VERSION}-py3-none-{tag}.whl"


def fields(text):
    """'Key: value' lines up to the first blank one, as {key: [values]}."""
    found = {}
    for line in text.split("\n\n", 1)[0].splitlines():
        key, _, value = line.partition(": ")
        found.setdefault(key, []).append(value)
    return found


def judge(path, tag, library=None):
    """The failures of the wheel at `path`, tagged `tag`; `library` is
    (its name in the package, its bytes) for a platform wheel."""
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: {got!r}, expected {want!r}")

    expect("file name", os.path.basename(path), name_of(tag))
    with zipfile.ZipFile(path) as zf:
        files = {i.filename: zf.read(i) for i in zf.infolist()}
    extra = [f"pelcor/{library[0]}"] if library else []
    expect("files", sorted(files), sorted(
        [*SOURCES, *extra, f"{INFO}/METADATA", f"{INFO}/WHEEL",
         f"{INFO}/RECORD"]))

    wheel = fields(files.get(f"{INFO}/WHEEL", b"").decode("utf-8"))
    expect("WHEEL's fields", sorted(wheel),
           ["Generator", "Root-Is-Purelib", "Tag", "Wheel-Version"])
    purelib = "true" if tag == "any" else "false"
    for key, want in (("Wheel-Version", "1.0"), ("Tag", f"py3-none-{tag}"),
                      ("Root-Is-Purelib", purelib)):
        expect(f"WHEEL {key}", wheel.get(key), [want])
    meta = fields(files.get(f"{INFO}/METADATA", b"").decode("utf-8"))
    for key, want in (("Metadata-Version", "2.1"), ("Name", "pelcor"),
                      ("Version", VERSION), ("Requires-Python", ">=3.9")):
        expect(f"METADATA {key}", meta.get(key), [want])

    rows = list(csv.reader(io.StringIO(
        files.get(f"{INFO}/RECORD", b"").decode("utf-8"))))
    expect("RECORD's paths", sorted(r[0] for r in rows), sorted(files))
    for row in rows:
        if row[0] == f"{INFO}/RECORD":
            expect("RECORD's own row", row[1:], ["", ""])
            continue
        data = files.get(row[0], b"")
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
        expect(f"RECORD {row[0]}", row[1:],
               ["sha256=" + digest.rstrip(b"=").decode(), str(len(data))])

    for source in SOURCES:
        with open(os.path.join(ROOT, "python", source), "rb") as f:
            if files.get(source) != f.read():
                failures.append(f"{source} differs from the tree's")
    if library and files.get(f"pelcor/{library[0]}") != library[1]:
        failures.append(f"pelcor/{library[0]} is not the library given")
    return failures
