#!/usr/bin/env bash
# The main menu and the window's remembered frame, over three launches of the
# app (tests/fixtures/guiapp, the app plus a driver on stdin) in English,
# Japanese and Chinese: the menu bar shows the application menu, Edit and
# Window with their texts and shortcuts, and its items act (Select All in
# the page, Close, Quit, Ctrl+Q); a frame the user gave the window is kept
# when it is closed and shown again and at the next launch; a saved frame
# that lies off every monitor is ignored. Exits 77 (skipped) without Xvfb or
# D-Bus.
set -uo pipefail
source "$(dirname "$0")/xsession.sh"
title="Larkspan Connect"
frameFile=$XDG_CONFIG_HOME/LarkspanConnect/window-frame

launch() {
  export LANGUAGE=$1
  startGuiApp
  waitfor 30 window mapped || fail "no window ($1)"
  js complete 30 "document.readyState"
}
geomIs() { [ "$("$XWIN" geom "$title")" = "$1" ]; }
expectGeom() { waitfor 10 geomIs "$1" || fail "$2: the window stands at $("$XWIN" geom "$title"), not $1"; }
menubarIs() {
  ask menubar
  [ "$got" = "$1" ] || fail "menu bar: $got"
}
ended() {
  waitfor 10 bash -c "! kill -0 $app 2>/dev/null" || fail "$1 did not end the app"
  wait "$app"
  local rc=$?
  app=
  [ $rc = 0 ] || fail "$1 exited $rc"
}

# The screen is 800x800: a first launch centres the window at 520x700.
launch en
expectGeom "140 50 520 700" "first launch"
menubarIs "Larkspan Connect[Quit Larkspan Connect=<Primary>q] Edit[Undo=<Primary>z|-|Cut=<Primary>x|Copy=<Primary>c|Paste=<Primary>v|Select All=<Primary>a] Window[Close=<Primary>w|Minimize=<Primary>m]"
"$XWIN" shot "$art/menubar.png" >/dev/null
ask "eval getSelection().removeAllRanges(); 1"
is ok menu "Select All" || fail "no menu item \"Select All\""
js yes 5 "getSelection().toString().length > 0 ? 'yes' : 'no'"

# The user moves and resizes the window; closing and showing it again keeps
# that frame.
"$XWIN" place "$title" 30 40 600 640 || fail "placing the window"
expectGeom "30 40 600 640" "placed"
is ok menu Close || fail "no menu item \"Close\""
waitfor 10 window unmapped || fail "Close did not hide the window"
is ok menu "Open Larkspan Connect" || fail "no status menu item \"Open Larkspan Connect\""
waitfor 10 window mapped || fail "Open did not show the window"
expectGeom "30 40 600 640" "shown again"
is ok menu "Quit Larkspan Connect" || fail "no menu item \"Quit Larkspan Connect\""
ended "the menu's Quit"
[ "$(cat "$frameFile" 2>/dev/null)" = "30 40 600 640" ] || fail "saved frame: $(cat "$frameFile" 2>&1)"
[ "$(stat -c %a "$frameFile")" = 600 ] || fail "frame file mode $(stat -c %a "$frameFile")"

# The next launch puts the window back there; Ctrl+Q quits.
launch ja
expectGeom "30 40 600 640" "second launch"
menubarIs "Larkspan Connect[Larkspan Connect を終了=<Primary>q] 編集[取り消す=<Primary>z|-|カット=<Primary>x|コピー=<Primary>c|ペースト=<Primary>v|すべてを選択=<Primary>a] ウインドウ[閉じる=<Primary>w|しまう=<Primary>m]"
"$XWIN" ctrl "$title" q || fail "typing Ctrl+Q"
ended "Ctrl+Q"

# A frame saved on a monitor that is gone: the window is centred again.
echo "900 100 520 700" >"$frameFile"
launch zh_TW
expectGeom "140 50 520 700" "off-screen frame"
menubarIs "Larkspan Connect[結束 Larkspan Connect=<Primary>q] 編輯[還原=<Primary>z|-|剪下=<Primary>x|拷貝=<Primary>c|貼上=<Primary>v|全選=<Primary>a] 視窗[關閉=<Primary>w|縮到 Dock=<Primary>m]"
is ok menu "結束 Larkspan Connect" || fail "no menu item \"結束 Larkspan Connect\""
ended "the Chinese menu's Quit"
echo "ok: main menu in three languages, frame kept between showings and launches, off-screen frame ignored"
