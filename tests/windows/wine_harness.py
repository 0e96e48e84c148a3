"""What the scripts that run Windows programs under Wine share: their command
line and the Wine prefix (wine_setup), the simulated device on a Linux
pseudo-terminal that a prefix's COM port is linked to (Device) and its trace
(frames_traced), and the calls that a Windows host prints with their times
(calls_printed).
"""
import argparse
import os
import re
import subprocess

HOST_TIMEOUT_S = 300  # generous: 32-bit programs may run under emulation

# FILETIME ticks (100 ns since 1601) to seconds since 1970, as time.time().
FILETIME_1970 = 116444736000000000


class Device:
    """win_e2e_device: the simulated device on a pseudo-terminal of its own,
    its trace on its output until its input ends."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "slave":
            raise SystemExit(f"device: unexpected first line {first!r}")
        self.slave = first[1]
        second = self.proc.stdout.readline().split()
        if len(second) != 2 or second[0] != "line":
            raise SystemExit(f"device: unexpected second line {second!r}")
        # The hosts' line library finds the line through this.
        self.line = second[1]
        os.environ["PELCOR_SIM_LINES"] = self.line

    def frames(self):
        """Stops the device and gives (sent, reply, baud) per frame."""
        out, _ = self.proc.communicate(timeout=30)
        return frames_traced(out.splitlines())


def frames_traced(lines):
    """(sent, reply, baud) per line of the device's trace."""
    frames = []
    for line in lines:
        # frame <bytes...> reply <bytes...> baud <n>
        words = line.split()
        r, b = words.index("reply"), words.index("baud")
        frames.append((" ".join(words[1:r]), " ".join(words[r + 1:b]),
                       int(words[b + 1])))
    return frames


def calls_printed(lines):
    """(call, result, start, end) per "<call> = <result> @ <start> <end>"
    line, the times in seconds on time.time()'s clock."""
    calls = []
    for line in lines:
        m = re.match(r"(.+) = (-?\d+) @ (0x[0-9a-f]+) (0x[0-9a-f]+)$", line)
        if m:
            start, end = ((int(t, 16) - FILETIME_1970) / 1e7
                          for t in m.group(3, 4))
            calls.append((m.group(1), int(m.group(2)), start, end))
    return calls


def wine_setup(programs, nargs):
    """Reads --prefix, --device, --runner, --arch and `nargs` programs to
    run under Wine; checks that the files are there and makes the prefix.
    Gives the arguments and the runner's command line."""
    parser = argparse.ArgumentParser()
    for option in ("--prefix", "--device", "--runner", "--arch"):
        parser.add_argument(option, required=True)
    parser.add_argument(programs, nargs=nargs)
    args = parser.parse_args()
    runner = [args.runner, "--prefix", args.prefix, "--arch", args.arch]
    for path in [args.device, *getattr(args, programs)]:
        if not os.path.isfile(path):
            raise SystemExit(f"missing: {path}")
    # Make the prefix first, so that its dosdevices folder exists.
    prefix_script = os.path.join(os.path.dirname(args.runner),
                                 "windows-prefix.sh")
    subprocess.run([prefix_script, args.prefix], check=True,
                   timeout=HOST_TIMEOUT_S)
    return args, runner
