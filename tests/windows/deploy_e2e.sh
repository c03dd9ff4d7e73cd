#!/usr/bin/env bash
# The cmd scripts of deploy/ under Wine, in a prefix of its own, as an
# administrator's tool would run them from a package folder.
#
#   deploy_e2e.sh EXE_FOLDER DEPLOY_FOLDER FIXTURE.reg EXPECTED.reg RECORDER.exe
#
# RECORDER.exe stands in for eventcreate.exe (Wine has none): it records
# each line the scripts write to the Application event log. Checks that
#   - install.cmd, where a camera whose key it sets is present (its instance
#     key has a Control key), exits 3010, puts both programs, run.cmd and
#     the task definition into %ProgramW6432%\uvcflags as they are,
#     registers the task, sets the flag exactly as EXPECTED.reg has it (its
#     Control\Class keys), records the version of CMakeLists.txt as
#     ScriptVersion, and logs one line; the installed check then exits 0; a
#     second run changes nothing, exits 0 and logs "nothing to set";
#   - the task's command line, as Task Scheduler forms it from the
#     definition, runs run.cmd and logs a line;
#   - startup.cmd, run from the package folder after a value was changed,
#     sets it again, logs a line and leaves the check's report, ending in
#     "result 0: ", in %SystemRoot%\Temp\uvcflags-check.txt;
#   - each route's folder holds exactly the files the guide names for it
#     (guide_files.py): the Win32 app's, the start-up script's, and the
#     Group Policy Preferences Files items';
#   - uninstall.cmd exits 0 and takes the folder, the task, the version and
#     the key it was in away, the values staying; a second run exits 0 as
#     well; a value someone else put in that key keeps it;
#   - the task's command line, with the Files items' files in place, sets
#     a value again;
#   - startup.cmd, run.cmd and install.cmd, each without a file it runs or
#     copies, exit 1 and name it on the console and in the event log;
#   - on a machine without a USB key, install.cmd exits 0 (nothing to set)
#     and says so in its line; the version is recorded.
set -uo pipefail

readonly CLASS_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class'
readonly USB_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'
readonly CAMERA_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\0000'

die() {
  echo "deploy_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 5 ] || die "usage: deploy_e2e.sh EXE_FOLDER DEPLOY_FOLDER FIXTURE.reg EXPECTED.reg RECORDER.exe"
exes=$(realpath -- "$1") || die "no folder $1"
deploy=$(realpath -- "$2") || die "no folder $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
expected=$(realpath -- "$4") || die "no expected export $4"
recorder=$(realpath -- "$5") || die "no recorder $5"
version=$(sed -n 's/^project(uvcflags VERSION \([0-9.]*\) .*/\1/p' "$deploy/../CMakeLists.txt")
[ -n "$version" ] || die "no version in $deploy/../CMakeLists.txt"
command -v iconv >/dev/null || die "iconv not found"
here=$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$here/throwaway_prefix.sh"
enter_throwaway_prefix deploy-e2e

# Runs a script of a folder (package by default) with cmd; its status goes
# to $status.
run_script() {
  wine cmd /c "${2:-package}\\$1" >"$1.out" 2>&1
  status=$?
}

# make_folder FOLDER ROUTE: FOLDER holds exactly the files the guide tells
# the administrator to put into the folder of ROUTE (guide_files.py).
make_folder() {
  local name
  mkdir -p -- "$1" || die "cannot make $1"
  python3 "$here/guide_files.py" "$deploy/../doc/deploying.md" "$2" >"$2.files" ||
    die "the guide names no files for $2"
  while read -r name; do
    if [ -f "$exes/$name" ]; then
      cp -- "$exes/$name" "$1/"
    else
      cp -- "$deploy/$name" "$1/" || die "the guide names $name for $2, which deploy/ does not hold"
    fi
  done <"$2.files"
}

started=$SECONDS
make_folder package win32-app
make_folder startup startup-script
seed_prefix "$fixture" "$USB_KEY"
folder=$(wine winepath -u 'C:\Program Files\uvcflags' 2>/dev/null | tr -d '\r')
tasks=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
temp=$(wine winepath -u 'C:\windows\Temp' 2>/dev/null | tr -d '\r')
system=$(wine winepath -u 'C:\windows\system32' 2>/dev/null | tr -d '\r')
[ -n "$folder" ] && [ -n "$tasks" ] && [ -n "$temp" ] && [ -n "$system" ] ||
  die "winepath gave no Unix paths"
cp -- "$recorder" "$system/eventcreate.exe" || die "cannot put the recorder in place of eventcreate.exe"
events=$system/eventcreate.exe.log

# logged WHO WHAT: the last event line is one line in the Application log,
# from the source uvcflags, and begins "WHO: " and holds WHAT.
logged() {
  local line
  line=$(tail -n 1 "$events" 2>/dev/null | tr -d '\r')
  case $line in
    *"/l APPLICATION /so uvcflags /t "*"/d \"$1: "*"$2"*) ;;
    *) fail "no event line from $1 holding \"$2\"; the last: ${line:-none}" ;;
  esac
}

# The version install.cmd recorded, or nothing.
recorded_version() {
  wine reg query 'HKLM\SOFTWARE\uvcflags' /v ScriptVersion /reg:64 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *ScriptVersion *REG_SZ *//p'
}

# --- install.cmd ---------------------------------------------------------------

# A camera of the fixture is present: Windows keeps a volatile Control key
# below the instance key of a device that has started. 3010 reaches a Unix
# shell as 194 (its low byte).
wine reg add "$USB_KEY\VID_04F2&PID_B001\0000\Control" /f >/dev/null || die "cannot add a Control key"
run_script install.cmd
[ "$status" -eq 194 ] || { fail "install.cmd exit status $status, expected 3010"; cat install.cmd.out >&2; }
logged "install.cmd $version" "a camera present was set"
[ "$(recorded_version)" = "$version" ] || fail "install.cmd recorded no ScriptVersion $version"
for file in uvcflags.exe uvcflags-check.exe uvcflags-task.xml run.cmd; do
  cmp -s -- "package/$file" "$folder/$file" || fail "$file not installed as it is"
done
[ -f "$tasks/uvcflags" ] || fail "install.cmd registered no task uvcflags"

awk '/^Windows Registry Editor/ { n++ } n == 2' "$expected" >class.expected
root=$(grep -m1 '^\[' class.expected | tr -d '[]')
[ -n "$root" ] || die "$expected holds no second export"
export_key "$root" class.got || fail "$root cannot be exported after install.cmd"
same "the driver keys after install.cmd differ from $expected" class.expected class.got
wine reg query "$CLASS_KEY" /v UvcFlags >/dev/null 2>&1 && fail "the class root holds UvcFlags"

wine "$folder/uvcflags-check.exe" >check.out 2>&1
[ $? -eq 0 ] || { fail "the installed check does not exit 0"; tail -n 3 check.out >&2; }

run_script install.cmd
[ "$status" -eq 0 ] || fail "install.cmd a second time: exit status $status"
logged "install.cmd $version" "nothing to set"
export_key "$root" class.again || fail "$root cannot be exported"
same "install.cmd a second time changed the driver keys" class.expected class.again

# --- the task ------------------------------------------------------------------

# Task Scheduler runs Command and Arguments as one command line, the
# variables expanded.
python3 - "$folder/uvcflags-task.xml" >task.cmd <<'PY' || die "cannot read the task's action"
import sys, xml.etree.ElementTree as ET
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
exec_ = ET.parse(sys.argv[1]).getroot().find("t:Actions/t:Exec", ns)
print("@" + exec_.findtext("t:Command", "", ns) + " " + exec_.findtext("t:Arguments", "", ns) + "\r")
PY
wine cmd /c task.cmd >task.out 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "the task's command line: exit status $status"; cat task.out >&2; }
logged task "nothing to set"

# --- startup.cmd ---------------------------------------------------------------

wine reg add "$CAMERA_KEY" /v UvcFlags /t REG_DWORD /d 17 /f >/dev/null || die "cannot set $CAMERA_KEY"
rm -f -- "$temp/uvcflags-check.txt"
run_script startup.cmd startup
logged startup.cmd "1 of 1 driver keys to set were set"
export_key "$root" class.startup || fail "$root cannot be exported after startup.cmd"
same "startup.cmd left the driver keys otherwise than uvcflags.exe sets them" class.expected class.startup
[ -f "$temp/uvcflags-check.txt" ] || fail "startup.cmd left no report in %SystemRoot%\\Temp"
tr -d '\r' <"$temp/uvcflags-check.txt" | tail -n 1 | grep -q '^result 0: ' ||
  fail "the report startup.cmd left does not end in result 0"

# --- uninstall.cmd -------------------------------------------------------------

run_script uninstall.cmd
[ "$status" -eq 0 ] || { fail "uninstall.cmd exit status $status"; cat uninstall.cmd.out >&2; }
[ ! -e "$folder" ] || fail "$folder is still there after uninstall.cmd"
[ ! -e "$tasks/uvcflags" ] || fail "the task is still registered after uninstall.cmd"
[ -z "$(recorded_version)" ] || fail "uninstall.cmd left ScriptVersion"
wine reg query 'HKLM\SOFTWARE\uvcflags' /reg:64 >/dev/null 2>&1 &&
  fail "uninstall.cmd left the key HKLM\\SOFTWARE\\uvcflags that install.cmd made"
logged uninstall.cmd "removed"
export_key "$root" class.removed || fail "$root cannot be exported after uninstall.cmd"
same "uninstall.cmd changed the driver keys: the values stay" class.expected class.removed
run_script uninstall.cmd
[ "$status" -eq 0 ] || fail "uninstall.cmd a second time: exit status $status"

# A value in the key that install.cmd did not put there keeps the key.
run_script install.cmd
wine reg add 'HKLM\SOFTWARE\uvcflags' /v Other /d kept /reg:64 /f >/dev/null || die "cannot add a value"
run_script uninstall.cmd
[ "$status" -eq 0 ] || fail "uninstall.cmd beside another value: exit status $status"
[ -z "$(recorded_version)" ] || fail "uninstall.cmd beside another value left ScriptVersion"
wine reg query 'HKLM\SOFTWARE\uvcflags' /v Other /reg:64 >/dev/null 2>&1 ||
  fail "uninstall.cmd removed a value install.cmd never wrote"
wine reg delete 'HKLM\SOFTWARE\uvcflags' /reg:64 /f >/dev/null 2>&1

# --- the Group Policy Preferences task ------------------------------------------------

# The files the guide's Files items copy, then the task's command line.
wine reg add "$CAMERA_KEY" /v UvcFlags /t REG_DWORD /d 17 /f >/dev/null || die "cannot set $CAMERA_KEY"
make_folder "$folder" gpp-task
wine cmd /c task.cmd >task.out 2>&1
status=$?
# The fixture's camera is present (its Control key): 3010.
[ "$status" -eq 194 ] || { fail "the Group Policy Preferences task: exit status $status, expected 3010"; cat task.out >&2; }
logged task "1 of 1 driver keys to set were set"
rm -rf -- "$folder"

# --- a file missing beside a script ---------------------------------------------------

# missing FOLDER ROUTE SCRIPT FILE: SCRIPT, run from the route's folder
# without FILE, exits 1 with a line naming FILE, on the console and in the
# event log.
missing() {
  rm -rf -- "$1"
  make_folder "$1" "$2"
  rm -f -- "$1/$4"
  : >"$events"
  run_script "$3" "$1"
  [ "$status" -eq 1 ] || fail "$3 without $4: exit status $status, expected 1"
  grep -q "$4 not found" "$3.out" || fail "$3 without $4 says: $(cat "$3.out")"
  grep -q "/t ERROR .*$4 not found" "$events" || fail "$3 without $4 logs: $(cat "$events")"
}
missing startup startup-script startup.cmd run.cmd
missing startup startup-script startup.cmd uvcflags.exe
missing startup startup-script run.cmd uvcflags.exe
missing startup startup-script run.cmd uvcflags-check.exe
missing package win32-app install.cmd run.cmd
[ -e "$folder" ] && fail "install.cmd without run.cmd made $folder"
make_folder package win32-app

# --- a machine without a USB key --------------------------------------------------

wine reg delete "$USB_KEY" /f >/dev/null || die "cannot delete $USB_KEY"
run_script install.cmd
[ "$status" -eq 0 ] || { fail "install.cmd without a USB key: exit status $status"; cat install.cmd.out >&2; }
logged "install.cmd $version" "nothing to set on this machine"
[ "$(recorded_version)" = "$version" ] || fail "install.cmd without a USB key recorded no version"
[ -f "$tasks/uvcflags" ] || fail "install.cmd without a USB key registered no task"
run_script uninstall.cmd
[ "$status" -eq 0 ] || fail "uninstall.cmd after the install without a USB key: exit status $status"

echo "deploy_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
