#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, ASan + UBSan) in fuzz-build/ and runs each one. Fails on
# any crash, sanitizer report, leak, hang or memory blow-up, and names the input that found it.
# By default this is the test command's gate: each target replays the checked-in corpora, then
# makes a fixed number of runs from a fixed seed in a fresh corpus, so one commit always gets one
# verdict. Setting FUZZ_SECONDS makes it a campaign instead: random seed, bounded by time, and
# the grown corpus kept in fuzz-build/corpus/ for the next one.
#   FUZZ_RUNS     runs per target in the gate (default 50000)
#   FUZZ_SEED     the gate's seed (default 1)
#   FUZZ_SECONDS  time per target of a campaign
#   FUZZ_JOBS     targets run side by side (default half the processors)
#   FUZZ_KEEP_GOING=1  keep fuzzing after a finding and collect them all (long campaigns)
# Arguments: the targets to run (default: all of fuzz/*_fuzz.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-}
runs=${FUZZ_RUNS:-50000}
seed=${FUZZ_SEED:-1}
jobs=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
build=fuzz-build

cmake -S . -B "$build" -DKESTRIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIN_WERROR="${KESTRIN_WERROR:-OFF}" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer

run_target() {
  local name=$1
  local work="$build/corpus/$name" findings="$build/findings/$name"
  local bound=(-max_total_time="$seconds") launch=()
  if [ -z "$seconds" ]; then
    # What a gate run adds must not carry over into the next verdict.
    work="$build/gate-corpus/$name"
    rm -rf "$work"
    # Without the periodic corpus reload and with the same addresses in every run (comparison
    # operands on the heap feed the mutator), a seed gives the same sequence of inputs.
    bound=(-runs="$runs" -seed="$seed" -reload=0)
    launch=("${fixed_addresses[@]}")
  fi
  mkdir -p "$work" "$findings"
  # New inputs go to the first folder only, so the seeds under tests/ stay as committed.
  local corpora=("$work")
  for dir in "tests/fuzz_corpus/$name" "tests/fuzz_regressions/$name"; do
    [ -d "$dir" ] && corpora+=("$dir")
  done
  local extra=()
  if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
    extra=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  # The exchanges have no time-outs of their own: an input that runs 10 s counts as a hang.
  "${launch[@]}" "$build/${name}_fuzz" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" \
    "${corpora[@]}" >"$build/logs/$name.log" 2>&1
}

fixed_addresses=()
if [ -z "$seconds" ]; then
  if setarch -R true 2>/dev/null; then
    fixed_addresses=(setarch -R)
  else
    echo "note: address randomisation cannot be turned off here; the gate may vary slightly"
  fi
fi

mkdir -p "$build/logs"
rm -rf "$build/findings"
declare -A pids=()
failed=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  if [ -n "$seconds" ]; then
    echo "fuzzing $name for ${seconds}s"
  else
    echo "fuzzing $name: $runs runs from seed $seed"
  fi
  run_target "$name" &
  pids[$name]=$!
done
for name in "${!pids[@]}"; do
  if ! wait "${pids[$name]}"; then failed+=("$name"); fi
  if compgen -G "$build/findings/$name/*" >/dev/null; then
    [[ " ${failed[*]} " == *" $name "* ]] || failed+=("$name")
  fi
done

for name in "${targets[@]}"; do
  # The last progress line: runs, coverage, corpus size (and in fork mode the findings).
  echo "$name: $(grep -E '^#[0-9]+' "$build/logs/$name.log" | tail -n 1)"
done

if [ "${#failed[@]}" -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "== $name found a fault; its log:"
    tail -n 60 "$build/logs/$name.log"
    echo "== inputs: $(ls "$build/findings/$name"/* 2>/dev/null | tr '\n' ' ')"
    echo "   keep each one under tests/fuzz_regressions/$name/ once fixed"
  done
  exit 1
fi
echo "fuzzing found nothing"
