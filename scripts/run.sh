#!/usr/bin/env bash
# Installs, builds and starts TamrelSafe. Arguments are passed to the program,
# for example: scripts/run.sh --database ~/secrets.db
set -euo pipefail
cd "$(dirname "$0")/.."
# The build stays quiet unless it fails; then its whole output is shown.
if ! output=$(bash scripts/build.sh 2>&1); then
  printf '%s\n' "$output" >&2
  echo "The build failed; TamrelSafe was not started." >&2
  exit 1
fi
exec build/src/app/tamrelsafe "$@"
