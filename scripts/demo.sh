#!/usr/bin/env bash
# Sets up the machine, builds the setup and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh default
build/cmd/ov-setup-gui --help
