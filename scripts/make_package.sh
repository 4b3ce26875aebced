#!/usr/bin/env bash
# Builds an update package from a build tree: a ZIP of the install folder
# "LarkspanConnect/" with bin/LarkspanConnect and bin/lkdescribe (mode bits
# kept), and prints the package's entry for the release list.
#
#   scripts/make_package.sh [BUILD_DIR] [OUT.zip] [UPDATE_BASE]
#
# The entry's url is UPDATE_BASE + "/apps/" + the package's file name (the
# build's default base when none is given); version and platform come from
# the build's settings.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
[ -f "$BUILD/CMakeCache.txt" ] || { echo "no build tree at $BUILD" >&2; exit 1; }
VERSION=$(cache LK_APP_VERSION)
PLATFORM=$(cache LK_UPDATE_PLATFORM)
BASE=${3:-$(cache LK_UPDATE_BASE)}
OUT=${2:-$BUILD/LarkspanConnect-$VERSION.zip}
for prog in LarkspanConnect lkdescribe; do
  [ -x "$BUILD/$prog" ] || { echo "missing $BUILD/$prog: build it first" >&2; exit 1; }
done
python3 - "$BUILD" "$OUT" "$VERSION" "$PLATFORM" "${BASE%/}" <<'PY'
import hashlib, json, os, stat, sys, zipfile
build, out, version, platform, base = sys.argv[1:6]
tmp = out + ".tmp"
with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
    for d in ("LarkspanConnect/", "LarkspanConnect/bin/"):
        info = zipfile.ZipInfo(d)
        info.create_system = 3
        info.external_attr = (stat.S_IFDIR | 0o755) << 16
        z.writestr(info, b"")
    for prog in ("LarkspanConnect", "lkdescribe"):
        z.write(os.path.join(build, prog), "LarkspanConnect/bin/" + prog)
os.replace(tmp, out)
data = open(out, "rb").read()
print(json.dumps({"version": version, "platform": platform,
                  "url": base + "/apps/" + os.path.basename(out),
                  "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}))
PY
