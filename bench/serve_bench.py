#!/usr/bin/python3
"""How `pelcor serve` holds up, against the simulated device on its line:

- the age of a served count, from the device's read to the client's reply
  (the gateway's own age register, read with every request);
- the requests per second its Modbus side answers with ten clients polling
  at once, each sending its next request when the last reply came;
- the gateway's CPU time at the default poll interval, one port, no clients.

Modbus frames are built here by hand (function 4, read input registers), so
the figures are the gateway's and not a client library's.

Usage: serve_bench.py PELCOR [--seconds S]   (default 5 s for each figure)
Prints a table; exits 77 when the command has no `serve`.
"""
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

CLIENTS = 10
TICKS = os.sysconf("SC_CLK_TCK")


def start(argv, env=None, until=r"Ctrl-C ends"):
    """A process whose output is read in a thread; its lines so far."""
    proc = subprocess.Popen(argv, env=env, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
    threading.Thread(target=read, daemon=True).start()
    give_up = time.monotonic() + 10
    while not any(re.search(until, l) for l in lines):
        if proc.poll() is not None or time.monotonic() > give_up:
            proc.kill()
            sys.exit(f"{argv[0]} {argv[1]} did not start:\n" + "\n".join(lines))
        time.sleep(0.01)
    return proc, lines


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def request(sock, tid, address, count):
    """Function 4 at `address`; the registers as unsigned words."""
    sock.sendall(struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, 1, 4, address,
                             count))
    want = 9 + 2 * count
    reply = b""
    while len(reply) < want:
        part = sock.recv(want - len(reply))
        if not part:
            raise ConnectionError("the gateway closed the connection")
        reply += part
    if reply[7] != 4:
        raise RuntimeError(f"exception {reply[8]} for a read at {address}")
    return struct.unpack(f">{count}H", reply[9:])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    pelcor = sys.argv[1]
    seconds = float(sys.argv[sys.argv.index("--seconds") + 1]) \
        if "--seconds" in sys.argv else 5.0
    if subprocess.run([pelcor, "serve", "--help"], capture_output=True,
                      text=True).stdout.find("--modbus") < 0:
        print("pelcor serve is not in this build: skipped")
        sys.exit(77)
    sim, sim_lines = start([pelcor, "sim", "--motion", "100"])
    env = dict(os.environ)
    for line in sim_lines:
        m = re.match(r"\s+export (.+)$", line)
        if m:
            env.update(w.split("=", 1) for w in m.group(1).split())
    gateway, lines = start([pelcor, "serve", "--port", "1", "--modbus", "0"],
                           env=env)
    port = int(next(re.search(r":(\d+)$", l).group(1) for l in lines
                    if l.startswith("Modbus TCP on")))
    try:
        # CPU at the default interval, nobody asking.
        time.sleep(1)
        cpu0, t0 = cpu_seconds(gateway.pid), time.monotonic()
        time.sleep(seconds)
        cpu = (cpu_seconds(gateway.pid) - cpu0) / (time.monotonic() - t0)

        # The age of the count each reply carries, one client.
        ages = []
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            end = time.monotonic() + seconds
            tid = 0
            while time.monotonic() < end:
                tid += 1
                ages.append(request(s, tid, 8, 1)[0])
                time.sleep(0.005)

        # Ten clients as fast as the gateway answers.
        counts = [0] * CLIENTS
        failures = []
        end = time.monotonic() + seconds

        def client(i):
            try:
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    while time.monotonic() < end:
                        request(s, counts[i], 0, 2)
                        counts[i] += 1
            except (OSError, RuntimeError) as e:
                failures.append(f"client {i}: {e}")
        workers = [threading.Thread(target=client, args=(i,))
                   for i in range(CLIENTS)]
        started = time.monotonic()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        rate = sum(counts) / (time.monotonic() - started)
    finally:
        stop(gateway)
        stop(sim)

    ages.sort()
    print(f"pelcor serve, one port at 9600 bit/s, default interval (50 ms), "
          f"{seconds:g} s a figure")
    print(f"  age of a served count (ms): median {statistics.median(ages):.0f}, "
          f"95% {ages[int(len(ages) * 0.95)]}, max {ages[-1]} "
          f"({len(ages)} replies)")
    print(f"  Modbus requests answered per second, {CLIENTS} clients: "
          f"{rate:.0f} (slowest client {min(counts)}, fastest {max(counts)})")
    print(f"  the gateway's CPU while polling: {100 * cpu:.1f}% of one core")
    if failures:
        print("  failures: " + "; ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
