#!/usr/bin/env bash
# Installs what is missing, then configures and builds TamrelSafe.
# Usage: scripts/build.sh [--sanitize] [extra CMake arguments...]
# The normal build goes to build/, the AddressSanitizer + UBSan build to build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=build
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  build_dir=build-asan
  args+=(-DTAMREL_SANITIZE=ON -DTAMREL_BENCH=OFF)
fi
# CI treats every warning as an error.
if [[ "${CI:-}" == "true" ]]; then
  args+=(-DTAMREL_WERROR=ON)
fi

cmake -S . -B "$build_dir" "${args[@]}" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
