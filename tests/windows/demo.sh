#!/usr/bin/env bash
# Shows uvcflags.exe at work under Wine, in a throwaway prefix:
#
#   tests/windows/demo.sh build/windows/uvcflags.exe [SAMPLE.reg]
#
# Seeds a small registry (by default: two of the vendor's cameras, one of
# them with an old UvcFlags, a non-camera device of the vendor and another
# vendor's camera), prints UvcFlags of every driver key the devices name,
# runs the program, and prints its exit status and the driver keys again.
set -uo pipefail

die() {
  echo "demo: $*" >&2
  exit 1
}

[ $# -eq 1 ] || [ $# -eq 2 ] || die "usage: demo.sh UVCFLAGS.EXE [SAMPLE.reg]"
exe=$(realpath -- "$1") || die "no executable $1"
[ -f "$exe" ] || die "no executable $exe"
sample=${2:+$(realpath -- "$2")}
# shellcheck source=tests/windows/throwaway_prefix.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/throwaway_prefix.sh"
enter_throwaway_prefix demo

if [ -n "$sample" ]; then
  cp -- "$sample" sample.reg
else
  cat >sample.reg <<'EOF'
REGEDIT4

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB\VID_04F2&PID_B5F7\6&2d5b2c1&0&1]
"DeviceDesc"="Integrated Camera"
"Class"="Image"
"Driver"="{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB\vid_04f2&pid_b6d9\7&1e0c3f2&0&2]
"DeviceDesc"="USB Camera"
"Class"="Image"
"Driver"="{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0001"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB\VID_04F2&PID_0112\5&3b9d4a1&0&3]
"DeviceDesc"="USB Input Device"
"Class"="HIDClass"
"Driver"="{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0000"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Enum\USB\VID_046D&PID_0825\8&2f1a7c3&0&1]
"DeviceDesc"="Camera of another vendor"
"Class"="Image"
"Driver"="{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0002"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\0000]
"DriverDesc"="Integrated Camera"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\0001]
"DriverDesc"="USB Camera"
"UvcFlags"=dword:00000001

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\0002]
"DriverDesc"="Camera of another vendor"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class\{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\0000]
"DriverDesc"="USB Input Device"
EOF
fi

echo "Booting a throwaway Wine prefix..."
wineboot -i >boot.log 2>&1 || { cat boot.log >&2; die "wineboot failed"; }
wineserver -w
wineserver -p || die "cannot start wineserver"
wine regedit /S sample.reg || die "regedit could not import the sample"

# The USB devices of the sample: instance key, Class and Driver, one a line.
awk -F'"' '
  /^\[.*\\Enum\\USB\\/ { sub(/^\[.*\\Enum\\USB\\/, ""); sub(/\]$/, ""); device = $0 }
  device != "" && $2 == "Class" { class[device] = $4 }
  device != "" && $2 == "Driver" { gsub(/\\\\/, "\\", $4); driver[device] = $4; order[++n] = device }
  END { for (i = 1; i <= n; i++) printf "%-40s %-9s %s\n", order[i], class[order[i]], driver[order[i]] }
' sample.reg >devices.txt
echo "USB devices (instance, Class, Driver):"
sed 's/^/  /' devices.txt

show_driver_keys() {
  local driver value
  while read -r _ _ driver; do
    value=$(wine reg query "HKLM\\SYSTEM\\ControlSet001\\Control\\Class\\$driver" /v UvcFlags 2>/dev/null |
      awk '$1 == "UvcFlags" { print $2, $3 }')
    printf '  %-44s UvcFlags %s\n' "$driver" "${value:-(none)}"
  done <devices.txt
}

echo "Driver keys before:"
show_driver_keys
wine "$exe"
echo "uvcflags.exe exit status: $?"
echo "Driver keys after:"
show_driver_keys
