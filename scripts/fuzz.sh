#!/usr/bin/env bash
# ./kelvane.sh fuzz [seconds]: builds every fuzz target of Host/Fuzz with
# clang's libFuzzer into build/fuzz, runs them all for SECONDS each (default
# 60), as many at once as there are cores, and prints one line per target,
#   NAME: N execs, cov C, K crashes
# then "T/T fuzz targets clean" and "firmware coverage: C of T lines": the
# firmware lines (Include/, KitPkg/ and the *Pkg/ trees) that the union of
# every target's corpus reaches, measured by replaying the corpora with the
# coverage build of the same targets (clang source-based coverage, in
# build/fuzz-cov). `scripts/fuzz.sh --coverage [NAME...]` only measures, for
# the named targets (default: all) on the corpora as they are. Each target grows its corpus in
# build/fuzz/corpus/NAME, starting from Host/Fuzz/corpus/NAME. An input that
# crashes, leaks, trips a sanitizer or hangs is copied into
# Host/Fuzz/regressions/NAME/, which ctest replays from then on; the run then
# exits 1. An input hangs after 60 s: a boot of the image on a board whose PM
# timer decodes nowhere reads the timer a million times through trapped port
# reads, which takes several seconds on a loaded machine without hanging.
set -euo pipefail
cd "$(dirname "$0")/.."

# The firmware line coverage of the named targets' corpora: prints
# "firmware coverage: C of T lines".
llvm_tool() {
  local t
  for t in "$1" "$1-14"; do
    if command -v "$t" >/dev/null; then echo "$t"; return; fi
  done
  echo "fuzz: $1 (llvm) is not installed" >&2
  return 1
}

coverage() {
  local profdata cov log
  profdata=$(llvm_tool llvm-profdata) && cov=$(llvm_tool llvm-cov) || return 1
  log=$(mktemp)
  if ! { cmake -S . -B build/fuzz-cov -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
           -DCMAKE_CXX_FLAGS="-O1" -DKELVANE_FUZZ=ON -DKELVANE_FUZZ_COVERAGE=ON -DKELVANE_SANITIZE=OFF \
           -DKELVANE_IMAGE_TEST_BUILDS=OFF &&
         cmake --build build/fuzz-cov; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "fuzz: the coverage build in build/fuzz-cov failed (above)" >&2
    return 1
  fi
  rm -f "$log"
  local names=("$@") profiles=build/fuzz-cov/profiles objects=() name exe
  if [ ${#names[@]} -eq 0 ]; then
    mapfile -t names < <(find build/fuzz-cov/Host/Fuzz -maxdepth 1 -type f -name '*Fuzz' -perm -u+x -printf '%f\n' | sed 's/Fuzz$//' | sort)
  fi
  rm -rf "$profiles"
  mkdir -p "$profiles"
  for name in "${names[@]}"; do
    exe=build/fuzz-cov/Host/Fuzz/${name}Fuzz
    [ -x "$exe" ] || { echo "fuzz: no coverage build of $name" >&2; return 1; }
    objects+=(-object "$exe")
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    # %m: the executable and the host module each write their own profile.
    local inputs=()
    for d in "build/fuzz/corpus/$name" "Host/Fuzz/corpus/$name" "Host/Fuzz/regressions/$name"; do
      [ -d "$d" ] && inputs+=("$d")
    done
    LLVM_PROFILE_FILE="$profiles/$name-%m-%p.profraw" "$exe" "${inputs[@]}" >"$profiles/$name.log" 2>&1 &
  done
  wait
  # Firmware sources: Include/, KitPkg/ and the other *Pkg/ trees; the host
  # tree and the system's headers are not (ccache may leave the names
  # relative to the build tree: matched anywhere in the path).
  local not_firmware="^/usr/|(^|/)(Host|cmake)/"
  "$profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
  "$cov" report "${objects[@]:1}" -object build/fuzz-cov/Host/Module/libKelvaneDxeNative.so \
      -instr-profile "$profiles/all.profdata" -ignore-filename-regex="$not_firmware" >"$profiles/report.txt" 2>"$profiles/report.log" || {
    cat "$profiles/report.log" >&2
    return 1
  }
  # TOTAL: regions, missed, cover, functions, missed, cover, lines, missed, ...
  awk '$1 == "TOTAL" { printf "firmware coverage: %d of %d lines\n", $8 - $9, $8 }' "$profiles/report.txt"
}

if [ "${1:-}" = --coverage ]; then
  shift
  coverage "$@"
  exit
fi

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
coverage
[ "$clean" -eq ${#targets[@]} ]
