# Sourced by the scripts that run uvcflags.exe in a Wine prefix of their own:
#   enter_throwaway_prefix LABEL
# checks for Wine, makes a temporary folder, points WINEPREFIX into it (the
# prefix itself is booted by the caller), removes it all on exit, and changes
# into the folder: regedit takes Windows paths, and relative names from there
# avoid converting them. Needs the caller's die().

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
