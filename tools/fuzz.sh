#!/usr/bin/env bash
# Bounded fuzzing: runs each libFuzzer target of the built "fuzz" tree (tools/build.sh fuzz) for a
# bounded time, starting from its checked-in corpus. New inputs go to a scratch folder, never into
# the checked-in corpus.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 25 s, every target)
#   BACKUPM_FUZZ_BUILD    the built tree (default build/fuzz, the preset's own)
#   BACKUPM_FUZZ_SCRATCH  where new inputs and logs go (default BUILD/fuzz-runs)
# A target that finds a crash or a broken property stops; its input is kept in the scratch
# folder's artifacts/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true
build=${BACKUPM_FUZZ_BUILD:-build/fuzz}
scratch=${BACKUPM_FUZZ_SCRATCH:-$build/fuzz-runs}

if ! compgen -G "$build/bin/fuzz_*" >/dev/null; then
  echo "fuzz: no fuzz targets in $build; run tools/build.sh fuzz first" >&2
  exit 2
fi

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
