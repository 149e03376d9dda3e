#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one for a bounded time, starting from
# its checked-in corpus. New inputs go to a scratch folder, never into the checked-in corpus.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 25 s, every target)
# A target that finds a crash or a broken property stops; its input is kept in the scratch
# folder's artifacts/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true
build=${BACKUPM_FUZZ_BUILD:-build/fuzz}
scratch=${BACKUPM_FUZZ_SCRATCH:-$build/fuzz-runs}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$build"/bin/fuzz_*; do targets+=("$(basename "$program" | sed 's/^fuzz_//')"); done
fi
export LHASA=${LHASA:-$(command -v lhasa || true)}
export SEVENZIP=${SEVENZIP:-$(command -v 7zz || true)}

failed=()
for target in "${targets[@]}"; do
  program="$build/bin/fuzz_$target"
  seeds="fuzz/corpus/$target"
  work="$scratch/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "== fuzz $target: ${seconds}s"
  if "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$work/log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/log" | tail -2 || true
  else
    echo "FUZZ FAILURE in $target: see $work/log; input kept in $work/artifacts/"
    grep -E 'property violated|ERROR: |SUMMARY' "$work/log" | head -5 || true
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
