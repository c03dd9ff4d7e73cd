@echo off
rem Installs uvcflags from this script's folder (%~dp0) into
rem %ProgramW6432%\uvcflags, registers the task that runs uvcflags.exe at
rem every start and whenever Windows has installed a device's driver, and
rem runs uvcflags.exe once. Run it as SYSTEM or as an administrator.
rem Exit status: 0 done; 1 not 64-bit Windows, a file not copied or the
rem task not registered; otherwise uvcflags.exe's own (-1: no USB key).
setlocal
if not defined ProgramW6432 exit /b 1
set "dir=%ProgramW6432%\uvcflags"
if not exist "%dir%\" mkdir "%dir%"
if not exist "%dir%\" exit /b 1
for %%f in (uvcflags.exe uvcflags-check.exe uvcflags-task.xml) do (
  copy /y "%~dp0%%f" "%dir%\" >nul
  if errorlevel 1 exit /b 1
)
schtasks /create /tn uvcflags /xml "%dir%\uvcflags-task.xml" /f >nul
if errorlevel 1 exit /b 1
"%dir%\uvcflags.exe"
exit /b %errorlevel%
