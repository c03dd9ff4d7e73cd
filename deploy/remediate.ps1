# Remediation script of the Intune remediation: runs only when
# remediation-detect.ps1 exited 1. uvcflags.exe is silent; its status is the
# remediation's (0 done, then the detection runs again to confirm).
& "$env:ProgramW6432\uvcflags\uvcflags.exe"
exit $LASTEXITCODE
