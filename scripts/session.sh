#!/usr/bin/env bash
# Builds the interpreter (Release) and starts a session. Arguments pass on to velmor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
# The build shows its progress: the first one takes minutes.
echo "Building velmor (Release) in build/release ..."
cmake --build build/release --target velmor
exec build/release/velmor "$@"
