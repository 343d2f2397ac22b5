#!/usr/bin/env bash
# Fails when a C++ source of the repository differs from what clang-format makes of it under
# .clang-format, and names the files. The generated Unicode table is left as its generator
# writes it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' ':!src/unicode_escape_table.hpp')
clang-format --dry-run --Werror "${files[@]}"
echo "formatting: ${#files[@]} files as .clang-format lays them out"
