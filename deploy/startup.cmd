@echo off
rem Group Policy computer start-up script: run as SYSTEM from the policy's
rem folder (%~dp0), which holds uvcflags.exe, uvcflags-check.exe and
rem run.cmd beside it. run.cmd runs uvcflags.exe and writes a line to the
rem Application event log; Group Policy records no exit status, so the
rem check's report is kept on the machine as well, in
rem %SystemRoot%\Temp\uvcflags-check.txt.
call "%~dp0run.cmd" startup.cmd >nul
"%~dp0uvcflags-check.exe" > "%SystemRoot%\Temp\uvcflags-check.txt"
