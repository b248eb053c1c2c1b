#!/usr/bin/env bash
# Installs, builds and starts TamrelSafe. Arguments are passed to the program,
# for example: scripts/run.sh --database ~/secrets.db
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
exec build/src/app/tamrelsafe "$@"
