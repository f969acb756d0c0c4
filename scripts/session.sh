#!/usr/bin/env bash
# Builds the interpreter (Release) and starts a session. Arguments pass on to velmor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velmor >/dev/null 2>&1 || cmake --build build/release --target velmor
exec build/release/velmor "$@"
