#!/usr/bin/env bash
# Checks Brackwater.asi as a file, from its PE headers (objdump -p):
#   - from ScriptHookV.dll it imports exactly the seven functions of the script
#     host, by their MSVC-decorated names;
#   - every other DLL it imports comes with a stock 64-bit Windows, so the
#     plug-in loads on a machine without the mingw run-time DLLs
#     (libstdc++-6, libgcc_s_seh-1, libwinpthread-1);
#   - it exports nothing: no export directory, or one with no entries.
#
#   check-plugin-dll.sh OBJDUMP Brackwater.asi
set -euo pipefail
objdump=$1
dll=$2

failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

dump=$("$objdump" -p "$dll")

# "DLL FUNCTION" for every import, by name (or "#ordinal").
imports=$(awk '
    /^The Import Tables/ { in_imports = 1; next }
    /^The Export Tables|^The Function Table|^PE File Base Relocations/ { in_imports = 0 }
    !in_imports { next }
    /^\tDLL Name: / { dll = $3; next }
    /^\t[0-9a-f]+\t/ && dll != "" { print dll, (NF >= 3 ? $3 : "#" $2) }
' <<<"$dump")
[ -n "$imports" ] || fail "no import table found in $dll"

# ---- The script host's seven functions ---------------------------------------
expected_host=$(sort <<'EOF'
?scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z
?scriptUnregister@@YAXPEAUHINSTANCE__@@@Z
?scriptWait@@YAXK@Z
?nativeInit@@YAX_K@Z
?nativePush64@@YAX_K@Z
?nativeCall@@YAPEA_KXZ
?getGameVersion@@YA?AW4eGameVersion@@XZ
EOF
)
host=$(awk 'tolower($1) == "scripthookv.dll" { print $2 }' <<<"$imports" | sort)
if [ "$host" != "$expected_host" ]; then
    fail "imports from ScriptHookV.dll differ from the seven script-host functions:"
    diff <(echo "$expected_host") <(echo "$host") | sed 's/^/    /' >&2 || true
fi

# ---- Only DLLs of a stock Windows ---------------------------------------------
# System DLLs that every 64-bit Windows 10 has, lower case.
stock=" kernel32.dll user32.dll gdi32.dll advapi32.dll msvcrt.dll ntdll.dll imm32.dll shell32.dll
        ole32.dll oleaut32.dll shlwapi.dll version.dll psapi.dll winmm.dll ws2_32.dll
        d3d11.dll dxgi.dll d3dcompiler_47.dll dwmapi.dll scripthookv.dll "
for name in $(awk '{ print tolower($1) }' <<<"$imports" | sort -u); do
    case "$stock" in
        *" $name "*) ;;
        *) fail "imports $name, which a stock Windows does not have" ;;
    esac
done

# ---- No exports ---------------------------------------------------------------
if grep -q '^The Export Tables' <<<"$dump"; then
    entries=$(awk '/^\tExport Address Table[ \t]+[0-9a-f]+$/ { print $NF; exit }' <<<"$dump")
    names=$(awk '/^\t\[Name Pointer\/Ordinal\] Table[ \t]+[0-9a-f]+$/ { print $NF; exit }' <<<"$dump")
    if [ -z "$entries" ] || [ -z "$names" ]; then
        fail "could not read the export directory's counts"
    elif [ $((16#$entries)) -ne 0 ] || [ $((16#$names)) -ne 0 ]; then
        fail "exports $((16#$entries)) functions ($((16#$names)) by name):"
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed 's/^/    /' >&2
    fi
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "PASS: $dll imports the seven script-host functions and stock Windows DLLs only, and exports nothing"
