@echo off
rem Removes what install.cmd installed: the task, %ProgramW6432%\uvcflags
rem and the version recorded in HKLM\SOFTWARE\uvcflags, with that key once
rem empty (last, once the rest is gone). The values uvcflags.exe set stay (doc/deploying.md,
rem Reverting). Run it as SYSTEM or as an administrator, from a 32-bit or a
rem 64-bit prompt. Where uvcflags.msi is installed, the folder and the task
rem are the package's: it changes nothing and names the command that
rem removes the package.
rem Exit status: 0 done (nothing was installed too); 1 not 64-bit Windows,
rem uvcflags.msi installed, or the folder is still there.
setlocal EnableExtensions DisableDelayedExpansion
rem System programs by their full path: cmd looks in the current folder
rem first, which may be anyone's.
set "sys=%SystemRoot%\System32"
set "key=HKLM\SOFTWARE\uvcflags"
if not defined ProgramW6432 (
  call :log ERROR "not 64-bit Windows: nothing removed"
  exit /b 1
)
set "dir=%ProgramW6432%\uvcflags"
set "package="
for /f "tokens=2*" %%a in ('"%sys%\reg.exe" query %key% /v PackageCode /reg:64 2^>nul') do (
  if "%%a"=="REG_SZ" (set "package=%%b")
)
if defined package (
  call :log ERROR "uvcflags.msi is installed here and owns %dir% and the task: nothing removed; remove the package instead, with msiexec /x %package% /qn"
  exit /b 1
)
"%sys%\schtasks.exe" /delete /tn uvcflags /f >nul 2>&1
if exist "%dir%\" rmdir /s /q "%dir%"
if exist "%dir%\" (
  call :log ERROR "%dir% could not be removed; the task is gone"
  exit /b 1
)
"%sys%\reg.exe" delete "%key%" /v ScriptVersion /reg:64 /f >nul 2>&1
rem The key install.cmd made goes too, once empty: a key that holds
rem anything else (a value set by hand, or a subkey) stays.
set "other="
for /f "tokens=1,2*" %%a in ('"%sys%\reg.exe" query %key% /reg:64 2^>nul') do (
  if /i not "%%a"=="HKEY_LOCAL_MACHINE\SOFTWARE\uvcflags" if not "%%a"=="(Default)" (set "other=1")
  if "%%a"=="(Default)" if not "%%c"=="" if not "%%c"=="(value not set)" (set "other=1")
)
if not defined other "%sys%\reg.exe" delete "%key%" /reg:64 /f >nul 2>&1
call :log INFORMATION "the task and %dir% removed; the values set stay"
exit /b 0

rem One line to the console and to the Application event log.
:log
echo uninstall.cmd: %~2
"%sys%\eventcreate.exe" /l APPLICATION /so uvcflags /t %1 /id 5 /d "uninstall.cmd: %~2" >nul 2>&1
exit /b 0
