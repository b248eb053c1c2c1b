#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, AddressSanitizer + UBSan, in build-fuzz/) and runs each
# for a bounded time, starting from its corpus in tests/fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default: 60 seconds, every target)
# FUZZ_JOBS=N runs N targets at once (default 1). New inputs found go to build-fuzz/corpus/<target>/;
# an input that fails is saved in build-fuzz/artifacts/<target>/ and makes the script fail: add it
# to tests/fuzz/corpus/<target>/ once it is mended, so that the ordinary test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

bash scripts/install-deps.sh
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DTAMREL_FUZZ=ON -DTAMREL_TESTS=OFF -DTAMREL_BENCH=OFF)
if [[ "${CI:-}" == "true" ]]; then
  args+=(-DTAMREL_WERROR=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi
cmake -S . -B build-fuzz "${args[@]}" >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {
  local name=$1
  local work=build-fuzz/corpus/$name artifacts=build-fuzz/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  if build-fuzz/tests/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$work" tests/fuzz/corpus/"$name" >build-fuzz/fuzz_"$name".log 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' build-fuzz/fuzz_"$name".log |
      grep -o '[0-9]*$') runs in ${seconds}s, nothing found"
  else
    echo "fuzz $name: FAILED, see build-fuzz/fuzz_$name.log and $artifacts" >&2
    return 1
  fi
}

jobs=${FUZZ_JOBS:-1}
failed=0
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
