#!/bin/sh
# Idle guard: the real service in a scratch installation tree, linked to the
# relay simulator and connected to the billing simulator (class 1), left
# alone for a while; prints its CPU share of one core and its resident
# memory, and the bytes it wrote meanwhile. Bounded: gives up after a minute
# when the service does not come up.
# Usage: bench/idle_guard.sh [build-dir] [seconds]   (defaults: build, 60)
# Needs the targets kqchadapter64 ExtendSDK relay_sim billing_sim.
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
# A loopback address of its own for the fixed billing and relay ports, and a
# free control port below the range of outgoing connections, so that a demo
# or tests beside it keep theirs.
picked=$(python3 - <<'PICK'
import random, socket
def free(address, port):
    with socket.socket() as s:
        try:
            s.bind((address, port))
            return True
        except OSError:
            return False
while True:
    addr = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
    if free(addr, 11138) and free(addr, 16510):
        break
while True:
    port = random.randint(24000, 32000)
    if free("", port):
        break
print(addr, port)
PICK
)
addr=${picked% *}
http_port=${picked#* }

root=$(mktemp -d "${TMPDIR:-/tmp}/kq-idle-XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT INT TERM

mkdir -p "$root/bin/x64" "$root/config" "$root/run"
cp "$build/service/main/kqchadapter64" "$build/service/main/libExtendSDK.so" "$root/bin/x64/"
cat > "$root/config/config.toml" <<EOF
[config]
ip = "$addr"

[kqserver]
transport = 16510

[chadapter]
runtime_dir = "$root/run"
http_port = $http_port
EOF
printf '[config]\nclass=1\naddr=%s\n' "$addr" > "$root/config/charge.conf"

# The simulators read commands on standard input and must not see it end.
mkfifo "$root/run/billing.in" "$root/run/relay.in"
exec 3<>"$root/run/billing.in" 4<>"$root/run/relay.in"
"$build/sim/billing/billing_sim" --listen "$addr:11138" --seed sim/billing/demo_seed.json \
  <&3 > "$root/run/billing.log" 2>&1 &
pids="$pids $!"
"$build/sim/relay/relay_sim" --listen "$addr:16510" --nid 1001 <&4 > "$root/run/relay.log" 2>&1 &
pids="$pids $!"

(cd "$root/bin/x64" && exec ./kqchadapter64 < /dev/null > "$root/run/service.log" 2>&1) &
service=$!
pids="$service $pids"

# Up: the relay saw the link open and the billing connection marker exists.
tries=0
until grep -q ' open ?' "$root/run/relay.log" 2>/dev/null && [ -e "$root/run/ChargeConn" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 "$service" 2>/dev/null; then
    echo "idle guard: the service did not come up" >&2
    tail -n 20 "$root/run/service.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
# Let start-up work (first sync and backup of the journal) pass.
sleep 10

ticks() { awk '{print $14 + $15}' "/proc/$service/stat"; }
written() { awk '/^write_bytes:/ {print $2}' "/proc/$service/io"; }
hz=$(getconf CLK_TCK)
cpu0=$(ticks)
io0=$(written)
sleep "$seconds"
cpu1=$(ticks)
io1=$(written)
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$service/status")
awk -v t="$((cpu1 - cpu0))" -v hz="$hz" -v s="$seconds" -v rss="$rss" -v w="$((io1 - io0))" \
  'BEGIN { printf "idle %d s: CPU %.3f %% of a core, RSS %.1f MB, %d bytes written\n",
           s, 100 * t / hz / s, rss / 1024, w }'
kill -TERM "$service"
wait "$service" 2>/dev/null || true
