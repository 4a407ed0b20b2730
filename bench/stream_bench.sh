#!/usr/bin/env bash
# The updater's output read by ExecuteCommandStream with a handler that parses each protocol
# line, against a plain getline loop over the same child's pipe (with and without the same
# parsing), in repetitions of 1,000,000 lines that rotate the order of the sides; and the peak
# memory (VmHWM) while a child prints one 1 MiB line, against the idle figure.
#   bench/stream_bench.sh [repetitions]     (default 5)
# The child is `cat` of a prepared file, far faster than any reader (the row "pipe alone" shows
# by how much), so each side measures its reading, not the producer. Each ratio is taken within a
# repetition, and its median and range are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
reps=${1:-5}
cmake --build build --target stream_probe >/dev/null
probe=build/bench/stream_probe
t=$("$probe" throughput 1000000 "$reps")
m=$("$probe" memory)
get() { awk -v k="$1" '$1 == k {$1 = ""; print substr($0, 2)}' <<<"$2"; }
s=$(get stream_lps "$t"); gp=$(get getline_parse_lps "$t"); g=$(get getline_plain_lps "$t"); p=$(get pipe_alone_lps "$t")
idle=$(get idle_kib "$m"); peak=$(get peak_kib "$m")
# shellcheck disable=SC2086
{
  printf '%-44s %s\n' "1,000,000 protocol lines" "lines/s, median (range) of $reps"
  printf '%-44s %s\n' "ExecuteCommandStream + parse" "$(spread %.0f $s)" "getline + parse" "$(spread %.0f $gp)" \
    "getline alone" "$(spread %.0f $g)" "pipe alone (the producer's pace)" "$(spread %.0f $p)"
  target "stream / getline alone" ">=" 0.80 $(ratios "$s" "$g")
  printf '%-44s %s\n' "stream / getline + parse" "$(spread %.2f $(ratios "$s" "$gp"))" \
    "getline alone / pipe alone" "$(spread %.2f $(ratios "$g" "$p"))"
}
printf '%-44s %11s KiB\n' "VmHWM idle" "$idle" "VmHWM after one 1 MiB line" "$peak"
printf '%-44s %11s KiB   (target <= 3072 KiB)\n' "difference" "$((peak - idle))"
