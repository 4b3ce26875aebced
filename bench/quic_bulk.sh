#!/usr/bin/env bash
# Bulk throughput of one stream on loopback, in one run: our QUIC client and
# server, the Go QUIC peer's client and server, and kernel TCP. Prints each
# figure (median of RUNS) and the ratios of ours against the others.
#   bench/quic_bulk.sh [BUILD_DIR]      (BYTES, RUNS from the environment)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
BYTES=${BYTES:-268435456}
RUNS=${RUNS:-3}
QP="$B/tests/quicpeer"
GO="$B/tests/goquic"
[ -x "$QP" ] || { echo "build the quicpeer target first" >&2; exit 1; }
bash tests/fixtures/goquic/build.sh "$(realpath -m "$GO")" "$(realpath -m "$B/goquic-work")"
# Larger socket buffers where we may (the tuned first flight is 384 packets).
for f in rmem_max wmem_max; do
  if [ -w /proc/sys/net/core/$f ] && [ "$(cat /proc/sys/net/core/$f)" -lt 33554432 ]; then echo 33554432 > /proc/sys/net/core/$f; fi
done

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

start_server() {  # program -> port
  local out; out=$(mktemp)
  "$@" >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q READY "$out" && break; sleep 0.1; done
  awk '/READY/{print $2}' "$out"
  rm -f "$out"
}

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

quic_run() {  # client-program port -> bps
  for _ in $(seq "$RUNS"); do
    "$1" client -connect "127.0.0.1:$2" -mode download -bytes "$BYTES" | sed -n 's/.*bps=\([0-9]*\).*/\1/p'
  done | median
}

tcp_run() {
  for _ in $(seq "$RUNS"); do
    python3 - "$BYTES" <<'PY'
import socket, sys, threading, time
n = int(sys.argv[1])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
port = srv.getsockname()[1]
def send():
    c, _ = srv.accept()
    buf = bytes(1 << 20); left = n
    while left > 0:
        k = min(left, len(buf)); c.sendall(buf[:k]); left -= k
    c.close()
t = threading.Thread(target=send); t.start()
s = socket.create_connection(("127.0.0.1", port)); start = time.time(); got = 0
buf = bytearray(1 << 20)
while True:
    k = s.recv_into(buf)
    if not k: break
    got += k
t.join(); secs = time.time() - start
print(int(got * 8 / secs))
PY
  done | median
}

ours_port=$(start_server "$QP" server)
go_port=$(start_server "$GO" server)
ours=$(quic_run "$QP" "$ours_port")
goq=$(quic_run "$GO" "$go_port")
tcp=$(tcp_run)
mbps() { awk -v b="$1" 'BEGIN{printf "%.0f Mbit/s", b/1e6}'; }
echo "bytes per run: $BYTES, runs: $RUNS (median)"
echo "ours  (quicpeer -> quicpeer): $(mbps "$ours")"
echo "Go    (goquic -> goquic):     $(mbps "$goq")"
echo "TCP   (kernel, loopback):     $(mbps "$tcp")"
awk -v o="$ours" -v g="$goq" -v t="$tcp" 'BEGIN{printf "ratio ours/Go:  %.2f\nratio ours/TCP: %.2f\n", o/g, o/t}'
