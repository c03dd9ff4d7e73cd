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
rem value at its next start, or a restart; 1 uvcflags.exe or
rem uvcflags-check.exe is not beside it (the line names it); otherwise
rem uvcflags.exe's own (3: out of memory).
rem A USB serial number, and so an instance's name, may hold " ! % & ^ and
rem the like. No name is looked up here: the check tells which instances
rem are present. Delayed expansion stays off, the check's fields come in
rem through for variables only, and a text that may hold them is expanded
rem with %variables% only inside quotes, once each " in it is made a '.
setlocal EnableExtensions DisableDelayedExpansion
rem System programs by their full path: cmd looks in the current folder
rem first, which may be anyone's.
set "sys=%SystemRoot%\System32"
set "here=%~dp0"
set "caller=%~1"
if not defined caller (set "caller=run.cmd")
set "caller=%caller:"='%"
set "check=%~dp0uvcflags-check.exe"
set "type=ERROR"
set "id=3"
for %%f in (uvcflags.exe uvcflags-check.exe) do (
  if not exist "%~dp0%%f" (
    set "text=%caller%: %%f not found in %here%: nothing run; put it back beside run.cmd"
    call :log
    exit /b 1
  )
)
set "first="

call :count before
"%here%uvcflags.exe"
set "status=%errorlevel%"
call :count after

set /a done=before-after, exit=status
if %done% lss 0 (set "done=0")
set "id=1"
set "type=INFORMATION"
set "text=nothing to set"
if %before% gtr 0 (set "text=%done% of %before% driver keys to set were set%first%")
set "restart="
if "%status%"=="0" if %before_present% gtr %after_present% (set "restart=1")
if defined restart (set "exit=3010")
if defined restart (set "text=%text%; a camera present was set: it takes the value at its next start (3010: restart pending)")
if "%status%"=="-1" (
  set "exit=0"
  set "text=no USB key (HKLM\SYSTEM\ControlSet001\Enum\USB): nothing to set on this machine"
)
if not "%status%"=="0" if not "%status%"=="-1" (
  set "type=ERROR"
  set "id=3"
  set "text=uvcflags.exe failed with status %status%"
)
if "%type%"=="INFORMATION" if %after% gtr 0 (
  set "type=WARNING"
  set "id=2"
)
set "text=%caller%: %text%; after: %result%"
call :log
exit /b %exit%

rem The line %text%, which holds no ", to standard output and to the event
rem log: eventcreate takes it as one quoted argument.
:log
for /f "delims=" %%t in ("%text%") do (
  echo %%t
  "%sys%\eventcreate.exe" /l APPLICATION /so uvcflags /t %type% /id %id% /d "%%t" >nul 2>&1
)
exit /b 0

rem Counts the check's lines of driver keys to set into %1, those of a
rem camera present into %1_present; keeps the result line, and the first
rem driver key to set, each " in them made a '. Asked with /present, the
rem check follows the line of each instance whose key has the volatile
rem Control key Windows keeps for a started device with a "present" line:
rem no instance name passes through cmd, whatever it holds.
:count
set /a %1=0, %1_present=0
set "result=uvcflags-check.exe gave no result line"
set "to_set="
for /f "tokens=1-4*" %%a in ('""%check%" /present"') do (
  if "%%a"=="present" if defined to_set (set /a %1_present+=1)
  if not "%%a"=="present" (set "to_set=")
  if "%%a"=="result" (set "result=%%a %%b %%c %%d %%e")
  if "%%a"=="missing" (set "to_set=1")
  if "%%a"=="other-value" (set "to_set=1")
  if "%%a"=="other-type" (set "to_set=1")
  if "%%a"=="unreadable" (set "to_set=1")
  if not "%%a"=="present" if defined to_set (
    set /a %1+=1
    if "%1"=="before" if not defined first (set "first= (the first: %%d)")
  )
)
set "result=%result:"='%"
if defined first (set "first=%first:"='%")
exit /b 0
