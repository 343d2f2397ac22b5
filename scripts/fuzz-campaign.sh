#!/usr/bin/env bash
# A long fuzzing campaign: every target (or those named) for SECONDS each (default one hour),
# carrying on past findings and keeping the grown corpus in fuzz-build/corpus/ for the next run.
# Usage: bash scripts/fuzz-campaign.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
shift || true
FUZZ_SECONDS=$seconds FUZZ_KEEP_GOING=1 exec bash scripts/fuzz.sh "$@"
