#!/usr/bin/env bash
# Sets up the machine, builds Velmarind and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/velmarind ]; then
  echo "The Velmarind window does not exist yet: only the conversion engine is built so far." >&2
  exit 1
fi
exec build/velmarind "$@"
