#!/usr/bin/env bash
# Compares TightenTree (maxima 0750/0640) over 100,000 files in 1,000 folders of mixed modes with
#   find T -type d -exec chmod g-w,o-rwx {} + -o -type f -exec chmod a-x,g-w,o-rwx {} +
# on an identical copy (the same final modes, checked), in repetitions that alternate which side
# goes first, and reports the heap growth per entry of the walk's result. Each ratio is taken
# within a repetition, and its median and range are printed.
#   bench/tighten_bench.sh [repetitions] [build dir]     (default 5, build; run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
reps=${1:-5}
build=${2:-build}
cmake --build "$build" --target tighten_probe >/dev/null
probe=$build/bench/tighten_probe
work=$(mktemp -d /var/tmp/ov-tighten-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$probe" gen "$work/template"

modes() { (cd "$1" && find . -printf '%p %m\n' | sort); }
tt_times=() find_times=() per_entry=()
for ((i = 0; i < reps; i++)); do
  rm -rf "$work/a" "$work/b"
  cp -a "$work/template" "$work/a"
  cp -a "$work/template" "$work/b"
  sync
  run_tt() { read -r secs entries failed bytes < <("$probe" run "$work/a"); tt_times+=("$secs"); per_entry+=("$bytes"); }
  run_find() {
    t0=$(now)
    find "$work/b" -type d -exec chmod g-w,o-rwx {} + -o -type f -exec chmod a-x,g-w,o-rwx {} +
    find_times+=("$(since "$t0")")
  }
  # Alternate which side goes first.
  if ((i % 2 == 0)); then run_tt; run_find; else run_find; run_tt; fi
  if [[ "$(modes "$work/a")" != "$(modes "$work/b")" ]]; then
    echo "final modes differ" >&2
    exit 1
  fi
done
printf '%-44s %s\n' "narrowing 100,000 files, 1,000 folders" "seconds, median (range) of $reps"
printf '%-44s %s\n' "TightenTree" "$(spread %.3f "${tt_times[@]}")" "find + chmod" "$(spread %.3f "${find_times[@]}")"
# shellcheck disable=SC2046
target "TightenTree / find + chmod" "<=" 1.30 $(ratios "${tt_times[*]}" "${find_times[*]}")
printf '%-44s %10.1f bytes   (%s entries)\n' "heap growth per entry" "$(median "${per_entry[@]}")" "$entries"
