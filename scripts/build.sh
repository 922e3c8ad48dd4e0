#!/usr/bin/env bash
# Usage: scripts/build.sh BUILD_DIR [cmake options...] — configures and builds with Ninja.
# Configure shows its warnings and errors (standard error), not its status lines (standard output).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
