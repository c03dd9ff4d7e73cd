# Detection script of the Intune Win32 app and of the Configuration Manager
# application (install.cmd): is this version of the programs installed?
# Installed means: install.cmd recorded this version in
# HKLM\SOFTWARE\uvcflags (value ScriptVersion, written last, once the
# programs, run.cmd and the task are in place) and both programs are in
# %ProgramW6432%\uvcflags. Whether the cameras are set is another question,
# asked by the remediation or the configuration baseline: a machine without
# a camera, or with one the driver refused, still has the app installed, so
# its uninstall and an update supersedence run there as the tool expects.
#
# Both tools read a detection script alike: exit 0 with output is installed,
# exit 0 without output is not installed, and Configuration Manager counts
# exit 0 with nothing on standard output but something on standard error as
# unknown. So this script always exits 0, writes one line or nothing, and
# never writes to standard error.

$ErrorActionPreference = 'SilentlyContinue'
trap { exit 0 }                                    # any failure: not detected

$version = '1.0.0'                                 # the version install.cmd installs
if (-not $env:ProgramW6432) { exit 0 }             # not 64-bit Windows
# The 64-bit registry view, where install.cmd writes, even if this script
# runs as a 32-bit process.
$hklm = [Microsoft.Win32.RegistryKey]::OpenBaseKey('LocalMachine', 'Registry64')
$key = $hklm.OpenSubKey('SOFTWARE\uvcflags')
if (-not $key -or $key.GetValue('ScriptVersion') -ne $version) { exit 0 }
$dir = "$env:ProgramW6432\uvcflags"
foreach ($file in 'uvcflags.exe', 'uvcflags-check.exe', 'run.cmd') {
    if (-not (Test-Path -LiteralPath "$dir\$file")) { exit 0 }
}
"uvcflags $version installed by install.cmd"
exit 0
