#!/usr/bin/env bash
# Benchmarks: builds the targets they need in the presets' own trees and runs them; not part of
# the tests' pass/fail. Each figure is a ratio against a baseline measured in the same run; copy
# the summary into BENCHMARKS.md with the machine and date.
#   tools/bench.sh [native|wine|copy|companions|files|backup|all]    (default all)
#   native: settings reader vs a memchr line split (Google Benchmark, preset native-release)
#   wine:   a whole backupm run with a do-nothing LHA.exe vs a program that only starts and waits
#           for the same LHA.exe (hyperfine, wineserver kept alive)
#   copy:   the destination copy of a 1 GiB archive vs cp + sync of the same file on the same disk
#   companions: LHA.exe and 7-zip64.dll (ZIP, 7z) under Wine vs zip -6 and 7zz on the host-like
#           corpus, CPU and size ratios side by side, every side on one processor; and the 7z
#           wall time on both cores (bench/compare.py)
#   files:  the floor (only reading what the masks take), the same bytes as one file and each
#           format at 1 000, 5 000 and 20 000 small icons (50 000 with BACKUPM_BENCH_50K=1)
#   backup: backupm.exe on the corpus in each format vs the native peer of the format
#   BACKUPM_BENCH_CORPUS  the host-like folder (default: made by tools/hostlike_corpus.py
#           --size-mib BACKUPM_BENCH_MIB (default 100) in BACKUPM_BENCH_BUILD/bench-corpora)
#   BACKUPM_BENCH_RUNS  runs of each side of companions, files and backup (default 3)
#   BACKUPM_BENCH_BUILD  where the scratch folders of the Wine runs go (default build)
#   BACKUPM_BENCH_WINEPREFIX  the Wine prefix of the runs (default a prefix of their own)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
what=${1:-all}
out=${BACKUPM_BENCH_BUILD:-$root/build}
jobs=$(nproc)
summary=()

calc() { /usr/bin/python3 -c "print($1)"; }

mean_of() {  # mean_of HYPERFINE_JSON INDEX
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"
}

run_native() {
  cmake --preset native-release >/dev/null
  cmake --build --preset native-release -j "$jobs" --target line_reader_bench >/dev/null
  local json="$root/build/native-release/line_reader.json"
  "$root/build/native-release/bin/line_reader_bench" --benchmark_out="$json" --benchmark_out_format=json
  summary+=("$(/usr/bin/python3 - "$json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
lines = ["settings reader vs memchr split (goal >= 0.5x; peak heap <= longest line + constant):"]
per_byte = {}
for r in rows:
    shape, mib, decoder = (int(p.split(":")[1]) for p in r["name"].split("/")[1:4])
    label = ("no key, short lines" if shape == 0 else "one line") + \
        ["", ", table decoder", ", one-pass search"][decoder]
    if decoder != 1:
        per_byte.setdefault(label, {})[mib] = r["real_time"] / mib
    lines.append(f"  {label:35} {mib:4} MiB: ratio {r['ratio_to_memchr']:.2f}x "
                 f"(reader {r['reader_MiB_per_s']:.0f} MiB/s, memchr {r['memchr_MiB_per_s']:.0f} MiB/s), "
                 f"peak heap {r['peak_heap_MiB'] * 1024:.1f} KiB, longest line {r['longest_line_MiB'] * 1024:.2f} KiB")
for label, t in per_byte.items():
    lines.append(f"  {label:35} time per MiB at 256 MiB / at 64 MiB: {t[256] / t[64]:.2f} (1.00 = linear)")
print("\n".join(lines))
PY
)")
}

build_windows() {
  # The same tree as the tests' and tools/backup.sh's: nothing here is built twice.
  cmake --preset mingw-release >/dev/null
  cmake --build --preset mingw-release -j "$jobs" --target backupm bench_lha_nothing \
    bench_lha_sized bench_minimal_runner bench_minimal_runner_ole bench_floor_reader lha_program \
    sevenzip_dll sz_driver >/dev/null
  # A prefix of its own, so that stopping its wineserver at the end leaves other Wine work alone.
  export WINEPREFIX=${BACKUPM_BENCH_WINEPREFIX:-$HOME/.cache/backupm/bench-wineprefix}
  . tools/wine-env.sh
  trap wine_env_stop EXIT
  wine_env_start
  mkdir -p "$out"
  scratch=$(mktemp -d "$out/bench-run.XXXXXX")
  trap 'rm -rf "$scratch"; wine_env_stop' EXIT
}

run_wine() {
  local bin="$root/build/mingw-release/bin" bench="$root/build/mingw-release/bench"
  mkdir -p "$scratch/run" "$scratch/minimal"
  cp "$bin/backupm.exe" "$bench/lha_nothing/LHA.exe" "$scratch/run/"
  printf 'Backup format=0\r\n' >"$scratch/run/SETTINGS.ZKF"
  cp "$bench/runner/bench_minimal_runner.exe" "$bench/runner/bench_minimal_runner_ole.exe" \
    "$bench/lha_nothing/LHA.exe" "$scratch/minimal/"
  local json="$scratch/wine.json"
  hyperfine -N --warmup 5 --runs 40 --export-json "$json" \
    -n backupm "wine $scratch/run/backupm.exe" \
    -n minimal "wine $scratch/minimal/bench_minimal_runner.exe" \
    -n minimal+ole "wine $scratch/minimal/bench_minimal_runner_ole.exe"
  local run minimal ole
  run=$(mean_of "$json" 0)
  minimal=$(mean_of "$json" 1)
  ole=$(mean_of "$json" 2)
  summary+=("$(printf 'whole run under Wine vs start-and-wait (goal <= 1.05x): %.3fx (backupm %.1f ms, minimal %.1f ms); vs start-and-wait after the same OLE/COM/common-controls start-up: %.3fx (%.1f ms)' \
    "$(calc "$run / $minimal")" "$(calc "$run * 1000")" "$(calc "$minimal * 1000")" \
    "$(calc "$run / $ole")" "$(calc "$ole * 1000")")")
}

run_copy() {
  local bin="$root/build/mingw-release/bin" bench="$root/build/mingw-release/bench"
  mkdir -p "$scratch/with" "$scratch/without" "$scratch/dest"
  for d in with without; do
    cp "$bin/backupm.exe" "$bench/lha_sized/LHA.exe" "$scratch/$d/"
    printf 'Backup format=0\r\n' >"$scratch/$d/SETTINGS.ZKF"
  done
  printf '%s\r\n' "$(winepath -w "$scratch/dest")" >"$scratch/with/Zererudo.zkf"
  local json="$scratch/copy.json"
  export BACKUPM_BENCH_ARCHIVE_MIB=1024
  # The copy's time is a difference of two runs; cp gets the same treatment (a run without a
  # destination, then cp of its archive), so that both copies follow a 1 GiB write and meet the
  # same write-back of dirty pages. Each run starts after a sync.
  hyperfine -N --warmup 1 --runs 8 --prepare sync --export-json "$json" \
    -n with-copy "wine $scratch/with/backupm.exe" \
    -n without-copy "wine $scratch/without/backupm.exe" \
    -n without-copy+cp "bash -c 'wine $scratch/without/backupm.exe && cp $scratch/without/BACKUPM*.LZH $scratch/dest/cp-copy.LZH && sync $scratch/dest/cp-copy.LZH'"
  ls -l "$scratch/dest" >&2
  local with without plain
  with=$(mean_of "$json" 0)
  without=$(mean_of "$json" 1)
  plain=$(mean_of "$json" 2)
  summary+=("$(printf 'destination copy of 1 GiB vs cp + sync (goal <= 1.0x): %.2fx (backupm copy = run with destination - run without: %.0f ms; cp + sync = run without + cp + sync - run without: %.0f ms)' \
    "$(calc "($with - $without) / ($plain - $without)")" "$(calc "($with - $without) * 1000")" \
    "$(calc "($plain - $without) * 1000")")")
}

compare() {  # compare PART: bench/compare.py on the built companions, in the scratch folder
  local bin="$root/build/mingw-release/bin" programs="$scratch/programs" corpora="$out/bench-corpora"
  mkdir -p "$programs" "$corpora"
  cp "$bin/backupm.exe" "$bin/LHA.exe" "$bin/7-zip64.dll" "$bin/sz_driver.exe" \
    "$root/build/mingw-release/bench/runner/floor_reader.exe" "$programs/"
  local corpus=${BACKUPM_BENCH_CORPUS:-}
  if [ -z "$corpus" ] && [ "$1" != files ]; then
    local mib=${BACKUPM_BENCH_MIB:-100}
    corpus=$corpora/hostlike-$mib
    if [ ! -f "$corpus.complete" ]; then
      rm -rf "$corpus"
      /usr/bin/python3 tools/hostlike_corpus.py "$corpus" --size-mib "$mib"
      touch "$corpus.complete"
    fi
  fi
  local lines="$scratch/summary-$1.txt"
  BACKUPM_BENCH_SUMMARY=$lines /usr/bin/python3 bench/compare.py "$1" --programs "$programs" \
    --scratch "$scratch/$1" --cache "$corpora" --runs "${BACKUPM_BENCH_RUNS:-3}" \
    ${corpus:+--corpus "$corpus"}
  summary+=("$(cat "$lines")")
}

case $what in
  native) run_native ;;
  wine) build_windows; run_wine ;;
  copy) build_windows; run_copy ;;
  companions | files | backup) build_windows; compare "$what" ;;
  all)
    run_native
    build_windows
    run_wine
    run_copy
    compare companions
    compare files
    compare backup
    ;;
  *) echo "usage: tools/bench.sh [native|wine|copy|companions|files|backup|all]" >&2; exit 2 ;;
esac

echo
echo "== summary ($(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs))"
printf '%s\n' "${summary[@]}"
