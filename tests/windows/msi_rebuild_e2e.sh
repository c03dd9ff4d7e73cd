#!/usr/bin/env bash
# A rebuild of the same version installed over the package, under Wine's
# msiexec, as an administrator ships one: the programs signed after an
# unsigned release (scripts/release --sign builds the package of the signed
# programs and signs it), then a package with a locally changed run.cmd.
#
#   msi_rebuild_e2e.sh SOURCE_DIR EXE_FOLDER FIXTURE.reg
#
# Checks that each rebuild is another product of the same version and
# upgrade code (a new product code and a new package code), that
# msiexec /i /qn installs it over the one before with status 0 (not 1638,
# another package of an installed product), that its files are then the
# ones installed, with the task, and that one product is registered; that
# the package signed again, its programs unchanged, is the same product and
# package and installs as such; and that the last one removes cleanly.
set -uo pipefail

readonly USB_KEY='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB'

die() {
  echo "msi_rebuild_e2e: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 3 ] || die "usage: msi_rebuild_e2e.sh SOURCE_DIR EXE_FOLDER FIXTURE.reg"
sources=$(realpath -- "$1") || die "no folder $1"
exes=$(realpath -- "$2") || die "no folder $2"
fixture=$(realpath -- "$3") || die "no fixture $3"
for tool in msiinfo openssl osslsigncode; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps)"
done
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix msi-rebuild-e2e

# The product code, or the package code (summary information), of package $1.
product_code() {
  msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t\({.*}\)$/\1/p'
}
package_code() {
  msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): *//p'
}
# How many uninstall entries name the product code of package $1.
products() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null |
    tr -d '\r' | grep -ciF -- "$(product_code "$1")"
}
# install PACKAGE WHAT: a quiet install that must succeed and leave PACKAGE
# the one product registered, its files in place.
install() {
  wine msiexec /i "$1" /qn /l*v "$1.log" >>msiexec.out 2>&1
  status=$?
  [ "$status" -eq 0 ] || { fail "$2: msiexec /i exit status $status, expected 0"; tail -n 20 "$1.log" >&2; }
  [ "$(products "$1")" -eq 1 ] || fail "$2: $1 is not the product registered"
  [ -f "$tasks/uvcflags" ] || fail "$2: no task uvcflags after it"
}

started=$SECONDS
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 \
  -subj "/CN=Throwaway test signer" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=digitalSignature" 2>openssl.log || { cat openssl.log >&2; die "no certificate"; }
echo "throwaway password" >pass.txt
openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.pfx -passout file:pass.txt ||
  die "no PKCS#12 file"
sign=("$sources/scripts/sign" --pfx cert.pfx --pass-file pass.txt --ca cert.pem)

# The release, unsigned; the same programs signed, in a package of their
# own, signed as well (what scripts/release --sign makes); that package
# signed once more; and a package with run.cmd changed.
mkdir unsigned signed changed
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" unsigned/
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" signed/
"$sources/scripts/msi" unsigned unsigned.msi || die "the unsigned package could not be built"
"${sign[@]}" signed/uvcflags.exe signed/uvcflags-check.exe >/dev/null 2>&1 || die "the programs could not be signed"
"$sources/scripts/msi" signed signed.msi || die "the signed programs' package could not be built"
cp -- signed.msi resigned.msi
"${sign[@]}" signed.msi >/dev/null 2>&1 || die "the package could not be signed"
sleep 1 # another signing time
"${sign[@]}" resigned.msi >/dev/null 2>&1 || die "the package could not be signed again"
cp -r -- "$sources/scripts" "$sources/deploy" "$sources/CMakeLists.txt" changed/
printf 'rem changed here\r\n' >>changed/deploy/run.cmd
SOURCE_DATE_EPOCH=1700000000 changed/scripts/msi signed changed.msi || die "the changed package could not be built"

for package in signed.msi changed.msi; do
  [ "$(product_code "$package")" != "$(product_code unsigned.msi)" ] ||
    fail "$package has the product code of the release it rebuilds"
  [ "$(package_code "$package")" != "$(package_code unsigned.msi)" ] ||
    fail "$package has the package code of the release it rebuilds"
done
[ "$(product_code resigned.msi)" = "$(product_code signed.msi)" ] &&
  [ "$(package_code resigned.msi)" = "$(package_code signed.msi)" ] ||
  fail "the package signed again is another product or package"

seed_prefix "$fixture" "$USB_KEY"
folder=$(wine winepath -u 'C:\Program Files\uvcflags' 2>/dev/null | tr -d '\r')
tasks=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
[ -n "$folder" ] && [ -n "$tasks" ] || die "winepath gave no Unix paths"

install unsigned.msi "the release"
install signed.msi "the signed programs over the unsigned release"
[ "$(products unsigned.msi)" -eq 0 ] || fail "the unsigned release is still registered beside the signed one"
for file in uvcflags.exe uvcflags-check.exe; do
  cmp -s -- "signed/$file" "$folder/$file" || fail "$file is not the signed one after the signed package"
done
install resigned.msi "the package signed again"
install changed.msi "a package with run.cmd changed"
[ "$(products signed.msi)" -eq 0 ] || fail "the signed package is still registered beside the changed one"
cmp -s -- changed/deploy/run.cmd "$folder/run.cmd" || fail "run.cmd is not the changed one"

wine msiexec /x changed.msi /qn /l*v remove.log >>msiexec.out 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "msiexec /x exit status $status"; tail -n 20 remove.log >&2; }
[ ! -e "$folder" ] || fail "$folder is still there after the removal"
[ ! -e "$tasks/uvcflags" ] || fail "the task is still registered after the removal"

echo "msi_rebuild_e2e: $failures failed check(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
