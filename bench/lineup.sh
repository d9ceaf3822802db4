#!/usr/bin/env bash
# The lineup server (orvodtv-lineup) against the daemon's own API, in
# alternating rounds, medians:
#   1. the XMLTV guide of 8 channels x 7 days (half-hour programmes), and of
#      a week of 30,000 programmes over the 8 channels: GET /guide.xml whole
#      against the same days read through get_guide (8 channels x 8 days);
#      the lineup server's peak memory (VmHWM) after the rounds;
#   2. zap: a channel's URL of the lineup server (request -> first TS bytes)
#      against broadcast_start and then port 9006 directly, each round from an
#      idle tuner, on the virtual adapter with the real tune and cvlc.
# Run it in a network namespace of its own when other things use 9006:
#   unshare -n bash -c 'ip link set lo up; bench/lineup.sh'
#   (BUILD_DIR=build, ROUNDS=7)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-7}
BIN=$(cd "$BUILD/bin" && pwd)
SRC=$(pwd)

ROOT=$(mktemp -d /tmp/lineupbench.XXXXXX)
PORT=$((20000 + RANDOM % 20000))
LPORT=$((PORT + 1))
LPID=
cleanup() {
  [ -z "$LPID" ] || kill "$LPID" 2>/dev/null || true
  if [ -s "$ROOT/var/run/orvodtv.pid" ]; then
    ORVODTV_ROOT="$ROOT" "$BIN/orvodtv" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$ROOT"
}
trap cleanup EXIT

ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
post() { curl -s -m 60 -d "$1" "http://127.0.0.1:$PORT/"; }
member() { sed -n "s/.*\"$1\":\([0-9-]*\).*/\1/p"; }

ORVODTV_BIN="$BIN" VIRTUAL_CACHE_DIR="$SRC/$BUILD/virtual-stream-cache" \
  "$SRC/scripts/mkroot" "$ROOT" >/dev/null
export ORVODTV_ROOT="$ROOT" ORVODTV_HTTP_PORT="$PORT" TZ=UTC
ETC="$ROOT/var/packages/Vidara/etc"

# ---- 1. the guide ----------------------------------------------------------
# Eight channels on the virtual adapter's frequencies and guide files of the
# grabber's form, written by this script (no scan: the daemon reads them).
guide_files() {   # $1: programmes per channel over the week
  python3 - "$ETC" "$1" <<'EOF'
import json, sys, time
etc, per = sys.argv[1], int(sys.argv[2])
start = int(time.time()) // 86400 * 86400
step = 7 * 86400 // per
with open(etc + "/channels.conf", "w") as f:
    for i in range(8):
        f.write("Bench %d:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:"
                "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:256:257:%d\n" % (i + 1, 5001 + i))
import os
os.makedirs(etc + "/EPG", exist_ok=True)
for i in range(8):
    sid = 5001 + i
    ev = [{"start_time": start + k * step, "duration": step, "event_name": "Programme %d" % k,
           "text_name": "What happens in programme %d of channel %d, told at the length of a "
                        "broadcaster's short description." % (k, sid),
           "finalprogram": False, "event_id": k} for k in range(per)]
    with open("%s/EPG/epg.%d@506000000" % (etc, sid), "w") as f:
        json.dump({"unique_id": "%d@506000000" % sid, "eventdata": ev}, f)
EOF
}

"$BIN/orvodtv"
for _ in $(seq 100); do post "action=dtv_status" >/dev/null 2>&1 && break; sleep 0.1; done
printf '{"enabled": true, "port": %d}\n' "$LPORT" >"$ETC/lineup.conf"
ORVODTV_LINEUP_LINGER_MS=0 ORVODTV_LINEUP_DISCOVERY_PORT=0 "$BIN/orvodtv-lineup" 2>>"$ROOT/var/log/lineup.log" &
LPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$LPORT/" && break; sleep 0.1; done

for per in 336 3750; do
  guide_files "$per"
  x=(); a=()
  for _ in $(seq "$ROUNDS"); do
    t=$(ms); bytes=$(curl -s "http://127.0.0.1:$LPORT/guide.xml" | wc -c); x+=($(( $(ms) - t )))
    t=$(ms)
    for c in $(seq 5001 5008); do
      for d in 0 1 2 3 4 5 6 7; do
        post "action=get_guide&service_id=$c@506000000&date=$(date -u -d "@$(( $(date +%s) + d * 86400 ))" +%Y%m%d)" >/dev/null
      done
    done
    a+=($(( $(ms) - t )))
  done
  echo "guide, 8 channels x $per programmes ($((8 * per)) in the week, $bytes bytes of XMLTV):"
  echo "  GET /guide.xml       median $(printf '%s\n' "${x[@]}" | median) ms   (rounds: ${x[*]})"
  echo "  64 x get_guide (API) median $(printf '%s\n' "${a[@]}" | median) ms   (rounds: ${a[*]})"
done
echo "  lineup server's peak memory: $(grep VmHWM /proc/$LPID/status | awk '{print $2, $3}'), now $(grep VmRSS /proc/$LPID/status | awk '{print $2, $3}')"

# ---- 2. zap -------------------------------------------------------------
rm -rf "$ETC/EPG"/*
post "action=scan_start" >/dev/null
for _ in $(seq 600); do
  q=$(post "action=scan_query"); s=$(post "action=dtv_status")
  [ "$(member progress <<<"$q")" = 100 ] && [ "$(member scan_process <<<"$s")" = 0 ] && break
  sleep 0.2
done
KEY=$(post "action=dtv_channels" | sed -n 's/.*"id":"\([0-9]*@[0-9]*\)".*/\1/p' | head -1)
SID=${KEY%@*}
idle() {
  for _ in $(seq 300); do
    s=$(post "action=dtv_status")
    [ "$(member stream_process <<<"$s")" = 0 ] && [ "$(member tune_process <<<"$s")" = 0 ] && \
      [ "$(member update_process <<<"$s")" = 0 ] && return 0
    sleep 0.1
  done
  echo "the tuner did not come back" >&2; return 1
}
first_bytes() {   # $1: URL; prints ms until the first 188 bytes
  local t; t=$(ms)
  curl -s -N "$1" | head -c 188 >/dev/null || true
  echo $(( $(ms) - t ))
}
# stream.conf names the channel for the direct path, as the page does.
jq -c --argjson sid "$SID" --argjson freq "${KEY#*@}" '.channel_id=$sid | .frequency=$freq' "$ETC/stream.conf" >"$ETC/stream.conf.new"
mv "$ETC/stream.conf.new" "$ETC/stream.conf"
idle
z=(); d=()
for _ in $(seq "$ROUNDS"); do
  z+=($(first_bytes "http://127.0.0.1:$LPORT/stream/$KEY"))
  idle
  t=$(ms)
  post "action=broadcast_start&protocol=http" >/dev/null
  # The player opens 9006 a moment after the reply: tried again at once,
  # for at most 30 s.
  until [ "$(curl -s -N -m 30 "http://127.0.0.1:9006/" | head -c 188 | wc -c)" -ge 188 ]; do
    [ $(( $(ms) - t )) -lt 30000 ] || { echo "no bytes on 9006" >&2; exit 1; }
  done
  d+=($(( $(ms) - t )))
  post "action=broadcast_stop" >/dev/null
  idle
done
echo "zap, idle tuner -> first 188 TS bytes ($KEY):"
echo "  lineup URL                    median $(printf '%s\n' "${z[@]}" | median) ms   (rounds: ${z[*]})"
echo "  broadcast_start + 9006 direct median $(printf '%s\n' "${d[@]}" | median) ms   (rounds: ${d[*]})"
