#!/usr/bin/env bash
# Usage: scripts/build.sh BUILD_DIR [cmake options...] — configures and builds with Ninja.
# Configure shows its warnings and errors (standard error), not its status lines (standard output).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift

# Given another compiler than the folder's, CMake resets the folder and drops the other options
# of that run (a sanitizer build would silently come out without sanitizers): start it afresh.
fresh=()
for arg in "$@"; do
  case $arg in
    -DCMAKE_CXX_COMPILER=*|-DCMAKE_CXX_COMPILER:*=*)
      cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
      if [ -n "$cached" ] && [ "$cached" != "$(command -v "${arg#*=}" || true)" ]; then fresh=(--fresh); fi
      ;;
  esac
done

cmake "${fresh[@]}" -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
