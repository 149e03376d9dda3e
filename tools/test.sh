#!/usr/bin/env bash
# Runs the ctest entries of already built trees (tools/build.sh builds them): the pure logic
# natively under AddressSanitizer and UBSan, and the Windows build under Wine, in one Wine prefix
# with a virtual display and a wineserver kept alive for the whole run.
#   tools/test.sh [PRESET...]     (default: native-asan mingw-release)
#   BACKUPM_JOBS  parallel tests (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(native-asan mingw-release)
for preset in "${presets[@]}"; do
  if [ ! -f "build/$preset/CTestTestfile.cmake" ]; then
    echo "test: build/$preset is not built; run tools/build.sh $preset first" >&2
    exit 2
  fi
done

case " ${presets[*]} " in
  *" mingw-"*)
    . tools/wine-env.sh
    trap wine_env_stop EXIT
    wine_env_start
    ;;
esac

status=0
for preset in "${presets[@]}"; do
  echo "== tests: $preset"
  ctest --preset "$preset" -j "${BACKUPM_JOBS:-$(nproc)}" || status=1
done
exit $status
