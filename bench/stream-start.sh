#!/usr/bin/env bash
# Stream start latency of the daemon alone: how long a plain stream start
# (command 2, sent by the broadcast_start action) takes until the reply, with
# stand-ins for the tuner and the player that start at once.  What is left is
# the daemon's own work and waits:
#   - the tuner counts as confirmed the moment its socket listens (the
#     stand-in listens as soon as it runs), looked for every few milliseconds;
#   - the player counts as started once it serves on port 9006; the stand-in
#     player never serves, so it keeps the whole grace second, as a player
#     that is slow to serve would.
# So the reply comes after that one second plus the daemon's share; the
# target is the second plus 300 ms, on the median.  The real programs' start
# (VLC) is measured by bench/e2e.sh.
#
# Uses the stand-in tuner and player of the tests in a temporary root; each
# round starts from a released tuner (start, stop, wait for the release).
#
#   bench/stream-start.sh      (BUILD_DIR=build, ROUNDS=5, SID=47171, KEEP_LOG=file)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-5}
SID=${SID:-47171}
GRACE_MS=1000     # the player's grace second, kept in full by the stand-in
TARGET_MS=$((GRACE_MS + 300))

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target orvodtv vlc-standin >/dev/null
BIN=$(cd "$BUILD/bin" && pwd)

ROOT=$(mktemp -d /tmp/streambench.XXXXXX)
PORT=$((20000 + RANDOM % 20000))
cleanup() {
  if [ -s "$ROOT/var/run/orvodtv.pid" ]; then
    kill -TERM "$(tr -d '\0' < "$ROOT/var/run/orvodtv.pid")" 2>/dev/null || true
    sleep 0.5
  fi
  if [ -n "${KEEP_LOG:-}" ]; then cp "$ROOT/var/log/orvodtv.log" "$KEEP_LOG"; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT

PKG="$ROOT/var/packages/Vidara"
mkdir -p "$PKG/etc" "$PKG/target/bin" "$ROOT/var/log" "$ROOT/var/run" "$ROOT/dev/dvb/adapter0" \
         "$ROOT/tmp" "$ROOT/fakebin"
: > "$ROOT/dev/dvb/adapter0/frontend0"
for p in tune cvlc scan orvodvbepg; do ln -s "$BIN/standins/vlc-standin" "$PKG/target/bin/$p"; done
printf 'Bench:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:%d\n' "$SID" > "$PKG/etc/channels.conf"
printf '{"channel_id":%d,"frequency":506000000}\n' "$SID" > "$PKG/etc/stream.conf"
# The probe child runs ffmpeg; it does not delay the start, but keep it quiet.
printf '#!/bin/sh\necho "Video: h264, 720x576"\n' > "$ROOT/fakebin/ffmpeg"
chmod +x "$ROOT/fakebin/ffmpeg"

export ORVODTV_ROOT="$ROOT" ORVODTV_HTTP_PORT="$PORT" PATH="$ROOT/fakebin:$PATH"
"$BIN/orvodtv"

post() { curl -s -m 60 -d "$1" "http://127.0.0.1:$PORT/"; }
status_member() { post "action=dtv_status" | sed -n "s/.*\"$1\":\([0-9-]*\).*/\1/p"; }

for _ in $(seq 50); do post "action=dtv_status" >/dev/null 2>&1 && break; sleep 0.1; done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
results=()
for round in $(seq "$ROUNDS"); do
  t0=$(now_ms)
  reply=$(post "action=broadcast_start&protocol=http")
  t1=$(now_ms)
  player=$(status_member stream_process)
  if [ "${player:-0}" -le 0 ] || ! kill -0 "$player" 2>/dev/null; then
    echo "round $round: no player running after the start ($reply)" >&2
    exit 1
  fi
  results+=($((t1 - t0)))
  echo "round $round: $((t1 - t0)) ms (player pid $player)"
  post "action=broadcast_stop" >/dev/null
  for _ in $(seq 100); do [ "$(status_member tune_process)" = "0" ] && break; sleep 0.1; done
  # The release's stop pauses one more second after the tuner's end; a start
  # sent meanwhile would wait for the main loop and count that second too.
  sleep 1.5
done

sorted=$(printf '%s\n' "${results[@]}" | sort -n)
min=$(echo "$sorted" | head -1)
max=$(echo "$sorted" | tail -1)
median=$(echo "$sorted" | sed -n "$(( (ROUNDS + 1) / 2 ))p")
echo "stream start: min $min ms, median $median ms, max $max ms; target <= $TARGET_MS ms (median)"
echo "the daemon's own share beside the player's grace second: median $((median - GRACE_MS)) ms"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
if [ "$median" -le "$TARGET_MS" ]; then echo "within target"; else echo "OVER target"; exit 1; fi
