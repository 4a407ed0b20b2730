#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need. Idempotent.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache
  libcli11-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev zlib1g-dev libssl-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  openssl systemd systemd-container util-linux
  rsyslog goaccess
  ansible-core
  prometheus prometheus-node-exporter
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
