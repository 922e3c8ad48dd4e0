#!/usr/bin/env bash
# Usage: scripts/install-deps.sh
# Installs the Debian packages the build needs: g++ for the normal build, clang with its
# sanitizer and libFuzzer runtimes for the sanitizer build and the fuzz targets. Quiet when all
# are there. Installing needs root or sudo; without either, or when sudo refuses, it names the
# missing packages and the command to run as root, and exits 1.
set -euo pipefail

packages=(g++ clang libclang-rt-14-dev cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev flatbuffers-compiler libflatbuffers-dev)
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root_hint() {
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "run as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
elif command -v sudo >/dev/null; then
  apt=(sudo env DEBIAN_FRONTEND=noninteractive apt-get)
else
  as_root_hint
fi
echo "installing: ${missing[*]}"
# As root apt-get's own error says it all; through sudo the failure may be sudo refusing.
if ! { "${apt[@]}" update -q && "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"; }; then
  [ "${apt[0]}" = sudo ] && as_root_hint
  exit 1
fi
