@echo off
rem Runs uvcflags.exe from this script's folder once, between two runs of
rem uvcflags-check.exe, and writes one line about the run to the
rem Application event log (source uvcflags): how many driver keys were to
rem set, how many it set, the first of them, and the check's result after.
rem install.cmd, startup.cmd, remediate.ps1 and the task call it; its
rem argument names the caller in that line. Run as SYSTEM or an
rem administrator.
rem Exit status: 0 done, or nothing to set (no USB key on this machine);
rem 3010 done, and a camera present on the machine was set: it takes the
rem value at its next start, or a restart; otherwise uvcflags.exe's own
rem (3: out of memory).
rem Names are used only through for variables and !variables!, never
rem %variables%: a USB serial number may hold " or &, and cmd would act on
rem them.
setlocal EnableExtensions EnableDelayedExpansion
rem System programs by their full path: cmd looks in the current folder
rem first, which may be anyone's.
set "sys=%SystemRoot%\System32"
set "here=%~dp0"
set "caller=%~1"
if not defined caller (set "caller=run.cmd")
set "check=%~dp0uvcflags-check.exe"
set "first="

call :count before
"!here!uvcflags.exe"
set "status=!errorlevel!"
call :count after

set /a done=before-after
set /a exit=status
set "id=1"
if !done! lss 0 (set "done=0")
set "type=INFORMATION"
if "!status!"=="-1" (
  set "exit=0"
  set "text=no USB key (HKLM\SYSTEM\ControlSet001\Enum\USB): nothing to set on this machine"
) else if "!status!"=="0" (
  set "text=nothing to set"
  if !before! gtr 0 (set "text=!done! of !before! driver keys to set were set!first!")
  if !before_present! gtr !after_present! (
    set "exit=3010"
    set "text=!text!; a camera present was set: it takes the value at its next start (3010: restart pending)"
  )
) else (
  set "type=ERROR"
  set "id=3"
  set "text=uvcflags.exe failed with status !status!"
)
if !after! gtr 0 (
  if "!type!"=="INFORMATION" (
    set "type=WARNING"
    set "id=2"
  )
)
set "text=!caller!: !text!; after: !result!"
echo !text!
"%sys%\eventcreate.exe" /l APPLICATION /so uvcflags /t !type! /id !id! /d "!text!" >nul 2>&1
exit /b !exit!

rem Counts the check's lines of driver keys to set into %1, those of a
rem camera present (its instance key has the volatile Control key Windows
rem keeps for a started device) into %1_present; keeps the result line, and
rem the first driver key to set.
:count
set /a %1=0, %1_present=0
set "result=uvcflags-check.exe gave no result line"
for /f "tokens=1-4*" %%a in ('"%check%"') do (
  if "%%a"=="result" (set "result=%%a %%b %%c %%d %%e")
  set "to_set="
  if "%%a"=="missing" (set "to_set=1")
  if "%%a"=="other-value" (set "to_set=1")
  if "%%a"=="other-type" (set "to_set=1")
  if "%%a"=="unreadable" (set "to_set=1")
  if defined to_set (
    set /a %1+=1
    if "%1!%1!"=="before1" (set "first= (the first: %%d)")
    "%sys%\reg.exe" query "%%b\%%c\Control" >nul 2>&1
    if not errorlevel 1 (set /a %1_present+=1)
  )
)
exit /b 0
