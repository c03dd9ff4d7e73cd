#!/usr/bin/env bash
# Authenticode signatures made by scripts/sign, as scripts/release --sign
# makes them, with a throwaway certificate.
#
#   sign_check.sh SOURCE_DIR EXE_FOLDER
#
# Checks that
#   - both programs, and the package built of the signed programs, carry a
#     signature that osslsigncode verifies against the certificate, and the
#     unsigned files do not;
#   - a wrong password fails the signing and leaves the file as it was,
#     with nothing written beside it.
set -uo pipefail

die() {
  echo "sign_check: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 2 ] || die "usage: sign_check.sh SOURCE_DIR EXE_FOLDER"
sources=$(realpath -- "$1") || die "no folder $1"
exes=$(realpath -- "$2") || die "no folder $2"
for tool in openssl osslsigncode; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps)"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/uvcflags-sign.XXXXXX") || die "cannot make a temporary folder"
trap 'rm -rf -- "$work"' EXIT
cd "$work" || die "cannot enter $work"

# A self-signed code-signing certificate, valid for a day, in a PKCS#12
# file with a password.
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 \
  -subj "/CN=Throwaway test signer" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=digitalSignature" 2>openssl.log || { cat openssl.log >&2; die "no certificate"; }
echo "throwaway password" >pass.txt
echo "another password" >wrong.txt
openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.pfx -passout file:pass.txt ||
  die "no PKCS#12 file"

verifies() {
  osslsigncode verify -CAfile cert.pem -in "$1" >verify.log 2>&1
}

mkdir unsigned signed
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" unsigned/
cp -- "$exes/uvcflags.exe" "$exes/uvcflags-check.exe" signed/
"$sources/scripts/msi" unsigned unsigned/uvcflags.msi || die "the unsigned package could not be built"
sign=("$sources/scripts/sign" --pfx cert.pfx --pass-file pass.txt --ca cert.pem)
"${sign[@]}" signed/uvcflags.exe signed/uvcflags-check.exe || fail "the programs could not be signed"
"$sources/scripts/msi" signed signed/uvcflags.msi || die "the signed programs' package could not be built"
"${sign[@]}" signed/uvcflags.msi || fail "the package could not be signed"

for file in uvcflags.exe uvcflags-check.exe uvcflags.msi; do
  verifies "signed/$file" || { fail "signed/$file does not verify"; tail -n 5 verify.log >&2; }
  verifies "unsigned/$file" && fail "unsigned/$file verifies as signed"
done

cp -- unsigned/uvcflags.exe wrong.exe
"$sources/scripts/sign" --pfx cert.pfx --pass-file wrong.txt wrong.exe 2>wrong.log &&
  fail "signing with a wrong password succeeded"
cmp -s -- unsigned/uvcflags.exe wrong.exe || fail "a failed signing changed the file"
leftovers=$(find . -maxdepth 1 -name '.signing.*' | head -n 3)
[ -z "$leftovers" ] || fail "a failed signing left $leftovers"

echo "sign_check: $failures failed check(s)"
[ "$failures" -eq 0 ]
