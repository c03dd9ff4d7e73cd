#!/usr/bin/env bash
# The Windows Installer package under Wine, in a prefix of its own.
#
#   msi_e2e.sh MSI_SCRIPT EXE_FOLDER FIXTURE.reg EXPECTED.reg
#
# Builds the package with MSI_SCRIPT (scripts/msi) from the two programs in
# EXE_FOLDER, and checks that
#   - its tables hold what it must: the three files in Program Files
#     (64-bit), uvcflags.exe run deferred, in the system context, after the
#     files are in place, the task registered after it, deleted on removal,
#     and either undone again where the step is rolled back; the earlier
#     version removed inside the transaction; the product and upgrade codes
#     in upper case, the Upgrade table looking for the package's own; a
#     verbose log by MsiLogging; its version and product code recorded in
#     HKLM\SOFTWARE\uvcflags (64-bit), gone again after the removal;
#   - a quiet install (msiexec /i /qn) into a prefix seeded with FIXTURE.reg
#     succeeds, puts the files there byte for byte, sets the flag exactly as
#     EXPECTED.reg has it (its Control\Class keys), touches nothing else
#     below Control\Class, and registers the task;
#   - the check installed with it then exits 0;
#   - a package of the next version, built from a copy of the sources with
#     the version raised, replaces it: the files and the task are there
#     after, and one product is registered; the first package is then
#     refused;
#   - a quiet removal (msiexec /x /qn) succeeds and takes the files, their
#     folder and the task away, and leaves the values set.
set -uo pipefail

readonly CLASS_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class'
readonly USB_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'

die() {
  echo "msi_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 4 ] || die "usage: msi_e2e.sh MSI_SCRIPT EXE_FOLDER FIXTURE.reg EXPECTED.reg"
msi_script=$(realpath -- "$1") || die "no script $1"
exes=$(realpath -- "$2") || die "no folder $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
expected=$(realpath -- "$4") || die "no expected export $4"
for tool in msiinfo iconv; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps)"
done
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix msi-e2e

# One table of the package as tab-separated rows, without its three header
# lines, sorted.
table() {
  msiinfo export uvcflags.msi "$1" | tr -d '\r' | tail -n +4 | LC_ALL=C sort
}

started=$SECONDS
"$msi_script" "$exes" uvcflags.msi || die "the package could not be built"

# --- its tables -----------------------------------------------------------------

msiinfo suminfo uvcflags.msi | grep -qx 'Template: x64;1033' || fail "the package is not marked x64"
printf '%s\n' $'Programs\tuvcflags-check.exe' $'Programs\tuvcflags-task.xml' \
  $'Programs\tuvcflags.exe' $'Runner\trun.cmd' | LC_ALL=C sort >files.expected
# The File table's columns: File, Component_, FileName (short|long), ...
table File | awk -F'\t' '{ n = split($3, name, "|"); print $2 "\t" name[n] }' | LC_ALL=C sort >files.txt
same "files in the package" files.expected files.txt
table Directory | grep -q $'^UvcflagsFolder\tProgramFiles64Folder\t' ||
  fail "the programs' folder is not below the 64-bit Program Files"
table Component | grep -q $'^Programs\t[^\t]*\tUvcflagsFolder\t256\t' ||
  fail "the component is not a 64-bit one in the programs' folder"
# Custom action types: 18 a file of the package, 50 the program a property
# names, 51 a property set; +64 status ignored, +1024 deferred, +256 with
# it: run only on a rollback, +2048 in the system context (not
# impersonated).
table CustomAction | cut -f1,2,3 >actions.txt
printf '%s\n' $'DeleteTask\t3186\tSchtasksExe' $'FindSchtasks\t2099\tSchtasksExe' \
  $'FindCmd\t2099\tCmdExe' $'RegisterTask\t3122\tSchtasksExe' $'SetFlags\t3186\tCmdExe' \
  $'RollBackDeleteTask\t3442\tSchtasksExe' $'RollBackRegisterTask\t3442\tSchtasksExe' |
  LC_ALL=C sort >actions.expected
same "custom actions" actions.expected actions.txt
table InstallExecuteSequence | awk -F'\t' '{ print $3 "\t" $1 "\t" $2 }' | LC_ALL=C sort -n |
  grep -E $'\t(InstallValidate|RemoveExistingProducts|FindSchtasks|FindCmd|InstallInitialize|RollBackDeleteTask|DeleteTask|RemoveFiles|InstallFiles|SetFlags|RollBackRegisterTask|RegisterTask|InstallFinalize)\t' |
  cut -f2,3 >sequence.txt
# The earlier version is removed inside the transaction, right after
# InstallInitialize, so that a failed upgrade rolls back to it; before
# InstallInitialize it would be gone for good. Wine removes it at once
# either way, so only the table can show this.
printf '%s\n' InstallValidate FindSchtasks FindCmd InstallInitialize RemoveExistingProducts \
  $'RollBackDeleteTask\tREMOVE="ALL"' $'DeleteTask\tREMOVE="ALL"' RemoveFiles InstallFiles \
  $'SetFlags\tNOT REMOVE="ALL"' $'RollBackRegisterTask\tNOT REMOVE="ALL" AND NOT Installed' \
  $'RegisterTask\tNOT REMOVE="ALL"' InstallFinalize | sed 's/^\([A-Za-z]*\)$/\1\t/' >sequence.expected
same "the order of the install's actions" sequence.expected sequence.txt

# Windows Installer compares these codes as strings: upper case everywhere,
# and the upgrade code the Property table names is the one the Upgrade table
# looks for.
table Property | awk -F'\t' '$1 == "ProductCode" || $1 == "UpgradeCode"' >codes.txt
guid='\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}'
[ "$(grep -cE $'\t'"$guid\$" codes.txt)" -eq 2 ] || {
  fail "the product and upgrade codes are not two upper-case GUIDs:"
  cat codes.txt >&2
}
upgrade_code=$(sed -n 's/^UpgradeCode\t//p' codes.txt)
table Upgrade | cut -f1 | sort -u >upgrade_codes.txt
[ "$(cat upgrade_codes.txt)" = "$upgrade_code" ] ||
  fail "the Upgrade table looks for $(tr '\n' ' ' <upgrade_codes.txt), the package's upgrade code is $upgrade_code"

# A verbose log of every run without /l: v verbose, o out of disk space,
# i status, c initial UI parameters, e errors, w warnings, a actions, r
# action data, m out of memory, u user requests, p properties, x extra.
table Property | grep -qx $'MsiLogging\tvoicewarmupx' || fail "no MsiLogging property"
# The version and the product code, where install.cmd and uninstall.cmd
# look; a machine where install.cmd recorded its version is refused.
table Registry | cut -f2-6 | LC_ALL=C sort >registry.txt
printf '%s\n' $'2\tSOFTWARE\\uvcflags\tPackageCode\t[ProductCode]\tMarker' \
  $'2\tSOFTWARE\\uvcflags\tPackageVersion\t[ProductVersion]\tMarker' | LC_ALL=C sort >registry.expected
same "the registry values the package writes" registry.expected registry.txt
table Component | grep -q $'^Marker\t[^\t]*\tUvcflagsFolder\t260\t' ||
  fail "the record is not a 64-bit registry component"

# --- install ----------------------------------------------------------------------

seed_prefix "$fixture" "$USB_KEY"
export_key "$CLASS_KEY" class.before || die "nothing seeded under $CLASS_KEY"
folder=$(wine winepath -u 'C:\Program Files\uvcflags' 2>/dev/null | tr -d '\r')
tasks=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
[ -n "$folder" ] && [ -n "$tasks" ] || die "winepath gave no Unix paths"

wine msiexec /i uvcflags.msi /qn /l*v install.log >msiexec.out 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "msiexec /i exit status $status"; tail -n 40 install.log >&2; }
for file in uvcflags.exe uvcflags-check.exe; do
  cmp -s -- "$exes/$file" "$folder/$file" || fail "$file not installed as built"
done
cmp -s -- "$(dirname -- "$msi_script")/../deploy/run.cmd" "$folder/run.cmd" ||
  fail "run.cmd not installed as it is in deploy/"
wine reg query 'HKLM\SOFTWARE\uvcflags' /v PackageCode /reg:64 2>/dev/null | tr -d '\r' |
  grep -qF "$(table Property | sed -n 's/^ProductCode\t//p')" || fail "the product code is not recorded"
cmp -s -- "$(dirname -- "$msi_script")/../deploy/uvcflags-task.xml" "$folder/uvcflags-task.xml" ||
  fail "uvcflags-task.xml not installed as it is in deploy/"
[ -f "$tasks/uvcflags" ] || fail "no task uvcflags registered"

# The flag as uvcflags.exe alone sets it: the expected export's class keys.
awk '/^Windows Registry Editor/ { n++ } n == 2' "$expected" >class.expected
root=$(grep -m1 '^\[' class.expected | tr -d '[]')
[ -n "$root" ] || die "$expected holds no second export"
export_key "$root" class.got || fail "$root cannot be exported after the install"
same "the driver keys after the install differ from $expected" class.expected class.got
export_key "$CLASS_KEY" class.after || fail "$CLASS_KEY cannot be exported after the install"
wine reg query "$CLASS_KEY" /v UvcFlags >/dev/null 2>&1 && fail "the class root holds UvcFlags"

wine "$folder/uvcflags-check.exe" >check.out 2>&1
check_status=$?
[ "$check_status" -eq 0 ] || { fail "the installed check exits $check_status"; tail -n 5 check.out >&2; }

# --- an upgrade ---------------------------------------------------------------------

# How many uninstall entries name the product code of package $1 (0 or 1).
products() {
  local code
  code=$(msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t\({.*}\)$/\1/p')
  [ -n "$code" ] || die "no product code in $1"
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null |
    tr -d '\r' | grep -ciF -- "$code"
}
[ "$(products uvcflags.msi)" -eq 1 ] || fail "the installed package is not registered"
sources=$(dirname -- "$msi_script")/..
mkdir next
cp -r -- "$sources/scripts" "$sources/deploy" "$sources/CMakeLists.txt" next/
sed -i 's/^project(uvcflags VERSION \([0-9.]*\)\.\([0-9]*\) /project(uvcflags VERSION \1.9\2 /' \
  next/CMakeLists.txt
cmp -s -- "$sources/CMakeLists.txt" next/CMakeLists.txt && die "the version could not be raised"
SOURCE_DATE_EPOCH=1700000000 next/scripts/msi "$exes" next.msi || die "the next package could not be built"
wine msiexec /i next.msi /qn /l*v upgrade.log >>msiexec.out 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "the upgrade: msiexec /i exit status $status"; tail -n 40 upgrade.log >&2; }
for file in uvcflags.exe uvcflags-check.exe uvcflags-task.xml; do
  [ -f "$folder/$file" ] || fail "$file gone after the upgrade"
done
[ -f "$tasks/uvcflags" ] || fail "no task after the upgrade"
[ "$(products uvcflags.msi)" -eq 0 ] || fail "the first version is still registered after the upgrade"
[ "$(products next.msi)" -eq 1 ] || fail "the next version is not registered after the upgrade"
wine msiexec /i uvcflags.msi /qn >>msiexec.out 2>&1 && fail "the earlier version installed over the later one"
[ "$(products uvcflags.msi)" -eq 0 ] || fail "the earlier version registered over the later one"

# --- removal ------------------------------------------------------------------------

wine msiexec /x next.msi /qn /l*v remove.log >>msiexec.out 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "msiexec /x exit status $status"; tail -n 40 remove.log >&2; }
[ ! -e "$folder" ] || { fail "$folder is still there:"; ls -la "$folder" >&2; }
[ ! -e "$tasks/uvcflags" ] || fail "the task uvcflags is still registered"
wine reg query 'HKLM\SOFTWARE\uvcflags' /v PackageCode /reg:64 >/dev/null 2>&1 &&
  fail "the product code is still recorded after the removal"
export_key "$CLASS_KEY" class.removed || fail "$CLASS_KEY cannot be exported after the removal"
same "the removal changed $CLASS_KEY: the values stay" class.after class.removed

echo "msi_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
