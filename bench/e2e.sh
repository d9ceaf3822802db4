#!/usr/bin/env bash
# Start latencies of the whole system with the virtual DVB-T adapter and the
# real programs (VLC, ffmpeg), measured from outside as a viewer sees them:
#   - broadcast_start "http"     -> first transport-stream bytes on port 9006
#     (both this and the second viewer's figure timed inside one process, so
#     that no client program's start-up is counted)
#   - broadcast_start "livehttp" -> first HLS playlist in the segment directory
#   - a recording's due moment (its start minus the pre-recording lead)
#                                -> its player process started, -> its file
#                                   growing, and -> the daemon showing it in
#                                   dtv_status
#   - a second viewer of the plain stream -> its first bytes
#   - the processor time of the daemon's whole process tree (daemon, tuner,
#     players) over CPU_SECONDS (20) with the plain stream and 0, 10 and 100
#     viewers reading it (CPU_ROUNDS rounds, default 3, so that each figure
#     is a median)
# The daemon waits for events (the tuner's socket listening, the player's
# port or first segment), so the programs' own start-up sets the floor; the
# HLS playlist waits for its first 5-second segment on top.  The load of the
# machine is printed with the figures: other programs slow every start.
#
# With REFERENCE_BIN, the bin directory of another commit's build (its
# daemon orvodtv and the programs it runs: tune, cvlc, scan, orvodvbepg,
# orvoindex, orvovideoindex), every kind of round runs twice as often,
# alternating between that build and this one, and each figure is given for
# both with the ratio of the medians.  Each side is a whole system of its
# own: its daemon in its own root with its own programs, scanned and given
# its guide once; only one side's daemon runs at a time, and a round runs
# on whichever side's turn it is.  A daemon and its programs are one piece
# (the arguments one passes the other change between commits), so the
# programs are never swapped under a daemon.  A reference build:
#   git worktree add --detach /tmp/ref <commit> && cd /tmp/ref &&
#   cmake -S . -B build && cmake --build build --target orvodtv orvoindex \
#     orvovideoindex orvo_prog_tune orvo_prog_cvlc orvo_prog_scan orvo_prog_orvodvbepg
#   REFERENCE_BIN=/tmp/ref/build/bin bench/e2e.sh
#
# PARTS picks which kinds of rounds run (plain live record cpu, all by
# default) and VIEWER_COUNTS the viewer counts of the CPU rounds.
#
#   bench/e2e.sh     (BUILD_DIR=build, ROUNDS=5, RECORD_ROUNDS=5, CPU_ROUNDS=3,
#                     REFERENCE_BIN=, PARTS="plain live record cpu",
#                     VIEWER_COUNTS="0 1 10 100")
set -euo pipefail
cd "$(dirname "$0")/.."
SRC="$(pwd)"
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-5}
RECORD_ROUNDS=${RECORD_ROUNDS:-5}
CPU_ROUNDS=${CPU_ROUNDS:-3}
REFERENCE_BIN=${REFERENCE_BIN:-}
PARTS=${PARTS:-plain live record cpu}
VIEWER_COUNTS=${VIEWER_COUNTS:-0 1 10 100}
part() { [[ " $PARTS " == *" $1 "* ]]; }
# What one side's root needs of its build.
PROGRAMS="orvodtv orvoindex orvovideoindex tune cvlc scan orvodvbepg"
if [ -n "$REFERENCE_BIN" ]; then
  REFERENCE_BIN=$(cd "$REFERENCE_BIN" && pwd)
  for p in $PROGRAMS; do
    [ -x "$REFERENCE_BIN/$p" ] || { echo "REFERENCE_BIN=$REFERENCE_BIN holds no $p" >&2; exit 2; }
  done
fi
SID=26101            # the benchmark's channel; also its port on 127.0.0.126
FREQUENCY=506000000
PRE=5

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target orvodtv orvoindex orvovideoindex orvo_prog_tune \
  orvo_prog_cvlc orvo_prog_scan orvo_prog_orvodvbepg >/dev/null
BIN=$(cd "$BUILD/bin" && pwd)

if (exec 3<>/dev/tcp/127.0.0.1/9006) 2>/dev/null; then
  echo "port 9006 is in use (a demo daemon streaming?); stop it first" >&2
  exit 1
fi

BASE=$(mktemp -d /tmp/e2ebench.XXXXXX)
SHARE_BASE=$(mktemp -d /dev/shm/orvodtv-bench.XXXXXX)
chmod 755 "$BASE" "$SHARE_BASE"
PORT=$((20000 + RANDOM % 20000))
export ORVODTV_HTTP_PORT="$PORT"
RUNNING=        # the side whose daemon runs, if any
cleanup() {
  [ -z "$RUNNING" ] || "$SIDE_BIN/orvodtv" stop >/dev/null 2>&1 || true
  rm -rf "$BASE" "$SHARE_BASE"
}
trap cleanup EXIT

fail() {
  echo "bench: $*" >&2
  tail -n 20 "$ROOT/var/log/orvodtv.log" >&2 || true
  exit 1
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
post() { curl -s -m 90 --data "$1" "http://127.0.0.1:$PORT/"; }
status_member() { post "action=dtv_status" | jq -r ".$1"; }
wait_for() {
  local seconds="$1"; shift
  local until=$(( $(now_ms) + seconds * 1000 ))
  until "$@"; do
    [ "$(now_ms)" -lt "$until" ] || return 1
    sleep 0.05
  done
}
# min, median and max of the arguments (whole milliseconds).
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
summary() {
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  echo "min $(head -1 <<<"$sorted") ms, median $(median "$@") ms, max $(tail -1 <<<"$sorted") ms"
}

# ---- one side: its programs, its root, its share ------------------------------
# "new" is this build, "ref" REFERENCE_BIN.  Each side's programs are copied
# once, so that a build meanwhile does not change a side halfway through.
select_side() {
  SIDE=$1
  ROOT="$BASE/$1"
  SIDE_BIN="$BASE/$1-bin"
  SHARE="$SHARE_BASE/$1"
  ETC="$ROOT/var/packages/Vidara/etc"
  LIVE="$ROOT/var/packages/Vidara/tmp/livestream"
  export ORVODTV_ROOT="$ROOT"
}
tuner_released() { [ "$(status_member tune_process)" = 0 ]; }
update_over() { [ "$(status_member update_process)" = 0 ]; }
daemon_gone() { ! kill -0 "$DAEMON_PID" 2>/dev/null; }
start_daemon() {
  "$SIDE_BIN/orvodtv"
  RUNNING=$SIDE
  wait_for 15 post "action=dtv_status" >/dev/null || fail "the $SIDE daemon does not answer"
  DAEMON_PID=$(tr -d '\0' < "$ROOT/var/run/orvodtv.pid")
}
stop_daemon() {
  "$SIDE_BIN/orvodtv" stop >/dev/null 2>&1 || true
  wait_for 30 daemon_gone || fail "the $SIDE daemon did not end"
  RUNNING=
}

# A root with one channel of 20-second programmes, scanned and with its
# guide; its daemon left running.  The resident memory of the idle daemon
# after that goes to RSS_<side>.
prepare_side() {  # side, bin directory
  select_side "$1"
  local from=$2 p
  mkdir -p -m 755 "$ROOT" "$SHARE"
  mkdir -p "$SIDE_BIN" "$ROOT/etc/orvo" "$ETC"
  for p in $PROGRAMS; do cp "$from/$p" "$SIDE_BIN/"; done
  jq -n --arg cache "$(dirname "$from")/virtual-stream-cache" --argjson sid "$SID" --argjson f "$FREQUENCY" '{
    name: "Benchmark adapter", cache_dir: $cache, scan_ms_per_frequency: 250,
    stream: {seconds: 10, width: 640, height: 360, fps: 25},
    programmes: [{title: "Bench", description: "Twenty seconds.", duration: 20}],
    multiplexes: [{frequency: $f, services: [{service_id: $sid, title: "Bench One", video: "h264", audio: "mp2"}]}]
  }' > "$ROOT/etc/orvo/virtual_dvb_t.json"
  printf '{"closestreaming":"no","pre_recording":%d,"post_recording":0}\n' "$PRE" > "$ETC/record.conf"
  ORVODTV_BIN="$SIDE_BIN" RECORD_SHARE_DIR="$SHARE/video" ./scripts/mkroot "$ROOT" >/dev/null
  printf '[{"channel":"","command":6,"duration":1800,"event_id":0,"event_name":"","service_id":0,"start_time":%d,"status":5,"text_name":" "}]\n' \
    "$(date +%s)" > "$ETC/dtv_schedule.json"
  jq -c --argjson sid "$SID" --argjson f "$FREQUENCY" '.channel_id = $sid | .frequency = $f' \
    "$ETC/stream.conf" > "$ETC/stream.conf.new" && mv "$ETC/stream.conf.new" "$ETC/stream.conf"

  start_daemon
  [ "$(post action=scan_start | jq -r .success)" = true ] || fail "scan_start failed"
  scan_done() { [ "$(post action=scan_query | jq -r .progress)" = 100 ]; }
  wait_for 60 scan_done || fail "the scan did not finish"
  local today
  today=$(date +%Y%m%d)
  guide_ready() { [ "$(post "action=get_guide&service_id=$SID@$FREQUENCY&date=$today" | jq -r .success)" = true ]; }
  wait_for 60 guide_ready || fail "no guide"
  wait_for 60 update_over || fail "the guide update did not end"
  sleep 1
  eval "RSS_$1=$(awk '/^VmRSS/ {printf "%.2f", $2 / 1024}' "/proc/$DAEMON_PID/status")"
  echo "idle $1 daemon after the scan and guide update: resident memory $(eval echo "\$RSS_$1") MiB (target <= 8)"
}

if [ -n "$REFERENCE_BIN" ]; then
  prepare_side ref "$REFERENCE_BIN"
  stop_daemon
fi
prepare_side new "$BIN"

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
# Between rounds: the tuner is given back, and the release's own one-second
# pause is over (a start sent meanwhile would wait for the main loop).
next_round() {
  wait_for 20 tuner_released || fail "the tuner was not released"
  sleep 1.5
}

# Which side each round runs on, in pairs whose order flips every time, so
# that neither side always runs right after the machine settled.
sides() {
  local i
  for i in $(seq "$1"); do
    if [ -z "$REFERENCE_BIN" ]; then echo new
    elif [ $((i % 2)) = 1 ]; then echo ref; echo new
    else echo new; echo ref
    fi
  done
}
# Makes SIDE's daemon the one that runs; the tuner is released, so no
# program of the other side is running.  A freshly started daemon is given
# the same settled start as a round after a release.
use_side() {
  [ "$RUNNING" = "$1" ] && return 0
  [ -z "$RUNNING" ] || stop_daemon
  select_side "$1"
  start_daemon
  wait_for 60 update_over || fail "the $1 daemon's guide update did not end"
  next_round
}
# add NAME SIDE VALUE: appends VALUE to the array NAME_SIDE.
add() { eval "$1_$2+=($3)"; }

# Every figure's arrays, also for the parts that do not run.
for name in plain live spawned grown shown second; do eval "${name}_new=(); ${name}_ref=()"; done

# ---- plain stream: request -> first bytes on 9006 ------------------------------
first_bytes() { [ "$(curl -s -m 5 http://127.0.0.1:9006/ 2>/dev/null | head -c 188 | wc -c)" = 188 ]; }
# Milliseconds from the request REQUEST (form text for the daemon; empty:
# none) to the first 188 bytes of a viewer on 9006, measured inside one
# process that tries the port every 2 ms: the figure is the system's, not
# a client program's start-up or a polling script's pace.  The daemon's
# reply goes to $ROOT/reply.  Fails after 30 s.
first_bytes_ms() {
  python3 - "$PORT" "$1" "$ROOT/reply" <<'PY'
import socket, sys, threading, time, urllib.request
port, form, reply = int(sys.argv[1]), sys.argv[2], sys.argv[3]
t0 = time.perf_counter()
def ask():
    body = urllib.request.urlopen("http://127.0.0.1:%d/" % port, form.encode(), timeout=90).read()
    open(reply, "wb").write(body)
asker = threading.Thread(target=ask) if form else None
if asker: asker.start()
while time.perf_counter() < t0 + 30:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", 9006))
        s.settimeout(10)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 188:
            chunk = s.recv(65536)
            if not chunk: break
            got += chunk
        if b"\r\n\r\n" in got and len(got.split(b"\r\n\r\n", 1)[1]) >= 188:
            print(int((time.perf_counter() - t0) * 1000))
            if asker: asker.join()
            sys.exit(0)
    except OSError:
        pass
    finally:
        s.close()
    time.sleep(0.002)
sys.exit(1)
PY
}
if part plain; then
  plain_new=(); plain_ref=()
  round=0
  for side in $(sides "$ROUNDS"); do
    round=$((round + 1))
    use_side "$side"
    ms=$(first_bytes_ms "action=broadcast_start&protocol=http") || fail "no bytes on 9006 within 30 s"
    [ "$(jq -r .success "$ROOT/reply")" = true ] || fail "broadcast_start http: $(cat "$ROOT/reply")"
    t0=0; t1=$ms
    add plain "$side" $((t1 - t0))
    echo "plain round $round ($side): first bytes on 9006 after $((t1 - t0)) ms"
    post action=broadcast_stop >/dev/null
    next_round
  done
fi

# ---- live stream: request -> first playlist -----------------------------------
if part live; then
  live_new=(); live_ref=()
  round=0
  for side in $(sides "$ROUNDS"); do
    round=$((round + 1))
    use_side "$side"
    t0=$(now_ms)
    post "action=broadcast_start&protocol=livehttp" > "$ROOT/reply" &
    wait_for 40 test -s "$LIVE/livestream.m3u8" || fail "no playlist within 40 s"
    t1=$(now_ms)
    wait
    [ "$(jq -r .success "$ROOT/reply")" = true ] || fail "broadcast_start livehttp: $(cat "$ROOT/reply")"
    add live "$side" $((t1 - t0))
    echo "live round $round ($side): first playlist after $((t1 - t0)) ms"
    post action=broadcast_stop >/dev/null
    next_round
  done
fi

# ---- recording: due moment -> player ---------------------------------------------
# The start of a process in milliseconds since the epoch: its start in clock
# ticks since boot, against the time since boot read together with the clock.
process_start_ms() {
  local ticks hz up now
  ticks=$(sed 's/.*) //' "/proc/$1/stat" | awk '{print $20}')
  hz=$(getconf CLK_TCK)
  now=$(now_ms)
  up=$(awk '{printf "%d", $1 * 1000}' /proc/uptime)
  echo $(( now - up + ticks * 1000 / hz ))
}
recording() { [ "$(status_member record_process)" -gt 0 ]; }
# The moment (milliseconds since the epoch) a recording file below DIR first
# has bytes in it, a file that was not there when this started: looked for
# every 2 ms inside one process, so that neither a polling script's pace nor
# a program's start-up is counted.  READY is created once the files already
# there are known (start this before scheduling).  Fails at UNTIL_MS.
file_grown_at_ms() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys, time
top, until, ready = sys.argv[1], int(sys.argv[2]) / 1000.0, sys.argv[3]
def files():
    for d, _, names in os.walk(top):
        for n in names:
            if n.endswith(".ts"): yield os.path.join(d, n)
before = set(files())
open(ready, "w").close()
while time.time() < until:
    for f in files():
        if f in before: continue
        try:
            grown = os.stat(f).st_size > 0
        except OSError:
            grown = False
        if grown:
            print(int(time.time() * 1000))
            sys.exit(0)
    time.sleep(0.002)
sys.exit(1)
PY
}
if part record; then
  spawned_new=(); spawned_ref=()
  grown_new=(); grown_ref=()
  shown_new=(); shown_ref=()
  round=0
  for side in $(sides "$RECORD_ROUNDS"); do
    round=$((round + 1))
    use_side "$side"
    rm -f "$ROOT/watching"
    file_grown_at_ms "$SHARE" $(( $(now_ms) + 90000 )) "$ROOT/watching" > "$ROOT/grown" &
    watcher=$!
    wait_for 30 test -e "$ROOT/watching" || fail "the file watcher did not start"
    earliest=$(( $(date +%s) + PRE + 4 ))
    start=$(post "action=get_guide&service_id=$SID@$FREQUENCY&date=$(date -d "@$earliest" +%Y%m%d)" |
            jq --argjson t "$earliest" '[.data[] | select(.start_time >= $t)][0].start_time')
    [ "$start" != null ] || fail "no programme ahead in the guide"
    reply=$(post "action=schedule_add&service_id=$SID@$FREQUENCY&start_time=$start&uid=$(id -u nobody)")
    [ "$(jq -r .success <<<"$reply")" = true ] || fail "schedule_add: $reply"
    due_ms=$(( (start - PRE) * 1000 ))
    wait "$watcher" || fail "no recording file grew"
    t_grown=$(cat "$ROOT/grown")
    add grown "$side" $((t_grown - due_ms))
    wait_for 20 recording || fail "the recording did not start"
    t_shown=$(now_ms)
    pid=$(status_member record_process)
    t_spawn=$(process_start_ms "$pid")
    add spawned "$side" $((t_spawn - due_ms))
    add shown "$side" $((t_shown - due_ms))
    echo "record round $round ($side): player started $((t_spawn - due_ms)) ms after the due moment, file growing after $((t_grown - due_ms)) ms, shown in dtv_status after $((t_shown - due_ms)) ms"
    post action=record_stop >/dev/null
    next_round
  done
fi

# ---- one plain stream: a second viewer, and the CPU of the whole tree ----------
# Processor time (user + system, milliseconds) of the daemon and every
# process below it (tuner, players) as /proc tells it now: the total on the
# first line, then each program's share ("name ms").
tree_cpu_ms() {
  python3 - "$DAEMON_PID" <<'PY'
import os, sys
root = int(sys.argv[1]); hz = os.sysconf("SC_CLK_TCK")
procs = {}
for d in os.listdir("/proc"):
    if not d.isdigit(): continue
    try: st = open("/proc/%s/stat" % d).read()
    except OSError: continue
    f = st[st.rindex(")") + 2:].split()
    procs[int(d)] = (int(f[1]), int(f[11]) + int(f[12]), st[st.index("(") + 1:st.rindex(")")])
keep = {root}; grew = True
while grew:
    grew = False
    for pid, (ppid, _, _) in procs.items():
        if ppid in keep and pid not in keep: keep.add(pid); grew = True
names = {}
for p in keep:
    if p in procs: names[procs[p][2]] = names.get(procs[p][2], 0) + procs[p][1]
print(sum(procs[p][1] for p in keep if p in procs) * 1000 // hz)
for n, t in sorted(names.items()): print(n, t * 1000 // hz)
PY
}
# The programs' shares between two readings of tree_cpu_ms.
cpu_shares() {
  python3 - "$1" "$2" <<'PY'
import sys
def read(t): return dict((l.rsplit(" ", 1)[0], int(l.rsplit(" ", 1)[1])) for l in t.splitlines()[1:])
a, b = read(sys.argv[1]), read(sys.argv[2])
print(", ".join("%s %d" % (n, b[n] - a.get(n, 0)) for n in sorted(b)))
PY
}
CPU_SECONDS=${CPU_SECONDS:-20}
second_new=(); second_ref=()
for n in $VIEWER_COUNTS; do eval "cpu${n}_new=(); cpu${n}_ref=()"; done
if part cpu; then
  round=0
  for side in $(sides "$CPU_ROUNDS"); do
    round=$((round + 1))
    use_side "$side"
    for n in $VIEWER_COUNTS; do
      post "action=broadcast_start&protocol=http" > "$ROOT/reply"
      [ "$(jq -r .success "$ROOT/reply")" = true ] || fail "broadcast_start http: $(cat "$ROOT/reply")"
      wait_for 30 first_bytes || fail "no bytes on 9006 within 30 s"
      # A second viewer while one watches: connect -> first 188 bytes.
      curl -s -N http://127.0.0.1:9006/ -o /dev/null & first_viewer=$!
      sleep 1
      ms=$(first_bytes_ms "") || fail "no bytes for a second viewer"
      t0=0; t1=$ms
      kill "$first_viewer" 2>/dev/null; wait "$first_viewer" 2>/dev/null || true
      add second "$side" $((t1 - t0))
      viewers=()
      for _ in $(seq "$n"); do curl -s -N http://127.0.0.1:9006/ -o /dev/null & viewers+=($!); done
      sleep 2
      s0=$(tree_cpu_ms)
      sleep "$CPU_SECONDS"
      s1=$(tree_cpu_ms)
      c0=$(head -1 <<<"$s0")
      c1=$(head -1 <<<"$s1")
      alive=0
      for v in "${viewers[@]}"; do kill -0 "$v" 2>/dev/null && alive=$((alive + 1)); done
      for v in "${viewers[@]}"; do kill "$v" 2>/dev/null; done
      wait "${viewers[@]}" 2>/dev/null || true
      add "cpu$n" "$side" $((c1 - c0))
      echo "cpu round $round ($side): $n viewers ($alive still reading at the end): $((c1 - c0)) ms of CPU in $CPU_SECONDS s ($(cpu_shares "$s0" "$s1")), load $(cut -d' ' -f1 /proc/loadavg)"
      post action=broadcast_stop >/dev/null
      next_round
    done
  done
fi

# figure LABEL NAME: this build's figures, and the reference's with the
# ratio of the medians when there is one.
figure() {
  local new="$2_new[@]" ref="$2_ref[@]" len
  eval "len=\${#$2_new[@]}"
  [ "$len" -gt 0 ] || return 0
  echo "$1 $(summary "${!new}")"
  if [ -n "$REFERENCE_BIN" ]; then
    local mn mr
    mn=$(median "${!new}")
    mr=$(median "${!ref}")
    echo "    reference programs: $(summary "${!ref}"); medians new/reference $(awk -v a="$mn" -v b="$mr" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  fi
}

echo
echo "load average before the figures: $LOAD_AT_START"
figure "broadcast_start http     -> first TS bytes on 9006: " plain
figure "broadcast_start livehttp -> first HLS playlist:     " live
figure "recording due            -> player process started: " spawned
figure "recording due            -> file growing:           " grown
figure "recording due            -> player in dtv_status:   " shown
figure "second viewer            -> first TS bytes on 9006: " second
for n in $VIEWER_COUNTS; do
  figure "$(printf 'CPU of the tree per %s s, %3d viewers:       ' "$CPU_SECONDS" "$n")" "cpu$n"
done
echo "idle after scan + guide update: resident memory $RSS_new MiB (target <= 8)"
[ -z "$REFERENCE_BIN" ] || echo "    reference daemon: $RSS_ref MiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
