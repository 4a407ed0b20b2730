#!/usr/bin/env bash
# Compares TightenTree (maxima 0750/0640) over 100,000 files in 1,000 folders of mixed modes with
#   find T -type d -exec chmod g-w,o-rwx {} + -o -type f -exec chmod a-x,g-w,o-rwx {} +
# on an identical copy (the same final modes, checked), in alternating repetitions, and reports
# the heap growth per entry of the walk's result.
#   bench/tighten_bench.sh [repetitions] [build dir]     (default 5, build; run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
build=${2:-build}
cmake --build "$build" --target tighten_probe >/dev/null
probe=$build/bench/tighten_probe
work=$(mktemp -d /var/tmp/ov-tighten-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$probe" gen "$work/template"

now() { date +%s.%N; }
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
    t1=$(now)
    find_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  }
  # Alternate which side goes first.
  if ((i % 2 == 0)); then run_tt; run_find; else run_find; run_tt; fi
  if [[ "$(modes "$work/a")" != "$(modes "$work/b")" ]]; then
    echo "final modes differ" >&2
    exit 1
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
mt=$(median "${tt_times[@]}"); mf=$(median "${find_times[@]}")
printf '%-40s %10s\n' "narrowing 100,000 files, 1,000 folders" "median s"
printf '%-40s %10.3f\n' "TightenTree" "$mt" "find + chmod" "$mf"
printf '%-40s %10.2f   (target <= 1.30)\n' "TightenTree / find + chmod" "$(awk -v a="$mt" -v b="$mf" 'BEGIN {print a / b}')"
printf '%-40s %10.1f bytes   (%s entries)\n' "heap growth per entry" "$(median "${per_entry[@]}")" "$entries"
