#!/usr/bin/env bash
# Sets up the machine, builds the setup, and shows its main jobs in a throwaway systemd container:
# a new installation of version 8.5.1 by the setup of that version, its update and repair by this
# setup, the product's services, the removal with the uninstaller copy, the clean machine
# afterwards, and a second installation whose browser page is fetched. Nothing on the host changes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# Only what the demo runs: the setup, the one of version 8.5.1 and the container harness.
scripts/build.sh default ov-container-demo
# Its own PID namespace: no container outlives the demo, however it ends.
exec unshare -pf --mount-proc --kill-child build/tests/e2e/ov-container-demo
