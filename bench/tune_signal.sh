#!/usr/bin/env bash
# The tuner's (tune's) processor time and memory while it streams one
# channel of the virtual adapter to one viewer and writes the signal's
# figures once a second, beside a reference tune that writes none.
#   - processor: tune's user + system time over WINDOW seconds (20) of
#     streaming, as a share of one core;
#   - memory: its resident set at the end of the window and its peak.
# REFERENCE_BIN is a directory holding another build's tune (one from before
# the figures, e.g. built from an older commit); the two run in alternating
# rounds, in pairs whose order flips, and each figure is given as min,
# median and max for both.  The first round of each side only fills the
# stream cache and is not counted.  Run it inside its own network namespace
# when other programs may listen on 127.0.0.126:
#   unshare -n bash -c 'ip link set lo up; REFERENCE_BIN=/path bench/tune_signal.sh'
#   (BUILD_DIR=build, ROUNDS=7, WINDOW=20)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-7}
WINDOW=${WINDOW:-20}
REFERENCE_BIN=${REFERENCE_BIN:-}
if [ -z "$REFERENCE_BIN" ] || [ ! -x "$REFERENCE_BIN/tune" ]; then
  echo "REFERENCE_BIN must name a directory with another build's tune" >&2
  exit 2
fi
BIN=$(cd "$BUILD/bin" && pwd)
SID=26301
FREQUENCY=506000000

ROOT=$(mktemp -d /tmp/tunebench.XXXXXX)
chmod 755 "$ROOT"
TUNE_PID=
cleanup() {
  [ -n "$TUNE_PID" ] && kill -INT "$TUNE_PID" 2>/dev/null || true
  rm -rf "$ROOT"
}
trap cleanup EXIT
export ORVODTV_ROOT="$ROOT" TZ=${TZ:-UTC}
mkdir -p "$ROOT/etc/orvo" "$ROOT/dev/dvb/adapter0" "$ROOT/var/run" "$ROOT/var/packages/Vidara/etc"
: > "$ROOT/dev/dvb/adapter0/frontend0"
jq -n --arg cache "$BIN/../virtual-stream-cache" --argjson sid "$SID" --argjson f "$FREQUENCY" '{
  name: "Benchmark adapter", cache_dir: $cache,
  stream: {seconds: 10, width: 640, height: 360, fps: 25},
  programmes: [{title: "Bench", description: "An hour.", duration: 3600}],
  multiplexes: [{frequency: $f, cn_db: 25.0, services: [
    {service_id: $sid, title: "Bench One", video: "h264", audio: "mp2"},
    {service_id: ($sid + 1), title: "Bench Two", video: "mpeg2", audio: "mp2"}]}]
}' > "$ROOT/etc/orvo/virtual_dvb_t.json"
echo "Bench One:$FREQUENCY:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_AUTO:TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:256:257:$SID" \
  > "$ROOT/var/packages/Vidara/etc/channels.conf"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_for() {
  local seconds="$1"; shift
  local until=$(( $(now_ms) + seconds * 1000 ))
  until "$@"; do
    [ "$(now_ms)" -lt "$until" ] || return 1
    sleep 0.1
  done
}
listening() { ss -ltn 2>/dev/null | grep -q "127.0.0.126:$SID "; }
viewing() { ss -tn state established 2>/dev/null | grep -q "127.0.0.126:$SID "; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
stats() {  # min, median, max of the arguments
  printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "min %s, median %s, max %s", a[1], a[int((NR+1)/2)], a[NR]}'
}

HZ=$(getconf CLK_TCK)
declare -A CPU RSS PEAK FIGS
round() {  # $1: new|ref; $2: count it (1) or not (0)
  local bin="$BIN"
  [ "$1" = ref ] && bin="$REFERENCE_BIN"
  rm -f "$ROOT/var/run/orvodtv_signal.json"
  "$bin/tune" "Bench One" 2>>"$ROOT/tune.err" &
  TUNE_PID=$!
  wait_for 120 listening || { tail "$ROOT/tune.err" >&2; echo "tune does not listen" >&2; exit 1; }
  curl -s --max-time $((WINDOW + 5)) "http://127.0.0.126:$SID" -o /dev/null &
  local viewer=$!
  wait_for 20 viewing || { echo "the viewer did not connect" >&2; exit 1; }
  local t0 t1 written=0
  t0=$(ticks "$TUNE_PID")
  local end=$(( $(now_ms) + WINDOW * 1000 ))
  while [ "$(now_ms)" -lt "$end" ]; do
    sleep 1
    [ -s "$ROOT/var/run/orvodtv_signal.json" ] && grep -q '"cn_db":[0-9]' "$ROOT/var/run/orvodtv_signal.json" && written=$((written + 1))
  done
  t1=$(ticks "$TUNE_PID")
  local rss peak
  rss=$(status_kib "$TUNE_PID" VmRSS)
  peak=$(status_kib "$TUNE_PID" VmHWM)
  kill -INT "$TUNE_PID"
  wait "$TUNE_PID" || true
  TUNE_PID=
  wait "$viewer" 2>/dev/null || true
  if [ "$2" = 1 ]; then
    CPU[$1]+=" $(awk -v d=$((t1 - t0)) -v hz="$HZ" -v w="$WINDOW" 'BEGIN {printf "%.2f", d * 100 / hz / w}')"
    RSS[$1]+=" $rss"
    PEAK[$1]+=" $peak"
    FIGS[$1]+=" $written"
  fi
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
round new 0
round ref 0
for i in $(seq "$ROUNDS"); do
  if [ $((i % 2)) = 1 ]; then round ref 1; round new 1; else round new 1; round ref 1; fi
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for side in new ref; do
  # shellcheck disable=SC2086
  {
    echo "$side: processor % of one core: $(stats ${CPU[$side]})"
    echo "$side: resident KiB: $(stats ${RSS[$side]}); peak KiB: $(stats ${PEAK[$side]})"
    echo "$side: seconds of the window with figures in the status file: $(stats ${FIGS[$side]})"
  }
done
