# Detection script of the Intune Win32 app and of the Configuration Manager
# application (install.cmd). Installed means: both programs are in
# %ProgramW6432%\uvcflags and the check finds nothing to set.
#
# Both tools read a detection script alike: exit 0 with output is installed,
# exit 0 without output is not installed, and Configuration Manager counts
# exit 0 with nothing on standard output but something on standard error as
# unknown. So this script always exits 0, writes "detected" or nothing, and
# never writes to standard error.

$ErrorActionPreference = 'SilentlyContinue'
trap { exit 0 }                                    # any failure: not detected

$dir = "$env:ProgramW6432\uvcflags"                # where install.cmd puts the programs
if (-not $env:ProgramW6432) { exit 0 }             # not 64-bit Windows
foreach ($file in 'uvcflags.exe', 'uvcflags-check.exe') {
    if (-not (Test-Path -LiteralPath "$dir\$file")) { exit 0 }
}
& "$dir\uvcflags-check.exe" 2>$null | Out-Null     # only its status matters here
if ($LASTEXITCODE -eq 0) { 'detected' }            # 0: every driver key holds the value
exit 0                                             # 1, 2, 3: not detected, the install runs
