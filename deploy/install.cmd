@echo off
rem Installs uvcflags from this script's folder (%~dp0) into
rem %ProgramW6432%\uvcflags, registers the task that runs uvcflags.exe at
rem every start and whenever Windows has installed a device's driver, runs
rem uvcflags.exe once (run.cmd), and last records the version installed:
rem HKLM\SOFTWARE\uvcflags, value ScriptVersion, which the app's detection
rem reads. Run it as SYSTEM or as an administrator, from a 32-bit or a
rem 64-bit prompt. Where uvcflags.msi is installed, it changes nothing and
rem names the command that removes the package.
rem Exit status: 0 done (a machine without a USB key too: nothing to set);
rem 3010 done, and a camera present on the machine was set: it takes the
rem value at its next start, or a restart; 1 not 64-bit Windows,
rem uvcflags.msi installed, a file missing beside it or not copied, or the
rem task not registered;
rem otherwise uvcflags.exe's own (3: out of memory).
setlocal EnableExtensions DisableDelayedExpansion
rem System programs by their full path: cmd looks in the current folder
rem first, which may be anyone's.
set "sys=%SystemRoot%\System32"
set "version=1.0.0"
set "key=HKLM\SOFTWARE\uvcflags"
if not defined ProgramW6432 (
  call :log "not 64-bit Windows: nothing installed"
  exit /b 1
)
set "dir=%ProgramW6432%\uvcflags"
set "package="
for /f "tokens=2*" %%a in ('"%sys%\reg.exe" query %key% /v PackageCode /reg:64 2^>nul') do (
  if "%%a"=="REG_SZ" (set "package=%%b")
)
if defined package (
  call :log "uvcflags.msi is installed here and owns %dir% and the task: nothing changed; remove it first with msiexec /x %package% /qn, or keep that route"
  exit /b 1
)
for %%f in (uvcflags.exe uvcflags-check.exe uvcflags-task.xml run.cmd) do (
  if not exist "%~dp0%%f" (
    call :log "%%f not found in %~dp0: nothing installed; put it beside install.cmd"
    exit /b 1
  )
)
rem No version is detected while the files are being replaced.
"%sys%\reg.exe" delete "%key%" /v ScriptVersion /reg:64 /f >nul 2>&1
if not exist "%dir%\" mkdir "%dir%"
if not exist "%dir%\" (
  call :log "%dir% could not be made"
  exit /b 1
)
for %%f in (uvcflags.exe uvcflags-check.exe uvcflags-task.xml run.cmd) do (
  copy /y "%~dp0%%f" "%dir%\" >nul
  if errorlevel 1 (
    call :log "%%f could not be copied into %dir%"
    exit /b 1
  )
)
"%sys%\schtasks.exe" /create /tn uvcflags /xml "%dir%\uvcflags-task.xml" /f >nul
if errorlevel 1 (
  call :log "the task uvcflags could not be registered"
  exit /b 1
)
rem A process of its own, whose exit status is run.cmd's.
"%sys%\cmd.exe" /d /c ""%dir%\run.cmd" "install.cmd %version%""
set "status=%errorlevel%"
if not "%status%"=="0" if not "%status%"=="3010" exit /b %status%
"%sys%\reg.exe" add "%key%" /v ScriptVersion /t REG_SZ /d "%version%" /reg:64 /f >nul
if errorlevel 1 (
  call :log "the version could not be recorded in %key%"
  exit /b 1
)
exit /b %status%

rem One line to the console and to the Application event log: a refusal
rem or a failure of this script.
:log
echo install.cmd %version%: %~1
"%sys%\eventcreate.exe" /l APPLICATION /so uvcflags /t ERROR /id 4 /d "install.cmd %version%: %~1" >nul 2>&1
exit /b 0
