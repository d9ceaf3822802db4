#!/usr/bin/env bash
# The request API's three benchmarks in one run, each printing its figures
# and the ratio against its target:
#   1. dtv_status throughput, one client on keep-alive (wrk), against a bare
#      libmicrohttpd server in the same threading mode answering a constant
#      200-byte reply (bench_mhd_reference); target: at least 0.8 (median
#      of ROUNDS alternating runs of each).
#   2. get_guide for one day of a 7-day guide of 1,000 programmes against
#      jsoncpp alone parsing the file (bench_get_guide); target: at most 2.
#   3. The idle daemon with only its day-ahead guide-update entry: resident
#      memory at most 8 MiB, and no context switch of any of its threads
#      in 10 seconds.
#   4. The idle daemon's resident memory after serving get_guide on a guide
#      of 30,000 programmes (about 4 MB): at most 8 MiB.
# (The resident memory after a scan and guide update is in bench/e2e.sh,
# which runs them with the virtual adapter.)  dtv_status's own work without
# the server around it: build/bin/bench_status_action.
#
#   bench/run-api.sh   (BUILD_DIR=build, DURATION=5 seconds per wrk run,
#                       ROUNDS=5 runs of each server in part 1)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
PIN=  # a command prefix that pins a program to one CPU, where set
IDLE_SECONDS=${IDLE_SECONDS:-10}

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target orvodtv bench_mhd_reference bench_get_guide >/dev/null
BIN=$(cd "$BUILD/bin" && pwd)
. bench/common.sh

WORK=$(mktemp -d /tmp/apibench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$WORK"
}
trap cleanup EXIT

# The API's root, with stream settings naming a channel.
make_root() {
  make_api_root "$1"
  printf '{"channel_id":4171,"frequency":506000000}' > "$1/var/packages/Vidara/etc/stream.conf"
}

requests_per_second() {  # port
  $PIN wrk -t1 -c1 -d"${DURATION}s" -s "$WORK/post.lua" "http://127.0.0.1:$1/" |
    awk '/^Requests\/sec:/ {print $2}'
}

cat > "$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "action=dtv_status"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

# Both servers and the client run on one CPU: with one client waiting for
# each reply, a wake-up across CPUs of a virtual machine can take longer than
# the request itself and varies from run to run; on one CPU the figure is the
# servers' own work.  The runs alternate, and the medians are compared.
PIN="taskset -c $(( $(nproc) - 1 ))"
echo "== 1. dtv_status throughput (wrk, 1 thread, 1 keep-alive connection, one CPU, median of ${ROUNDS} x ${DURATION}s)"
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
make_root "$WORK/status"
port=$(free_port)
pid=$(start_daemon "$WORK/status" "$port")
PIDS+=("$pid")
curl -s -d action=dtv_status "http://127.0.0.1:$port/"
ref_port=$(free_port)
$PIN "$BIN/bench_mhd_reference" "$ref_port" &
ref_pid=$!
PIDS+=("$ref_pid")
wait_http "$ref_port"
# A status poll reads a data file again only when the watch on the settings
# directory reports a change (or, where there is no watch, while the file is
# younger than two seconds); the root's files were just written, while an
# appliance's have usually been there for hours.
sleep 2.5
daemon_runs=()
ref_runs=()
for _ in $(seq 1 "$ROUNDS"); do
  d=$(requests_per_second "$port")
  r=$(requests_per_second "$ref_port")
  echo "  dtv_status $d req/s, bare server $r req/s"
  daemon_runs+=("$d")
  ref_runs+=("$r")
done
kill -TERM "$pid" "$ref_pid"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
awk -v d="$(median "${daemon_runs[@]}")" -v r="$(median "${ref_runs[@]}")" 'BEGIN {
  printf "dtv_status %.0f req/s, bare server %.0f req/s (medians): ratio %.2f (target >= 0.8) %s\n",
         d, r, d / r, (d / r >= 0.8 ? "ok" : "MISSED") }'
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
PIN=

echo
echo "== 2. get_guide, one day of a 7-day guide of 1,000 programmes"
"$BIN/bench_get_guide" --benchmark_min_time=2 2>/dev/null | grep -E '^BM_|^get_guide'


echo
echo "== 3. idle daemon (${IDLE_SECONDS}s)"
make_root "$WORK/idle"
port=$(free_port)
pid=$(start_daemon "$WORK/idle" "$port")
PIDS+=("$pid")
sleep 2  # let the first loop iteration and the request's connection settle
entries=$(grep -o '"command":[0-9]*' "$WORK/idle/var/packages/Vidara/etc/dtv_schedule.json" | tr '\n' ' ')
switches() {
  for t in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${t##*/}" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")" \
      "$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status")"
  done
}
before=$(switches)
sleep "$IDLE_SECONDS"
after=$(switches)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
echo "schedule entries: $entries"
join <(echo "$before" | sort) <(echo "$after" | sort) | awk -v secs="$IDLE_SECONDS" '
  { dv = $4 - $2; dn = $5 - $3; woke += dv + dn
    printf "thread %s: %d voluntary, %d involuntary switches in %ss\n", $1, dv, dn, secs }
  END { printf "wake-ups: %d (target 0) %s\n", woke, (woke == 0 ? "ok" : "MISSED") }'
awk -v kb="$rss" 'BEGIN { printf "resident memory %.2f MiB (target <= 8) %s\n", kb / 1024, (kb <= 8192 ? "ok" : "MISSED") }'

echo
echo "== 4. idle daemon after get_guide on a 30,000-programme guide"
make_root "$WORK/guide"
today=$(TZ=UTC date +%Y%m%d)
midnight=$(TZ=UTC date -d "$(TZ=UTC date +%F)" +%s)
awk -v t0="$((midnight - 86400))" 'BEGIN {
  printf "{\"unique_id\":\"4171@506000000\",\"eventdata\":["
  t = t0
  for (i = 0; i < 30000; i++) {
    printf "%s{\"content_nibble\":%d,\"duration\":%d,\"event_id\":%d,\"event_name\":\"Programme %d of the long week\",\"finalprogram\":false,\"parental_rating\":0,\"start_time\":%d,\"text_name\":\"A description of programme %d that runs for a while, as guides have them.\"}",
           (i ? "," : ""), i % 16, 600, 20000 + i, i, t, i
    t += 600
  }
  printf "]}\n" }' > "$WORK/guide/var/packages/Vidara/etc/EPG/epg.4171@506000000"
echo "guide file: $(stat -c %s "$WORK/guide/var/packages/Vidara/etc/EPG/epg.4171@506000000") bytes"
port=$(free_port)
pid=$(start_daemon "$WORK/guide" "$port")
PIDS+=("$pid")
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
before=$(rss)
for _ in 1 2 3; do
  n=$(curl -s -d "action=get_guide&service_id=4171@506000000&date=$today" "http://127.0.0.1:$port/" | jq '.data | length')
done
sleep 1
after=$(rss)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
echo "get_guide returned $n programmes for today"
awk -v b="$before" -v a="$after" -v h="$hwm" 'BEGIN {
  printf "resident memory: %.2f MiB before, %.2f MiB at the peak, %.2f MiB idle after (target <= 8) %s\n",
         b / 1024, h / 1024, a / 1024, (a <= 8192 ? "ok" : "MISSED") }'
