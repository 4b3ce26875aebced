#!/usr/bin/env bash
# One forward between two nodes on loopback, beside `ssh -L` and a direct
# loopback connection, in one run: iperf3 TCP throughput with 1 and 8
# streams, request/response latency (p50, p99) at 64 B and 16 KiB, UDP
# packets per second at 1200 bytes over the forward's QUIC datagrams, and a
# byte-exact transfer of BIG_MIB (256) MiB both ways at once through the echo.
# TCP throughput runs TCP_ROUNDS (3) rounds of direct, forward and ssh -L in
# turn and prints medians: ssh -L alone varies twofold between runs here. The
# CPU figures are the forward process's and ssh -L's (the client and sshd's
# session processes) per GiB moved.
#   bench/forward_bench.sh [BUILD_DIR]   (SECS per iperf3 run, TCP_ROUNDS, ROUNDS per latency size, UDP_RATE)
# Needs iperf3 and openssh-server; sshd runs on a loopback port with keys made
# for the run. Everything it starts or writes is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
SECS=${SECS:-5}
TCP_ROUNDS=${TCP_ROUNDS:-3}
ROUNDS=${ROUNDS:-2000}
BIG_MIB=${BIG_MIB:-256}
UDP_RATE=${UDP_RATE:-600M}  # about 62,500 packets/s of 1200 bytes
FP="$B/bench/forward_pair"
[ -x "$FP" ] || { echo "build the forward_pair target first" >&2; exit 1; }
for t in iperf3 ssh ssh-keygen /usr/sbin/sshd python3; do
  command -v "$t" >/dev/null || { echo "missing $t (Debian: iperf3 openssh-server)" >&2; exit 1; }
done

W=$(mktemp -d /tmp/forward_bench-XXXXXX)
pids=()
made_run_sshd=0
declare -A saved_sysctl=()
fp_pid=
cleanup() {
  # The pair ends by itself at the end of its input and removes its folders.
  exec 3>&- 2>/dev/null || true
  if [ -n "$fp_pid" ]; then
    for _ in $(seq 50); do kill -0 "$fp_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # Newest first, each waited for: the ssh client ends before sshd, so that
  # sshd reaps its session process.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
    sleep 0.2
  done
  rm -rf "$W"
  [ "$made_run_sshd" = 1 ] && rmdir /run/sshd 2>/dev/null || true
  for f in "${!saved_sysctl[@]}"; do echo "${saved_sysctl[$f]}" > "/proc/sys/net/core/$f" 2>/dev/null || true; done
}
trap cleanup EXIT

# Larger socket buffers where we may, put back afterwards.
for f in rmem_max wmem_max; do
  if [ -w /proc/sys/net/core/$f ] && [ "$(cat /proc/sys/net/core/$f)" -lt 33554432 ]; then
    saved_sysctl[$f]=$(cat /proc/sys/net/core/$f)
    echo 33554432 > /proc/sys/net/core/$f
  fi
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # port
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Targets: iperf3 (TCP and UDP on one port) and a TCP echo for latency.
IP=$(free_port)
iperf3 -s -p "$IP" >/dev/null 2>&1 &
pids+=($!)
cat > "$W/echo.py" <<'PY'
import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(64)
def serve(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
EP=$(free_port)
python3 "$W/echo.py" "$EP" &
pids+=($!)
wait_port "$IP"; wait_port "$EP"

# The forward: both protocols to iperf3 on one local port, TCP to the echo.
mkfifo "$W/fp.in"
"$FP" "both:127.0.0.1:$IP" "tcp:127.0.0.1:$EP" < "$W/fp.in" > "$W/fp.out" 2>"$W/fp.err" &
fp_pid=$!
pids+=($!)
exec 3>"$W/fp.in"
for _ in $(seq 200); do grep -q READY "$W/fp.out" && break; sleep 0.1; done
grep -q READY "$W/fp.out" || { cat "$W/fp.err" >&2; exit 1; }
read -r _ F1 F2 < "$W/fp.out"

# ssh -L to the same targets, through an sshd of our own on a loopback port.
[ -d /run/sshd ] || { mkdir -p /run/sshd && made_run_sshd=1; }
ssh-keygen -q -t ed25519 -N '' -f "$W/host"
ssh-keygen -q -t ed25519 -N '' -f "$W/id"
cp "$W/id.pub" "$W/authorized_keys"
SP=$(free_port)
cat > "$W/sshd_config" <<CFG
ListenAddress 127.0.0.1
Port $SP
HostKey $W/host
PidFile $W/sshd.pid
AuthorizedKeysFile $W/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
CFG
/usr/sbin/sshd -D -e -f "$W/sshd_config" 2>"$W/sshd.err" &
sshd_pid=$!
pids+=("$sshd_pid")
wait_port "$SP"
S1=$(free_port); S2=$(free_port)
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -i "$W/id" -p "$SP" -L "$S1:127.0.0.1:$IP" -L "$S2:127.0.0.1:$EP" "$(id -un)@127.0.0.1" &
ssh_pid=$!
pids+=("$ssh_pid")
wait_port "$S1"; wait_port "$S2"

# CPU seconds used so far by the given processes and their descendants.
cpu_secs() {  # pid...
  python3 - "$@" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
stats = {}
for p in os.listdir("/proc"):
    if not p.isdigit():
        continue
    try:
        with open(f"/proc/{p}/stat") as f:
            col = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    stats[p] = (col[1], int(col[11]) + int(col[12]))  # parent, utime + stime
todo, seen, total = list(sys.argv[1:]), set(), 0
while todo:
    p = todo.pop()
    if p in seen or p not in stats:
        continue
    seen.add(p)
    total += stats[p][1]
    todo += [c for c, (parent, _) in stats.items() if parent == p]
print(total / tick)
PY
}
# "bits/s bytes CPU-s/GiB" of one iperf3 run through port, the CPU being that
# of the given processes; a failed run prints zeros and iperf3's error on
# standard error.
tcp_run() {  # port streams pid...
  local port=$1 streams=$2 c0 c1 out
  shift 2
  c0=$( (($#)) && cpu_secs "$@" || echo 0)
  out=$({ iperf3 -c 127.0.0.1 -p "$port" -t "$SECS" -P "$streams" -J || true; } | python3 -c '
import json, sys
r = json.load(sys.stdin)
if "error" in r: print("iperf3:", r["error"], file=sys.stderr); print(0, 0)
else: print(int(r["end"]["sum_received"]["bits_per_second"]), int(r["end"]["sum_received"]["bytes"]))')
  c1=$( (($#)) && cpu_secs "$@" || echo 0)
  python3 -c "import sys; b,n,c0,c1=sys.argv[1:]; n=int(n); print(b, n, f'{(float(c1)-float(c0))/(n/2**30):.2f}' if n else 0)" $out "$c0" "$c1"
}
median() { python3 -c "import statistics, sys; print(f'{statistics.median(float(x) for x in sys.argv[1:]):.2f}')" "$@"; }
udp_stats() {  # port -> "pps lost%"
  { iperf3 -c 127.0.0.1 -p "$1" -u -l 1200 -b "$UDP_RATE" -t "$SECS" -J || true; } | python3 -c '
import json, sys
r = json.load(sys.stdin)
if "error" in r: print("iperf3:", r["error"], file=sys.stderr); print(0, 100)
else:
    s = r["end"]["sum"]
    print(int((s["packets"] - s["lost_packets"]) / s["seconds"]), round(s["lost_percent"], 2))'
}
latency() {  # port size -> "p50_us p99_us"
  python3 - "$1" "$2" "$ROUNDS" <<'PY'
import socket, sys, time
port, size, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port)); s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
msg = bytes(size); buf = bytearray(size); rtts = []
for i in range(n + 50):
    t = time.perf_counter(); s.sendall(msg); got = 0
    while got < size:
        k = s.recv_into(memoryview(buf)[got:])
        if not k: raise SystemExit("closed")
        got += k
    if i >= 50: rtts.append((time.perf_counter() - t) * 1e6)
rtts.sort()
print(int(rtts[len(rtts) // 2]), int(rtts[int(len(rtts) * 0.99)]))
PY
}
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
gbps() { python3 -c "import sys; print(f'{int(sys.argv[1])/1e9:.2f}')" "$1"; }

echo "TCP throughput (Gbit/s, $SECS s each, median of $TCP_ROUNDS rounds; CPU s/GiB of the forward process and of ssh -L)"
for p in 1 8; do
  ds=() fs=() ss=() fc=() sc=() rs=()
  for _ in $(seq "$TCP_ROUNDS"); do
    read -r d _ _ <<<"$(tcp_run "$IP" "$p")"
    read -r f _ c <<<"$(tcp_run "$F1" "$p" "$fp_pid")"
    fs+=("$f"); fc+=("$c")
    read -r s _ c <<<"$(tcp_run "$S1" "$p" "$ssh_pid" "$sshd_pid")"
    ds+=("$d"); ss+=("$s"); sc+=("$c"); rs+=("$(ratio "$f" "$s")")
  done
  d=$(median "${ds[@]}"); f=$(median "${fs[@]}"); s=$(median "${ss[@]}")
  echo "  $p stream(s): direct $(gbps "${d%.*}")  forward $(gbps "${f%.*}")  ssh -L $(gbps "${s%.*}")  forward/ssh $(ratio "$f" "$s")  forward/direct $(ratio "$f" "$d")"
  echo "    forward/ssh by round: ${rs[*]};  CPU s/GiB forward $(median "${fc[@]}")  ssh -L $(median "${sc[@]}")"
done
echo "Request/response latency (µs, p50 p99, $ROUNDS rounds)"
for size in 64 16384; do
  read -r d50 d99 <<<"$(latency "$EP" "$size")"
  read -r f50 f99 <<<"$(latency "$F2" "$size")"
  read -r s50 s99 <<<"$(latency "$S2" "$size")"
  echo "  $size B: direct $d50 $d99  forward $f50 $f99  ssh -L $s50 $s99  added by the forward at p50: $((f50 - d50))"
done
# The forward's own drops: its queues (the pair reports them on request) and
# the kernel's drops at its sockets (its descriptors' rows of /proc/net/udp*).
queue_drops() {
  echo drops >&3
  for _ in $(seq 50); do [ "$(grep -c DROPS "$W/fp.out")" -gt "${1:-0}" ] && break; sleep 0.1; done
  grep DROPS "$W/fp.out" | tail -1 | sed -n 's/.*flow_queue=\([0-9]*\) datagram_queue=\([0-9]*\).*/\1 \2/p'
}
socket_drops() {
  python3 - "$fp_pid" <<'PY'
import os, sys
pid = sys.argv[1]
inodes = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if link.startswith("socket:["):
        inodes.add(link[8:-1])
total = 0
for table in ("/proc/net/udp", "/proc/net/udp6"):
    with open(table) as f:
        for row in f.readlines()[1:]:
            col = row.split()
            if col[9] in inodes:
                total += int(col[-1])
print(total)
PY
}
echo "UDP at 1200 bytes (packets/s received, loss %)"
read -r dp dl <<<"$(udp_stats "$IP")"
read -r fq0 dq0 <<<"$(queue_drops 0)"
sd0=$(socket_drops)
read -r fp fl <<<"$(udp_stats "$F1")"
read -r fq1 dq1 <<<"$(queue_drops 1)"
sd1=$(socket_drops)
echo "  direct $dp ($dl %)  forward over datagrams $fp ($fl %)"
echo "  dropped by the forward itself: flow queues $((fq1 - fq0)), datagram queues $((dq1 - dq0)), its sockets $((sd1 - sd0))"
echo "  (the rest of the loss is iperf3's own, as on the direct path; target >= 50000/s with none dropped by the forward)"
echo "Byte-exact $BIG_MIB MiB both ways at once (through the echo)"
for target in "direct $EP" "forward $F2" "ssh -L $S2"; do
  name=${target% *}; port=${target##* }
  python3 - "$port" "$BIG_MIB" "$name" <<'PY'
import hashlib, socket, sys, threading, time
port, mib, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
total, chunk = mib << 20, 1 << 20
# Pseudo-random bytes, the same on both sides of the comparison.
block = b"".join(hashlib.sha256(i.to_bytes(4, "big")).digest() for i in range(chunk // 32))
s = socket.create_connection(("127.0.0.1", port))
sent_h, got_h = hashlib.sha256(), hashlib.sha256()
def send():
    for i in range(total // chunk):
        b = block[i % 997:] + block[:i % 997]  # every MiB differs
        sent_h.update(b); s.sendall(b)
    s.shutdown(socket.SHUT_WR)
t0 = time.perf_counter(); th = threading.Thread(target=send); th.start()
got = 0
while True:
    d = s.recv(1 << 20)
    if not d: break
    got_h.update(d); got += len(d)
th.join(); secs = time.perf_counter() - t0
ok = got == total and got_h.digest() == sent_h.digest()
print(f"  {name}: {'byte-exact' if ok else 'MISMATCH'} ({got} of {total} bytes back) in {secs:.1f} s, {2 * got * 8 / secs / 1e9:.2f} Gbit/s both ways")
PY
done
