#!/usr/bin/env bash
# Configures and builds the CMake presets it is given, each in build/<preset>.
#   tools/build.sh [PRESET...]     (default: mingw-release native-asan, the trees tools/test.sh runs)
#   BACKUPM_JOBS  parallel jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(mingw-release native-asan)
for preset in "${presets[@]}"; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "${BACKUPM_JOBS:-$(nproc)}"
done
