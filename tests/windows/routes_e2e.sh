#!/usr/bin/env bash
# The package and the install.cmd route on one machine, under Wine: they
# share the folder and the task, so neither may install over the other nor
# remove what the other installed.
#
#   routes_e2e.sh SOURCE_DIR EXE_FOLDER FIXTURE.reg
#
# Checks that
#   - with the package installed, uninstall.cmd and install.cmd exit 1,
#     name the command that removes the package (msiexec /x and its product
#     code), and change nothing: the programs, the task and the package's
#     registration stay, and no script version is recorded;
#   - with install.cmd's install in place, the package is refused and
#     changes nothing; once uninstall.cmd has run, it installs.
set -uo pipefail

die() {
  echo "routes_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 3 ] || die "usage: routes_e2e.sh SOURCE_DIR EXE_FOLDER FIXTURE.reg"
sources=$(realpath -- "$1") || die "no folder $1"
exes=$(realpath -- "$2") || die "no folder $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
command -v msiinfo >/dev/null || die "msiinfo not found (scripts/install-deps)"
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix routes

started=$SECONDS
"$sources/scripts/msi" "$exes" uvcflags.msi || die "the package could not be built"
code=$(msiinfo export uvcflags.msi Property | tr -d '\r' | sed -n 's/^ProductCode\t\({.*}\)$/\1/p')
[ -n "$code" ] || die "no product code in the package"
mkdir package
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" package/
for file in install.cmd uninstall.cmd run.cmd uvcflags-task.xml; do
  cp -- "$sources/deploy/$file" package/
done
seed_prefix "$fixture" 'HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'
folder=$(wine winepath -u 'C:\Program Files\uvcflags' 2>/dev/null | tr -d '\r')
tasks=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
[ -n "$folder" ] && [ -n "$tasks" ] || die "winepath gave no Unix paths"

# Runs a script of the package folder with cmd; its status goes to $status.
run_script() {
  wine cmd /c "package\\$1" >"$1.out" 2>&1
  status=$?
}
registered() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null |
    tr -d '\r' | grep -qiF -- "$code"
}
script_version() {
  wine reg query 'HKLM\SOFTWARE\uvcflags' /v ScriptVersion /reg:64 >/dev/null 2>&1
}
# The state of the programs' folder and the task, to compare before and after.
snapshot() {
  (cd "$folder" 2>/dev/null && sha256sum -- * 2>/dev/null)
  sha256sum -- "$tasks/uvcflags" 2>/dev/null
}

# --- the package installed: the scripts refuse ---------------------------------

wine msiexec /i uvcflags.msi /qn /l*v install.log >msiexec.out 2>&1 ||
  { tail -n 40 install.log >&2; die "the package did not install"; }
registered || die "the package is not registered"
snapshot >before.txt
for script in uninstall.cmd install.cmd; do
  run_script "$script"
  [ "$status" -eq 1 ] || fail "$script with the package installed: exit status $status, expected 1"
  grep -qF "msiexec /x $code" "$script.out" ||
    { fail "$script does not name msiexec /x $code"; cat "$script.out" >&2; }
  snapshot >after.txt
  same "$script changed the package's files or task" before.txt after.txt
  registered || fail "$script: the package is no longer registered"
  script_version && fail "$script recorded a script version beside the package"
done

# --- install.cmd's install in place: the package refuses -----------------------------

wine msiexec /x uvcflags.msi /qn >>msiexec.out 2>&1 || die "the package could not be removed"
run_script install.cmd
[ "$status" -eq 0 ] || { fail "install.cmd after the package's removal: exit status $status"; cat install.cmd.out >&2; }
script_version || fail "install.cmd recorded no version"
snapshot >before.txt
wine msiexec /i uvcflags.msi /qn /l*v refused.log >>msiexec.out 2>&1 &&
  fail "the package installed over install.cmd's install"
# Wine logs no launch condition's message: the table shows it.
msiinfo export uvcflags.msi LaunchCondition | tr -d '\r' |
  grep -qF $'Installed OR NOT SCRIPTVERSION\tinstall.cmd has installed uvcflags on this machine: run its uninstall.cmd first' ||
  fail "the package's launch condition does not name uninstall.cmd"
registered && fail "the refused package is registered"
snapshot >after.txt
same "the refused package changed install.cmd's files or task" before.txt after.txt
script_version || fail "the refused package took install.cmd's version away"

run_script uninstall.cmd
[ "$status" -eq 0 ] || fail "uninstall.cmd: exit status $status"
wine msiexec /i uvcflags.msi /qn /l*v again.log >>msiexec.out 2>&1 ||
  { fail "the package did not install after uninstall.cmd"; tail -n 40 again.log >&2; }
registered || fail "the package is not registered after uninstall.cmd and its install"

echo "routes_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
