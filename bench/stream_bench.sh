#!/usr/bin/env bash
# The updater's output read by ExecuteCommandStream with a handler that parses each protocol
# line, against a plain getline loop over the same child's pipe (with and without the same
# parsing), in alternating repetitions of 1,000,000 lines; and the peak memory (VmHWM) while a
# child prints one 1 MiB line, against the idle figure.
#   bench/stream_bench.sh [repetitions]     (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
cmake --build build --target stream_probe >/dev/null
probe=build/bench/stream_probe
t=$("$probe" throughput 1000000 "$reps")
m=$("$probe" memory)
get() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }
s=$(get stream_lps "$t"); gp=$(get getline_parse_lps "$t"); g=$(get getline_plain_lps "$t")
idle=$(get idle_kib "$m"); peak=$(get peak_kib "$m")
printf '%-44s %14s\n' "1,000,000 protocol lines, median of $reps" "lines/s"
printf '%-44s %14.0f\n' "ExecuteCommandStream + parse" "$s" "getline + parse" "$gp" "getline alone" "$g"
printf '%-44s %14.2f   (target >= 0.80)\n' "stream / getline alone" "$(awk -v a="$s" -v b="$g" 'BEGIN {print a / b}')"
printf '%-44s %14.2f\n' "stream / getline + parse" "$(awk -v a="$s" -v b="$gp" 'BEGIN {print a / b}')"
printf '%-44s %11s KiB\n' "VmHWM idle" "$idle" "VmHWM after one 1 MiB line" "$peak"
printf '%-44s %11s KiB   (target <= 3072 KiB)\n' "difference" "$((peak - idle))"
