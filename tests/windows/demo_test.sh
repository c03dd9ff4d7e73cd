#!/usr/bin/env bash
# scripts/demo on a machine that has nothing: every package taken for
# missing, it asks apt-get for CMake, Ninja, the cross compiler and Wine
# only (no GoogleTest, clang, Valgrind, lintian, ntfs-3g or npm), and shows
# the change; the build it configures looks for nothing the tests need.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR: a configured windows
#                                        build with the target uvcflags)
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
cat >"$work/bin/dpkg-query" <<'EOS'
#!/bin/sh
exit 1
EOS
for tool in apt-get npm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
done
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*

status=0
output=$(cd "$source_dir" && PATH="$work/bin:$PATH" UVCFLAGS_BUILD_DIR="$build_dir" \
  scripts/demo 2>"$work/errors") || status=$?
[ "$status" -eq 0 ] || fail "demo: status $status: $(cat "$work/errors")"

allowed=" cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 "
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
for needed in g++-mingw-w64-x86-64-posix wine cmake; do
  grep -qw -- "$needed" <<<"$installs" || fail "does not install $needed"
done
grep -q '^npm' "$work/calls" && fail "runs npm: $(grep '^npm' "$work/calls")"

# The demo itself: the two cameras of the vendor set, the others not.
after=${output#*Driver keys after:}
[ "$(grep -c 'UvcFlags REG_DWORD 0x10' <<<"$after")" -eq 2 ] ||
  fail "not two driver keys holding 16 after the run: $output"
grep -q 'uvcflags.exe exit status: 0' <<<"$output" || fail "uvcflags.exe did not exit 0: $output"

# The build scripts/demo configures where none is: no GoogleTest looked for.
(cd "$source_dir" && cmake --preset windows -B "$work/build" -DUVCFLAGS_TOOL_ONLY=ON >"$work/configure" 2>&1) ||
  fail "the demo's configure: $(cat "$work/configure")"
grep -q 'cmake --preset windows -B "$build" -DUVCFLAGS_TOOL_ONLY=ON' "$source_dir/scripts/demo" ||
  fail "scripts/demo configures otherwise than this test"
if grep -E '^(UVC_GTEST_SOURCE|GTest_DIR|BUILD_GMOCK):' "$work/build/CMakeCache.txt"; then
  fail "the demo's build looks for what only the tests need"
fi

[ "$failures" -eq 0 ] || exit 1
echo "demo: installs ${#asked[@]} packages, shows the change"
