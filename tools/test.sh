#!/usr/bin/env bash
# Builds everything and runs every test: the Windows build under Wine, the pure logic natively
# under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

jobs=$(nproc)
for preset in mingw-release native-asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

. tools/wine-env.sh
trap wine_env_stop EXIT
wine_env_start

status=0
for preset in native-asan mingw-release; do
  echo "== tests: $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
