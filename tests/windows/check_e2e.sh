#!/usr/bin/env bash
# End-to-end runs of uvcflags-check.exe under Wine, next to uvcflags.exe, in
# a prefix of its own.
#
#   check_e2e.sh CHECK_EXE UVCFLAGS_EXE FIXTURE.reg STATUS EXPECTED_OUTPUT
#
# Boots a throwaway prefix, seeds it with FIXTURE.reg as e2e.sh does, runs
# CHECK_EXE and checks that
#   - its exit status is STATUS, its output is exactly EXPECTED_OUTPUT (line
#     breaks aside) and nothing went to standard error;
#   - HKLM\SYSTEM exports exactly as before the check.
# With STATUS 1 it goes on:
#   - UVCFLAGS_EXE runs (status 0); the driver keys whose export it changed
#     are exactly those the check listed as needing the value;
#   - the check then exits 0 and lists none;
#   - UvcFlags set to 17 in the first of them makes the check exit 1 and list
#     that key alone, as other-value.
#
# UVC_E2E_WRITE_EXPECTED=1 writes the first check's output into
# EXPECTED_OUTPUT instead of comparing; review the diff before committing it.
set -uo pipefail

readonly SYSTEM_KEY='HKEY_LOCAL_MACHINE\SYSTEM'
readonly USB_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'
readonly CLASS_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class'
# The states of a line that make the verdict 1.
readonly NEEDING='^(missing|other-value|other-type|unreadable) '

die() {
  echo "check_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 5 ] || die "usage: check_e2e.sh CHECK_EXE UVCFLAGS_EXE FIXTURE.reg STATUS EXPECTED_OUTPUT"
check=$(realpath -- "$1") || die "no executable $1"
setter=$(realpath -- "$2") || die "no executable $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
want_status=$4
expected=$(realpath -- "$5") || die "no expected output $5"
[ -f "$check" ] && [ -f "$setter" ] || die "no executable $check or $setter"
command -v iconv >/dev/null || die "iconv not found"
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix check-e2e

# Runs the check into check.out (without CRs); its status goes to $status.
run_check() {
  wine "$check" >check.raw 2>stderr.txt
  status=$?
  tr -d '\r' <check.raw >check.out
  if [ -s stderr.txt ]; then
    fail "the check wrote to standard error:"
    head -c 2000 stderr.txt >&2
  fi
}

# The driver keys the check lists as needing the value, as regedit names
# them, upper-cased, one a line, sorted.
listed_keys() {
  local key
  grep -E "$NEEDING" check.out | while read -r _ _ _ key; do
    # Backslashes stay as they are; only %HH is decoded.
    key=${key//\\/\\\\}
    printf '%b\n' "${key//%/\\x}"
  done | sed 's/^HKLM\\/HKEY_LOCAL_MACHINE\\/' | tr '[:lower:]' '[:upper:]' | LC_ALL=C sort -u
}

# The keys whose sections differ between two exports, upper-cased, sorted.
changed_keys() {
  local side
  for side in "$1" "$2"; do
    awk '/^\[/ { key = substr($0, 2, length($0) - 2); print key; next }
         NF { print key "\t" $0 }' "$side" | LC_ALL=C sort >"$side.lines"
  done
  LC_ALL=C comm -3 "$1.lines" "$2.lines" | sed 's/^\t//' | cut -f1 |
    tr '[:lower:]' '[:upper:]' | LC_ALL=C sort -u
}

# --- a fresh prefix, seeded as e2e.sh seeds it -------------------------------

started=$SECONDS
seed_prefix "$fixture" "$USB_KEY"

# --- the check on the seeded registry ------------------------------------------

export_key "$SYSTEM_KEY" system.before || die "cannot export $SYSTEM_KEY"
run_check
[ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"
if [ "${UVC_E2E_WRITE_EXPECTED:-}" = 1 ]; then
  cp check.out "$expected"
  echo "wrote $expected: review it before committing" >&2
else
  same "the check's output differs from $expected" "$expected" check.out
fi
LC_ALL=C grep -q '[^ -~]' check.out && fail "the output holds bytes other than printable ASCII"
export_key "$SYSTEM_KEY" system.after || fail "cannot export $SYSTEM_KEY after the check"
same "the check changed $SYSTEM_KEY" system.before system.after

if [ "$want_status" -eq 1 ]; then
  # --- the keys listed are those uvcflags.exe changes ---------------------------
  listed_keys >listed.keys
  [ -s listed.keys ] || fail "exit status 1 but no driver key listed"
  export_key "$CLASS_KEY" class.before || die "cannot export $CLASS_KEY"
  wine "$setter" >/dev/null 2>&1
  setter_status=$?
  [ "$setter_status" -eq 0 ] || fail "uvcflags.exe exit status $setter_status"
  export_key "$CLASS_KEY" class.after || die "cannot export $CLASS_KEY after uvcflags.exe"
  changed_keys class.before class.after >changed.keys
  same "keys listed by the check (-) and keys uvcflags.exe changed (+) differ" \
    listed.keys changed.keys

  # --- after uvcflags.exe: nothing to set ---------------------------------------
  run_check
  [ "$status" -eq 0 ] || fail "exit status $status after uvcflags.exe ran, expected 0"
  if grep -E "$NEEDING" check.out >needing.txt; then
    fail "lines still needing the value after uvcflags.exe ran:"
    cat needing.txt >&2
  fi
  grep -q '^result 0: ' check.out || fail "no result 0 line after uvcflags.exe ran"

  # --- one value changed afterwards: that key alone ----------------------------
  key=$(head -n 1 listed.keys)
  wine reg add "$key" /v UvcFlags /t REG_DWORD /d 17 /f >/dev/null || die "cannot set $key"
  run_check
  [ "$status" -eq 1 ] || fail "exit status $status with UvcFlags 17 in $key, expected 1"
  listed_keys >listed.again
  echo "$key" >key.expected
  same "keys listed with UvcFlags 17 in one key" key.expected listed.again
  grep -E "$NEEDING" check.out | grep -qv '^other-value ' &&
    fail "a key with UvcFlags 17 listed in another state than other-value"
fi

# --- /present: one line more after each started instance, nothing else -------
# Any other argument changes nothing; with /present, a Control key below the
# first imaging instance's key (a plain name in the fixtures) brings a
# present line of its fields right after its line, and that alone.
run_check
cp check.out plain.out
wine "$check" /other x >check.raw 2>stderr.txt
tr -d '\r' <check.raw >other.out
same "output with another argument" plain.out other.out
first=$(grep -vE '^(result |control-set: |other-class )' plain.out | head -n 1)
if [ -n "$first" ]; then
  read -r _ device instance rest <<<"$first"
  control="${device}\\${instance}\\Control"
  wine reg add "$control" /f >/dev/null 2>&1 || die "cannot add $control"
  wine "$check" /present >check.raw 2>stderr.txt
  tr -d '\r' <check.raw >present.out
  wine reg delete "$control" /f >/dev/null 2>&1 || die "cannot delete $control"
  # ENVIRON, not -v: awk would read the backslashes of -v as escapes.
  LINE=$first awk '{ print } $0 == ENVIRON["LINE"] { sub(/^[^ ]+/, "present"); print }' \
    plain.out >present.expected
  same "output with /present and one instance started" present.expected present.out
fi

echo "check_e2e: $(basename -- "$fixture"): $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
