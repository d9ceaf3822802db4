#!/usr/bin/env bash
# The guide update of the virtual adapter's default broadcaster with and
# without EIT other, in alternating rounds, medians: the installed grabber
# (orvodvbepg -d none -a 1, as the daemon starts it) from start to end, and
# how many multiplexes it tuned.  The channel list comes from a scan of all
# four default multiplexes (the three DVB-T ones of Germany/Berlin and the
# DVB-T2 one at 658 MHz); "without" is the receiver setting
# "guide_eit_other": false, the same broadcast.  The grabber never ends
# within its first 1.2 s (the daemon would take it for a failed start), so
# a faster update shows as 1.2 s.
#   (BUILD_DIR=build, ROUNDS=9; DEFINITION=<file> for another broadcaster)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-9}
BIN=$(cd "$BUILD/bin" && pwd)
SRC=$(pwd)
. bench/common.sh

ROOT=$(mktemp -d /tmp/guidebench.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
virtual_root "$ROOT"
if [ -n "${DEFINITION:-}" ]; then
  cache=$(sed -n 's/.*"cache_dir": *"\([^"]*\)".*/\1/p' "$ROOT/etc/orvo/virtual_dvb_t.json")
  python3 - "$DEFINITION" "$cache" "$ROOT/etc/orvo/virtual_dvb_t.json" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
d["cache_dir"] = sys.argv[2]
json.dump(d, open(sys.argv[3], "w"))
EOF
fi
export ORVODTV_ROOT="$ROOT" TZ=${TZ:-UTC}
PKG="$ROOT/var/packages/Vidara"

# Every multiplex of the definition, DVB-T2 ones with their PLP.
python3 - "$ROOT/etc/orvo/virtual_dvb_t.json" > "$ROOT/tuning" <<'EOF'
import json, sys
for m in json.load(open(sys.argv[1]))["multiplexes"]:
    t2 = m.get("delivery_system") == "DVB-T2"
    print("[%d]\n\tDELIVERY_SYSTEM = %s\n\tFREQUENCY = %d\n\tBANDWIDTH_HZ = 8000000" %
          (m["frequency"], "DVBT2" if t2 else "DVBT", m["frequency"]))
    if t2:
        print("\tSTREAM_ID = %d" % m.get("plp", 0))
EOF
"$PKG/target/bin/scan" -D UTF-8 -F "$PKG/etc/channels.conf" "$ROOT/tuning" 2>/dev/null
echo "channel list: $(wc -l < "$PKG/etc/channels.conf") channels on" \
     "$(cut -d: -f2 "$PKG/etc/channels.conf" | sort -u | wc -l) multiplexes"

ms() { echo $(( $(date +%s%N) / 1000000 )); }

run() {  # $1: true/false for guide_eit_other; prints ms and tuned count
  echo "{\"guide_eit_other\": $1}" > "$ROOT/etc/orvo/dvb_receiver.json"
  rm -rf "$PKG/etc/EPG"
  local t0 t1
  t0=$(ms)
  "$PKG/target/bin/orvodvbepg" -d none -a 1 2>/dev/null
  t1=$(ms)
  local files tuned
  files=$(ls "$PKG/etc/EPG" | wc -l)
  tuned=$(sed -n 's/^\([0-9]*\) of [0-9]* multiplexes tuned$/\1/p' "$ROOT/var/log/orvodvbepg.log")
  [ -n "$tuned" ] || tuned=$(cut -d: -f2 "$PKG/etc/channels.conf" | sort -u | wc -l)
  echo "$((t1 - t0)) $tuned $files"
}

run true > /dev/null  # the stream cache and the page cache warm
with=() without=()
for i in $(seq "$ROUNDS"); do
  with+=("$(run true)")
  without+=("$(run false)")
done
printf '%s\n' "${with[@]}" > "$ROOT/with"
printf '%s\n' "${without[@]}" > "$ROOT/without"
for k in with without; do
  echo "$k EIT other: median $(cut -d' ' -f1 "$ROOT/$k" | median) ms" \
       "(rounds: $(cut -d' ' -f1 "$ROOT/$k" | tr '\n' ' '))," \
       "multiplexes tuned $(cut -d' ' -f2 "$ROOT/$k" | sort -u | tr '\n' ' ')," \
       "guide files $(cut -d' ' -f3 "$ROOT/$k" | sort -u | tr '\n' ' ')"
done
