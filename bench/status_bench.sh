#!/usr/bin/env bash
# Times `status --json` on an installed tree of the release's sizes against sha256sum of the same
# files: the first call (nothing verified yet: every file hashed, the digests remembered), a
# repeated call while nothing changed (the median of many), and `--full-check`.
#   bench/status_bench.sh [repetitions]     (default 15; run as root, ~1.5 GiB free in /var/tmp)
# The tree is laid out in a private mount namespace (tmpfs over /opt, /usr/local/bin and
# /etc/systemd/system) and a private network namespace (/health does not answer at once), with a
# receipt of every file; the uninstaller copy is the setup itself, so it carries the payload too,
# as on a real node. All files sit in the page cache alike, for status and sha256sum.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
reps=${1:-15}

if [[ ${OV_STATUS_BENCH_INSIDE:-} != 1 ]]; then
  work=$(mktemp -d /var/tmp/ov-status-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  payload=$work/payload
  mkdir -p "$payload"
  # The release's program sizes, in random bytes, beside the shipped files.
  head -c 35189036 /dev/urandom >"$payload/velmod"
  head -c 90972460 /dev/urandom >"$payload/ov-webrest"
  head -c 126632236 /dev/urandom >"$payload/ov-wrk"
  chmod 0755 "$payload"/velmod "$payload"/ov-webrest "$payload"/ov-wrk
  cp data/linux_amd64/* "$payload/"
  build=build-statusbench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_BUILD_TESTS=OFF -DOV_PAYLOAD_DIR="$payload" >/dev/null
  cmake --build "$build" --target ov-setup-gui >/dev/null
  OV_STATUS_BENCH_INSIDE=1 OV_STATUS_BENCH_SETUP="$PWD/$build/cmd/ov-setup-gui" OV_STATUS_BENCH_PAYLOAD="$payload" \
    exec unshare --mount --net --propagation private "$0" "$reps"
fi

setup=$OV_STATUS_BENCH_SETUP
payload=$OV_STATUS_BENCH_PAYLOAD
for d in /opt /usr/local/bin /etc/systemd/system; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
bin=/opt/Orvanta/Server/bin data=/opt/Orvanta/Server/data
mkdir -p "$bin" "$data"
chmod 0750 "$data"
for p in velmod ov-webrest ov-wrk; do install -m 0755 "$payload/$p" "$bin/$p"; done
install -m 0644 "$payload/cfg-ovsv.yaml" "$data/cfg-ovsv.yaml"
install -m 0644 "$payload/ov-eula.pdf" "$data/ov-eula.pdf"
install -m 0755 "$setup" /usr/local/bin/ov-setup
install -m 0640 "$setup.sig" /usr/local/bin/ov-setup.sig
files=("$bin/velmod" "$bin/ov-webrest" "$bin/ov-wrk" "$data/cfg-ovsv.yaml" "$data/ov-eula.pdf"
       /usr/local/bin/ov-setup /usr/local/bin/ov-setup.sig)
kinds=(program program program configuration eula uninstaller uninstaller)

# The receipt, as a run that laid these files down writes it.
mkdir -m 0700 /opt/Orvanta/Server/.receipt
{
  printf '{"setupVersion": "bench", "journey": "new installation", "writtenAt": "%s", "files": [' "$(date -u +%FT%TZ)"
  for i in "${!files[@]}"; do
    f=${files[$i]}
    ((i > 0)) && printf ','
    printf '{"path": "%s", "kind": "%s", "size": %s, "mode": "%04o", "sha256": "%s"}' "$f" "${kinds[$i]}" \
      "$(stat -c %s "$f")" "0$(stat -c %a "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
  done
  printf ']}\n'
} >/opt/Orvanta/Server/.receipt/receipt.json
chmod 0600 /opt/Orvanta/Server/.receipt/receipt.json
bytes=$(cat "${files[@]}" | wc -c)
# Digests are remembered only of files whose times lie well before the hashing.
sleep 3

status_once() {  # [flags] -> seconds of one `status --json`
  local t0
  t0=$(now)
  "$setup" status --json "$@" >/dev/null || true
  since "$t0"
}
sha_once() {
  local t0
  t0=$(now)
  sha256sum "${files[@]}" >/dev/null
  since "$t0"
}

sha_once >/dev/null  # the page cache holds every file from here on, for both sides
first=$(status_once)
[[ -f /opt/Orvanta/Server/.receipt/verified.json ]] || { echo "status remembered nothing" >&2; exit 1; }
repeated="" full="" sha=""
for ((i = 0; i < reps; i++)); do
  repeated+="$(status_once) "
  full+="$(status_once --full-check) "
  sha+="$(sha_once) "
done
# The comparison found every file as recorded.
# (Exit 3 is expected: no service runs here.)
report=$("$setup" status --json || true)
jq -e '.files.source == "receipt" and .files.modified == [] and .files.missing == []' <<<"$report" >/dev/null

# shellcheck disable=SC2086
{
  printf '%-44s %s\n' "files compared ($((bytes / 1048576)) MiB, 7 files)" "seconds, median (range) of $reps"
  printf '%-44s %.3f\n' "status --json, first call" "$first"
  printf '%-44s %s\n' "status --json --full-check" "$(spread %.3f $full)" \
    "sha256sum of the same files" "$(spread %.3f $sha)"
  target "status --json, repeated (seconds)" "<=" 0.100 $repeated
  printf '%-44s %s\n' "full check / sha256sum" "$(spread %.2f $(ratios "$full" "$sha"))"
}
