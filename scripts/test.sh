#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in a normal build
# and in an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Unoptimised: the sanitizers need no optimiser, and the build is three times faster.
scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON -DCORVEX_BENCH=OFF
ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
