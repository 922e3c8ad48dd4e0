#!/usr/bin/env bash
# Installs what is missing, builds, and runs the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

echo "== optional_feature_checks"
build/tools/common/tests/optional_feature_checks
