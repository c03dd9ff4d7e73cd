# Detection script of the Intune remediation. Intune runs the remediation
# script (remediate.ps1) only when this script exits 1: it exits 1 only when
# uvcflags.exe can help, and otherwise passes the check's status on with the
# reason.
#
#   check status        exit   output (last line)
#   0 nothing to set     0     result 0: ...
#   1 keys to set        1     result 1: COUNT of N ...; the first: LINE
#   2 no USB key         0     result 2: cannot open ...; nothing to set on this machine
#   3 out of memory      3     the status, and why
#   check not installed  4     where it was looked for
#
# A machine without a USB key (a virtual machine without a USB controller)
# has nothing to set: no issue, where uvcflags.exe could not help either.
#
# Intune keeps 2,048 characters of output and shows only its last line in
# places, while the check writes a line for every camera instance the
# machine has ever seen. This script writes the check's control-set line,
# if any, and its result line last, which alone names the status, the count
# and the first key to set.

$check = "$env:ProgramW6432\uvcflags\uvcflags-check.exe"    # put there by the app or the MSI
if (-not $env:ProgramW6432 -or -not (Test-Path -LiteralPath $check)) {
    "uvcflags-check.exe not found in $env:ProgramW6432\uvcflags: install the programs first"
    exit 4
}

$lines = @(& $check)
$status = $LASTEXITCODE
$lines | Where-Object { $_ -like 'control-set: *' }
$result = $lines | Where-Object { $_ -like 'result *' } | Select-Object -Last 1
if (-not $result) {
    $result = "uvcflags-check.exe ended with status $status and no result line" +
              $(if ($status -eq 3) { ': it ran out of memory' } else { '' })
}
if ($result.Length -gt 1800) { $result = $result.Substring(0, 1800) + '...' }
if ($status -eq 2) {
    $result += '; nothing to set on this machine'
    $status = 0
}
$result
exit $status                        # 0 and 1 as they are; 3 or any other: no remediation
