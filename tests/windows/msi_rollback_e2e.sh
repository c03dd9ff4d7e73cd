#!/usr/bin/env bash
# The Windows Installer package's task when an install, a repair or a
# removal fails after the task was registered or deleted, under Wine.
#
#   msi_rollback_e2e.sh SOURCE_DIR EXE_FOLDER FIXTURE.reg
#
# Builds the package from a copy of SOURCE_DIR whose package definition
# gains one action that fails (a schtasks call that cannot succeed) when the
# property FAILAT names the step: right after the task is registered
# (FAILAT=install, on an install or a repair) or right after it is deleted
# (FAILAT=remove; before the files go, since Wine does not put removed files
# back on a rollback as Windows does). Windows Installer then rolls the step
# back, and this checks that the task went back with everything else:
#   - a first install that fails leaves no task (nor the files);
#   - a repair that fails keeps the task (and the files);
#   - a removal that fails keeps the task (and the files).
set -uo pipefail

die() {
  echo "msi_rollback_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 3 ] || die "usage: msi_rollback_e2e.sh SOURCE_DIR EXE_FOLDER FIXTURE.reg"
sources=$(realpath -- "$1") || die "no folder $1"
exes=$(realpath -- "$2") || die "no folder $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix msi-rollback

started=$SECONDS
mkdir failing
cp -r -- "$sources/scripts" "$sources/deploy" "$sources/CMakeLists.txt" failing/
python3 - failing/deploy/uvcflags.wxs <<'PY' || die "the failing action could not be added"
import sys
path = sys.argv[1]
text = open(path).read()
sequence = "    <InstallExecuteSequence>\n"
assert text.count(sequence) == 1
text = text.replace(sequence, """\
    <CustomAction Id="FailInstall" Property="SchtasksExe"
                  ExeCommand="/create /tn failing /xml C:\\\\no-such-file.xml"
                  Execute="deferred" Impersonate="no" Return="check" />
    <CustomAction Id="FailRemoval" Property="SchtasksExe"
                  ExeCommand="/create /tn failing /xml C:\\\\no-such-file.xml"
                  Execute="deferred" Impersonate="no" Return="check" />
""" + sequence + """\
      <Custom Action="FailInstall" Sequence="4030">FAILAT="install" AND NOT REMOVE="ALL"</Custom>
      <Custom Action="FailRemoval" Sequence="3495">FAILAT="remove" AND REMOVE="ALL"</Custom>
""")
open(path, "w").write(text)
PY
failing/scripts/msi "$exes" failing.msi || die "the package could not be built"

seed_prefix "$fixture" 'HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'
folder=$(wine winepath -u 'C:\Program Files\uvcflags' 2>/dev/null | tr -d '\r')
tasks=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
[ -n "$folder" ] && [ -n "$tasks" ] || die "winepath gave no Unix paths"

# msiexec LABEL EXPECTED-STATUS ARGUMENTS...: runs it quietly, logging to
# LABEL.log, and fails unless it ends with EXPECTED-STATUS (0 or "failed").
msiexec() {
  local label=$1 expected=$2
  shift 2
  wine msiexec "$@" /qn /l*v "$label.log" >>msiexec.out 2>&1
  local status=$?
  if [ "$expected" = 0 ] && [ "$status" -ne 0 ]; then
    fail "$label: msiexec exit status $status"
    tail -n 30 "$label.log" >&2
  elif [ "$expected" != 0 ] && [ "$status" -eq 0 ]; then
    fail "$label: msiexec succeeded where the injected action should have failed it"
  fi
}

msiexec first-install failed /i failing.msi FAILAT=install
[ ! -e "$folder" ] || fail "a failed first install left $folder"
[ ! -e "$tasks/uvcflags" ] || fail "a failed first install left the task uvcflags registered"

msiexec install 0 /i failing.msi
[ -f "$tasks/uvcflags" ] || die "no task after the install"

msiexec repair failed /i failing.msi REINSTALL=ALL REINSTALLMODE=vomus FAILAT=install
[ -f "$folder/uvcflags.exe" ] || fail "a failed repair took uvcflags.exe away"
[ -f "$tasks/uvcflags" ] || fail "a failed repair took the task away"

msiexec removal failed /x failing.msi FAILAT=remove
[ -f "$folder/uvcflags.exe" ] || fail "a failed removal took uvcflags.exe away"
[ -f "$tasks/uvcflags" ] || fail "a failed removal took the task away"

msiexec remove 0 /x failing.msi
[ ! -e "$folder" ] || fail "$folder is still there after the removal"
[ ! -e "$tasks/uvcflags" ] || fail "the task uvcflags is still registered after the removal"

echo "msi_rollback_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
