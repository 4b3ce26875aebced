#!/usr/bin/env bash
# Backup's scan and upload against peers, in one run (not a test):
#  - scan of FILES files in DIRS folders (default 100,000 in 10,000) against
#    `find` listing the same regular files (target: at most 1.2x find's time);
#  - upload of 3 x BIG bytes (default 1 GiB) and of SMALLN x 10 KiB files to the
#    fake home server against curl sending the same bytes in the same 8 MiB
#    chunks to the same server with three parallel processes, each keeping its
#    connection (target: at least 90% of curl's throughput);
#  - peak resident memory of the upload of the big files (target: the baseline
#    plus 3 x 8 MiB and a constant).
#   bench/backup.sh [BUILD_DIR]     (FILES, DIRS, BIG, SMALLN from the environment)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
FILES=${FILES:-100000}
DIRS=${DIRS:-10000}
BIG=${BIG:-1073741824}
SMALLN=${SMALLN:-10000}
BENCH="$B/bench/connect_backup_bench"
FAKE="$B/tests/fakehome"
[ -x "$BENCH" ] && [ -x "$FAKE" ] || { echo "build connect_backup_bench and fakehome first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/lkbench-XXXXXX)
FAKEPID=
cleanup() {
  [ -n "$FAKEPID" ] && kill "$FAKEPID" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- scan ------------------------------------------------------------------
echo "making $FILES files in $DIRS folders ..."
python3 - "$WORK/scan" "$FILES" "$DIRS" <<'PY'
import os, sys
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    os.makedirs(f"{root}/d{d // 100}/e{d}", exist_ok=True)
for i in range(files):
    d = i % dirs
    open(f"{root}/d{d // 100}/e{d}/f{i}.jpg", "w").close()
PY
find "$WORK/scan" -type f >/dev/null  # warm the cache
t0=$(now); nfind=$(find "$WORK/scan" -type f -printf '%s %T@ %p\n' | sort | wc -l); t1=$(now)
find_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
scan_ms=$(BK_SCAN_DIR="$WORK/scan" "$BENCH" --benchmark_filter=BM_Scan --benchmark_min_time=1 \
  --benchmark_format=json | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"], int(b["files"]))')
read -r scan_t scan_n <<<"$scan_ms"
echo "scan: find+sort ${find_s}s for $nfind files; ours $(awk -v t="$scan_t" 'BEGIN{print t/1000}')s for $scan_n files;" \
     "ours/find = $(ratio "$(awk -v t="$scan_t" 'BEGIN{print t/1000}')" "$find_s") (target <= 1.2)"
rm -rf "$WORK/scan"

# --- fake home server ------------------------------------------------------
mkfifo "$WORK/in"
"$FAKE" <"$WORK/in" >"$WORK/fake.out" 2>/dev/null &
FAKEPID=$!
exec 3>"$WORK/in"
for _ in $(seq 100); do grep -q http "$WORK/fake.out" && break; sleep 0.1; done
PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' "$WORK/fake.out")
BASE="http://127.0.0.1:$PORT"
KEY=benchkey
ctl() { curl -s -X POST "$BASE/_fake/$1" -d "$2" >/dev/null; }

# curl: three processes, each sends its share of the chunks on one connection.
curl_upload() {  # folder -> seconds
  local dir=$1 cfgs=("$WORK/c0" "$WORK/c1" "$WORK/c2")
  : >"${cfgs[0]}"; : >"${cfgs[1]}"; : >"${cfgs[2]}"
  rm -rf "$WORK/chunks"; mkdir -p "$WORK/chunks"
  python3 - "$dir" "$WORK/chunks" "$BASE" "$KEY" "${cfgs[@]}" <<'PY'
import os, sys, urllib.parse, secrets
src, chunks, base, key, *cfgs = sys.argv[1:]
label = os.path.basename(src.rstrip("/"))
outs = [open(c, "w") for c in cfgs]
used = [False, False, False]
k = 0
for root, _, names in os.walk(src):
    for name in sorted(names):
        full = os.path.join(root, name)
        st = os.stat(full)
        size, m = st.st_size, int(st.st_mtime)
        n = max(1, -(-size // 8388608))
        uid = secrets.token_hex(16)
        p = label + "/" + os.path.relpath(full, src)
        with open(full, "rb") as f:
            for idx in range(n):
                data = f.read(8388608)
                cp = full
                if n > 1:
                    cp = os.path.join(chunks, f"{uid}-{idx}")
                    with open(cp, "wb") as o:
                        o.write(data)
                q = urllib.parse.urlencode(sorted({"cs": "8388608", "id": uid, "idx": str(idx), "m": str(m),
                                                   "n": str(n), "p": p, "total": str(size)}.items()))
                o = outs[k % 3]
                if used[k % 3]:
                    o.write("next\n")
                used[k % 3] = True
                o.write(f'url = "{base}/rapi/pcbk/up?{q}"\ndata-binary = "@{cp}"\n'
                        f'header = "X-LK: 1"\nheader = "X-LK-PcBk: {key}"\n'
                        f'header = "Content-Type: application/octet-stream"\nheader = "Expect:"\noutput = "/dev/null"\n')
        k += 1
PY
  ctl reset ''; ctl bk "{\"keys\":[\"$KEY\"]}"
  local t0 t1
  t0=$(now)
  curl -s -K "${cfgs[0]}" & local a=$!
  curl -s -K "${cfgs[1]}" & local b=$!
  curl -s -K "${cfgs[2]}" & local c=$!
  wait $a $b $c
  t1=$(now)
  rm -rf "$WORK/chunks"
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

ours_upload() {  # folder -> "seconds hwm_before_kb hwm_kb"
  ctl reset ''; ctl bk "{\"keys\":[\"$KEY\"]}"
  BK_BASE="$BASE" BK_KEY="$KEY" BK_UPLOAD_DIR="$1" "$BENCH" --benchmark_filter=BM_Upload --benchmark_format=json |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]/1000, int(b["hwm_before_kb"]), int(b["hwm_kb"]))'
}

report() {  # name bytes curl_s ours_s
  local cm om
  cm=$(awk -v n="$2" -v t="$3" 'BEGIN { printf "%.1f", n / t / 1048576 }')
  om=$(awk -v n="$2" -v t="$4" 'BEGIN { printf "%.1f", n / t / 1048576 }')
  echo "$1: curl $cm MiB/s, ours $om MiB/s, ours/curl = $(ratio "$om" "$cm") (target >= 0.90)"
}

# --- 3 x BIG -----------------------------------------------------------------
mkdir -p "$WORK/big"
for i in 0 1 2; do head -c "$BIG" /dev/urandom >"$WORK/big/f$i.bin"; done
c=$(curl_upload "$WORK/big")
read -r o hb h <<<"$(ours_upload "$WORK/big")"
report "upload 3 x $BIG bytes" $((3 * BIG)) "$c" "$o"
echo "peak resident memory: before $((hb / 1024)) MiB, after $((h / 1024)) MiB, growth $(((h - hb) / 1024)) MiB" \
     "(target: 3 x 8 MiB + a constant)"
rm -rf "$WORK/big"

# --- SMALLN x 10 KiB ---------------------------------------------------------
python3 - "$WORK/small" "$SMALLN" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = f"{root}/d{i // 1000}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.bin", "wb") as f:
        f.write(os.urandom(10240))
PY
c=$(curl_upload "$WORK/small")
read -r o _ _ <<<"$(ours_upload "$WORK/small")"
report "upload $SMALLN x 10 KiB" $((SMALLN * 10240)) "$c" "$o"
