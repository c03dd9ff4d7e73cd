#!/usr/bin/env bash
# The deployment files of deploy/ that Wine cannot run, checked as far as
# Linux can:
#   - uvcflags-task.xml and uvcflags.wxs are well-formed XML (xmllint);
#   - the task holds what the guide says (task_xml_check.py): a run at start-up
#     and on event 20001 of the driver installer, runs queued rather than in
#     parallel or dropped, as SYSTEM, on battery too, the program in the folder
#     install.cmd and the package fill, run through run.cmd;
#   - install.cmd and detect.ps1 name the version of CMakeLists.txt;
#   - every PowerShell script parses (tree-sitter's PowerShell grammar, run by
#     node: ps_parser/, installed by scripts/install-deps). No PowerShell runs
#     here: Debian has none.
#   - every PowerShell script that runs a helper (run.cmd, the check) first
#     makes sure it is there, and otherwise names it and exits with the
#     status its readers expect (ps_helpers_check.py);
#   - each file doc/deploying.md quotes is quoted as it is.
#
#   deploy_files.sh SOURCE_DIR
set -uo pipefail

die() {
  echo "deploy_files: $*" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -eq 1 ] || die "usage: deploy_files.sh SOURCE_DIR"
root=$(realpath -- "$1") || die "no folder $1"
here=$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")
for tool in xmllint python3 node; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps)"
done
[ -d "$here/ps_parser/node_modules/web-tree-sitter" ] ||
  die "the PowerShell parser is not installed in $here/ps_parser: run scripts/install-deps"

for xml in uvcflags-task.xml uvcflags.wxs; do
  xmllint --noout "$root/deploy/$xml" || fail "$xml is not well-formed"
done
python3 "$here/task_xml_check.py" "$root/deploy/uvcflags-task.xml" || fail "uvcflags-task.xml"
node "$here/ps_parser/parse.cjs" "$root"/deploy/*.ps1 || fail "a PowerShell script does not parse"
python3 "$here/ps_helpers_check.py" "$root/deploy" ||
  fail "a PowerShell script runs a helper without making sure it is there"
# The version install.cmd records and detect.ps1 looks for is the release's:
# a stale one would leave every machine undetected after an upgrade.
version=$(sed -n 's/^project(uvcflags VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
grep -qx "set \"version=$version\""$'\r' "$root/deploy/install.cmd" ||
  fail "install.cmd does not record version $version"
grep -q "^\$version = '$version' " "$root/deploy/detect.ps1" ||
  fail "detect.ps1 does not look for version $version"
python3 "$here/doc_quotes_check.py" "$root/doc/deploying.md" "$root/deploy" ||
  fail "doc/deploying.md quotes a file of deploy/ otherwise than it is"

echo "deploy_files: $failures failed check(s)"
[ "$failures" -eq 0 ]
