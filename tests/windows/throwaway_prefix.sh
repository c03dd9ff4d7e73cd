# Sourced by the scripts that run uvcflags.exe in a Wine prefix of their own:
#   enter_throwaway_prefix LABEL
# checks for Wine, makes a temporary folder, points WINEPREFIX into it (the
# prefix itself is booted by the caller), removes it all on exit, and changes
# into the folder: regedit takes Windows paths, and relative names from there
# avoid converting them. Needs the caller's die().
#   seed_prefix FIXTURE USB_KEY
# boots the prefix, keeps one wineserver for every Wine process after it
# (the exit trap stops it), imports FIXTURE, and removes USB_KEY (Wine
# makes one of its own) when the fixture does not hold it.
#   same WHAT EXPECTED ACTUAL
# compares two files; a difference is the caller's fail() with WHAT, and
# the start of the diff.
#   export_key KEY FILE
# exports KEY with regedit into FILE as UTF-8 with Unix line ends.

enter_throwaway_prefix() {
  local tool
  for tool in wine wineboot wineserver; do
    command -v "$tool" >/dev/null || die "$tool not found: install wine and wine64 (scripts/install-deps)"
  done
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  work=$(mktemp -d "${TMPDIR:-/tmp}/uvcflags-$1.XXXXXX") || die "cannot make a temporary folder"
  export WINEPREFIX=$work/prefix
  trap 'wineserver -k 2>/dev/null; rm -rf -- "$work"' EXIT
  cd "$work" || die "cannot enter $work"
}

seed_prefix() {
  local fixture=$1 usb_key=$2
  wineboot -i >boot.log 2>&1 || { cat boot.log >&2; die "wineboot failed"; }
  wineserver -w
  wineserver -p || die "cannot start wineserver"
  cp -- "$fixture" seed.reg
  wine regedit /S seed.reg || die "regedit could not import $fixture"
  if ! grep -qiF "[$usb_key" "$fixture"; then
    if wine reg query "$usb_key" >/dev/null 2>&1; then
      wine reg delete "$usb_key" /f >/dev/null || die "cannot delete $usb_key"
    fi
    ! wine reg query "$usb_key" >/dev/null 2>&1 || die "$usb_key is still there"
  fi
}

same() {
  diff -u "$2" "$3" >diff.txt && return 0
  fail "$1"
  head -n 60 diff.txt >&2
}

export_key() {
  rm -f export.reg
  wine regedit /E export.reg "$1" || return 1
  [ -f export.reg ] || return 1
  iconv -f UTF-16 -t UTF-8 export.reg | tr -d '\r' >"$2"
}
