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
            print(com1.read_position(check=True))

Mistakes raise before the library is called: a call on a port that is not
open raises ``PortNotOpen``, an argument of the wrong type ``TypeError`` and
one out of range ``ValueError``, each naming the argument and what it takes.
A port that would not open raises ``PelcorError`` with its path, where the
path came from and the system's reason.
"""

from __future__ import annotations

import ctypes
import operator
import os
import sys
from dataclasses import dataclass

from ._ports import describe, names_server, port_place, why_not_opened

__all__ = [
    "CompareState",
    "DeviceNotAnswering",
    "EXPORTS",
    "Library",
    "MULTIPLIERS",
    "PelcorError",
    "Port",
    "PortNotOpen",
    "SPEEDS",
    "port_place",
    "__version__",
]

# The package's version, the library's too; pyproject.toml and
# build_wheels.py read it from here.
__version__ = "2.0.0"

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
    """A call that the library refused or that failed, a port that would not
    open, or a library that could not be loaded."""


class PortNotOpen(PelcorError):
    """A call on a port that is not open (the library would refuse it and
    give 0 or False, which could pass for an answer)."""


class DeviceNotAnswering(PelcorError):
    """The device did not answer a ping right after a read, so the count
    read may be an earlier reply's bytes (read_position(check=True))."""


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

    def __repr__(self) -> str:
        return f"<pelcor.Library {self.path}>"


# The ports that this process opened through the package, by (the loaded
# library's handle, port number), each with the place it opened: the
# library's own table is not readable, and its refusal of a port not open
# (0 or False from some calls) could pass for an answer. Every Port of one
# library shares it, as the library's ports are the process's.
_OPEN: dict[tuple[int, int], str] = {}

# What InitComm sets a port to; the device runs at it until told otherwise.
_OPENING_SETTINGS = "9600 bit/s, 8 data bits, no parity, 1 stop bit"
_32_BITS = (-(1 << 31), (1 << 32) - 1,
            "-2147483648 to 4294967295 (32 bits, signed or not)")


def _checked_int(value: object, call: str, name: str, low: int, high: int,
                 takes: str) -> int:
    """`value` as an int in low..high, or TypeError or ValueError that names
    the call and the argument and says what it takes, before the library is
    called. bool is refused: True is no count."""
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)  # int and int-like, never float or str
    except TypeError:
        raise TypeError(f"{call}: {name} takes an int, {takes}; got "
                        f"{type(value).__name__} {value!r}") from None
    if not low <= number <= high:
        raise ValueError(f"{call}: {name} {number} is not {takes}")
    return number


def _one_of(value: object, call: str, name: str, allowed: tuple[int, ...],
            unit: str = "") -> int:
    takes = f"one of {', '.join(map(str, allowed))}{unit}"
    number = _checked_int(value, call, name, min(allowed), max(allowed),
                          takes)
    if number not in allowed:
        raise ValueError(f"{call}: {name} {number} is not {takes}")
    return number


class Port:
    """One of COM1 to COM4. Open it with open() or a with-block; every other
    call but close() raises PortNotOpen until then."""

    lib: ctypes.CDLL
    number: int

    def __init__(self, lib: Library, number: int) -> None:
        self.number = _checked_int(number, "port", "number", 1, 4,
                                   "1 to 4 (COM1 to COM4)")
        self.lib = lib.raw
        self._key = (getattr(lib.raw, "_handle", id(lib.raw)), self.number)

    @property
    def is_open(self) -> bool:
        """Whether this process opened the port through the package (and has
        not closed it since)."""
        return self._key in _OPEN

    def __repr__(self) -> str:
        place = _OPEN.get(self._key) or describe(self.number)
        state = "open" if self.is_open else "closed"
        return f"<pelcor.Port COM{self.number} {place} {state}>"

    # --- link -------------------------------------------------------------
    def open(self) -> None:
        """Opens the port at 9600 bit/s. PelcorError when it is open already
        or would not open, with its path and the reason."""
        com = f"COM{self.number}"
        if self.is_open:
            raise PelcorError(
                f"{com} is open already at {_OPEN[self._key]}: this process "
                "opened it; go on using it, or close() it first")
        place = describe(self.number)
        result: int = self.lib.InitComm(self.number)
        if result == 0:
            _OPEN[self._key] = place
            return
        if result == 1:
            raise PelcorError(f"{com} would not open: "
                              + why_not_opened(self.number))
        if result == 8:
            self.lib.CloseComm(self.number)
            raise PelcorError(
                f"{com} opened, but would not take its settings "
                f"({_OPENING_SETTINGS}), so it was closed again: is {place} "
                "a serial port that can run at 9600 bit/s?")
        raise PelcorError(f"InitComm({self.number}) gave {result}")

    def close(self) -> None:
        """Closes the port; nothing happens on a port not open."""
        self.lib.CloseComm(self.number)
        _OPEN.pop(self._key, None)

    def __enter__(self) -> Port:
        self.open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def change_local_baud_rate(self, speed: int) -> None:
        """The PC side alone takes `speed`; nothing is sent to the device."""
        speed = _checked_int(speed, "change_local_baud_rate", "speed", 1, (1 << 31) - 1,
                             "1 to 2147483647 (bit/s)")
        self._done(self._call("ChangeLocalBaudRate", speed),
                   "ChangeLocalBaudRate")

    # --- counter ----------------------------------------------------------
    def read_position(self, *, check: bool = False) -> int:
        """The signed 32-bit count. ReadPosition has no failure value: a
        device that does not answer leaves an earlier reply's bytes in the
        count. With check=True a ping follows the read (one more exchange,
        a few ms), and DeviceNotAnswering is raised unless the device
        answered it: a device that stopped, was unplugged, or whose port
        hung up is seen at once."""
        result: int = self._call("ReadPosition")
        if check and self.lib.Ping(self.number) != 1:
            path, _ = port_place(self.number)
            gone = (not names_server(path) and sys.platform != "win32"
                    and not os.path.exists(path))
            raise DeviceNotAnswering(
                f"no answer from the device on COM{self.number} at "
                f"{_OPEN.get(self._key)} right after the read, so {result} may "
                "be an earlier reply's bytes, not the count now. " +
                (f"{path} is gone: the adapter was removed or the simulator "
                 "ended." if gone else
                 "Check that it is powered, cabled, and runs at the port's "
                 "speed."))
        return result

    def reset_counter(self) -> None:
        self._done(self._call("ResetCounter"), "ResetCounter")

    def set_position(self, value: int) -> None:
        """Presets the count to the low 24 bits of `value`. Also loads the
        compare value; call set_compare afterwards for another one."""
        value = _checked_int(value, "set_position", "value", *_32_BITS)
        self._done(self._call("SetPosition", _int32(value)), "SetPosition")

    def set_compare(self, value: int) -> None:
        """Loads the low 24 bits of `value` as the compare value."""
        value = _checked_int(value, "set_compare", "value", *_32_BITS)
        self._done(self._call("SetCompare", _int32(value)), "SetCompare")

    def set_multiplier(self, multiplier: int) -> None:
        multiplier = _one_of(multiplier, "set_multiplier", "multiplier",
                             MULTIPLIERS)
        self._done(self._call("SetMultiplier", multiplier), "SetMultiplier")

    # --- adapter ----------------------------------------------------------
    def ping(self) -> bool:
        """True when the device answered (raw result 1)."""
        return bool(self._call("Ping") == 1)

    def enable_index(self) -> bool:
        """True when the device confirmed (raw result 0)."""
        return bool(self._call("EnableIndex") == 0)

    def disable_index(self) -> bool:
        """True when the device confirmed (raw result 0)."""
        return bool(self._call("DisableIndex") == 0)

    def change_baud(self, speed: int) -> None:
        """Tells the device to take `speed`, then follows on the PC side."""
        speed = _one_of(speed, "change_baud", "speed", SPEEDS, " (bit/s)")
        self._done(self._call("ChangeBaud", speed), "ChangeBaud")

    def initialize(self, setup_byte: int, setup_value: int) -> None:
        """Sends the set-up command: `setup_byte` (0 to 255), then all 32
        bits of `setup_value`."""
        setup_byte = _checked_int(setup_byte, "initialize", "setup_byte", 0,
                                  255, "0 to 255")
        setup_value = _checked_int(setup_value, "initialize", "setup_value",
                                   *_32_BITS)
        self._done(self._call("Initialize", setup_byte, _int32(setup_value)),
                   "Initialize")

    # --- compare output ---------------------------------------------------
    def passed_compare(self) -> CompareState:
        """Whether CTS (the compare output) changed since the last call for
        this port. A result other than 0 or 1 is the system's error code."""
        result: int = self._call("PassedCompare")
        if result in (0, 1):
            return CompareState(changed=result == 1)
        return CompareState(changed=False, error=result)

    def _call(self, name: str, *args: int) -> int:
        """The export `name` on this port, once the port is open."""
        if not self.is_open:
            raise PortNotOpen(
                f"{name} on COM{self.number}: the port is not open; open() "
                f"it first, or use `with lib.port({self.number}) as com:`")
        result: int = getattr(self.lib, name)(self.number, *args)
        return result

    def _done(self, result: int, name: str) -> None:
        # Arguments and the port were checked first, so the library refuses
        # only a port that was closed behind the package's back.
        if result != 0:
            raise PortNotOpen(
                f"{name} on COM{self.number} was refused: the library has "
                "the port closed (closed through Library.raw?)")


def _int32(value: int) -> int:
    """A value of -2**31 to 2**32 - 1 as the signed 32 bits the exports
    take."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value
