#!/usr/bin/env bash
# One entry point for everything: set-up, build, run, test, bench.
#   ./kelvane.sh sim [kelvane-sim arguments]   build, then run kelvane-sim (default: run on the built-in board)
#   ./kelvane.sh test                          build everything, then run the whole test suite
#   ./kelvane.sh build                         build only
#   ./kelvane.sh bench                         build, then run the benchmarks
#   ./kelvane.sh fuzz [seconds]                build, then fuzz the status code decoder (clang's libFuzzer)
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
  fuzz)
    mkdir -p build/fuzz/corpus
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -IInclude -IHost \
      Host/Fuzz/StatusCodeDecoderFuzz.cpp Host/StatusCode/StatusCodeDecoder.cpp -lfmt \
      -o build/fuzz/StatusCodeDecoderFuzz
    exec build/fuzz/StatusCodeDecoderFuzz -max_total_time="${1:-60}" build/fuzz/corpus ;;
  *)
    echo "usage: $0 sim|test|build|bench|fuzz [args]" >&2; exit 2 ;;
esac
