@echo off
rem Group Policy computer start-up script: run as SYSTEM from the policy's
rem folder (%~dp0), which holds uvcflags.exe and uvcflags-check.exe beside
rem it. Group Policy records no exit status: the check's report is kept on
rem the machine instead, in %SystemRoot%\Temp\uvcflags-check.txt.
"%~dp0uvcflags.exe"
"%~dp0uvcflags-check.exe" > "%SystemRoot%\Temp\uvcflags-check.txt"
