#!/usr/bin/env bash
# ./kelvane.sh fuzz [seconds]: builds every fuzz target of Host/Fuzz with
# clang's libFuzzer into build/fuzz, runs them all for SECONDS each (default
# 60), as many at once as there are cores, and prints one line per target,
#   NAME: N execs, cov C, K crashes
# then "T/T fuzz targets clean". Each target grows its corpus in
# build/fuzz/corpus/NAME, starting from Host/Fuzz/corpus/NAME. An input that
# crashes, leaks, trips a sanitizer or hangs is copied into
# Host/Fuzz/regressions/NAME/, which ctest replays from then on; the run then
# exits 1. An input hangs after 60 s: a boot of the image on a board whose PM
# timer decodes nowhere reads the timer a million times through trapped port
# reads, which takes several seconds on a loaded machine without hanging.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: seconds must be a positive whole number, got \"$seconds\"" >&2
  exit 2
fi

# The build is quiet unless it fails; then its output says why.
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! { cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DKELVANE_FUZZ=ON &&
       cmake --build build/fuzz; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "fuzz: the clang build in build/fuzz failed (above)" >&2
  exit 1
fi

mapfile -t targets < <(find build/fuzz/Host/Fuzz -maxdepth 1 -type f -name '*Fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built in build/fuzz/Host/Fuzz" >&2
  exit 1
fi

run_one() {
  local exe=$1 name
  name=$(basename "$exe" Fuzz)
  local work=build/fuzz/run/$name
  rm -rf "$work"
  mkdir -p "$work/artifacts" "build/fuzz/corpus/$name" "Host/Fuzz/corpus/$name"
  # libFuzzer stops at a failing input; it starts again on the grown corpus
  # for the time that is left, so one run can find several.
  local deadline=$((SECONDS + seconds)) starts=0 left
  while left=$((deadline - SECONDS)); [ "$left" -gt 0 ] && [ "$starts" -lt 10 ]; do
    starts=$((starts + 1))
    if "$exe" -max_total_time="$left" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" \
        "build/fuzz/corpus/$name" "Host/Fuzz/corpus/$name" >>"$work/log" 2>&1; then
      break
    fi
  done
}

jobs=$(nproc)
for exe in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$exe" &
done
wait

clean=0
for exe in "${targets[@]}"; do
  name=$(basename "$exe" Fuzz)
  work=build/fuzz/run/$name
  # Executions of every start added up; coverage as the last start ended.
  execs=$(awk '/stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "$work/log")
  cov=$(grep -oE ' cov: [0-9]+' "$work/log" | tail -1 | grep -oE '[0-9]+' || true)
  failures=0
  # Slow inputs are only noted by libFuzzer; the rest are failures.
  for f in "$work"/artifacts/crash-* "$work"/artifacts/leak-* "$work"/artifacts/timeout-* "$work"/artifacts/oom-*; do
    [ -f "$f" ] || continue
    mkdir -p "Host/Fuzz/regressions/$name"
    cp "$f" "Host/Fuzz/regressions/$name/"
    failures=$((failures + 1))
  done
  echo "$name: ${execs:-0} execs, cov ${cov:-0}, $failures crashes"
  [ "$failures" -eq 0 ] && [ "$execs" -gt 0 ] && clean=$((clean + 1))
done
echo "$clean/${#targets[@]} fuzz targets clean"
[ "$clean" -eq ${#targets[@]} ]
