#!/usr/bin/env bash
# The HTTP API under held connections: HOLD (5,000) local connections each
# send one byte of a request header every 2 s for SECONDS_HELD (60) s, as a
# local program starving the server would; meanwhile dtv_status is asked
# every 100 ms on a connection of its own and timed from connect to the
# whole reply.  Prints the connections held, how many the server closed
# (each is opened again at once, so the pressure stays), the latency's
# median, 99th percentile and maximum, and the failures (no reply within
# 2 s, a status other than 200, or a body without "success").
# Goal: every dtv_status answered within 200 ms.
#
#   bench/slow-connections.sh   (BUILD_DIR=build, HOLD=5000, SECONDS_HELD=60)
#
# The descriptor limit is raised to the hard limit first, for the client and
# for the daemon it starts (the daemon raises its own as well, as it does in
# production).  Run it on an otherwise quiet machine: the figures include
# whatever else competes for the CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
HOLD=${HOLD:-5000}
SECONDS_HELD=${SECONDS_HELD:-60}

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target orvodtv >/dev/null
BIN=$(cd "$BUILD/bin" && pwd)
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((HOLD + 100)) ] || { echo "descriptor limit $(ulimit -n) too low for $HOLD connections" >&2; exit 1; }

ROOT=$(mktemp -d /tmp/slowbench.XXXXXX)
PORT=$((20000 + RANDOM % 30000))
cleanup() {
  ORVODTV_ROOT=$ROOT "$BIN/orvodtv" stop >/dev/null 2>&1 || true
  rm -rf "$ROOT"
}
trap cleanup EXIT
mkdir -p "$ROOT/var/packages/Vidara/etc/EPG" "$ROOT/var/log" "$ROOT/var/run" \
         "$ROOT/dev/dvb/adapter0" "$ROOT/tmp"
: > "$ROOT/dev/dvb/adapter0/frontend0"
printf 'News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4171\n' > "$ROOT/var/packages/Vidara/etc/channels.conf"
printf '{"channel_id":4171,"frequency":506000000}' > "$ROOT/var/packages/Vidara/etc/stream.conf"
ORVODTV_ROOT=$ROOT ORVODTV_HTTP_PORT=$PORT TZ=UTC "$BIN/orvodtv"
for _ in $(seq 1 100); do
  curl -s -o /dev/null -X PUT "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done

# Half-way through, how many descriptors the daemon really holds: the
# connections must be accepted ones, not waiting in the listen queue.
PID=$(tr -d '\0' < "$ROOT/var/run/orvodtv.pid")
( sleep $((SECONDS_HELD / 2 + 2)); echo "daemon descriptors half-way: $(ls /proc/"$PID"/fd | wc -l)" ) &
/usr/bin/python3 - "$PORT" "$HOLD" "$SECONDS_HELD" <<'EOF'
import errno, heapq, socket, statistics, sys, threading, time

port, hold, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
HEADER = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096
REQUEST = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Content-Type: application/x-www-form-urlencoded\r\n"
           b"Content-Length: 17\r\nConnection: close\r\n\r\naction=dtv_status")

def open_slow():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s

def timed_status():
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2.0) as s:
            s.sendall(REQUEST)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        dt = time.monotonic() - t0
        ok = data.startswith(b"HTTP/1.1 200") and b'"success"' in data
        return dt, ok
    except OSError:
        return time.monotonic() - t0, False

# Open the held connections (a few hundred at a time, so the listen queue
# keeps up), each with its own phase in the 2 s rhythm.
conns = []
for i in range(hold):
    conns.append([open_slow(), 0, (i % 200) * 0.01])
    if i % 250 == 249:
        time.sleep(0.05)

latencies, failures, closed = [], 0, 0
stop = threading.Event()

def prober():
    global failures
    while not stop.is_set():
        t = time.monotonic()
        dt, ok = timed_status()
        latencies.append(dt)
        if not ok:
            failures += 1
        stop.wait(max(0.0, 0.1 - (time.monotonic() - t)))

th = threading.Thread(target=prober)
start = time.monotonic()
th.start()
held_min = hold
next_check = 1.0
due = [(c[2], i) for i, c in enumerate(conns)]
heapq.heapify(due)
while time.monotonic() - start < seconds:
    now = time.monotonic() - start
    # one byte per connection every 2 s, the earliest due first
    while due and due[0][0] <= now:
        t, i = heapq.heappop(due)
        c = conns[i]
        try:
            c[1] += c[0].send(HEADER[c[1]:c[1] + 1])
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            c[0].close()
            c[0], c[1] = open_slow(), 0
            closed += 1
        heapq.heappush(due, (t + 2.0, i))
    # a connection the server closed reads as end of file (checked once a
    # second: the client must not take the CPU the server needs)
    if now < next_check:
        time.sleep(0.05)
        continue
    next_check = now + 1.0
    alive = 0
    for c in conns:
        try:
            if c[0].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                c[0].close()
                c[0], c[1] = open_slow(), 0
                closed += 1
                continue
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as e:
            if e.errno not in (errno.ENOTCONN,):
                c[0].close()
                c[0], c[1] = open_slow(), 0
                closed += 1
                continue
        alive += 1
    held_min = min(held_min, alive)
    time.sleep(0.05)
stop.set()
th.join()
for c in conns:
    c[0].close()

lat = sorted(latencies)
ms = lambda x: f"{x * 1000:.1f} ms"
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
print(f"held connections: {hold} opened, at least {held_min} open at every check, "
      f"{closed} closed by the server (and opened again)")
print(f"dtv_status: {len(lat)} requests in {seconds:.0f} s, median {ms(statistics.median(lat))}, "
      f"p99 {ms(p99)}, max {ms(lat[-1])}, failures {failures}, "
      f"over 200 ms {sum(1 for x in lat if x > 0.2)}")
sys.exit(0 if failures == 0 and lat[-1] <= 0.2 else 1)
EOF
