#!/usr/bin/env bash
# Usage: scripts/build.sh BUILD_DIR [cmake options...] — configures and builds with Ninja.
# Configure prints its warnings and errors, not its status lines.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja --log-level=WARNING "$@"
cmake --build "$dir" -j "$(nproc)"
