#!/usr/bin/env bash
# Compares the setup's copy of payload programs of realistic size with cp of the same bytes and
# with a bare copy_file_range loop (the limit), to the same file system, and reports the setup's
# peak memory (VmHWM) for those copies next to that of a 1 MiB copy.
#   bench/copy_bench.sh [repetitions]     (default 5; run as root on a machine with ~1.5 GiB free)
# Fair sides: every source is written the same way just before the runs (dd, 1 MiB blocks) and
# flushed, so that all of them sit in the page cache alike; the setup reads its payload from such
# a copy of its executable, cp and the limit read such copies of the payload files. Every side
# does the same durable work: the setup puts each file in place through a synced temporary file and
# syncs the folder; cp is followed by `sync` of the copy and the folder, and the limit fsyncs each
# copy and the folder itself. The order of the three sides is rotated from one repetition to the
# next; each ratio is taken within a repetition, and its median and range are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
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

# A setup with that payload, of the default build's type, so that a compiler cache serves its
# objects from that build.
build=build-copybench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_BUILD_TESTS=OFF -DOV_PAYLOAD_DIR="$payload" >/dev/null
cmake --build "$build" --target ov-setup-gui payload_copy_probe copy_limit_probe >/dev/null
probe=$build/bench/payload_copy_probe
limit=$build/bench/copy_limit_probe
programs=(velmod ov-webrest ov-wrk)

# The sources, all written alike.
exe=$work/src/ov-setup-gui
dd if="$build/cmd/ov-setup-gui" of="$exe" bs=1M status=none
for p in "${programs[@]}" small.bin; do dd if="$payload/$p" of="$work/src/$p" bs=1M status=none; done
# `sync FILE` flushes that file; the copies start with nothing of the sources left to write.
sync "$work"/src/* "$work/src"

run_side() {  # side -> seconds for the three programs, each copy and the folder durable
  rm -f "$work"/dst/*
  sync "$work/dst"  # the removals are not part of the next side's time
  local t0
  t0=$(now)
  case $1 in
    setup) "$probe" "$exe" "$work/dst" "${programs[@]}" >/dev/null 2>&1 ;;
    cp) for p in "${programs[@]}"; do cp "$work/src/$p" "$work/dst/$p" && sync "$work/dst/$p" "$work/dst"; done ;;
    limit) "$limit" "$work/src" "$work/dst" "${programs[@]}" ;;
  esac
  since "$t0"
}
sides=(setup cp limit)
declare -A times=([setup]="" [cp]="" [limit]="")
for ((i = 0; i < reps; i++)); do
  for ((k = 0; k < 3; k++)); do
    side=${sides[(i + k) % 3]}
    times[$side]+="$(run_side "$side") "
  done
done

rm -f "$work"/dst/*
hwm_big=$("$probe" "$exe" "$work/dst" "${programs[@]}" 2>&1 >/dev/null | awk '/VmHWM/ {print $2}')
hwm_small=$("$probe" "$exe" "$work/dst" small.bin 2>&1 >/dev/null | awk '/VmHWM/ {print $2}')

# shellcheck disable=SC2086
{
  printf '%-44s %s\n' "copy of the three programs (243 MiB)" "seconds, median (range) of $reps, order rotated"
  printf '%-44s %s\n' "setup (payload copy)" "$(spread %.3f ${times[setup]})" \
    "cp + sync" "$(spread %.3f ${times[cp]})" "bare copy_file_range + fsync (limit)" "$(spread %.3f ${times[limit]})"
  target "setup / cp" "<=" 0.97 $(ratios "${times[setup]}" "${times[cp]}")
  target "setup / limit" "<=" 1.00 $(ratios "${times[setup]}" "${times[limit]}")
  printf '%-44s %s\n' "cp / limit" "$(spread %.2f $(ratios "${times[cp]}" "${times[limit]}"))"
}
printf '%-44s %9s KiB\n' "peak memory, three programs" "$hwm_big" "peak memory, 1 MiB file" "$hwm_small"
printf '%-44s %9s KiB   (targets: < 16384 KiB, within 2048 KiB)\n' "difference" "$((hwm_big - hwm_small))"
