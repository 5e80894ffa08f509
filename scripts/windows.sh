#!/usr/bin/env bash
# Cross-builds velquist.dll for 32-bit Windows with MinGW-w64, checks its
# export table and calling convention, and replays the native build's results
# against it under Wine.  Needs: g++-mingw-w64-i686, wine, wine32:i386.
#   scripts/windows.sh [native-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
native="${1:-build}"
win=build-windows
jobs="$(nproc 2>/dev/null || echo 2)"

cmake -S windows -B "$win" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$win" -j "$jobs"
dll="$win/velquist.dll"
objdump=i686-w64-mingw32-objdump

# Exactly one export, named Velquist, undecorated.
exports=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}')
echo "exports: $exports"
[ "$exports" = "Velquist" ] || { echo "the DLL must export exactly Velquist" >&2; exit 1; }
# Only system DLLs are imported.
imports=$("$objdump" -p "$dll" | awk '/DLL Name:/{print tolower($3)}' | sort -u | tr '\n' ' ')
echo "imports: $imports"
for d in $imports; do
  case "$d" in kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll|api-ms-win-*) ;;
    *) echo "the DLL needs a non-system DLL: $d" >&2; exit 1 ;;
  esac
done
# __stdcall: the callee removes its six 32-bit arguments (ret $0x18).
grep -q "Velquist@24" "$win/velquist-exports.def" || { echo "the DLL's exports are not Velquist@24" >&2; exit 1; }
i686-w64-mingw32-nm "$win/velquist.lib" | grep -q '__imp__Velquist@24' \
  || { echo "the import library does not bind _Velquist@24" >&2; exit 1; }
disassembly=$("$objdump" -d "$dll" --no-show-raw-insn)
first_return=$(awk '/<_?Velquist@24>:/{f=1} f&&/ret/{print; exit}' <<<"$disassembly")
grep -q 'ret *\$0x18' <<<"$first_return" || { echo "Velquist does not return with ret \$0x18" >&2; exit 1; }
echo "calling convention: __stdcall (ret \$0x18)"

# Results: the native build writes the cases, the DLL replays them.
if [ ! -x "$native/velquist_windows_cases" ]; then
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$native" -j "$jobs" --target velquist_windows_cases
fi
"$native/velquist_windows_cases" "$win/cases.bin"
export WINEDEBUG=-all WINEPREFIX="$PWD/$win/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
wine "$win/linked.exe"   # finds velquist.dll beside it
wine "$win/conformance.exe" "$win/velquist.dll" "$win/cases.bin"
