# Deletes UvcFlags from every driver key the check lists as holding one. Run
# it in an elevated PowerShell once nothing runs uvcflags.exe any more (the
# task removed: uninstall the MSI or run uninstall.cmd, keeping the check).
#
# The check writes each byte outside '!'..'~', and '%', as %HH; its bytes are
# in the system's ANSI code page. The driver key is decoded back to its name
# before use: "{...}\Cam%20A" is the key "{...}\Cam A", not a key of that
# spelling.

param([string] $Check = "$env:ProgramW6432\uvcflags\uvcflags-check.exe")

# Without the check there is no list: say so, and fail, rather than delete
# nothing and succeed.
if (-not (Test-Path -LiteralPath $Check)) {
    "uvcflags-check.exe not found at ${Check}: give its path with -Check"
    exit 1
}

$acp = (Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Control\Nls\CodePage').ACP
$ansi = [Text.Encoding]::GetEncoding([int] $acp)

# One field of a check line back to its text: "-" is empty, %HH one byte.
function ConvertFrom-CheckField([string] $Field) {
    if ($Field -eq '-') { return '' }
    $bytes = New-Object System.Collections.Generic.List[byte]
    for ($i = 0; $i -lt $Field.Length; $i++) {
        if ($Field[$i] -eq '%') {
            $bytes.Add([Convert]::ToByte($Field.Substring($i + 1, 2), 16))
            $i += 2
        } else {
            $bytes.Add([byte][char] $Field[$i])
        }
    }
    $ansi.GetString($bytes.ToArray())
}

& $Check |
    Where-Object { $_ -match '^(ok|other-value|other-type) ' } |         # driver keys holding UvcFlags
    ForEach-Object { ConvertFrom-CheckField (($_ -split ' ')[3]) } |     # the key's name, decoded
    ForEach-Object { 'HKLM:\' + $_.Substring('HKLM\'.Length) } |         # as a PowerShell path
    Sort-Object -Unique |                                                # once, even if named twice
    ForEach-Object { Remove-ItemProperty -LiteralPath $_ -Name UvcFlags } # the value goes, the key stays
