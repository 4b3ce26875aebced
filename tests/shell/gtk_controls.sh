#!/usr/bin/env bash
# The window's own controls, driven through the GTK widgets the way a user's
# clicks reach them (tests/fixtures/guiapp is the app plus a driver on
# stdin): the page's alert and confirm dialogs, links to outside addresses
# handed to the desktop's opener (a stub that records them), the folder panel
# choosing a folder for backup or cancelled, Ctrl+W, and the status menu's
# Open and Quit. Exits 77 (skipped) without Xvfb or D-Bus.
set -uo pipefail
source "$(dirname "$0")/xsession.sh"

# The desktop's opener, as found on PATH by the app.
mkdir -p "$tmp/bin"
opened=$tmp/opened.txt
cat >"$tmp/bin/xdg-open" <<STUB
#!/bin/sh
printf '%s\n' "\$*" >>"$opened"
STUB
chmod +x "$tmp/bin/xdg-open"
export PATH=$tmp/bin:$PATH
photos="$tmp/相片 Photos"
mkdir -p "$photos"

startGuiApp

# click SCOPE TEXT: clicks the page's button or link with that text inside
# the elements matched by SCOPE, after the current command has returned (a
# dialog it opens must not hold the driver's answer).
click() {
  ask "eval (b => b ? (setTimeout(() => b.click(), 0), 'clicked') : 'none')([...document.querySelectorAll('$1 button, $1 a')].find(x => x.textContent.trim() === '$2'))"
  [ "$got" = "= clicked" ] || fail "no \"$2\" in $1"
}
dialogSays() { ask dialog; [[ $got == "dialog "* ]]; }
noDialog() { is none dialog; }
folders() { js "$1" 10 "[...document.querySelectorAll('.server .folder .path')].map(p => p.textContent).join('|')"; }

waitfor 30 logged "視窗載入管理頁（200）" || fail "the window did not load the page"
waitfor 10 window mapped || fail "no window"
js complete 10 "document.readyState"

# Join, then link this computer's backup through the server's confirmation.
link="larkspan://invite?i=ONE&u=http://127.0.0.1:$port/&id=home-7"
ask "eval document.getElementById('link').value = '$link'; document.getElementById('joinBtn').click(); 1"
card='.server[data-id=\"home-7\"]'
js yes 30 "document.querySelector('$card') ? 'yes' : 'no'"
click "$card" "Link this computer"
nonce=
getNonce() { nonce=$(curl -fsS --max-time 5 "http://127.0.0.1:$port/_fake/bkstate" | sed -nE 's/.*"nonces":\["([^"]+)".*/\1/p'); [ -n "$nonce" ]; }
waitfor 20 getNonce || fail "no backup claim reached the server"
homectl /_fake/bk "{\"confirm\":\"$nonce\",\"account\":\"anna\"}" >/dev/null || fail "fake home server control"
js yes 20 "document.querySelector('[data-sec=\"home-7:bk\"]') ? 'yes' : 'no'"

# The folder panel: it asks in the shell's words, a chosen folder is added.
click "$card" "+ Add folder"
chooserOpen() { ask chooser; [[ $got == "chooser "* ]]; }
waitfor 10 chooserOpen || fail "no folder panel"
[[ $got == "chooser Choose a folder to back up to Larkspan|"* ]] || fail "folder panel: $got"
"$XWIN" shot "$art/folder-panel.png" >/dev/null
is ok folder "$photos" || fail "folder panel: $got"
showing() { ask chooser; [ "$got" = "chooser Choose a folder to back up to Larkspan|$photos" ]; }
waitfor 10 showing || fail "the panel does not show the folder: $got"
is ok press "Back up this folder" || fail "no button \"Back up this folder\""
folders "$photos"
# Cancelled, nothing is added and nothing is reported.
click "$card" "+ Add folder"
waitfor 10 chooserOpen || fail "no folder panel the second time"
is ok press Cancel || fail "no Cancel button in the folder panel"
sleep 1
folders "$photos"
js "" 5 "document.querySelector('$card > .err')?.textContent ?? ''"

# An alert waits for its OK; the page goes on afterwards.
ask "eval setTimeout(() => { alert('Saved'); document.title = 'after alert'; }, 0); 1"
waitfor 10 dialogSays || fail "no alert dialog"
[ "$got" = "dialog Saved" ] || fail "alert: $got"
"$XWIN" shot "$art/alert.png" >/dev/null
is none press Cancel || fail "an alert has a Cancel button"
is ok press OK || fail "no OK button"
waitfor 5 noDialog || fail "the alert stayed"
js "after alert" 5 "document.title"

# Requests through the scheme meet the same gate as over HTTP: an action
# without the page's marker, a path with an encoded NUL and a body over
# 64 KiB are refused and change nothing.
# status NAME METHOD PATH MARKER BODY: starts the request, the status lands in
# window[NAME].
status() {
  ask "eval window.$1 = 'pending'; fetch('$3', {method: '$2', headers: $4 ? {'X-LK': '1', 'Content-Type': 'application/json'} : {}, body: $5}).then(r => { window.$1 = String(r.status); }, e => { window.$1 = 'failed'; }); 1"
}
status unmarked POST /api/remove 0 "'{\"id\":\"home-7\"}'"
status nul POST /api/quit%00 1 "'{}'"
status big POST /api/remove 1 "'{\"id\":\"home-7\",\"pad\":\"' + 'x'.repeat(70000) + '\"}'"
js 403 10 "window.unmarked"
js 404 10 "window.nul"
js 413 10 "window.big"
grep -q '"home-7"' "$data/servers.json" || fail "a refused request removed the server"

# Confirm: Cancel keeps the server, OK removes it.
click "$card" Remove
waitfor 10 dialogSays || fail "no confirm dialog"
[ "$got" = "dialog Remove “Living Room” from this computer? Nothing on that Larkspan is affected." ] || fail "confirm: $got"
"$XWIN" shot "$art/confirm.png" >/dev/null
is ok press Cancel || fail "no Cancel button"
sleep 1
grep -q '"home-7"' "$data/servers.json" || fail "Cancel removed the server"
js yes 5 "document.querySelector('$card') ? 'yes' : 'no'"
click "$card" Remove
waitfor 10 dialogSays || fail "no confirm dialog the second time"
is ok press OK || fail "no OK button"
js no 10 "document.querySelector('$card') ? 'yes' : 'no'"
grep -q '"home-7"' "$data/servers.json" && fail "OK did not remove the server"

# A link handed over by a second launch is checked as a pasted one: an
# invite whose server address is a local file joins nothing.
timeout 20 "$BIN/LarkspanConnect" "larkspan://invite?i=TWO&u=file:///etc/&id=home-7" >>"$tmp/app.out" 2>&1 ||
  fail "second launch with a bad link"
js "Home is not reachable and this invite has no peer-to-peer information (update the Larkspan)." 15 "document.getElementById('err').textContent"
grep -q '"home-7"' "$data/servers.json" && fail "the bad link joined"

# Outside addresses go to the desktop's opener and the page stays; other
# schemes are neither opened nor followed.
opens() { grep -qxF -- "$1" "$opened" 2>/dev/null; }
is "= 1" eval "window.open('https://example.test/new window'); 1" || fail "window.open: $got"
waitfor 10 opens "https://example.test/new%20window" || fail "a new window's address was not opened: $(cat "$opened" 2>/dev/null)"
ask "eval location.href = 'http://example.test/away?x=1'; 1"
waitfor 10 opens "http://example.test/away?x=1" || fail "a navigation was not opened: $(cat "$opened" 2>/dev/null)"
ask "eval location.href = 'file:///etc/hostname'; 1"
sleep 1
js "lkconnect://app/" 5 "location.href"
js complete 5 "document.readyState"
[ "$(wc -l <"$opened")" = 2 ] || fail "opened: $(cat "$opened")"

# Ctrl+W hides the window; the status menu's Open shows it again and its
# Quit ends the app with 0.
"$XWIN" ctrl "Larkspan Connect" w || fail "typing Ctrl+W"
waitfor 10 window unmapped || fail "Ctrl+W did not hide the window"
is ok menu "Open Larkspan Connect" || fail "no status menu item \"Open Larkspan Connect\""
waitfor 10 window mapped || fail "Open did not show the window"
is ok menu Quit || fail "no status menu item \"Quit\""
waitfor 10 bash -c "! kill -0 $app 2>/dev/null" || fail "Quit did not end the app"
wait "$app"
rc=$?
app=
[ $rc = 0 ] || fail "Quit exited $rc"
logged " 結束" || fail "no quit line"
echo "ok: dialogs, outside links, folder panel, status menu"
