#!/usr/bin/env bash
# One end-to-end run of uvcflags.exe under Wine, in a prefix of its own.
#
#   e2e.sh EXE FIXTURE.reg STATUS [EXPECTED.reg]
#
# Boots a throwaway prefix, seeds it with FIXTURE.reg (regedit /S), runs EXE
# and checks that
#   - its exit status is STATUS (-1 shows as 255);
#   - it wrote nothing to standard output or standard error;
#   - HKLM\SYSTEM\ControlSet001\Enum exports exactly as before the run;
#   - the class root holds no UvcFlags value;
#   - no key appeared or vanished below Control\Class, whatever a Driver
#     value named;
#   - with EXPECTED.reg: every key exported there (the first key after each
#     header line) exports exactly so now, and nothing else below
#     Control\Class changed; without it, nothing below Control\Class changed.
# A fixture that creates no Enum\USB key gets a prefix without one.
#
# UVC_E2E_WRITE_EXPECTED=1 writes the current exports of the keys named in
# EXPECTED.reg into it instead of comparing; review the diff before
# committing it.
set -uo pipefail

readonly ENUM_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum'
readonly USB_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'
readonly CLASS_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class'

die() {
  echo "e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 3 ] || [ $# -eq 4 ] || die "usage: e2e.sh EXE FIXTURE.reg STATUS [EXPECTED.reg]"
exe=$(realpath -- "$1") || die "no executable $1"
fixture=$(realpath -- "$2") || die "no fixture $2"
want_status=$3
expected=${4:+$(realpath -- "$4")}
[ -f "$exe" ] || die "no executable $exe"
[ -z "$expected" ] || [ -f "$expected" ] || die "no expected export $expected"
command -v iconv >/dev/null || die "iconv not found"
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix e2e

# Exports KEY (with its subkeys) to FILE as UTF-8 text without CRs. A key
# that does not exist fails.
export_key() {
  local key=$1 file=$2
  rm -f export.reg
  wine regedit /E export.reg "$key" || return 1
  [ -f export.reg ] || return 1
  iconv -f UTF-16 -t UTF-8 export.reg | tr -d '\r' >"$file"
}

# The keys an export (or a fixture) names, one a line, sorted.
key_lines() {
  grep '^\[' "$1" | sort
}

# The first key after each header line of an expected export.
expected_roots() {
  awk '/^Windows Registry Editor Version 5\.00$/ { want = 1; next }
       want && /^\[/ { print substr($0, 2, length($0) - 2); want = 0 }' "$1"
}

# An export without the sections of the keys in ROOTS (one a line) and their
# subkeys.
without_roots() {
  ROOTS=$2 awk 'BEGIN { n = split(ENVIRON["ROOTS"], root, "\n") }
    /^\[/ {
      key = substr($0, 2, length($0) - 2); skip = 0
      for (i = 1; i <= n; i++)
        if (root[i] != "" && (key == root[i] || index(key, root[i] "\\") == 1)) skip = 1
    }
    !skip' "$1"
}

# Compares two files, showing the start of the difference on failure.
same() {
  local what=$1 want=$2 got=$3
  diff -u "$want" "$got" >diff.txt && return 0
  fail "$what"
  head -n 60 diff.txt >&2
}

# --- a fresh prefix, seeded ---------------------------------------------------

started=$SECONDS
seed_prefix "$fixture" "$USB_KEY"

export_key "$ENUM_KEY" enum.before || die "nothing seeded under $ENUM_KEY"
export_key "$CLASS_KEY" class.before || die "nothing seeded under $CLASS_KEY"
# regedit skips what it cannot parse and still succeeds: every key of the
# fixture below Enum and Control\Class must be there.
cat enum.before class.before | key_lines /dev/stdin >seeded.keys
key_lines "$fixture" | grep -F -e "[$ENUM_KEY" -e "[$CLASS_KEY" | grep -vxFf seeded.keys >unseeded.keys
[ ! -s unseeded.keys ] || { cat unseeded.keys >&2; die "keys of the fixture missing after seeding"; }

# --- the run ------------------------------------------------------------------

wine "$exe" >stdout.txt 2>stderr.txt
status=$?
[ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"
for stream in stdout stderr; do
  if [ -s "$stream.txt" ]; then
    fail "$(wc -c <"$stream.txt") bytes on $stream; the program must be silent:"
    head -c 2000 "$stream.txt" >&2
  fi
done

# --- what it changed ----------------------------------------------------------

export_key "$ENUM_KEY" enum.after || fail "$ENUM_KEY cannot be exported after the run"
same "$ENUM_KEY changed" enum.before enum.after

if wine reg query "$CLASS_KEY" /v UvcFlags >root.txt 2>&1; then
  fail "the class root holds UvcFlags"
  cat root.txt >&2
fi

export_key "$CLASS_KEY" class.after || fail "$CLASS_KEY cannot be exported after the run"
key_lines class.before >keys.before
key_lines class.after >keys.after
same "keys appeared or vanished below $CLASS_KEY" keys.before keys.after

if [ -n "$expected" ]; then
  roots=$(expected_roots "$expected")
  [ -n "$roots" ] || die "$expected names no key"
  : >expected.actual
  while IFS= read -r root; do
    export_key "$root" root.reg || fail "$root cannot be exported"
    cat root.reg >>expected.actual
  done <<<"$roots"
  if [ "${UVC_E2E_WRITE_EXPECTED:-}" = 1 ]; then
    cp expected.actual "$expected"
    echo "wrote $expected: review it before committing" >&2
  else
    same "exports differ from $expected" "$expected" expected.actual
  fi
  without_roots class.before "$roots" >rest.before
  without_roots class.after "$roots" >rest.after
  same "changes below $CLASS_KEY outside the expected keys" rest.before rest.after
else
  same "$CLASS_KEY changed" class.before class.after
fi

echo "e2e: $(basename -- "$fixture"): exit status $status, $failures failed check(s)," \
  "$((SECONDS - started)) s"
[ "$failures" -eq 0 ]
