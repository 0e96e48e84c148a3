#!/usr/bin/env bash
# Builds Pelcor.DLL for 32- and 64-bit Windows (MinGW-w64) and runs every
# Windows test under Wine: the static check of each DLL, exports by name and
# ordinal, the __stdcall stack check, the MSVC-style host, the scripted-port
# suites, and the simulated device end to end on COM2. Then lays out
# dist/x86 and dist/x64 (stripped; their debug information in dist/debug),
# checks the stripped files, writes the Python wheels that carry them
# (win32, win_amd64) and checks those, lays the host kits, examples and
# wheels beside them and packs it all as dist/pelcor-<version>-windows.zip.
# A missing tool or file fails the run.
#
# Usage: scripts/test-windows.sh
# Trees: build-win32, build-win64 (with the Wine prefix and, in native/, the
# Linux build of the simulated device).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
started=$(date +%s)

fail() {
  echo "test-windows: $*" >&2
  exit 1
}

for tool in cmake ninja flock clang lld-link llvm-dlltool /usr/bin/python3 \
  x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres x86_64-w64-mingw32-dlltool \
  i686-w64-mingw32-g++-posix i686-w64-mingw32-windres i686-w64-mingw32-dlltool \
  /usr/lib/wine/wine64 /usr/lib/wine/wineserver64; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
/usr/bin/python3 -c 'import pefile' 2>/dev/null || fail "python3-pefile is missing"
[[ -d /usr/lib/i386-linux-gnu/wine/i386-windows ]] || fail "wine32:i386 is missing"
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  # This kernel starts no 32-bit programs: 32-bit Wine runs under qemu-i386.
  for tool in qemu-i386 ld.lld; do
    command -v "$tool" >/dev/null || fail "$tool is missing (32-bit Wine needs it here)"
  done
  echo "test-windows: no 32-bit support in this kernel; 32-bit programs run under qemu-i386"
fi

prefix=$root/build-win64/wineprefix
native=$root/build-win64/native
device=$native/tests/pelcor_win_e2e_device

echo "== the simulated device and its line library, for Linux"
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELCOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$native" -j "$jobs" --target pelcor_win_e2e_device \
  pelcor_simline pelcor_simline32
line64=$native/sim/line/libpelcor_simline.so
line32=$native/sim/line/libpelcor_simline32.so

for preset in win32 win64; do
  echo "== Pelcor.DLL: $preset"
  cmake --preset "$preset" -DPELCOR_WINEPREFIX="$prefix" \
    -DPELCOR_E2E_DEVICE="$device" -DPELCOR_E2E_LINE_LIBRARY="$line64" \
    -DPELCOR_E2E_LINE32_LIBRARY="$line32" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

echo "== the Wine prefix"
"$root/scripts/windows-prefix.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all
# One server and one set of Wine's services for the whole run, instead of
# one per program; both are ended on the way out.
trap '/usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1

for preset in win32 win64; do
  echo "== tests under Wine: $preset"
  ctest --test-dir "build-$preset" --output-on-failure -j "$jobs"
  # How many results the real-time tests excused for a machine stall.
  grep -h '^\[stall\] .*timing-dependent results excused' \
    "build-$preset/Testing/Temporary/LastTest.log" |
    sed "s/^/$preset: /" || true
done

echo "== dist"
rm -rf dist/x86 dist/x64 dist/debug dist/hosts dist/examples dist/python \
  dist/README-Windows.md dist/pelcor-*-windows.zip \
  dist/pelcor-*-py3-none-win*.whl
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win64/CMakeCache.txt)
[[ -n $version ]] || fail "no project version in build-win64/CMakeCache.txt"
for preset in win32 win64; do
  cmake --install "build-$preset" --prefix "$root/dist" >/dev/null
done
for arch in x86 x64; do
  for f in Pelcor.DLL Pelcor.lib libpelcor.dll.a Pelcor.def pelcor.h pelcor.exe; do
    [[ -f dist/$arch/$f ]] || fail "dist/$arch/$f is missing"
  done
  # The tests ran on the build's files; what ships is stripped: the exports
  # and version record again, on the copy.
  /usr/bin/python3 tests/windows/win_pe_check.py "dist/$arch/Pelcor.DLL" \
    "dist/$arch/Pelcor.def" "$arch" || fail "dist/$arch/Pelcor.DLL: see above"
done
# The stripped pelcor.exe loads the stripped DLL beside it and calls into
# it: COM4 leads nowhere, so InitComm gives 1 and the command exits 3.
com4=$prefix/dosdevices/com4
ln -sfn /nonexistent/tty "$com4"
for arch in x86 x64; do
  status=0
  said=$("$root/scripts/windows-run.sh" --prefix "$prefix" --arch "$arch" \
    "dist/$arch/pelcor.exe" ping --port 4 2>&1) || status=$?
  [[ $status == 3 && $said == *"InitComm(4) = 1: COM4 would not open"* ]] ||
    fail "dist/$arch/pelcor.exe ping --port 4: exit $status, expected 3 and InitComm(4) = 1: $said"
done
rm -f "$com4"
echo "dist/x86 and dist/x64: $(ls dist/x86 | tr '\n' ' ')"
echo "bytes: $(stat -c '%n %s,' dist/x{86,64}/{Pelcor.DLL,pelcor.exe} | tr '\n' ' ')"

echo "== the Python wheels"
# The package with the stripped DLL of each bitness inside, into dist/;
# checked statically, since no Windows Python runs here.
/usr/bin/python3 python/build_wheels.py dist --win32 dist/x86/Pelcor.DLL \
  --win-amd64 dist/x64/Pelcor.DLL >/dev/null
for pair in x86:win32 x64:win_amd64; do
  arch=${pair%%:*} wheel=dist/pelcor-$version-py3-none-${pair#*:}.whl
  /usr/bin/python3 tests/windows/win_wheel_check.py "$wheel" \
    "dist/$arch/Pelcor.DLL" "dist/$arch/Pelcor.def" "$arch" ||
    fail "$wheel: see above"
done

echo "== the Windows zip"
# The host kits and the examples go whole, as they are in the tree, less
# what only a checkout or a Python run leaves (.git* files, caches).
mkdir -p dist/hosts
for kit in csharp vba labview; do
  [[ -d hosts/$kit ]] || fail "hosts/$kit is missing"
  cp -R "hosts/$kit" dist/hosts/
done
cp hosts/README.md dist/hosts/
[[ -d examples ]] || fail "examples/ is missing"
cp -R examples dist/
# The Python package: its wheels, for `pip install` of one file, and its
# sources, for `pip install python`.
mkdir -p dist/python
cp -R python/pyproject.toml python/README.md python/pelcor dist/python/
cp dist/pelcor-"$version"-py3-none-win{32,_amd64}.whl dist/python/
find dist/hosts dist/examples dist/python \( -name __pycache__ -o -name '.git*' \
  -o -name '*.egg-info' \) -prune -exec rm -rf {} +
cp hosts/README-Windows.md dist/README-Windows.md

zip=pelcor-$version-windows.zip
shipped=(x86 x64 hosts examples python README-Windows.md)
# Python's zipfile, deflated, paths relative to dist/; dist/debug stays out.
(cd dist && /usr/bin/python3 - "$zip.part" "${shipped[@]}" <<'PY'
import os
import sys
import zipfile

name, *tops = sys.argv[1:]
with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as zf:
    for top in tops:
        if os.path.isfile(top):
            zf.write(top)
            continue
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for f in sorted(files):
                zf.write(os.path.join(folder, f))
PY
)
mv "dist/$zip.part" "dist/$zip"

# The zip holds exactly what was laid out to ship, and at least these.
listed=$(/usr/bin/python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad:
    sys.exit(f"{sys.argv[1]}: {bad} is damaged")
print("\n".join(sorted(z.namelist())))' "dist/$zip") || fail "dist/$zip does not read back"
laid=$(cd dist && find "${shipped[@]}" -type f | LC_ALL=C sort)
listed=$(LC_ALL=C sort <<<"$listed")
[[ $listed == "$laid" ]] ||
  fail "dist/$zip differs from what dist/ laid out: $(diff <(echo "$laid") <(echo "$listed") || true)"
for f in README-Windows.md hosts/README.md hosts/vba/README.md hosts/vba/Pelcor.bas \
  hosts/labview/README.md python/pyproject.toml python/pelcor/__init__.py \
  python/pelcor/py.typed python/pelcor-"$version"-py3-none-win{32,_amd64}.whl \
  {x86,x64}/{Pelcor.DLL,Pelcor.lib,libpelcor.dll.a,Pelcor.def,pelcor.h,pelcor.exe}; do
  grep -qxF "$f" <<<"$listed" || fail "$f is missing from dist/$zip"
done
for folder in hosts/csharp examples; do
  grep -q "^$folder/" <<<"$listed" || fail "$folder/ is missing from dist/$zip"
done
echo "dist/$zip: $(wc -l <<<"$listed") files, $(du -k "dist/$zip" | cut -f1) KB"

echo "test-windows: passed in $(($(date +%s) - started)) s"
