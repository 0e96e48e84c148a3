#!/usr/bin/env bash
# Builds the library and runs every test suite:
#   1. the native build's suites (scripted port, simulated device, ptys),
#      then the Python wheels for Linux and any system, and the Debian
#      package, into dist/,
#   2. the same suites built with AddressSanitizer and UBSan,
#   3. the library called from several threads, under ThreadSanitizer,
#   4. the export fuzzer for a bounded time from its corpus,
#   5. mutation: small faults planted in the library's sources one at a
#      time, each of which a suite must catch (tests/mutation/run.py),
#   6. Pelcor.DLL for 32- and 64-bit Windows (MinGW-w64), its checks and
#      suites under Wine, and the dist/ layout with the Windows wheels
#      (scripts/test-windows.sh).
# Usage: ./run-tests.sh            (everything)
#        ./run-tests.sh native     (one stage: native, sanitize, threads,
#                                   fuzz, mutation, windows)
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
stages=("$@")
((${#stages[@]})) || stages=(native sanitize threads fuzz mutation windows)

stage() { echo; echo "=== $* ==="; }

# The suites on the virtual clock run side by side; those that touch real
# time (ptys, the command-line program) run one at a time, so that a busy
# core does not stretch a 12 ms reply window.
realtime='^(Pty|Cli|Net|Serve|Package)\.|^Sim\.(Pty|Rfc2217)'
run_ctest() {
  local skip=${2:-^$} status=0
  # A call that never returns fails its test in two minutes, not in ctest's
  # default 25 (tests that need longer say so).
  ctest --test-dir "$1" --output-on-failure --timeout 120 -j "$jobs" \
    -E "$realtime|$skip"
  ctest --test-dir "$1" --output-on-failure --timeout 120 -j 1 \
    -R "$realtime" -E "$skip" || status=$?
  # How many results each real-time suite excused for a machine stall.
  cat "$1"/tests/stall-tally/*.summary 2>/dev/null || true
  return "$status"
}

native() {
  stage "native build and tests"
  # Laid out for /usr, as the Debian package is (Package.Debian makes it from
  # this build); nothing is installed there: the install test uses a
  # scratch prefix.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build build -j "$jobs"
  run_ctest build
  # The wheels that Cli.PythonWheels installed and ran, from the same
  # library: the package alone, and with libpelcor.so inside.
  rm -f dist/pelcor-*-py3-none-any.whl dist/pelcor-*-py3-none-manylinux_*.whl
  /usr/bin/python3 python/build_wheels.py dist --pure \
    --linux build/libpelcor.so.2
  # The package that Package.Debian made and checked, into dist/.
  local debs=(build/tests/package/cpack/pelcor_*.deb)
  [[ -f ${debs[0]} ]] || { echo "native: no Debian package was made" >&2; exit 1; }
  mkdir -p dist
  rm -f dist/pelcor_*.deb
  cp "${debs[@]}" dist/
  echo "dist/${debs[0]##*/}"
}

sanitize() {
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  # The install check builds plain hosts against the library, and the
  # Python client, package and wheels, the C# kit (under Mono) and the
  # examples load it into hosts that are not sanitized: a sanitized library
  # cannot load into those, and all are checked natively.
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
  cmake --build build-asan -j "$jobs"
  # The simulated line's library is preloaded into the tests' hosts, and
  # `pelcor sim` hands it to the commands it serves: ASan's runtime may then
  # not come first among the preloaded libraries.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan 'InstallServes|Python(Client|Package|Wheels)|CSharp|Examples'
}

threads() {
  stage "several threads at once, under ThreadSanitizer"
  # The library and the test host only: the simulated line's library is
  # plain C that the host preloads, and synchronises with the device
  # through shared memory, which the sanitizer cannot follow.
  local flags="-fsanitize=thread -fno-omit-frame-pointer"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELCOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" >/dev/null
  cmake --build build-tsan -j "$jobs" --target pelcor_pty_library_tests \
    pelcor_simline
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan \
    --output-on-failure --timeout 120 -j 1 -R 'Pty\.ThreadsTest'
}

fuzz() {
  stage "export fuzzer, ${PELCOR_FUZZ_SECONDS:-60} s"
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPELCOR_FUZZ=ON -DPELCOR_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
  cmake --build build-fuzz -j "$jobs" --target pelcor_export_fuzzer
  # New inputs go to a scratch folder; the committed corpus stays as it is.
  local scratch
  scratch=$(mktemp -d)
  ./build-fuzz/tests/fuzz/pelcor_export_fuzzer -max_total_time="${PELCOR_FUZZ_SECONDS:-60}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$scratch" tests/fuzz/corpus
  rm -rf "$scratch"
}

mutation() {
  stage "mutation: small faults planted in the library, each caught"
  /usr/bin/python3 tests/mutation/run.py
}

windows() {
  stage "Windows DLLs under Wine"
  ./scripts/test-windows.sh
}

for s in "${stages[@]}"; do
  "$s"
done
echo
echo "all test stages passed: ${stages[*]}"
