#!/usr/bin/env bash
# The Wine prefix that the Windows GoogleTest binaries run in.
#   wine_prefix.sh create DIR   boots a fresh prefix in DIR (any old one goes)
#   wine_prefix.sh remove DIR   stops its wineserver and deletes it
# A missing Wine is a failure, never a skip: these tests are the only ones
# that run the Windows build.
set -euo pipefail

die() {
  echo "wine_prefix.sh: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: wine_prefix.sh create|remove DIR"
action=$1
prefix=$2
# The folder is deleted whole: refuse anything but a folder named wineprefix.
[ "$(basename -- "$prefix")" = wineprefix ] || die "refusing to use $prefix: not named wineprefix"
export WINEPREFIX=$prefix

case $action in
  create)
    command -v wine >/dev/null || die "wine not found: install wine and wine64 (scripts/install-deps)"
    command -v wineserver >/dev/null || die "wineserver not found"
    if [ -e "$prefix" ]; then
      wineserver -k 2>/dev/null || true
      rm -rf -- "$prefix"
    fi
    wineboot -i
    # wineboot returns before the prefix is written out; the server saves the
    # registry when it exits.
    wineserver -w
    [ -f "$prefix/system.reg" ] || die "wineboot left no registry in $prefix"
    ;;
  remove)
    if command -v wineserver >/dev/null && [ -d "$prefix" ]; then
      wineserver -k 2>/dev/null || true
    fi
    rm -rf -- "$prefix"
    ;;
  *)
    die "unknown action $action"
    ;;
esac
