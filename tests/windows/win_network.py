#!/usr/bin/python3
"""Pelcor.DLL under Wine with ports that are serial device servers.

Scripted RFC 2217 servers (rfc2217_device_server.py) run on 127.0.0.1 on the
Linux side. The Windows host (win_net_host.exe) finds them as a user names
them: COM1 to COM3 in PELCOR_COM1 to PELCOR_COM3, COM4 in the registry value
HKCU\\Software\\Pelcor\\Ports\\COM4, set with `reg add` in the prefix and
removed afterwards. COM1 and COM4 are devices; COM2 is an address where
nothing listens; COM3's server goes away in the middle of a ping.

Judged: every result (a ping, a count, the modem line as the server
reported it, the refused open and its last error, the failed call and the
error of a port that is gone), and every byte each server got, byte for byte:
the negotiation, the line settings and purges as COM-PORT commands, and the
device's frames with each 0xFF doubled. The call on the server that went away
must end well within a bound.

Usage: win_network.py --runner windows-run.sh --prefix PREFIX
                      --arch x86|x64 HOST
"""
import argparse
import os
import socket
import subprocess
import sys
import time

from wine_harness import HOST_TIMEOUT_S, calls_printed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from harness import COM_VARS, finish  # noqa: E402
from rfc2217_device_server import DeviceServer  # noqa: E402
from stall_watch import StallWatch  # noqa: E402

REGISTRY_KEY = r"HKCU\Software\Pelcor\Ports"
# Win32's codes: Winsock's "connection refused", and ERROR_BAD_COMMAND, what
# the library reports for a port whose server has gone.
WSAECONNREFUSED = 10061
ERROR_BAD_COMMAND = 22
# A call on a server that went away ends at once; this is only far beyond.
GONE_CALL_BOUND_S = 5.0

# The bytes a server gets, in pieces (hex). Opening: WILL COM-PORT-OPTION,
# WILL BINARY, DO BINARY, then SET-MODEMSTATE-MASK 0xFF (doubled).
OPENING = "FF FB 2C FF FB 00 FF FD 00 FF FA 2C 0B FF FF FF F0"
# The line's settings: SET-BAUDRATE 9600, SET-DATASIZE 8, SET-PARITY none,
# SET-STOPSIZE 1, SET-CONTROL no flow control, DTR off, RTS off.
SETTINGS = ("FF FA 2C 01 00 00 25 80 FF F0 FF FA 2C 02 08 FF F0 "
            "FF FA 2C 03 01 FF F0 FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0 "
            "FF FA 2C 05 09 FF F0 FF FA 2C 05 0C FF F0")
PURGE_RECEIVED = "FF FA 2C 0C 01 FF F0"
PING = PURGE_RECEIVED + " 41"
# The compare value -1: 66 01, then 44 FF three times, each FF doubled.
COMPARE_MINUS_1 = "66 01 44 FF FF 44 FF FF 44 FF FF"
READ_COUNT = PURGE_RECEIVED + " 01"
COUNT = 0x1234FF78  # the server's 78 FF 34 12

# Results that rest on the server's device answering in time.
REPLY_JUDGED = ("Ping(1)", "ReadPosition(1)", "Ping(4)")

# (call as the host prints it, expected result), in order.
HOST_SCRIPT = [
    ("InitComm(1)", 0),
    ("Ping(1)", 1),
    ("SetCompare(1, -1)", 0),
    ("ReadPosition(1)", COUNT),
    ("PassedCompare(1)", 1),  # CTS on, as reported; the latch was off
    ("CloseComm(1)", 0),
    ("InitComm(2)", 1),
    ("GetLastError()", WSAECONNREFUSED),
    ("InitComm(3)", 0),
    ("Ping(3)", 0),
    ("PassedCompare(3)", ERROR_BAD_COMMAND),
    ("CloseComm(3)", 0),
    ("InitComm(4)", 0),
    ("Ping(4)", 1),
    ("CloseComm(4)", 0),
]

# (server, what each of its connections sent).
SERVER_BYTES = {
    "COM1": [" ".join([OPENING, SETTINGS, PING, COMPARE_MINUS_1,
                       READ_COUNT])],
    "COM3": [" ".join([OPENING, SETTINGS, PING])],
    "COM4": [" ".join([OPENING, SETTINGS, PING])],
}


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reg(runner, *args):
    """`reg ARGS` in the prefix, by the 64-bit reg.exe as on Windows."""
    done = subprocess.run(runner + ["--arch", "x64", "reg", *args],
                          capture_output=True, text=True,
                          timeout=HOST_TIMEOUT_S)
    if done.returncode != 0:
        raise SystemExit(f"reg {' '.join(args)}: exit {done.returncode}: "
                         f"{done.stdout}{done.stderr}")


def hex_of(data):
    return " ".join(f"{b:02X}" for b in data)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--prefix", "--runner", "--arch"):
        parser.add_argument(option, required=True)
    parser.add_argument("host")
    args = parser.parse_args()
    runner = [args.runner, "--prefix", args.prefix]

    servers = {"COM1": DeviceServer(), "COM3": DeviceServer(hang_up_on=0x41),
               "COM4": DeviceServer()}
    env = {k: v for k, v in os.environ.items() if k not in COM_VARS}
    env.update(PELCOR_COM1=servers["COM1"].url,
               PELCOR_COM2=f"rfc2217://127.0.0.1:{closed_port()}",
               PELCOR_COM3=servers["COM3"].url)
    # The hosts' times come from the system clock, as Wine reads it.
    stalls = StallWatch(clock=time.time)
    reg(runner, "add", REGISTRY_KEY, "/v", "COM4", "/t", "REG_SZ", "/d",
        servers["COM4"].url, "/f")
    try:
        done = subprocess.run(runner + ["--arch", args.arch, args.host],
                              env=env, capture_output=True, text=True,
                              timeout=HOST_TIMEOUT_S)
    finally:
        reg(runner, "delete", REGISTRY_KEY, "/v", "COM4", "/f")
    lines = done.stdout.splitlines()
    print("host:", *lines, sep="\n  ")
    if done.stderr.strip():
        print(done.stderr, file=sys.stderr)

    failures = []
    if done.returncode != 0:
        failures.append(f"host exited {done.returncode}")
    calls = calls_printed(lines)
    if [c[0] for c in calls] != [s[0] for s in HOST_SCRIPT]:
        failures.append(f"calls printed {[c[0] for c in calls]}")
    for (call, got, start, end), (_, want) in zip(calls, HOST_SCRIPT):
        right = got == want
        if call in REPLY_JUDGED:
            right = stalls.in_time(right, start, end, call)
        if not right:
            failures.append(f"{call} = {got}, expected {want}")
        if call == "Ping(3)" and end - start > GONE_CALL_BOUND_S:
            failures.append(f"{call} took {end - start:.1f} s on a server "
                            f"that had gone (bound {GONE_CALL_BOUND_S} s)")

    for name, server in servers.items():
        heard = [hex_of(c) for c in server.connections()]
        server.close()
        print(f"{name}'s server got:", *heard, sep="\n  ")
        if heard != SERVER_BYTES[name]:
            failures.append(f"{name}'s server got {heard}, expected "
                            f"{SERVER_BYTES[name]}")
    return finish(failures, stalls, "network ports under Wine",
                  verdict="network ports")


if __name__ == "__main__":
    sys.exit(main())
