@echo off
rem Removes what install.cmd installed: the task and %ProgramW6432%\uvcflags.
rem The values uvcflags.exe set stay (doc/deploying.md, Reverting). Run it
rem as SYSTEM or as an administrator. Exit status: 0 done, 1 the folder is
rem still there.
setlocal
if not defined ProgramW6432 exit /b 1
set "dir=%ProgramW6432%\uvcflags"
schtasks /delete /tn uvcflags /f >nul 2>&1
if exist "%dir%\" rmdir /s /q "%dir%"
if exist "%dir%\" exit /b 1
exit /b 0
