#!/usr/bin/env bash
# Static checks, each printing PASS or FAIL:
#   1. the Windows build with clang as a second compiler (warnings are errors), in its own tree,
#   2. clang-tidy with the checked-in .clang-tidy, on the pure code (a native compile database,
#      configured but not built) and on the Windows code (the clang build's compile database),
#   3. cppcheck,
#   4. clang-format with the checked-in .clang-format, on every tracked C++ file.
# A failure shows its findings and the full log's path, and the script exits non-zero when any
# step failed.
#   BACKUPM_CHECKS_BUILD  folder of both trees and the logs (default build/checks)
#   BACKUPM_CHECKS_COMPANIONS  also check companions/ (default 1; set 0 to check only the
#                              project's own code)
set -uo pipefail
cd "$(dirname "$0")/.." || exit
root=$(pwd)
out=${BACKUPM_CHECKS_BUILD:-build/checks}
jobs=$(nproc)
mkdir -p "$out"
failed=()

step() {  # step NAME LOG COMMAND...: runs COMMAND, reports PASS/FAIL with the log's findings
  local name=$1 log=$2
  shift 2
  local start=$SECONDS
  if "$@" >"$log" 2>&1; then
    echo "checks: PASS $name ($((SECONDS - start)) s)"
  else
    echo "checks: FAIL $name ($((SECONDS - start)) s) -- findings (full log: $log):"
    grep -E 'error|warning|style|performance|portability' "$log" | grep -v '^[0-9]* warnings\? generated' \
      | head -40 | sed 's/^/    /'
    failed+=("$name")
  fi
}

pure_sources=(backup/src/*.cpp backup/testing/*.cpp archivers/src/*.cpp fuzz/*.cpp bench/*.cpp)
windows_sources=(backup/win/*.cpp archivers/win/*.cpp tests/fakes/*.cpp bench/win/*.cpp)
check_dirs=(backup archivers support tests/fakes tests/unit fuzz bench)
# A source that includes windows.h is checked with the Windows build's compile database.
split_by_platform() {
  local f
  while IFS= read -r f; do
    if grep -q '#include <windows.h>' "$f"; then windows_sources+=("$f"); else pure_sources+=("$f"); fi
  done < <(find "$@" -name '*.cpp' | sort)
}
split_by_platform tests/unit
if [ "${BACKUPM_CHECKS_COMPANIONS:-1}" = 1 ]; then
  split_by_platform companions
  check_dirs+=(companions)
fi

# Configured only, never built: tidy needs the compile database of every pure source, the
# benchmarks' included, which no built native tree holds.
configure_native() {
  cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DBACKUPM_BENCHMARKS=ON -DBUILD_TESTING=ON
}
build_clang_mingw() {
  cmake -S . -B "$out/clang-mingw" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-clang-mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=ON &&
    cmake --build "$out/clang-mingw" -j "$jobs"
}
tidy() {  # tidy DATABASE_DIR FILES...
  local db=$1
  shift
  printf '%s\n' "$@" | xargs -P "$jobs" -n 2 clang-tidy -p "$db" --quiet
}
cppcheck_all() {
  cppcheck --std=c++20 --language=c++ --enable=warning,performance,portability --inline-suppr \
    --error-exitcode=1 --quiet -j "$jobs" --suppress=missingIncludeSystem --library=googletest \
    -I backup/include -I backup/testing/include -I archivers/include -I support/include \
    -D_WIN32 -DUNICODE -D_UNICODE "${check_dirs[@]}"
}

check_format() {
  git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run -Werror
}

step "windows build with clang (-Werror)" "$out/clang-mingw.log" build_clang_mingw
step "configure native compile database" "$out/native-configure.log" configure_native
step "clang-tidy, pure code" "$out/tidy-pure.log" tidy "$out/native" "${pure_sources[@]}"
if [ -f "$out/clang-mingw/compile_commands.json" ]; then
  step "clang-tidy, windows code" "$out/tidy-windows.log" tidy "$out/clang-mingw" "${windows_sources[@]}"
else
  echo "checks: FAIL clang-tidy, windows code -- no compile database from the clang build"
  failed+=("clang-tidy, windows code")
fi
step "cppcheck" "$out/cppcheck.log" cppcheck_all
step "clang-format" "$out/format.log" check_format

if ((${#failed[@]})); then
  echo "checks: ${#failed[@]} step(s) failed: ${failed[*]}"
  exit 1
fi
echo "checks: all passed"
