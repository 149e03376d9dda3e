#!/usr/bin/env bash
# Builds everything and runs every test: static checks, a bounded fuzzing run, the pure logic
# natively under AddressSanitizer and UBSan, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

jobs=$(nproc)
for preset in mingw-release native-asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
echo "== static checks"
tools/checks.sh || status=1
echo "== fuzzing"
tools/fuzz.sh "${BACKUPM_FUZZ_SECONDS:-20}" || status=1

. tools/wine-env.sh
trap wine_env_stop EXIT
wine_env_start

for preset in native-asan mingw-release; do
  echo "== tests: $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
