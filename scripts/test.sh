#!/usr/bin/env bash
# Checks the formatting, builds kestrin and runs the whole test suite twice: once as built, once
# under AddressSanitizer + UndefinedBehaviorSanitizer; then the tests that run the programs under
# ThreadSanitizer, then the fuzz gate. Fails on any failing test, sanitizer report or fuzz
# finding. KESTRIN_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --all
# As in scripts/run.sh: Ninja for a new build folder, the generator it has for an existing one.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

echo "== formatting"
bash scripts/check-format.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  # Testing on explicitly: scripts/run.sh turns it off in the build folder the two share.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DKESTRIN_WERROR="${KESTRIN_WERROR:-OFF}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== build and test"
run_suite build -DKESTRIN_BENCH=ON
echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKESTRIN_SANITIZE=ON -DKESTRIN_BENCH=OFF
echo "== the programs and the tests that run them under ThreadSanitizer"
# The programs have three kinds of threads (the runtime's, the blocking pool's, the mDNS
# responder's); these are the tests that start them, a parameterized test's names led by its
# instantiation ("Changes/LurvaneOnALink.…"), the blocking pool's own, and OPACK's, whose decoder
# keeps its hashing state per thread (a state shared by mistake is reported here on every run;
# the plain build sees its wrong values only when the threads happen to overlap). A report ends the
# reporting process (exit status 66, which each test checks) and is also kept in a file: any file
# there fails the run, whichever process wrote it.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIN_WERROR="${KESTRIN_WERROR:-OFF}" -DKESTRIN_TSAN=ON -DKESTRIN_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target lurvane brevick kestrin_tests
tsan_reports=$(mktemp -d)
TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$tsan_reports/report" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^([A-Za-z]+/)?(Lurvane|BrevickTest|LurvaneOnALink|RunBlocking|Opack)\.'
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "ThreadSanitizer reports above" >&2
  exit 1
fi
rm -r "$tsan_reports"
echo "== fuzz every parser of peer input and both exchanges: the corpora, then fixed runs"
bash scripts/fuzz.sh
echo "== skipped tests, each with its reason"
bash scripts/skipped-tests.sh build build-asan build-tsan
