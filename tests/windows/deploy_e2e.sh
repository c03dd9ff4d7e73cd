#!/usr/bin/env bash
# The cmd scripts of deploy/ under Wine, in a prefix of its own, as an
# administrator's tool would run them from a package folder.
#
#   deploy_e2e.sh EXE_FOLDER DEPLOY_FOLDER FIXTURE.reg EXPECTED.reg
#
# Checks that
#   - install.cmd exits 0, puts both programs and the task definition into
#     %ProgramW6432%\uvcflags as they are, registers the task (Wine's
#     schtasks takes the definition), and sets the flag exactly as
#     EXPECTED.reg has it (its Control\Class keys); the installed check then
#     exits 0; a second run changes nothing and exits 0 too;
#   - startup.cmd, run from the package folder after a value was changed,
#     sets it again and leaves the check's report, ending in "result 0: ",
#     in %SystemRoot%\Temp\uvcflags-check.txt;
#   - uninstall.cmd exits 0 and takes the folder and the task away, the
#     values staying; a second run exits 0 as well.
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

[ $# -eq 4 ] || die "usage: deploy_e2e.sh EXE_FOLDER DEPLOY_FOLDER FIXTURE.reg EXPECTED.reg"
exes=$(realpath -- "$1") || die "no folder $1"
deploy=$(realpath -- "$2") || die "no folder $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
expected=$(realpath -- "$4") || die "no expected export $4"
command -v iconv >/dev/null || die "iconv not found"
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix deploy-e2e

# Runs a script of the package folder with cmd; its status goes to $status.
run_script() {
  wine cmd /c "package\\$1" >"$1.out" 2>&1
  status=$?
}

started=$SECONDS
mkdir package
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" package/
cp -- "$deploy/install.cmd" "$deploy/uninstall.cmd" "$deploy/startup.cmd" \
  "$deploy/uvcflags-task.xml" package/
seed_prefix "$fixture" "$USB_KEY"
folder=$(wine winepath -u 'C:\Program Files\uvcflags' 2>/dev/null | tr -d '\r')
tasks=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
temp=$(wine winepath -u 'C:\windows\Temp' 2>/dev/null | tr -d '\r')
[ -n "$folder" ] && [ -n "$tasks" ] && [ -n "$temp" ] || die "winepath gave no Unix paths"

# --- install.cmd ---------------------------------------------------------------

run_script install.cmd
[ "$status" -eq 0 ] || { fail "install.cmd exit status $status"; cat install.cmd.out >&2; }
for file in uvcflags.exe uvcflags-check.exe uvcflags-task.xml; do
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
export_key "$root" class.again || fail "$root cannot be exported"
same "install.cmd a second time changed the driver keys" class.expected class.again

# --- startup.cmd ---------------------------------------------------------------

wine reg add "$CAMERA_KEY" /v UvcFlags /t REG_DWORD /d 17 /f >/dev/null || die "cannot set $CAMERA_KEY"
rm -f -- "$temp/uvcflags-check.txt"
run_script startup.cmd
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
export_key "$root" class.removed || fail "$root cannot be exported after uninstall.cmd"
same "uninstall.cmd changed the driver keys: the values stay" class.expected class.removed
run_script uninstall.cmd
[ "$status" -eq 0 ] || fail "uninstall.cmd a second time: exit status $status"

echo "deploy_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
