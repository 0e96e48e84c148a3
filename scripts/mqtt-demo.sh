#!/usr/bin/env bash
# The gateway's demo: the simulated device's counts arriving in
# mosquitto_sub through `pelcor serve` and a mosquitto broker of its own, on
# 127.0.0.1 at a free port, for ten seconds (or as long as given). Everything
# it starts is stopped at the end, and nothing outside a scratch folder is
# written. Run through ./run-demo.sh --mqtt, which installs and builds first.
# Usage: scripts/mqtt-demo.sh PELCOR [SECONDS]
set -euo pipefail
pelcor=$1
seconds=${2:-10}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$scratch/mosquitto.conf"
/usr/sbin/mosquitto -c "$scratch/mosquitto.conf" >"$scratch/broker.log" 2>&1 &
pids+=($!)

# The simulated device, its count moving 40 edges a second; its export lines
# point COM1 at it.
"$pelcor" sim --motion 40 >"$scratch/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'Ctrl-C ends' "$scratch/sim.log" && break; sleep 0.05; done
eval "$(sed -n 's/^ *export /export /p' "$scratch/sim.log")"

"$pelcor" serve --port 1 --mqtt "127.0.0.1:$port" --name demo --heartbeat 2 \
  >"$scratch/serve.log" 2>&1 &
pids+=($!)

echo "=== mosquitto_sub -v -t 'pelcor/#' for ${seconds} s (the broker on 127.0.0.1:$port) ==="
timeout "$seconds" mosquitto_sub -h 127.0.0.1 -p "$port" -v -t 'pelcor/#' || true
echo "=== pelcor serve said ==="
cat "$scratch/serve.log"
