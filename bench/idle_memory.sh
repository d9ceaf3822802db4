#!/usr/bin/env bash
# The idle daemon's resident memory, split as the kernel counts it
# (/proc/<pid>/status: VmRSS = RssAnon + RssFile + RssShmem): idle after
# start-up, and idle after get_guide on a guide of 30,000 programmes (the
# grabber's members; spacing and text length below) asked for three days
# in turn, and after a repeat of that.
# Goal: at most 8 MiB resident at every idle point.  Each figure is the
# median of ROUNDS daemons.
# BUILD_DIR may name another build's directory (an absolute path) to
# measure its daemon the same way, for a before and after.
#   bench/idle_memory.sh   (BUILD_DIR=build, ROUNDS=5, SPACING=20, TEXT=300)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-5}
BIN=$(cd "$BUILD/bin" && pwd)
. bench/common.sh

WORK=$(mktemp -d /tmp/idlemem.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The three figures in KiB: VmRSS RssAnon RssFile.
rss() { awk '/^VmRSS:/ {v = $2} /^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} END {print v, a, f}' "/proc/$1/status"; }

today=$(TZ=UTC date +%Y%m%d)
midnight=$(TZ=UTC date -d "$(TZ=UTC date +%F)" +%s)
make_api_root "$WORK/template"
# SPACING seconds between programmes (20: a week of them, about 4,300 a
# day in each reply), TEXT bytes of description each.
SPACING=${SPACING:-20}
TEXT=${TEXT:-300}
awk -v t0="$((midnight - 86400))" -v sp="$SPACING" -v tl="$TEXT" 'BEGIN {
  pad = ""
  while (length(pad) < tl) pad = pad "A description that runs for a while, as guides have them. "
  pad = substr(pad, 1, tl)
  printf "{\"unique_id\":\"4171@506000000\",\"eventdata\":["
  t = t0
  for (i = 0; i < 30000; i++) {
    printf "%s{\"content\":[%d],\"duration\":%d,\"event_id\":%d,\"event_name\":\"Programme %d of the long week\",\"finalprogram\":false,\"start_time\":%d,\"text_name\":\"%d %s\"}",
           (i ? "," : ""), 16 + i % 16, sp, (20000 + i) % 65536, i, t, i, pad
    t += sp
  }
  printf "]}\n" }' > "$WORK/guide.json"
echo "guide file: $(stat -c %s "$WORK/guide.json") bytes, 30000 programmes $SPACING s apart, descriptions of $TEXT bytes"

: > "$WORK/rounds"
for r in $(seq "$ROUNDS"); do
  root="$WORK/r$r"
  cp -a "$WORK/template" "$root"
  cp "$WORK/guide.json" "$root/var/packages/Vidara/etc/EPG/epg.4171@506000000"
  port=$(free_port)
  pid=$(start_daemon "$root" "$port")
  PIDS+=("$pid")
  # Idle: the reply to the readiness probe is out, the main loop sleeps.
  curl -s -o /dev/null -d "action=dtv_status" "http://127.0.0.1:$port/"
  idle=$(rss "$pid")
  for pass in 1 2; do
    for d in -1 0 1; do
      day=$(TZ=UTC date -d "$today $d day" +%Y%m%d)
      curl -s -d "action=get_guide&service_id=4171@506000000&date=$day" "http://127.0.0.1:$port/" |
        jq '.data | length' > "$WORK/n"
    done
    [ "$pass" = 1 ] && after1=$(rss "$pid")
  done
  after2=$(rss "$pid")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  echo "$idle $after1 $after2 $hwm $(cat "$WORK/n")" >> "$WORK/rounds"
done

col() { cut -d' ' -f"$1" "$WORK/rounds" | median; }
mib() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }
line() {  # label, first column of VmRSS RssAnon RssFile
  local v a f
  v=$(col "$2"); a=$(col $(($2 + 1))); f=$(col $(($2 + 2)))
  printf '%-36s VmRSS %s MiB (RssAnon %s, RssFile %s) %s\n' "$1" "$(mib "$v")" "$(mib "$a")" "$(mib "$f")" \
    "$([ "$v" -le 8192 ] && echo ok || echo MISSED)"
}
echo "medians of $ROUNDS daemons (goal: VmRSS <= 8 MiB idle):"
line "idle after start-up" 1
line "idle after get_guide x3 days" 4
line "idle after a second round of 3 days" 7
echo "peak (VmHWM) $(mib "$(col 10)") MiB; last reply: $(tail -1 "$WORK/rounds" | cut -d' ' -f11) programmes"
