#!/usr/bin/env bash
# Times the self-check's SHA-256 hashing against `openssl dgst -sha256` on the same file of about
# 250 MiB (the size of the real payload), alternating the two in every repetition so that both see
# the same machine load and the same page cache. Prints each run, the medians with their range, and
# the ratio within each repetition (median and range).
#
#   bench/selfcheck_bench.sh [BUILD_DIR (default: build)] [REPETITIONS (default: 9)] [MIB (default: 250)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
reps=${2:-9}
mib=${3:-250}
bin=$build/bench/selfcheck_bench
if [[ ! -x $bin ]]; then
  echo "missing $bin: build the target selfcheck_bench first" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
file=$tmp/payload.bin
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"

# Same digest, or the comparison means nothing; this also warms the page cache for both.
ours=$("$bin" --hash "$file" | cut -d' ' -f1)
theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
if [[ $ours != "$theirs" ]]; then
  echo "digests differ: selfcheck $ours, openssl $theirs" >&2
  exit 1
fi

declare -a t_ours t_openssl
for ((i = 1; i <= reps; i++)); do
  if ((i % 2)); then order="openssl ours"; else order="ours openssl"; fi
  for who in $order; do
    start=$(now)
    if [[ $who == ours ]]; then "$bin" --hash "$file" >/dev/null; else openssl dgst -sha256 "$file" >/dev/null; fi
    ms=$(awk -v s="$(since "$start")" 'BEGIN {printf "%d", s * 1000}')
    if [[ $who == ours ]]; then t_ours+=("$ms"); else t_openssl+=("$ms"); fi
  done
  printf 'run %2d: selfcheck %5d ms   openssl dgst %5d ms\n' "$i" "${t_ours[-1]}" "${t_openssl[-1]}"
done

m_ours=$(median "${t_ours[@]}")
m_openssl=$(median "${t_openssl[@]}")
rate() { awk -v mib="$mib" -v ms="$1" 'BEGIN { if (ms > 0) printf "%.0f MiB/s", mib * 1000 / ms; else print "n/a" }'; }
echo "$reps runs on $mib MiB, ms median (range): selfcheck $(spread %.0f "${t_ours[@]}") ($(rate "$m_ours")),"\
  "openssl dgst $(spread %.0f "${t_openssl[@]}") ($(rate "$m_openssl"))"
echo "selfcheck / openssl dgst, within each run: $(spread %.3f $(ratios "${t_ours[*]}" "${t_openssl[*]}"))"
# Both are bound by the same SHA-256 code, so their medians sit within about 1% of each other;
# only a gap beyond the run-to-run noise (2%) counts as slower.
if awk -v a="$m_ours" -v b="$m_openssl" 'BEGIN {exit !(a * 100 > b * 102)}'; then
  echo "selfcheck hashing is slower than openssl dgst" >&2
  exit 2
fi
