#!/usr/bin/env bash
# QUIC on loopback, in one run: our QUIC client and server, the Go QUIC peer's
# client and server, and kernel TCP, interleaved round by round so that load
# from elsewhere hits all alike. Each round measures
#   - bulk throughput of one stream and of 8 streams at once (TCP: 8
#     connections), with CPU seconds per GiB of each QUIC side;
#   - 1200-byte datagrams per second as the receiver counts them, with the
#     datagrams it never got;
#   - one stream through a user-space impairment relay (1% loss each way,
#     10 ms each way: 20 ms round trip).
# After the rounds, when it is built, bench/quictune_engine_bench gives the
# engines' own CPU per GiB (no sockets or threads), the share of the CPU
# figures above that is not the kernel's or the driver's.
# Prints each figure (median of RUNS) and the ratios of ours against the
# others. Leaves no process running and puts back every system setting it
# raises.
#   bench/quic_bulk.sh [BUILD_DIR]
#   (BYTES, RUNS, DGRAMS, IMPAIR_BYTES, IMPAIR_LOSS, IMPAIR_DELAY_MS from the environment)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
BYTES=${BYTES:-268435456}
RUNS=${RUNS:-3}
DGRAMS=${DGRAMS:-200000}
IMPAIR_BYTES=${IMPAIR_BYTES:-16777216}
IMPAIR_LOSS=${IMPAIR_LOSS:-0.01}
IMPAIR_DELAY_MS=${IMPAIR_DELAY_MS:-10}
QP="$B/tests/quicpeer"
GO="$B/tests/goquic"
IMP="$B/bench/quic_impair"
[ -x "$QP" ] || { echo "build the quicpeer target first" >&2; exit 1; }
[ -x "$IMP" ] || { echo "build the quic_impair target first" >&2; exit 1; }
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

quic_round() {  # name client-program port server-pid bytes [client options...] -> appends "bps clientcpu servercpu" to $tmp/name.runs
  local name=$1 prog=$2 port=$3 spid=$4 bytes=$5 before after out secs
  shift 5
  before=$(cpu_ticks "$spid")
  TIMEFORMAT='%U %S'
  { time "$prog" client -connect "127.0.0.1:$port" -mode download -bytes "$bytes" "$@" >"$tmp/run.out"; } 2>"$tmp/time.out"
  after=$(cpu_ticks "$spid")
  out=$(sed -n 's/.*bps=\([0-9]*\).*/\1/p' "$tmp/run.out")
  secs=$(awk '{print $1 + $2}' "$tmp/time.out")
  echo "$out $secs $(awk -v a="$after" -v b="$before" -v t="$TICK" 'BEGIN{print (a - b) / t}')" >>"$tmp/$name.runs"
}

dgram_round() {  # name client-program port -> appends "dps drops sent" to $tmp/name.runs
  "$2" client -connect "127.0.0.1:$3" -mode datagrams -count "$DGRAMS" -size 1200 >"$tmp/run.out"
  sed -n 's/.*sent=\([0-9]*\) got=[0-9]* drops=\([0-9]*\).* dps=\([0-9]*\).*/\3 \2 \1/p' "$tmp/run.out" >>"$tmp/$1.runs"
}

tcp_round() {  # name connections
  python3 - "$BYTES" "$2" >>"$tmp/$1.runs" <<'PY'
import socket, sys, threading, time
n, k = int(sys.argv[1]), int(sys.argv[2])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(k)
port = srv.getsockname()[1]
def send():
    c, _ = srv.accept()
    buf = bytes(1 << 20); left = n // k
    while left > 0:
        m = min(left, len(buf)); c.sendall(buf[:m]); left -= m
    c.close()
got = [0] * k
def recv(i):
    s = socket.create_connection(("127.0.0.1", port))
    buf = bytearray(1 << 20)
    while True:
        m = s.recv_into(buf)
        if not m: break
        got[i] += m
    s.close()
ts = [threading.Thread(target=send) for _ in range(k)]
for t in ts: t.start()
start = time.time()
rs = [threading.Thread(target=recv, args=(i,)) for i in range(k)]
for t in rs: t.start()
for t in rs + ts: t.join()
secs = time.time() - start
print(int(sum(got) * 8 / secs))
PY
}

start_server ours "$QP" server
start_server go "$GO" server
start_server ours_imp "$IMP" -server "127.0.0.1:$PORT_ours" -loss "$IMPAIR_LOSS" -delay-ms "$IMPAIR_DELAY_MS"
start_server go_imp "$IMP" -server "127.0.0.1:$PORT_go" -loss "$IMPAIR_LOSS" -delay-ms "$IMPAIR_DELAY_MS"
for _ in $(seq "$RUNS"); do
  quic_round ours "$QP" "$PORT_ours" "$PID_ours" "$BYTES"
  quic_round go "$GO" "$PORT_go" "$PID_go" "$BYTES"
  tcp_round tcp 1
  quic_round ours8 "$QP" "$PORT_ours" "$PID_ours" "$BYTES" -streams 8
  quic_round go8 "$GO" "$PORT_go" "$PID_go" "$BYTES" -streams 8
  tcp_round tcp8 8
  dgram_round ours_dg "$QP" "$PORT_ours"
  dgram_round go_dg "$GO" "$PORT_go"
  quic_round ours_imp "$QP" "$PORT_ours_imp" "$PID_ours" "$IMPAIR_BYTES"
  quic_round go_imp "$GO" "$PORT_go_imp" "$PID_go" "$IMPAIR_BYTES"
done

col() { awk -v c="$2" '{print $c}' "$tmp/$1.runs" | median; }
gib=$(awk -v b="$BYTES" 'BEGIN{print b / 1073741824}')
per_gib() { awk -v s="$1" -v g="$gib" 'BEGIN{printf "%.2f", s / g}'; }
mbps() { awk -v b="$1" 'BEGIN{printf "%.0f Mbit/s", b/1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if (b > 0) printf "%.2f", a/b; else print "n/a"}'; }
echo "bytes per run: $BYTES, runs: $RUNS interleaved (median)"
for n in "" 8; do
  ours=$(col "ours$n" 1); goq=$(col "go$n" 1); tcp=$(col "tcp$n" 1)
  echo "${n:-1} stream(s):"
  echo "  ours  (quicpeer -> quicpeer): $(mbps "$ours"), CPU s/GiB client $(per_gib "$(col "ours$n" 2)") server $(per_gib "$(col "ours$n" 3)")"
  echo "  Go    (goquic -> goquic):     $(mbps "$goq"), CPU s/GiB client $(per_gib "$(col "go$n" 2)") server $(per_gib "$(col "go$n" 3)")"
  echo "  TCP   (kernel, loopback):     $(mbps "$tcp")"
  echo "  ratio ours/Go: $(ratio "$ours" "$goq"), ours/TCP: $(ratio "$ours" "$tcp")"
done
dg_ours=$(col ours_dg 1); dg_go=$(col go_dg 1)
drops() { awk '{d += $2; s += $3} END{printf "%d of %d", d, s}' "$tmp/$1.runs"; }
echo "1200-byte datagrams, $DGRAMS per run (receiver's rate; drops over all runs):"
echo "  ours: $dg_ours/s, drops $(drops ours_dg)"
echo "  Go:   $dg_go/s, drops $(drops go_dg)"
echo "  ratio ours/Go: $(ratio "$dg_ours" "$dg_go")"
imp_ours=$(col ours_imp 1); imp_go=$(col go_imp 1)
echo "through the impairment relay ($IMPAIR_LOSS loss, $((2 * IMPAIR_DELAY_MS)) ms round trip), $IMPAIR_BYTES bytes:"
echo "  ours: $(mbps "$imp_ours"), Go: $(mbps "$imp_go"), ratio ours/Go: $(ratio "$imp_ours" "$imp_go")"
EB="$B/bench/quictune_engine_bench"
if [ -x "$EB" ]; then
  eb=$("$EB" 2>/dev/null | sed -n 's/.*receiver_s_per_GiB=\([0-9.]*\).*sender_s_per_GiB=\([0-9.]*\).*/\2 \1/p')
  if [ -n "$eb" ]; then
    echo "engines alone (no sockets, one thread), CPU s/GiB: $(echo "$eb" | awk '{printf "sender %.2f receiver %.2f", $1, $2}')"
  fi
fi
