#!/usr/bin/env bash
# Sets up the machine, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh default
ctest --preset default --timeout 600 -j 2
