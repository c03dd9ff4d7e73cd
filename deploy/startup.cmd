@echo off
rem Group Policy computer start-up script: run as SYSTEM from the policy's
rem folder (%~dp0), which holds uvcflags.exe, uvcflags-check.exe and
rem run.cmd beside it. run.cmd runs uvcflags.exe and writes a line to the
rem Application event log; Group Policy records no exit status, so the
rem check's report is kept on the machine as well, in
rem %SystemRoot%\Temp\uvcflags-check.txt.
rem Exit status 1, with a line on the console and in the event log, where a
rem file it runs is not beside it.
setlocal EnableExtensions DisableDelayedExpansion
for %%f in (run.cmd uvcflags.exe uvcflags-check.exe) do (
  if not exist "%~dp0%%f" (
    echo startup.cmd: %%f not found in %~dp0: nothing run; copy it beside startup.cmd
    "%SystemRoot%\System32\eventcreate.exe" /l APPLICATION /so uvcflags /t ERROR /id 3 /d "startup.cmd: %%f not found in %~dp0: nothing run; copy it beside startup.cmd" >nul 2>&1
    exit /b 1
  )
)
call "%~dp0run.cmd" startup.cmd >nul
"%~dp0uvcflags-check.exe" > "%SystemRoot%\Temp\uvcflags-check.txt"
