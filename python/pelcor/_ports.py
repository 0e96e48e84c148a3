"""Where COM1 to COM4 point, and why one would not open: found by trying its
path as the library does, since InitComm says only 1 (would not open) or 8
(its settings failed). The `pelcor` command says the same things."""

from __future__ import annotations

import errno
import os
import socket
import sys


def port_place(number: int) -> tuple[str, str | None]:
    """(the path that COM`number` opens, the variable it came from or None).

    PELCOR_COMn when set and not empty, else /dev/ttyS(n-1); on Windows the
    variable counts only when it names a serial server (rfc2217:// or
    tcp://), else the port is Windows' own COMn (or the registry's server)."""
    variable = f"PELCOR_COM{number}"
    path = os.environ.get(variable, "")
    if sys.platform == "win32" and not names_server(path):
        return f"COM{number}", None
    if path:
        return path, variable
    return f"/dev/ttyS{number - 1}", None


def names_server(path: str) -> bool:
    return path.startswith(("rfc2217://", "tcp://"))


def describe(number: int, *, default_note: bool = False) -> str:
    """The path and where it came from: "/dev/pts/4 (from PELCOR_COM1)";
    with `default_note`, a default path says that it is one."""
    path, variable = port_place(number)
    if variable:
        return f"{path} (from {variable})"
    if not default_note or sys.platform == "win32":
        return path
    return f"{path} (COM{number}'s default: PELCOR_COM{number} is not set)"


def _how_to_point(number: int) -> str:
    _, variable = port_place(number)
    if variable:
        return (f"Check the path in {variable} (`pelcor sim` prints the one "
                "of its device).")
    return (f"Set PELCOR_COM{number} to the device's path, e.g. /dev/ttyUSB0, "
            "or to the path that `pelcor sim` prints.")


def _open_in_this_process(path: str) -> bool:
    """Whether a descriptor of this process has `path` open (Linux)."""
    try:
        target = os.path.realpath(path)
        fds = os.listdir("/proc/self/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                return True
        except OSError:
            continue
    return False


# The library holds its ports for exclusive use (TIOCEXCL, flock), so a
# second open in this process fails too: say so rather than blame another
# program.
_OPEN_HERE = ("{} is open already in this process (through Library.raw, or "
              "another copy of the library?).")


def why_not_opened(number: int) -> str:
    """Why InitComm gave 1, found by trying the path as the library does."""
    path, _ = port_place(number)
    place = describe(number, default_note=True)
    if names_server(path):
        host, _, port = path.split("://", 1)[1].rpartition(":")
        try:
            socket.create_connection((host.strip("[]"), int(port)), 2).close()
        except (OSError, ValueError) as e:
            return f"{place}: the server cannot be reached: {e}."
        return (f"{place}: the server answers now; it may have been busy with "
                "another client a moment ago. Try again.")
    if sys.platform == "win32":
        return (f"{place} is missing, in use by another program, or not a "
                "serial port.")
    try:
        os.stat(path)
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        why = f"{place}: {e.strerror}."
        if e.errno == errno.EBUSY and _open_in_this_process(path):
            return _OPEN_HERE.format(place)
        if e.errno in (errno.EACCES, errno.EPERM):
            return (f"{why} You need read and write access: see `ls -l "
                    f"{path}` (serial ports usually belong to the group "
                    "dialout: `sudo usermod -aG dialout $USER`, then log in "
                    "again).")
        if e.errno == errno.EBUSY:
            return (f"{why} Another program holds it for exclusive use; "
                    "close that program first.")
        return f"{why} {_how_to_point(number)}"
    try:
        if not os.isatty(fd):
            return (f"{place} is not a serial port (not a terminal). "
                    f"{_how_to_point(number)}")
        import fcntl  # POSIX only
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if _open_in_this_process(path):
                return _OPEN_HERE.format(place)
            return (f"{place} is locked by another program (a terminal "
                    "program, a pelcor command, ModemManager?); close that "
                    "program first.")
        return (f"{place} opens now; another program may have held it a "
                "moment ago. Try again.")
    finally:
        os.close(fd)
