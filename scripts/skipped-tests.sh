#!/usr/bin/env bash
# Prints one line for each test that the last ctest run in each given build folder skipped, with
# the reason the test gave (GoogleTest's skip message, its lines joined by "; "), so that no skip
# goes unseen at the end of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
skipped=0
for dir in "$@"; do
  log="$dir/Testing/Temporary/LastTest.log"
  [[ -f $log ]] || continue
  lines=$(awk -v build="$dir" '
    /^[^ \[].*: Skipped$/ { reason = ""; capturing = 1; next }
    capturing && /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
      print "skipped in " build ": " $4 ": " (reason == "" ? "no reason given" : reason)
      capturing = 0
      next
    }
    capturing {
      line = $0
      sub(/^ +/, "", line)
      reason = reason == "" ? line : reason (reason ~ /:$/ ? " " : "; ") line
    }
  ' "$log")
  if [[ -n $lines ]]; then
    echo "$lines"
    skipped=$((skipped + $(wc -l <<<"$lines")))
  fi
done
[[ $skipped -gt 0 ]] || echo "no test was skipped"
