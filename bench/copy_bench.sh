#!/usr/bin/env bash
# Compares the setup's copy of payload programs of realistic size with cp of the same bytes and
# with a bare copy_file_range loop (the limit), to the same file system, and reports the setup's
# peak memory (VmHWM) for those copies next to that of a 1 MiB copy.
#   bench/copy_bench.sh [repetitions]     (default 5; run as root on a machine with ~1.5 GiB free)
# Fair sides: every source is written the same way just before the runs (dd, 1 MiB blocks), so
# that all of them sit in the page cache alike; the setup reads its payload from such a copy of
# its executable, cp and the limit read such copies of the payload files. The order of the three
# sides is rotated from one repetition to the next.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
work=$(mktemp -d /var/tmp/ov-copy-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
payload=$work/payload
mkdir -p "$payload" "$work/src" "$work/dst"
# The release's program sizes, in random bytes, and one 1 MiB file for the baseline.
head -c 35189036 /dev/urandom >"$payload/velmod"
head -c 90972460 /dev/urandom >"$payload/ov-webrest"
head -c 126632236 /dev/urandom >"$payload/ov-wrk"
head -c 1048576 /dev/urandom >"$payload/small.bin"
chmod 0755 "$payload"/velmod "$payload"/ov-webrest "$payload"/ov-wrk

build=build-copybench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF -DOV_PAYLOAD_DIR="$payload" >/dev/null
cmake --build "$build" --target ov-setup-gui payload_copy_probe copy_limit_probe >/dev/null
probe=$build/bench/payload_copy_probe
limit=$build/bench/copy_limit_probe
programs=(velmod ov-webrest ov-wrk)

# The sources, all written alike.
exe=$work/src/ov-setup-gui
dd if="$build/cmd/ov-setup-gui" of="$exe" bs=1M status=none
for p in "${programs[@]}" small.bin; do dd if="$payload/$p" of="$work/src/$p" bs=1M status=none; done
sync "$work/src"

now() { date +%s.%N; }
run_side() {  # side -> seconds for the three programs, destination synced
  rm -f "$work"/dst/*
  local t0 t1
  t0=$(now)
  case $1 in
    setup) "$probe" "$exe" "$work/dst" "${programs[@]}" >/dev/null 2>&1 ;;
    cp) for p in "${programs[@]}"; do cp "$work/src/$p" "$work/dst/$p"; done ;;
    limit) "$limit" "$work/src" "$work/dst" "${programs[@]}" ;;
  esac
  sync "$work/dst"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
sides=(setup cp limit)
declare -A times=([setup]="" [cp]="" [limit]="")
for ((i = 0; i < reps; i++)); do
  for ((k = 0; k < 3; k++)); do
    side=${sides[(i + k) % 3]}
    times[$side]+="$(run_side "$side") "
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# shellcheck disable=SC2086
ms=$(median ${times[setup]}); mc=$(median ${times[cp]}); ml=$(median ${times[limit]})

rm -f "$work"/dst/*
hwm_big=$("$probe" "$exe" "$work/dst" "${programs[@]}" 2>&1 >/dev/null | awk '/VmHWM/ {print $2}')
hwm_small=$("$probe" "$exe" "$work/dst" small.bin 2>&1 >/dev/null | awk '/VmHWM/ {print $2}')

printf '%-40s %12s   (%d repetitions, order rotated)\n' "copy of the three programs (243 MiB)" "median s" "$reps"
printf '%-40s %12.3f\n' "setup (payload copy)" "$ms" "cp" "$mc" "bare copy_file_range loop (limit)" "$ml"
printf '%-40s %12.2f   (target <= 1.10)\n' "setup / cp" "$(awk -v a="$ms" -v b="$mc" 'BEGIN {print a / b}')"
printf '%-40s %12.2f\n' "setup / limit" "$(awk -v a="$ms" -v b="$ml" 'BEGIN {print a / b}')"
printf '%-40s %12.2f\n' "cp / limit" "$(awk -v a="$mc" -v b="$ml" 'BEGIN {print a / b}')"
printf '%-40s %9s KiB\n' "peak memory, three programs" "$hwm_big" "peak memory, 1 MiB file" "$hwm_small"
printf '%-40s %9s KiB   (targets: < 16384 KiB, within 2048 KiB)\n' "difference" "$((hwm_big - hwm_small))"
