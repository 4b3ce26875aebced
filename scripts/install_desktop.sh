#!/usr/bin/env bash
# Installs the desktop entry for the current user, so that the desktop's menu
# starts the app with its window and "larkspan://" links open in it:
#
#   scripts/install_desktop.sh [PATH_TO_LarkspanConnect]   (default: build/LarkspanConnect)
#
# The entry goes to $XDG_DATA_HOME/applications (default ~/.local/share/applications)
# with the program's absolute path, and becomes the handler of "larkspan" links.
set -euo pipefail
cd "$(dirname "$0")/.."
EXE=$(realpath "${1:-build/LarkspanConnect}")
[ -x "$EXE" ] || { echo "no program at $EXE: build it first" >&2; exit 1; }
APPS=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$APPS"
# Exec quoting of the desktop entry format: quote the path, escape what the
# quotes do not protect, double "%" (and backslashes once more for the file).
quoted=$(printf '%s' "$EXE" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')
tmp=$(mktemp "$APPS/.larkspan-connect.XXXXXX")
while IFS= read -r line; do
  if [[ $line == Exec=* ]]; then printf 'Exec="%s" %%u\n' "$quoted"; else printf '%s\n' "$line"; fi
done <packaging/larkspan-connect.desktop >"$tmp"
chmod 644 "$tmp"
mv "$tmp" "$APPS/larkspan-connect.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$APPS" || true; fi
xdg-mime default larkspan-connect.desktop x-scheme-handler/larkspan
echo "installed $APPS/larkspan-connect.desktop for $EXE"
