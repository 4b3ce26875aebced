#!/usr/bin/env bash
# Bulk throughput of one stream on loopback, in one run: our QUIC client and
# server, the Go QUIC peer's client and server, and kernel TCP, interleaved
# round by round so that load from elsewhere hits all three alike. Prints each
# figure (median of RUNS), CPU seconds per GiB of each QUIC side, and the
# ratios of ours against the others. Leaves no server running and puts back
# every system setting it raises.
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

tmp=$(mktemp -d)
pids=()
saved=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for s in "${saved[@]}"; do echo "${s#*=}" > "/proc/sys/net/core/${s%%=*}"; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Larger socket buffers where we may (the tuned first flight is 384 packets);
# the old values go back on exit.
for f in rmem_max wmem_max; do
  if [ -w /proc/sys/net/core/$f ] && [ "$(cat /proc/sys/net/core/$f)" -lt 33554432 ]; then
    saved+=("$f=$(cat /proc/sys/net/core/$f)")
    echo 33554432 > /proc/sys/net/core/$f
  fi
done

start_server() {  # name program... ; sets PORT_<name> and PID_<name>
  local name=$1; shift
  "$@" >"$tmp/$name.out" 2>/dev/null &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do grep -q READY "$tmp/$name.out" && break; sleep 0.1; done
  printf -v "PORT_$name" '%s' "$(awk '/READY/{print $2}' "$tmp/$name.out")"
  printf -v "PID_$name" '%s' "$pid"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
TICK=$(getconf CLK_TCK)

quic_round() {  # name client-program port server-pid -> appends "bps clientcpu servercpu" to $tmp/name.runs
  local before after out secs
  before=$(cpu_ticks "$4")
  TIMEFORMAT='%U %S'
  { time "$2" client -connect "127.0.0.1:$3" -mode download -bytes "$BYTES" >"$tmp/run.out"; } 2>"$tmp/time.out"
  after=$(cpu_ticks "$4")
  out=$(sed -n 's/.*bps=\([0-9]*\).*/\1/p' "$tmp/run.out")
  secs=$(awk '{print $1 + $2}' "$tmp/time.out")
  echo "$out $secs $(awk -v a="$after" -v b="$before" -v t="$TICK" 'BEGIN{print (a - b) / t}')" >>"$tmp/$1.runs"
}

tcp_round() {
  python3 - "$BYTES" >>"$tmp/tcp.runs" <<'PY'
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
}

start_server ours "$QP" server
start_server go "$GO" server
for _ in $(seq "$RUNS"); do
  quic_round ours "$QP" "$PORT_ours" "$PID_ours"
  quic_round go "$GO" "$PORT_go" "$PID_go"
  tcp_round
done

col() { awk -v c="$2" '{print $c}' "$tmp/$1.runs" | median; }
gib=$(awk -v b="$BYTES" 'BEGIN{print b / 1073741824}')
per_gib() { awk -v s="$1" -v g="$gib" 'BEGIN{printf "%.2f", s / g}'; }
ours=$(col ours 1); goq=$(col go 1); tcp=$(col tcp 1)
mbps() { awk -v b="$1" 'BEGIN{printf "%.0f Mbit/s", b/1e6}'; }
echo "bytes per run: $BYTES, runs: $RUNS interleaved (median)"
echo "ours  (quicpeer -> quicpeer): $(mbps "$ours"), CPU s/GiB client $(per_gib "$(col ours 2)") server $(per_gib "$(col ours 3)")"
echo "Go    (goquic -> goquic):     $(mbps "$goq"), CPU s/GiB client $(per_gib "$(col go 2)") server $(per_gib "$(col go 3)")"
echo "TCP   (kernel, loopback):     $(mbps "$tcp")"
awk -v o="$ours" -v g="$goq" -v t="$tcp" 'BEGIN{printf "ratio ours/Go:  %.2f\nratio ours/TCP: %.2f\n", o/g, o/t}'
