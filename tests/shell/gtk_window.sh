#!/usr/bin/env bash
# The app with its window, on a virtual X server with a private session bus:
# the window shows the page through the app's scheme (a screenshot that is not
# blank), a second launch with a link hands it to the first and exits 0 and
# the page then joins through the scheme, closing the window keeps the app
# running, the status icon's Open (through the StatusNotifier protocol) and a
# plain second launch show the window again, and the D-Bus quit
# action ends the app with code 0. The data folder's path holds a blank and
# non-ASCII letters. Exits 77 (skipped) without Xvfb or D-Bus.
set -uo pipefail
source "$(dirname "$0")/xsession.sh"
APP=$BIN/LarkspanConnect

# A status-area host, so that the app shows its status icon through the
# desktop's StatusNotifier protocol.
"$BIN/tests/sniwatcher" >"$tmp/sni.out" 2>&1 &
helpers+=($!)
waitfor 10 grep -qx ready "$tmp/sni.out" || fail "the status-area host did not start"

"$APP" >"$tmp/app.out" 2>&1 &
app=$!
waitfor 30 logged "視窗載入管理頁（200）" || fail "the window did not load the page"
waitfor 10 window mapped || fail "no window"
# Time for the page to draw its first list answer.
sleep 4
colours=$("$XWIN" shot "$art/window.png") || fail "screenshot"
[ "$colours" -gt 30 ] || fail "the window looks blank ($colours colours)"

link="larkspan://invite?i=ONE&u=http://127.0.0.1:$port/&id=home-7"
timeout 20 "$APP" "$link" >>"$tmp/app.out" 2>&1
rc=$?
[ $rc = 0 ] || fail "second launch exited $rc"
waitfor 30 logged " 加入 Living Room" || fail "the handed-over link was not joined through the page"
[ "$(grep -c " 啟動$" "$data/connect.log")" = 1 ] || fail "a second instance started"
grep -q '"home-7"' "$data/servers.json" || fail "servers.json"
sleep 2
"$XWIN" shot "$art/joined.png" >/dev/null

# The web process dies while a request is in flight (the join waits 4 s for
# the server): the view loads the page again, and the late answer to the
# request it abandoned is harmless.
curl -fsS -o /dev/null -X POST --data '{"path":"/rapi/hello","delayMs":4000,"times":1}' \
  "http://127.0.0.1:$port/_fake/script" || fail "fake home server control"
timeout 20 "$APP" "$link&again=1" >>"$tmp/app.out" 2>&1 || fail "third launch"
sleep 1
webproc=
for p in /proc/[0-9]*; do
  [ "$(awk '/^PPid:/ {print $2}' "$p/status" 2>/dev/null)" = "$app" ] || continue
  case "$(cat "$p/comm" 2>/dev/null)" in WebKitWebProces*) webproc=${p#/proc/} ;; esac
done
[ -n "$webproc" ] || fail "no web process found"
kill -9 "$webproc"
waitfor 20 bash -c '[ "$(grep -c "視窗載入管理頁（200）" "$0")" -ge 2 ]' "$data/connect.log" ||
  fail "the page was not loaded again after the web process ended"
sleep 5
kill -0 "$app" 2>/dev/null || fail "the app ended after an abandoned request"
colours=$("$XWIN" shot "$art/reloaded.png") || fail "screenshot"
[ "$colours" -gt 30 ] || fail "the window looks blank after the reload ($colours colours)"

"$XWIN" close "Larkspan Connect" || fail "close request"
waitfor 10 window unmapped || fail "closing did not hide the window"
sleep 1
kill -0 "$app" 2>/dev/null || fail "closing the window ended the app"

# The status icon's menu, as the desktop's status area sees and clicks it:
# Open shows the window again.
read -r sniBus sniPath < <(sed -n 's/^item //p' "$tmp/sni.out" | tail -1)
[ -n "${sniPath:-}" ] || fail "no status icon registered"
menu=$(gdbus call --session --dest "$sniBus" --object-path "$sniPath" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")
layout=$(gdbus call --session --dest "$sniBus" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
itemId() { sed -nE "s/.*<\(([0-9]+), \{'label': <'$1'>\}.*/\1/p" <<<"$layout"; }
openId=$(itemId "Open Larkspan Connect")
[ -n "$openId" ] && [ -n "$(itemId Quit)" ] || fail "status menu: $layout"
gdbus call --session --dest "$sniBus" --object-path "$menu" --method com.canonical.dbusmenu.Event -- \
  "$openId" clicked '<int32 0>' 0 >/dev/null || fail "clicking Open"
waitfor 10 window mapped || fail "the status menu's Open did not show the window"
"$XWIN" close "Larkspan Connect" || fail "close request"
waitfor 10 window unmapped || fail "closing did not hide the window"

timeout 20 "$APP" >>"$tmp/app.out" 2>&1 || fail "plain second launch"
waitfor 10 window mapped || fail "a second launch did not show the window again"

gdbus call --session --dest app.larkspan.Connect --object-path /app/larkspan/Connect \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null 2>&1
waitfor 10 bash -c "! kill -0 $app 2>/dev/null" || fail "quit did not end the app"
wait "$app"
rc=$?
app=
[ $rc = 0 ] || fail "quit exited $rc"
logged " 結束" || fail "no quit line"
echo "ok: window, hand-over, hide on close, reopen, quit"
