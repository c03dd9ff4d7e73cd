#!/usr/bin/env bash
# run.cmd under Wine with instance names a USB serial number can give,
# among them " ! % & ^ < > | ( ) = ; and the like, and the name -, which
# the check prints as %2D.
#
#   names_e2e.sh EXE_FOLDER DEPLOY_FOLDER RECORDER.exe
#
# RECORDER.exe stands in for eventcreate.exe (Wine has none). For each name
# of a table, the one camera present is the instance of that name (its
# instance key has a Control key), every driver key is to set, and run.cmd
# must exit 3010; with no camera present, 0. Every run leaves one event
# line that eventcreate reads as the arguments run.cmd meant (Windows' own
# rules for splitting a command line, argv_split.py): the text one
# argument, whole, even when it would hold an odd number of " (a driver
# key's name holds one here; the line carries it as ').
set -uo pipefail

readonly USB_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'
readonly DEVICE_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB\VID_04F2&PID_C001'
readonly CLASS='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class\{6bdd1fc6-810f-11d0-bec7-08002be2092f}'

die() {
  echo "names_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 3 ] || die "usage: names_e2e.sh EXE_FOLDER DEPLOY_FOLDER RECORDER.exe"
exes=$(realpath -- "$1") || die "no folder $1"
deploy=$(realpath -- "$2") || die "no folder $2"
recorder=$(realpath -- "$3") || die "no recorder $3"
here=$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")
command -v python3 >/dev/null || die "python3 not found"
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$here/throwaway_prefix.sh"
enter_throwaway_prefix names-e2e

# The names, one a line. Each is an instance of one device; the driver key
# it names is Class\{...}\N, N its line number. The last driver key's name
# holds a " as well, which the event line then carries.
cat >names.txt <<'EOF'
plain0001
x!sys!y
!
!!
&|<>^()
!&^=;
'`~*?{}@#$
a"b
"
%
%25
%sys%
-
-"%!&^x"%2D
EOF
count=$(wc -l <names.txt)

# regedit takes a key's name as it is between [ and the last ].
{
  echo 'REGEDIT4'
  echo
  n=0
  while IFS= read -r name; do
    n=$((n + 1))
    echo "[$DEVICE_KEY\\$name]"
    echo '"Class"="Image"'
    echo "\"Driver\"=\"{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\\\$n\""
    echo
    echo "[$CLASS\\$n]"
    echo
  done <names.txt
  # A driver key whose name holds a ", named by an instance never present,
  # of a device the check walks first.
  echo "[${DEVICE_KEY%1}0\\quote-driver]"
  echo '"Class"="Image"'
  echo '"Driver"="{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\a\"b"'
  echo
  echo "[$CLASS\\a\"b]"
  echo
} >names.reg

mkdir folder
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" "$deploy/run.cmd" folder/
seed_prefix names.reg "$USB_KEY"
system=$(wine winepath -u 'C:\windows\system32' 2>/dev/null | tr -d '\r')
[ -n "$system" ] || die "winepath gave no Unix paths"
cp -- "$recorder" "$system/eventcreate.exe" || die "cannot put the recorder in place of eventcreate.exe"
events=$system/eventcreate.exe.log

# Every driver key without UvcFlags again, and the Control key of instance
# $1 (a line number), if any, alone.
reset() {
  local n=0 name
  {
    echo 'REGEDIT4'
    echo
    while IFS= read -r name; do
      n=$((n + 1))
      echo "[-$DEVICE_KEY\\$name\\Control]"
      echo
      [ "$n" = "$1" ] && { echo "[$DEVICE_KEY\\$name\\Control]"; echo; }
      echo "[$CLASS\\$n]"
      echo '"UvcFlags"=-'
      echo
    done <names.txt
    echo "[$CLASS\\a\"b]"
    echo '"UvcFlags"=-'
  } >reset.reg
  wine regedit /S reset.reg || die "regedit could not import reset.reg"
}

# The last event line, split as Windows splits a command line, must be
# eventcreate's arguments with one text, beginning "names: " and holding $1.
logged() {
  tail -n 1 "$events" | tr -d '\r' >event.txt
  python3 - "$1" <<'PY' || fail "event line: $(cat event.txt)"
import sys
sys.path.insert(0, ".")
from argv_split import split
args = split(open("event.txt").read().rstrip("\n"))[1:]
want = ["/l", "APPLICATION", "/so", "uvcflags", "/t"]
ok = (len(args) == 10 and args[:5] == want and args[6] == "/id" and args[8] == "/d"
      and args[9].startswith("names: ") and sys.argv[1] in args[9] and '"' not in args[9])
if not ok:
    print("eventcreate would get %d arguments: %r" % (len(args), args), file=sys.stderr)
sys.exit(0 if ok else 1)
PY
}
cp -- "$here/argv_split.py" . || die "no argv_split.py"

started=$SECONDS
n=0
while IFS= read -r name; do
  n=$((n + 1))
  reset "$n"
  : >"$events"
  wine cmd /c 'folder\run.cmd' names >run.out 2>&1
  status=$?
  # 3010 reaches a Unix shell as 194 (its low byte).
  [ "$status" -eq 194 ] || { fail "instance \"$name\" present: run.cmd exit status $status, expected 3010"; cat run.out >&2; }
  logged "a camera present was set"
  [ "$(wc -l <"$events")" -eq 1 ] || fail "instance \"$name\": $(wc -l <"$events") event lines, expected 1"
done <names.txt

# No camera present: every key set, and 0.
reset 0
wine cmd /c 'folder\run.cmd' names >run.out 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "no camera present: run.cmd exit status $status, expected 0"; cat run.out >&2; }
# The first driver key to set is the one whose name holds a ": the line
# carries it as %22.
logged "$((count + 1)) of $((count + 1)) driver keys to set were set (the first: "
grep -qF "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\a'b)" event.txt ||
  fail "the event line does not name the driver key a\"b as a'b: $(cat event.txt)"
wine "folder/uvcflags-check.exe" >check.out 2>&1
[ $? -eq 0 ] || fail "keys left to set after run.cmd: $(tail -n 1 check.out)"

echo "names_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
