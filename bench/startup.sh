#!/usr/bin/env bash
# Start-up cost of `lurvane --help` and `brevick --help` against a trivial program that loads
# the same shared libraries: wall time per run (mean of many runs) and peak resident memory
# (GNU time -v). Goal: each tool within twice the trivial program's time and under 8 MB.
# Usage: bash bench/startup.sh [BUILD_DIR] [RUNS]   (default build, 200 runs; TOOLS picks tools)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
[ -x /usr/bin/time ] || { echo "GNU time is missing: bash scripts/install-deps.sh"; exit 1; }
tools=(${TOOLS:-lurvane brevick})
cmake --build "$build" -j 3 --target "${tools[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The baseline: main() { return 0; }, linked against every shared library the tool loads, kept
# even though nothing calls them, so the dynamic loader does the same work.
trivial_for() {
  local tool=$1 libs=()
  while read -r lib; do libs+=("$lib"); done < <(ldd "$build/$tool" | awk '$3 ~ /^\// {print $3}')
  printf 'int main() { return 0; }\n' >"$work/trivial.cpp"
  g++ -O2 "$work/trivial.cpp" -o "$work/trivial_$tool" -Wl,--no-as-needed "${libs[@]}"
  echo "$work/trivial_$tool"
}

# Mean wall time of one run, in microseconds.
mean_us() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}

# Highest "Maximum resident set size" over five runs, in KB.
peak_kb() {
  local peak=0 kb
  for _ in 1 2 3 4 5; do
    kb=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$peak"
}

status=0
printf '%-8s %12s %12s %7s %12s %12s\n' tool "help (us)" "trivial (us)" ratio "help RSS KB" "trivial KB"
for tool in "${tools[@]}"; do
  trivial=$(trivial_for "$tool")
  # Warm the page cache before measuring.
  "$build/$tool" --help >/dev/null; "$trivial"
  t_help=$(mean_us "$build/$tool" --help)
  t_trivial=$(mean_us "$trivial")
  m_help=$(peak_kb "$build/$tool" --help)
  m_trivial=$(peak_kb "$trivial")
  ratio=$(awk -v a="$t_help" -v b="$t_trivial" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s %12s %12s %7s %12s %12s\n' "$tool" "$t_help" "$t_trivial" "$ratio" "$m_help" "$m_trivial"
  if awk -v r="$ratio" 'BEGIN { exit !(r > 2.0) }'; then
    echo "  $tool --help takes more than twice the trivial program's time"; status=1
  fi
  if [ "$m_help" -ge 8192 ]; then echo "  $tool --help peaks at 8 MB or more"; status=1; fi
done
exit $status
