#!/usr/bin/env bash
# Sets up the machine, builds the setup, and shows its main job in a throwaway systemd container:
# a new installation on an empty machine, the product's services, the removal with the
# uninstaller copy, the clean machine afterwards, and a second installation whose browser page
# is fetched. Nothing on the host changes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh default
# Its own PID namespace: no container outlives the demo, however it ends.
exec unshare -pf --mount-proc --kill-child build/tests/e2e/ov-container-demo
