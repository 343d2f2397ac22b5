#!/usr/bin/env bash
# Builds lurvane and runs it with the given arguments. Only what lurvane needs is installed and
# built; the tests and the benchmarks are switched off here and back on by scripts/test.sh, which
# shares the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
# Ninja compiles a program's own objects beside its libraries' rather than after them. Only a
# new build folder takes it: one already configured keeps its generator.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKESTRIN_BENCH=OFF \
  >/dev/null
cmake --build build -j "$(nproc)" --target lurvane
exec build/lurvane "$@"
