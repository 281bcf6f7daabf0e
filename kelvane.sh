#!/usr/bin/env bash
# One entry point for everything: set-up, build, run, test, bench.
#   ./kelvane.sh sim [kelvane-sim arguments]   build the optimised tool, then run it (default: on the built-in board)
#   ./kelvane.sh test                          build everything with sanitizers, then run the whole test suite
#   ./kelvane.sh build                         build only
#   ./kelvane.sh bench                         build, run the benchmarks, end with the figure sheet
#   ./kelvane.sh fuzz [seconds]                build, then run every fuzz target (clang's libFuzzer) that long each
#   ./kelvane.sh faults [kelvane-faults sweep options]
#                                              build, then fail every service call of a boot, one per
#                                              run (image and native build), each judged against the
#                                              fault-free boot; --board/--lspci/--sysfs FILE, --smm-copy,
#                                              --smm-lock-first, --pairs, --service NAME, --matrix
set -euo pipefail
cd "$(dirname "$0")"

cmd=${1:-sim}
[ $# -gt 0 ] && shift

# Set-up and build progress go to standard error, so that
# `./kelvane.sh sim run --format json > x.json` holds only the report.
if [ "$cmd" = test ]; then scripts/setup-deps.sh --test >&2; else scripts/setup-deps.sh >&2; fi

# The tool people run is the release preset (build/release): optimised, no
# sanitizers, and only the image, the host module and kelvane-sim. Everything
# else uses the default preset (build/): Debug with ASan and UBSan, all targets.
if [ "$cmd" = sim ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release >&2
  if [ $# -eq 0 ]; then set -- run; fi
  exec build/release/Host/Cli/kelvane-sim "$@"
fi

cmake --preset default >/dev/null
cmake --build --preset default

case "$cmd" in
  test)
    # Some tests drive the tool people run (the release build) by its path:
    # build it too, so they never skip.
    cmake --preset release >/dev/null
    cmake --build --preset release
    exec ctest --preset default ;;
  build) ;;
  bench)
    # The tool's figures are the release build's (the tool people run); each
    # benchmark also leaves its results in build/bench/NAME.json, and the run
    # ends with one figure sheet made from them (scripts/bench-summary.py).
    cmake --preset release >/dev/null
    cmake --build --preset release
    mkdir -p build/bench
    for b in build/Host/Bench/*-bench; do
      [ -x "$b" ] || continue
      KELVANE_SIM="$PWD/build/release/Host/Cli/kelvane-sim" KELVANE_DO_NOTHING="$PWD/build/release/Host/Bench/kelvane-do-nothing" "$b" \
        --benchmark_out="build/bench/$(basename "$b" -bench).json" --benchmark_out_format=json
    done
    exec python3 scripts/bench-summary.py build/bench build/release/Host/Cli/kelvane-sim build/release/efi/KelvaneDxe.efi \
      build/release/Host/Bench/kelvane-do-nothing ;;
  fuzz)
    exec scripts/fuzz.sh "$@" ;;
  faults)
    exec build/Host/Faults/kelvane-faults sweep "$@" ;;
  *)
    echo "usage: $0 sim|test|build|bench|fuzz|faults [args]" >&2; exit 2 ;;
esac
