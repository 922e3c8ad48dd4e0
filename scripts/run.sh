#!/usr/bin/env bash
# Installs what is missing, builds, and runs the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_CXX_COMPILER=g++

echo "== optional_feature_checks"
build/tools/common/tests/optional_feature_checks

echo "== handoff_sentinel (against the stand-in Tesmar library)"
build/probe/handoff_sentinel get_version error_string conv_forward repeat 2 error_string last_forwarded last_forwarded_null
# A step name it does not know: the message, and exit status 2.
build/probe/handoff_sentinel get_version no_such_step || echo "(exit status $?)"
