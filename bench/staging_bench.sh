#!/usr/bin/env bash
# Compares the staging of the three programs at their release sizes (copy into the set, flush,
# rename) with cp of the same files followed by sync of the copies, in alternating repetitions,
# and reports the staging's peak memory (VmHWM).
#   bench/staging_bench.sh [repetitions]     (default 5; needs ~1 GiB free in /var/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
work=$(mktemp -d /var/tmp/ov-staging-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/cp"
head -c 36700160 /dev/urandom >"$work/src/velmod"       # 35 MiB
head -c 95420416 /dev/urandom >"$work/src/ov-webrest"   # 91 MiB
head -c 126877696 /dev/urandom >"$work/src/ov-wrk"      # 121 MiB
programs=(velmod ov-webrest ov-wrk)

cmake --build build --target staging_probe >/dev/null
probe=build/bench/staging_probe

now() { date +%s.%N; }
stage_times=() cp_times=() hwm=()
for ((i = 0; i < reps; i++)); do
  rm -rf "$work/store"
  t0=$(now); out=$("$probe" "$work/store" 8.6.0 "${programs[@]/#/$work/src/}" 2>&1); t1=$(now)
  stage_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  hwm+=("$(awk '/VmHWM/ {print $2}' <<<"$out")")
  rm -f "$work"/cp/*
  t0=$(now); cp "${programs[@]/#/$work/src/}" "$work/cp/"; sync "${programs[@]/#/$work/cp/}"; t1=$(now)
  cp_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ms=$(median "${stage_times[@]}"); mc=$(median "${cp_times[@]}")
peak=$(printf '%s\n' "${hwm[@]}" | sort -n | tail -1)

printf '%-38s %10s\n' "three programs, 247 MiB, $reps reps" "median s"
printf '%-38s %10.3f\n' "staging (StageSet)" "$ms" "cp + sync of the copies" "$mc"
printf '%-38s %10.2f   (target <= 1.10)\n' "staging / cp" "$(awk -v a="$ms" -v b="$mc" 'BEGIN {print a / b}')"
printf '%-38s %7s KiB   (target < 16384 KiB)\n' "peak memory of the staging (VmHWM)" "$peak"
