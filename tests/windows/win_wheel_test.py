#!/usr/bin/python3
"""The Windows wheel of the build's Pelcor.DLL, written by
python/build_wheels.py and passed by win_wheel_check.py; then the same wheel
with one fault planted at a time, each of which the check must name.

Run: win_wheel_test.py DLL DEF x86|x64
"""
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import win_wheel_check  # noqa: E402

DLL = DEF = ARCH = ""
INFO = "pelcor-2.0.0.dist-info"
MACHINES = {"x86": 0x14C, "x64": 0x8664}
OTHER = {"x86": "x64", "x64": "x86"}


def set_machine(dll, arch):
    at = struct.unpack_from("<I", dll, 0x3C)[0] + 4
    return dll[:at] + struct.pack("<H", MACHINES[arch]) + dll[at + 2:]


def replace(files, name, old, new):
    assert old in files[name], (name, old)
    files[name] = files[name].replace(old, new)


# (fault, what it does to the wheel's files, whether RECORD is then written
# again to agree, the pattern of every failure the check must give).
FAULTS = [
    ("the DLL changed after RECORD was written",
     lambda f: f.update({"pelcor/Pelcor.DLL": f["pelcor/Pelcor.DLL"][:-1]
                         + b"\x01"}),
     False, r"^RECORD pelcor/Pelcor\.DLL: "),
    ("the other bitness's tag",
     lambda f: replace(f, f"{INFO}/WHEEL", b"py3-none-" + win_wheel_check.TAGS[
         ARCH].encode(), b"py3-none-" + win_wheel_check.TAGS[OTHER[ARCH]]
         .encode()),
     True, r"^WHEEL Tag: "),
    ("a pure wheel's root",
     lambda f: replace(f, f"{INFO}/WHEEL", b"Root-Is-Purelib: false",
                       b"Root-Is-Purelib: true"),
     True, r"^WHEEL Root-Is-Purelib: "),
    ("the DLL of the other machine",
     lambda f: f.update({"pelcor/Pelcor.DLL": set_machine(
         f["pelcor/Pelcor.DLL"], OTHER[ARCH])}),
     True, r"^pelcor/Pelcor\.DLL: machine: "),
    ("a file more",
     lambda f: f.update({"pelcor/notes.txt": b"left over\n"}),
     True, r"^files: "),
    ("the package's code not the tree's",
     lambda f: f.update({"pelcor/__init__.py": f["pelcor/__init__.py"]
                         + b"\n# changed\n"}),
     True, r"^pelcor/__init__\.py differs from the tree's$"),
]


def write(path, files):
    """The wheel at `path` with `files`, RECORD as they left it."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files.items():
            zf.writestr(name, data)


def rerecord(files):
    rows = []
    for name, data in files.items():
        if name == f"{INFO}/RECORD":
            continue
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
        rows.append(f"{name},sha256={digest.rstrip(b'=').decode()},"
                    f"{len(data)}")
    rows.append(f"{INFO}/RECORD,,")
    files[f"{INFO}/RECORD"] = ("\n".join(rows) + "\n").encode()


class WindowsWheel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="pelcor-wheel-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        tag = win_wheel_check.TAGS[ARCH].replace("_", "-")
        builder = os.path.join(ROOT, "python", "build_wheels.py")
        out = subprocess.run(
            ["/usr/bin/python3", builder, cls.scratch, f"--{tag}", DLL],
            check=True, capture_output=True, text=True).stdout
        cls.wheel = out.strip()

    def check(self, wheel, dll):
        return win_wheel_check.check(wheel, dll, DEF, ARCH)

    def test_the_wheel_passes(self):
        self.assertEqual(self.check(self.wheel, DLL), [])

    def test_each_fault_is_named(self):
        with zipfile.ZipFile(self.wheel) as zf:
            good = {i.filename: zf.read(i) for i in zf.infolist()}
        for fault, plant, agree, pattern in FAULTS:
            with self.subTest(fault):
                files = dict(good)
                plant(files)
                if agree:
                    rerecord(files)
                # The DLL given is the one inside, so that only the fault
                # planted differs from what the check wants.
                dll = os.path.join(self.scratch, "given.DLL")
                with open(dll, "wb") as f:
                    f.write(files["pelcor/Pelcor.DLL"])
                wheel = os.path.join(self.scratch, "faulty",
                                     os.path.basename(self.wheel))
                os.makedirs(os.path.dirname(wheel), exist_ok=True)
                write(wheel, files)
                failures = self.check(wheel, dll)
                self.assertTrue(failures, "the check passed it")
                for failure in failures:
                    self.assertRegex(failure, pattern)


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[3] not in MACHINES:
        raise SystemExit(__doc__)
    DLL, DEF, ARCH = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
