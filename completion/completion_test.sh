#!/usr/bin/env bash
# The bash completion, run in bash as bash-completion runs it: every option
# the command's --help prints is offered, targets complete to folders and
# SYSTEM hive files (in any case) only, and an option's argument to a path.
#
#   completion_test.sh UVCFLAGS COMPLETION_FILE
set -uo pipefail
uvcflags=$1
# shellcheck source=/dev/null
source "$2" || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Completes the last of its arguments; prints the candidates sorted, one a
# line.
complete_words() {
  COMP_WORDS=(uvcflags "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _uvcflags 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "uvcflags $*<TAB>: got [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
}

# The options as --help prints them, read here apart from the generator: in
# the lines of the "Options:" block that start with one (those indented
# further continue the text), each "-X," and each "--NAME", with its "=" when
# an argument must follow.
help=$("$uvcflags" --help) || fail "--help failed"
options=$(sed -n '/^Options:$/,/^$/p' <<<"$help" |
  grep -oE '^ {2,6}(-[A-Za-z0-9], +)?--[a-z0-9-]+=?' |
  grep -oE -- '-[A-Za-z0-9]|--[a-z0-9-]+=?' | LC_ALL=C sort)
[ -n "$options" ] || fail "no option found in --help"
for option in -n --dry-run -v --verbose --json --restore -h --help --version; do
  grep -qxF -- "$option" <<<"$options" || fail "--help does not list $option"
done

root=$(mktemp -d)
trap 'rm -rf -- "$root"' EXIT
mkdir -p "$root/win dows" "$root/winpe" "$root/-odd" "$root/cfg/Sub" "$root/low/systemd"
: >"$root/winfile"
for file in cfg/SYSTEM cfg/SYSTEM.LOG1 cfg/SOFTWARE low/system low/sys; do : >"$root/$file"; done
cd "$root" || exit 1

expect "$options" -
expect "$(grep -- '^--ver' <<<"$options")" --ver
expect "$(printf '%s\n' "$root/win dows" "$root/winpe")" "$root/win"
expect "$(printf '%s\n' "$root/win dows" "$root/winpe")" -nv --json "$root/win"
expect "" "$root/winf"
# After "--", a word starting with '-' is a target.
expect "-odd" -v -- -
expect "-odd" -- "$root/winpe" -

# The SYSTEM hive file, a target too, in any case; no other file.
expect "$(printf '%s\n' "$root/cfg/SYSTEM" "$root/cfg/Sub")" "$root/cfg/S"
expect "$(printf '%s\n' "$root/low/system" "$root/low/systemd")" -n "$root/low/"
expect "$root/cfg/SYSTEM" -v -- "$root/cfg/SY"

# An option whose argument must follow completes a path, files included,
# after '=' or as the next word; --control-set its word instead.
grep -qxF -- --control-set= <<<"$options" || fail "--help does not list --control-set=SET"
while read -r option; do
  expect "$root/winfile" "${option%=}" = "$root/winf"
  expect "$root/winfile" "${option%=}" "$root/winf"
done < <(grep -- '=$' <<<"$options" | grep -vxF -- --control-set=)
expect default --control-set = ""
expect default --control-set d
expect "" --control-set "$root/winf"

[ "$failures" -eq 0 ] || exit 1
echo "bash completion: $(wc -l <<<"$options") options, folders and SYSTEM files as targets"
