#!/usr/bin/env bash
# Builds kestrin and runs the whole test suite twice: once as built, once under
# AddressSanitizer + UndefinedBehaviorSanitizer. Fails on any failing test or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== build and test"
run_suite build
echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKESTRIN_SANITIZE=ON -DKESTRIN_BENCH=OFF
echo "== fuzz every parser of peer input and both exchanges for a bounded time"
bash scripts/fuzz.sh
