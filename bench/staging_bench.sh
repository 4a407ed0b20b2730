#!/usr/bin/env bash
# Compares the staging of the three programs at their release sizes (copy into the set, flush,
# rename) with cp of the same files followed by sync of the copies, and reports the staging's peak
# memory (VmHWM). The side that goes first alternates from one repetition to the next; each ratio
# is taken within a repetition, and its median and range are printed.
#   bench/staging_bench.sh [repetitions]     (default 5; needs ~1 GiB free in /var/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
reps=${1:-5}
work=$(mktemp -d /var/tmp/ov-staging-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/cp"
head -c 36700160 /dev/urandom >"$work/src/velmod"       # 35 MiB
head -c 95420416 /dev/urandom >"$work/src/ov-webrest"   # 91 MiB
head -c 126877696 /dev/urandom >"$work/src/ov-wrk"      # 121 MiB
programs=(velmod ov-webrest ov-wrk)
sync "$work"/src/*  # nothing of the sources left to write while a side is timed

cmake --build build --target staging_probe >/dev/null
probe=build/bench/staging_probe

stage_times=() cp_times=() hwm=()
run_stage() {
  rm -rf "$work/store"
  sync "$work"
  local t0 out
  t0=$(now)
  out=$("$probe" "$work/store" 8.6.0 "${programs[@]/#/$work/src/}" 2>&1)
  stage_times+=("$(since "$t0")")
  hwm+=("$(awk '/VmHWM/ {print $2}' <<<"$out")")
}
run_cp() {
  rm -f "$work"/cp/*
  sync "$work/cp"
  local t0
  t0=$(now)
  cp "${programs[@]/#/$work/src/}" "$work/cp/"
  sync "${programs[@]/#/$work/cp/}"
  cp_times+=("$(since "$t0")")
}
for ((i = 0; i < reps; i++)); do
  if ((i % 2 == 0)); then run_stage; run_cp; else run_cp; run_stage; fi
done
peak=$(printf '%s\n' "${hwm[@]}" | sort -n | tail -1)

printf '%-44s %s\n' "three programs, 247 MiB" "seconds, median (range) of $reps, order alternated"
printf '%-44s %s\n' "staging (StageSet)" "$(spread %.3f "${stage_times[@]}")" \
  "cp + sync of the copies" "$(spread %.3f "${cp_times[@]}")"
# shellcheck disable=SC2046
target "staging / cp" "<=" 1.10 $(ratios "${stage_times[*]}" "${cp_times[*]}")
printf '%-44s %7s KiB   (target < 16384 KiB)\n' "peak memory of the staging (VmHWM)" "$peak"
