"""A small ctypes client for the Pelcor position-counter library.

Finds the library in this order (see ``Library``): the path in
``PELCOR_LIBRARY``; a copy beside this package (``libpelcor.so.2`` or
``libpelcor.so``, on Windows ``Pelcor.DLL``, in the package's own folder, as
a wheel that bundles it has it); then the system's loader by name
(``libpelcor.so.2``, on Windows ``Pelcor.DLL``). On Windows it loads with
``WinDLL``: the 32-bit DLL's functions are ``__stdcall``.

Each export gets a typed function whose result sense is spelled out, because
the raw results differ from function to function: ``Ping`` gives 1 for an
answer, ``EnableIndex`` gives 0, ``PassedCompare`` gives a flag or an error
code. The raw functions stay reachable as ``Library.raw``.

Calls may come from any thread. ctypes lets go of the interpreter lock for
each call, and the library serves calls one at a time, in the order they
came, so threads on different ports never mix their frames or replies.

    from pelcor import Library
    lib = Library()
    with lib.port(1) as com1:
        if com1.ping():
            print(com1.read_position())
"""

from __future__ import annotations

import ctypes
import os
import sys
from dataclasses import dataclass

__all__ = [
    "CompareState",
    "EXPORTS",
    "Library",
    "MULTIPLIERS",
    "PelcorError",
    "Port",
    "SPEEDS",
]

# Speeds that the device can be told to take, and the multipliers it knows.
SPEEDS: tuple[int, ...] = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)
MULTIPLIERS: tuple[int, ...] = (0, 1, 2, 4)

# (name, argument count) in ordinal order, 1 to 14.
EXPORTS: tuple[tuple[str, int], ...] = (
    ("ReadPosition", 1),
    ("ResetCounter", 1),
    ("Initialize", 3),
    ("SetMultiplier", 2),
    ("SetPosition", 2),
    ("Ping", 1),
    ("SetCompare", 2),
    ("PassedCompare", 1),
    ("EnableIndex", 1),
    ("DisableIndex", 1),
    ("InitComm", 1),
    ("CloseComm", 1),
    ("ChangeLocalBaudRate", 2),
    ("ChangeBaud", 2),
)

# A copy beside the package (in its own folder, as a wheel that bundles the
# library has it) may have any of these names; the system's loader is asked
# for the soname, which a system without the development link
# (libpelcor.so) still has.
if sys.platform == "win32":
    _BESIDE_NAMES: tuple[str, ...] = ("Pelcor.DLL",)
    _SYSTEM_NAME = "Pelcor.DLL"
else:
    _BESIDE_NAMES = ("libpelcor.so.2", "libpelcor.so")
    _SYSTEM_NAME = "libpelcor.so.2"
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class PelcorError(RuntimeError):
    """A call that the library refused or that failed, or a library that
    could not be loaded."""


@dataclass(frozen=True)
class CompareState:
    """What PassedCompare said: a change since the last call, or an error."""

    changed: bool
    error: int = 0


def _load(path: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        return ctypes.WinDLL(path)  # the 32-bit DLL's calls are __stdcall
    return ctypes.CDLL(path)


def _candidates() -> list[tuple[str, str]]:
    """(where it comes from, path or name) to try, in order."""
    chosen = os.environ.get("PELCOR_LIBRARY")
    if chosen:
        # A library that the user named is the only one tried: another one
        # loaded instead would hide a wrong path.
        return [("PELCOR_LIBRARY", chosen)]
    beside = [("beside the package", os.path.join(_PACKAGE_DIR, name))
              for name in _BESIDE_NAMES]
    return beside + [("the system's loader", _SYSTEM_NAME)]


class Library:
    """The loaded library with its fourteen functions typed.

    ``path``: a file to load instead of searching; otherwise PELCOR_LIBRARY,
    a copy beside the package, then the system's loader. ``self.path`` is
    what was loaded (a path, or the name the system's loader resolved)."""

    path: str
    raw: ctypes.CDLL

    def __init__(self, path: str | None = None) -> None:
        tried: list[str] = []
        for source, candidate in ([("Library(path)", path)] if path
                                  else _candidates()):
            try:
                self.raw = _load(candidate)
            except OSError as e:
                tried.append(f"{source}: {e}")
                continue
            self.path = candidate
            break
        else:
            raise PelcorError(
                "the Pelcor library would not load; tried\n  "
                + "\n  ".join(tried)
                + "\nPELCOR_LIBRARY names the library's file (when set, the"
                " only one tried).")
        for name, argc in EXPORTS:
            fn = getattr(self.raw, name)
            fn.argtypes = [ctypes.c_int32] * argc
            fn.restype = ctypes.c_int32

    def port(self, number: int) -> Port:
        return Port(self, number)


class Port:
    """One of COM1 to COM4. Open it with open() or a with-block."""

    lib: ctypes.CDLL
    number: int

    def __init__(self, lib: Library, number: int) -> None:
        if not 1 <= number <= 4:
            raise ValueError(f"port number {number} is not 1 to 4")
        self.lib = lib.raw
        self.number = number

    # --- link -------------------------------------------------------------
    def open(self) -> None:
        result: int = self.lib.InitComm(self.number)
        if result == 1:
            raise PelcorError(
                f"COM{self.number} would not open: it is missing, in use, "
                "or not a serial port")
        if result == 8:
            self.lib.CloseComm(self.number)
            raise PelcorError(
                f"COM{self.number} opened but would not take its settings")
        if result != 0:
            raise PelcorError(f"InitComm gave {result}")

    def close(self) -> None:
        self.lib.CloseComm(self.number)

    def __enter__(self) -> Port:
        self.open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def change_local_baud_rate(self, speed: int) -> None:
        """The PC side alone takes `speed`; nothing is sent to the device."""
        self._done(self.lib.ChangeLocalBaudRate(self.number, speed),
                   "ChangeLocalBaudRate")

    # --- counter ----------------------------------------------------------
    def read_position(self) -> int:
        """The signed 32-bit count. There is no failure value: a device that
        does not answer leaves older bytes in the count (0 on a port not
        open)."""
        result: int = self.lib.ReadPosition(self.number)
        return result

    def reset_counter(self) -> None:
        self._done(self.lib.ResetCounter(self.number), "ResetCounter")

    def set_position(self, value: int) -> None:
        """Presets the count to the low 24 bits of `value`. Also loads the
        compare value; call set_compare afterwards for another one."""
        self._done(self.lib.SetPosition(self.number, _int32(value)),
                   "SetPosition")

    def set_compare(self, value: int) -> None:
        """Loads the low 24 bits of `value` as the compare value."""
        self._done(self.lib.SetCompare(self.number, _int32(value)),
                   "SetCompare")

    def set_multiplier(self, multiplier: int) -> None:
        if multiplier not in MULTIPLIERS:
            raise ValueError(f"multiplier {multiplier} is not one of "
                             f"{', '.join(map(str, MULTIPLIERS))}")
        self._done(self.lib.SetMultiplier(self.number, multiplier),
                   "SetMultiplier")

    # --- adapter ----------------------------------------------------------
    def ping(self) -> bool:
        """True when the device answered (raw result 1)."""
        return bool(self.lib.Ping(self.number) == 1)

    def enable_index(self) -> bool:
        """True when the device confirmed (raw result 0)."""
        return bool(self.lib.EnableIndex(self.number) == 0)

    def disable_index(self) -> bool:
        """True when the device confirmed (raw result 0)."""
        return bool(self.lib.DisableIndex(self.number) == 0)

    def change_baud(self, speed: int) -> None:
        """Tells the device to take `speed`, then follows on the PC side."""
        if speed not in SPEEDS:
            raise ValueError(f"speed {speed} is not one of "
                             f"{', '.join(map(str, SPEEDS))}")
        self._done(self.lib.ChangeBaud(self.number, speed), "ChangeBaud")

    def initialize(self, setup_byte: int, setup_value: int) -> None:
        """Sends the set-up command: the low 8 bits of `setup_byte`, then all
        32 bits of `setup_value`."""
        self._done(self.lib.Initialize(self.number, _int32(setup_byte),
                                       _int32(setup_value)), "Initialize")

    # --- compare output ---------------------------------------------------
    def passed_compare(self) -> CompareState:
        """Whether CTS (the compare output) changed since the last call for
        this port. A result other than 0 or 1 is the system's error code."""
        result: int = self.lib.PassedCompare(self.number)
        if result in (0, 1):
            return CompareState(changed=result == 1)
        return CompareState(changed=False, error=result)

    def _done(self, result: int, name: str) -> None:
        if result != 0:
            raise PelcorError(
                f"{name} on COM{self.number} was refused (is the port open?)")


def _int32(value: int) -> int:
    """Wraps any Python int into the 32-bit range the exports take."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value
