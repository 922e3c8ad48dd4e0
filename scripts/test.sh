#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in a normal build with g++
# and in an AddressSanitizer + UndefinedBehaviorSanitizer build with clang, so that every run
# compiles the code with both compilers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh build -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Unoptimised: the sanitizers need no optimiser, and the build is three times faster.
scripts/build.sh build-sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON \
  -DCORVEX_BENCH=OFF
ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
