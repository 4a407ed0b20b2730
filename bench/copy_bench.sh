#!/usr/bin/env bash
# Compares the setup's copy of payload programs of realistic size with cp of the same bytes to
# the same file system, in alternating repetitions, and reports the setup's peak memory (VmHWM)
# for those copies next to that of a 1 MiB copy.
#   bench/copy_bench.sh [repetitions]     (default 5; run as root on a machine with ~1 GiB free)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
work=$(mktemp -d /var/tmp/ov-copy-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
payload=$work/payload
mkdir -p "$payload" "$work/dst"
# The release's program sizes, in random bytes, and one 1 MiB file for the baseline.
head -c 35189036 /dev/urandom >"$payload/velmod"
head -c 90972460 /dev/urandom >"$payload/ov-webrest"
head -c 126632236 /dev/urandom >"$payload/ov-wrk"
head -c 1048576 /dev/urandom >"$payload/small.bin"
chmod 0755 "$payload"/velmod "$payload"/ov-webrest "$payload"/ov-wrk

build=build-copybench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF -DOV_PAYLOAD_DIR="$payload" >/dev/null
cmake --build "$build" --target ov-setup-gui payload_copy_probe >/dev/null
exe=$build/cmd/ov-setup-gui
probe=$build/bench/payload_copy_probe
programs=(velmod ov-webrest ov-wrk)

now() { date +%s.%N; }
setup_times=() cp_times=()
for ((i = 0; i < reps; i++)); do
  rm -f "$work"/dst/*
  t0=$(now); "$probe" "$exe" "$work/dst" "${programs[@]}" >/dev/null 2>&1; sync "$work/dst"; t1=$(now)
  setup_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  rm -f "$work"/dst/*
  t0=$(now); for p in "${programs[@]}"; do cp "$payload/$p" "$work/dst/$p"; done; sync "$work/dst"; t1=$(now)
  cp_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ms=$(median "${setup_times[@]}"); mc=$(median "${cp_times[@]}")

rm -f "$work"/dst/*
hwm_big=$("$probe" "$exe" "$work/dst" "${programs[@]}" 2>&1 >/dev/null | awk '/VmHWM/ {print $2}')
hwm_small=$("$probe" "$exe" "$work/dst" small.bin 2>&1 >/dev/null | awk '/VmHWM/ {print $2}')

printf '%-34s %12s\n' "copy of the three programs (243 MiB)" "median s"
printf '%-34s %12.3f\n' "setup (payload copy)" "$ms" "cp" "$mc"
printf '%-34s %12.2f   (target <= 1.10)\n' "setup / cp" "$(awk -v a="$ms" -v b="$mc" 'BEGIN {print a / b}')"
printf '%-34s %9s KiB\n' "peak memory, three programs" "$hwm_big" "peak memory, 1 MiB file" "$hwm_small"
printf '%-34s %9s KiB   (targets: < 16384 KiB, within 2048 KiB)\n' "difference" "$((hwm_big - hwm_small))"
