#!/usr/bin/env bash
# Times the self-check's SHA-256 hashing against `openssl dgst -sha256` on the same file of about
# 250 MiB (the size of the real payload), alternating the two in every repetition so that both see
# the same machine load and the same page cache. Prints each run and the medians.
#
#   bench/selfcheck_bench.sh [BUILD_DIR (default: build)] [REPETITIONS (default: 9)] [MIB (default: 250)]
set -euo pipefail
cd "$(dirname "$0")/.."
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

now() { date +%s%N; }
declare -a t_ours t_openssl
for ((i = 1; i <= reps; i++)); do
  if ((i % 2)); then order="openssl ours"; else order="ours openssl"; fi
  for who in $order; do
    start=$(now)
    if [[ $who == ours ]]; then "$bin" --hash "$file" >/dev/null; else openssl dgst -sha256 "$file" >/dev/null; fi
    ms=$((($(now) - start) / 1000000))
    if [[ $who == ours ]]; then t_ours+=("$ms"); else t_openssl+=("$ms"); fi
  done
  printf 'run %2d: selfcheck %5d ms   openssl dgst %5d ms\n' "$i" "${t_ours[-1]}" "${t_openssl[-1]}"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${t_ours[@]}")
m_openssl=$(median "${t_openssl[@]}")
rate() { awk -v mib="$mib" -v ms="$1" 'BEGIN { if (ms > 0) printf "%.0f MiB/s", mib * 1000 / ms; else print "n/a" }'; }
echo "median over $reps runs on $mib MiB: selfcheck $m_ours ms ($(rate "$m_ours")), openssl dgst $m_openssl ms ($(rate "$m_openssl"))"
# Both are bound by the same SHA-256 code, so their medians sit within about 1% of each other;
# only a gap beyond the run-to-run noise (2%) counts as slower.
if ((m_ours * 100 > m_openssl * 102)); then
  echo "selfcheck hashing is slower than openssl dgst" >&2
  exit 2
fi
