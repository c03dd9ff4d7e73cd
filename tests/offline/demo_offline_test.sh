#!/usr/bin/env bash
# scripts/demo-offline as on a rescue system that has the Debian archive and
# nothing else: every package taken for missing, it asks apt-get for the
# command's and its sample's packages only (no test framework, Wine, MinGW,
# clang or npm), and shows the change; its preset configures without
# looking for anything the tests need.
#
#   demo_offline_test.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR: a configured
#                                                build with both targets)
set -uo pipefail
source_dir=$1
build_dir=$2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/bin"
# Nothing is installed, every install succeeds, and each call is written down.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
for tool in apt-get npm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
done
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*

status=0
output=$(cd "$source_dir" && PATH="$work/bin:$PATH" UVCFLAGS_BUILD_DIR="$build_dir" \
  scripts/demo-offline 2>"$work/errors") || status=$?
[ "$status" -eq 0 ] || fail "demo-offline: status $status: $(cat "$work/errors")"

# What a Debian rescue system gets from the archive for the demo, and no more.
allowed=" cmake ninja-build g++ dpkg-dev file pkg-config libhivex-dev libhivex-bin "
installs=$(grep '^apt-get .*install' "$work/calls")
[ -n "$installs" ] || fail "no apt-get install asked for: $(cat "$work/calls")"
asked=()
while read -r call; do
  read -ra words <<<"${call##*--no-install-recommends}"
  asked+=("${words[@]}")
done <<<"$installs"
for package in "${asked[@]}"; do
  [[ $allowed == *" $package "* ]] || fail "installs $package, which the demo does not need"
done
for needed in libhivex-bin g++ cmake; do
  grep -qw -- "$needed" <<<"$installs" || fail "does not install $needed"
done
grep -q '^npm' "$work/calls" && fail "runs npm: $(grep '^npm' "$work/calls")"

# The demo itself: a dry run that would set both driver keys, the run, and
# the flag in the listing after it.
grep -q 'exit status 1 (1: something would be set)' <<<"$output" || fail "no dry run: $output"
[ "$(grep -c ': set (was' <<<"$output")" -eq 2 ] || fail "not two keys set: $output"
[ "$(grep -c '"UvcFlags"=dword:00000010' <<<"${output#*Driver keys after:}")" -eq 2 ] ||
  fail "not two driver keys holding 16 after the run: $output"

# The preset builds the command and the sample's maker without GoogleTest,
# Valgrind or man: none of them is even looked for.
(cd "$source_dir" && cmake --preset demo-offline -B "$work/build" >"$work/configure" 2>&1) ||
  fail "cmake --preset demo-offline: $(cat "$work/configure")"
if grep -E '^(GTest_DIR|GTEST_[A-Z_]*|VALGRIND|MAN|BASH):' "$work/build/CMakeCache.txt"; then
  fail "the demo-offline preset looks for what only the tests need"
fi
grep -q '^UVCFLAGS_SAMPLE_HIVE:BOOL=ON' "$work/build/CMakeCache.txt" ||
  fail "the demo-offline preset builds no sample"

[ "$failures" -eq 0 ] || exit 1
echo "demo-offline: installs ${#asked[@]} packages, shows the change"
