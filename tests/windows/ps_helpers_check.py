"""Every PowerShell script of deploy/ that runs a helper (& $variable) first
makes sure it is there, and where it is not, writes a line naming it and
exits with the status the table below gives: non-zero, but for the
configuration baseline's discovery script, whose value 4 says "not
installed" (Configuration Manager reads a non-zero exit as a script error,
not a value). No PowerShell runs on Linux: this reads the scripts.

    ps_helpers_check.py DEPLOY_FOLDER
"""
import pathlib
import re
import sys

# script: the helper's variable, the exit status, what the line says.
EXPECTED = {
    "remediate.ps1": ("run", 4, "run.cmd not found"),
    "remediation-detect.ps1": ("check", 4, "uvcflags-check.exe not found"),
    "revert.ps1": ("Check", 1, "uvcflags-check.exe not found"),
    "baseline-discover.ps1": ("check", 0, "4"),
}

failures = 0


def fail(message):
    global failures
    print("FAIL: " + message, file=sys.stderr)
    failures += 1


for path in sorted(pathlib.Path(sys.argv[1]).glob("*.ps1")):
    text = path.read_text(encoding="utf-8")
    calls = set(re.findall(r"(?m)^[^#\n]*?& \$(\w+)", text))
    if not calls:
        continue
    if path.name not in EXPECTED:
        fail("%s runs %s, and no case here says what it does without it" % (path.name, calls))
        continue
    name, status, says = EXPECTED[path.name]
    if calls != {name}:
        fail("%s runs %s, expected $%s alone" % (path.name, calls, name))
    guard = re.search(
        r"(?ms)^if \((?:-not \$env:ProgramW6432 -or )?-not \(Test-Path -LiteralPath \$%s\)\) \{"
        r"\s*(.*?);?\s*exit (\d+)\s*\}" % name, text)
    if not guard:
        fail("%s runs $%s without making sure it is there" % (path.name, name))
        continue
    if guard.start() > text.index("& $" + name):
        fail("%s makes sure $%s is there only after running it" % (path.name, name))
    if int(guard.group(2)) != status:
        fail("%s without $%s exits %s, expected %d" % (path.name, name, guard.group(2), status))
    if says not in guard.group(1):
        fail("%s without $%s writes %s, expected a line holding %r" % (path.name, name, guard.group(1), says))

sys.exit(1 if failures else 0)
