# Shared by the window tests (sourced): runs the calling script again on a
# virtual X server with a private session bus, or exits 77 (skipped) when
# they are missing; then sets up a temporary data folder whose path holds a
# blank and non-ASCII letters, the fake home server, and small helpers.
BIN=${LK_BINARY_DIR:?}
XWIN=$BIN/tests/xwin
FAKEHOME=$BIN/tests/fakehome

if [ -z "${LK_INSIDE_X:-}" ]; then
  for t in xvfb-run Xvfb xauth dbus-run-session gdbus curl; do
    command -v "$t" >/dev/null || { echo "skipped: $t is not installed"; exit 77; }
  done
  LK_INSIDE_X=1 exec xvfb-run -a -s "-screen 0 800x800x24 -nolisten tcp" dbus-run-session -- bash "$0"
fi

export NO_AT_BRIDGE=1
# The virtual X server has no GPU: WebKit draws without accelerated compositing.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
tmp=$(mktemp -d)
data="$tmp/資料 夾"
art=$BIN/test-artifacts/shell
mkdir -p "$art"
export LARKSPAN_CONNECT_DIR=$data LARKSPAN_NO_AUTOSTART=1 LARKSPAN_NO_UPDATE_CHECK=1 LARKSPAN_CONNECT_NOBROWSER=1
export XDG_DATA_HOME=$tmp/share XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
unset LARKSPAN_CONNECT_HTTP WAYLAND_DISPLAY
export LANGUAGE=en
app=
helpers=()  # further processes to end
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  [ -n "${HOMESRV_PID:-}" ] && kill "$HOMESRV_PID" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- connect.log"; cat "$data/connect.log" 2>/dev/null
  echo "--- app output"; tail -20 "$tmp/app.out" 2>/dev/null
  exit 1
}
# waitfor SECONDS COMMAND...: polls the command every 100 ms.
waitfor() {
  local n=$(($1 * 10)); shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
window() { [ "$("$XWIN" find "Larkspan Connect")" = "$1" ]; }
logged() { grep -qF -- "$1" "$data/connect.log" 2>/dev/null; }

# The fake home server, with one home "home-7" named "Living Room".
coproc HOMESRV { exec "$FAKEHOME"; }
read -r -t 20 line <&"${HOMESRV[0]}" || fail "fake home server did not start"
port=$(sed -E 's/.*"http":([0-9]+).*/\1/' <<<"$line")
homectl() { curl -fsS --max-time 10 -X POST --data "$2" "http://127.0.0.1:$port$1"; }
homectl /_fake/hello '{"id":"home-7","name":"Living Room"}' >/dev/null || fail "fake home server control"

# startGuiApp: starts tests/fixtures/guiapp (the app plus a driver on stdin)
# as $app; ask, is and js then drive it. One at a time: end it before the
# next start.
startGuiApp() {
  coproc APP { exec "$BIN/tests/guiapp" 2>>"$tmp/app.out"; }
  app=$APP_PID
  exec {TO}>&"${APP[1]}" {FROM}<&"${APP[0]}"
}
# ask COMMAND: one driver command; its answer (without "> ") in $got.
got=
ask() {
  printf '%s\n' "$*" >&"$TO" || fail "the app is gone (asked: $*)"
  local line
  while IFS= read -r -t 30 line <&"$FROM"; do
    if [[ $line == "> "* ]]; then got=${line#> }; return 0; fi
  done
  fail "no answer to: $*"
}
# is EXPECTED COMMAND: whether the command's answer is EXPECTED.
is() { local want=$1; shift; ask "$@"; [ "$got" = "$want" ]; }
# js EXPECTED SECONDS SCRIPT: waits until the page's script gives EXPECTED.
js() { waitfor "$2" is "= $1" eval "$3" || fail "page: $3 gave \"$got\", not \"$1\""; }
