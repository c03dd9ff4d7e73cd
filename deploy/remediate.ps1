# Remediation script of the Intune remediation and of the Configuration
# Manager configuration baseline: runs only where the detection found keys
# to set. run.cmd runs uvcflags.exe and writes a line to the Application
# event log, which it also prints: the remediation's output. Its 3010 (a
# camera present was set: it takes the value at its next start) is a
# success here, as the "no USB key" it reports as nothing to set; any other
# status fails the remediation, as run.cmd missing does (4, as the
# detection's "not installed").
$run = "$env:ProgramW6432\uvcflags\run.cmd"
if (-not $env:ProgramW6432 -or -not (Test-Path -LiteralPath $run)) {
    "run.cmd not found in $env:ProgramW6432\uvcflags: install the programs first"
    exit 4
}
& $run remediation
if ($LASTEXITCODE -eq 3010) { exit 0 }
exit $LASTEXITCODE
