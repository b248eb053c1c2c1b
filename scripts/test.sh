#!/usr/bin/env bash
# Installs, builds and runs every test. Usage: scripts/test.sh [--sanitize | --tsan]
# --tsan runs only the tests labelled threaded, under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
select=()
case "${1:-}" in
  --sanitize)
    build_dir=build-asan
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  --tsan)
    build_dir=build-tsan
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    select=(-L threaded)
    ;;
esac

bash scripts/build.sh "$@"
ctest --test-dir "$build_dir" "${select[@]}" --output-on-failure --parallel "$(nproc)" --timeout 900
