#!/usr/bin/env bash
# One entry point for everything: set-up, build, run, test, bench.
#   ./kelvane.sh sim [kelvane-sim arguments]   build, then run kelvane-sim (default: run on the built-in board)
#   ./kelvane.sh test                          build everything, then run the whole test suite
#   ./kelvane.sh build                         build only
#   ./kelvane.sh bench                         build, then run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"

cmd=${1:-sim}
[ $# -gt 0 ] && shift

scripts/setup-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

case "$cmd" in
  sim)
    if [ $# -eq 0 ]; then set -- run; fi
    exec build/Host/Cli/kelvane-sim "$@" ;;
  test)
    exec ctest --preset default ;;
  build) ;;
  bench)
    for b in build/Host/Bench/*-bench; do [ -x "$b" ] && "$b"; done ;;
  *)
    echo "usage: $0 sim|test|build|bench [args]" >&2; exit 2 ;;
esac
