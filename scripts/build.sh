#!/usr/bin/env bash
# Installs what is missing, then configures and builds TamrelSafe.
# Usage: scripts/build.sh [--sanitize | --tsan] [extra CMake arguments...]
# The normal build goes to build/, the AddressSanitizer + UBSan build to build-asan/, the
# ThreadSanitizer build to build-tsan/ (only the tests labelled threaded are built there).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=build
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
case "${1:-}" in
  --sanitize)
    shift
    build_dir=build-asan
    args+=(-DTAMREL_SANITIZE=ON -DTAMREL_BENCH=OFF)
    ;;
  --tsan)
    shift
    build_dir=build-tsan
    args+=(-DTAMREL_TSAN=ON -DTAMREL_BENCH=OFF)
    targets=(--target tamrel_threaded_tests)
    ;;
esac
# CI treats every warning as an error, and keeps only line tables for its stack traces: full
# debug information would triple the size of the build trees on CI's small disk.
if [[ "${CI:-}" == "true" ]]; then
  args+=(-DTAMREL_WERROR=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi

cmake -S . -B "$build_dir" "${args[@]}" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"
