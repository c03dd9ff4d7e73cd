# Discovery script of a Configuration Manager configuration item (a setting
# of the Script kind, data type Integer) in a configuration baseline: are
# the cameras set? It writes one number, which the compliance report shows:
#
#   0  nothing to set: every driver key found holds the value, no camera,
#      or no USB key at all (a virtual machine without a USB controller)
#   1  keys to set: the compliance rule's remediation, remediate.ps1, runs
#   3  the check ran out of memory
#   4  the check is not installed (install the programs first)
#
# Compliance rule: the value equals 0; tick "Run the specified remediation
# script when this setting is noncompliant". The script itself always exits
# 0: a non-zero exit is a script error, not a value.

$check = "$env:ProgramW6432\uvcflags\uvcflags-check.exe"    # put there by the app or the MSI
if (-not $env:ProgramW6432 -or -not (Test-Path -LiteralPath $check)) { 4; exit 0 }
& $check | Out-Null
switch ($LASTEXITCODE) {
    0 { 0 }
    1 { 1 }
    2 { 0 }                                        # no USB key: nothing to set
    default { 3 }
}
exit 0
