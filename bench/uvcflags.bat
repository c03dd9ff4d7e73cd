@echo off
rem Sets UvcFlags = 16 (REG_DWORD) in the driver key of every imaging
rem instance of a vendor 04F2 USB device: the batch file an administrator
rem would write with reg.exe alone.
setlocal
set "USB=HKLM\SYSTEM\ControlSet001\Enum\USB"
set "CLASSES=HKLM\SYSTEM\ControlSet001\Control\Class"
for /f "delims=" %%D in ('reg query "%USB%"') do call :device "%%D"
exit /b 0

rem One device key: only the vendor's, whatever the case of its name.
:device
set "name=%~nx1"
if /i not "%name:~0,8%"=="VID_04F2" exit /b 0
for /f "delims=" %%I in ('reg query %1') do if /i not "%%I"==%1 call :instance "%%I"
exit /b 0

rem One instance key: the imaging class only, and only with a driver.
:instance
set "class="
set "driver="
for /f "tokens=1,2,*" %%A in ('reg query %1 /v Class 2^>nul') do if /i "%%A"=="Class" set "class=%%C"
if /i not "%class%"=="Image" exit /b 0
for /f "tokens=1,2,*" %%A in ('reg query %1 /v Driver 2^>nul') do if /i "%%A"=="Driver" set "driver=%%C"
if "%driver%"=="" exit /b 0
reg add "%CLASSES%\%driver%" /v UvcFlags /t REG_DWORD /d 16 /f >nul
exit /b 0
