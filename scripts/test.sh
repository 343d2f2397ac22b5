#!/usr/bin/env bash
# Checks the formatting, builds kestrin and runs the whole test suite twice: once as built, once
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the fuzz gate. Fails on any failing
# test, sanitizer report or fuzz finding. KESTRIN_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --all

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
echo "== fuzz every parser of peer input and both exchanges: the corpora, then fixed runs"
bash scripts/fuzz.sh
