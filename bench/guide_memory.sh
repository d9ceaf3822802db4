#!/usr/bin/env bash
# The guide grabber's peak memory on a hostile schedule: one service whose
# EIT schedule fills all 16 tables of 256 sections, 8 events each (32,768
# events, titles, short and extended texts: about 470 bytes an event, the
# most a 4 kB section takes), played from a capture through the virtual
# adapter.  The grabber (orvodvbepg -d none -a 1, as the daemon starts it)
# runs in alternating rounds with another build's grabber (OTHER_BIN, for
# example the build before the per-channel event cap); each round's peak
# resident memory comes from the kernel's rusage of the finished child
# (ru_maxrss), and how many events the guide file got.  Medians printed.
#   (BUILD_DIR=build, ROUNDS=5, OTHER_BIN=<dir with another orvodvbepg>)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-5}
BIN=$(cd "$BUILD/bin" && pwd)
SRC=$(pwd)
. bench/common.sh

ROOT=$(mktemp -d /tmp/guidemem.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
virtual_root "$ROOT"
export ORVODTV_ROOT="$ROOT" TZ=${TZ:-UTC}
PKG="$ROOT/var/packages/Vidara"
FREQ=498000000 SID=901

# The capture: PAT, PMT, SDT (the service sends its EIT schedule), then the
# 4,096 schedule sections, events two minutes apart from the next hour on.
/usr/bin/python3 - "$ROOT/huge.ts" "$FREQ" "$SID" <<'EOF'
import sys, time

path, sid = sys.argv[1], int(sys.argv[3])
TS, ONID = 9, 0x2211

# MPEG-2 section CRC: polynomial 0x04C11DB7, not reflected.
TABLE = []
for i in range(256):
    c = i << 24
    for _ in range(8):
        c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    TABLE.append(c)

def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ TABLE[(crc >> 24) ^ b]
    return crc

def section(tid, ext, number, last, body):
    length = 5 + len(body) + 4
    head = bytes([tid, 0xB0 | (length >> 8), length & 0xFF, ext >> 8, ext & 0xFF,
                  0xC1 | (1 << 1), number, last])
    s = head + body
    return s + crc32(s).to_bytes(4, "big")

cc = {}
def packets(pid, sec):
    out = bytearray()
    data = bytes([0]) + sec
    first = True
    while data:
        chunk, data = data[:184], data[184:]
        c = cc.get(pid, 0)
        cc[pid] = (c + 1) & 15
        out += bytes([0x47, (0x40 if first else 0) | (pid >> 8), pid & 0xFF, 0x10 | c])
        out += chunk + b"\xff" * (184 - len(chunk))
        first = False
    return out

def bcd(v):
    return ((v // 10) << 4) | (v % 10)

def text_field(s):
    b = s.encode()
    return bytes([len(b)]) + b

out = bytearray()
out += packets(0, section(0x00, TS, 0, 0, bytes([sid >> 8, sid & 0xFF, 0xE1, 0x00])))
out += packets(0x100, section(0x02, sid, 0, 0, bytes([0xE1, 0x01, 0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00])))
name = b"Huge"
sdt_service = bytes([sid >> 8, sid & 0xFF, 0xFE, 0x80, 5 + len(name)]) + \
    bytes([0x48, 3 + len(name), 0x01, 0, len(name)]) + name
out += packets(0x11, section(0x42, TS, 0, 0, bytes([ONID >> 8, ONID & 0xFF, 0xFF]) + sdt_service))

start = (int(time.time()) // 3600 + 1) * 3600
event = 0
for table in range(16):
    tid = 0x50 + table
    for number in range(256):
        seg_last = number // 8 * 8 + 7
        body = bytes([TS >> 8, TS & 0xFF, ONID >> 8, ONID & 0xFF, seg_last, 0x5F])
        for k in range(8):
            t = start + event * 120
            days, secs = divmod(t, 86400)
            mjd = 40587 + days
            title = "Programme %05d of a schedule no guide could hold" % event
            short = ("Episode %d. " % event) + "A long description of what happens. " * 3
            ext = "And then more about it, the cast, the place and the time. " * 4
            se = b"eng" + text_field(title) + text_field(short)
            ee = bytes([0x00]) + b"eng" + bytes([0]) + text_field(ext)
            desc = bytes([0x4D, len(se)]) + se + bytes([0x4E, len(ee)]) + ee
            body += bytes([event >> 8 & 0xFF, event & 0xFF, mjd >> 8, mjd & 0xFF,
                           bcd(secs // 3600), bcd(secs // 60 % 60), bcd(secs % 60),
                           0x00, 0x02, 0x00, 0x80 | (len(desc) >> 8), len(desc) & 0xFF]) + desc
            event += 1
        assert len(body) <= 4084, len(body)
        out += packets(0x12, section(tid, sid, number, 255, body))
open(path, "wb").write(out)
EOF
cat > "$ROOT/etc/orvo/virtual_dvb_t.json" <<EOF
{"multiplexes": [{"frequency": $FREQ, "capture": "$ROOT/huge.ts"}]}
EOF
echo "H:$FREQ:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_64:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_4:HIERARCHY_NONE:257:0:$SID" \
  > "$PKG/etc/channels.conf"
echo "capture: $(($(stat -c %s "$ROOT/huge.ts") / 1024)) KiB, 32768 events of one service"

run() {  # $1: the grabber; prints peak KiB and the events written
  rm -rf "$PKG/etc/EPG"
  /usr/bin/python3 - "$1" <<'EOF'
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "-d", "none", "-a", "1"])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss, os.waitstatus_to_exitcode(status))
EOF
}
events() {
  /usr/bin/python3 -c 'import json,sys,glob; f=glob.glob(sys.argv[1]+"/epg.*"); print(len(json.load(open(f[0]))["eventdata"]) if f else 0)' "$PKG/etc/EPG"
}

ours=() other=()
for i in $(seq "$ROUNDS"); do
  ours+=("$(run "$BIN/orvodvbepg" 2>/dev/null) $(events)")
  if [ -n "${OTHER_BIN:-}" ]; then other+=("$(run "$OTHER_BIN/orvodvbepg" 2>/dev/null) $(events)"); fi
done
report() {  # $1: label, then the rounds "kib status events"
  local label=$1; shift
  printf '%s\n' "$@" > "$ROOT/rounds"
  echo "$label: peak RSS median $(cut -d' ' -f1 "$ROOT/rounds" | median) KiB" \
       "(rounds: $(cut -d' ' -f1 "$ROOT/rounds" | tr '\n' ' ')), exit $(cut -d' ' -f2 "$ROOT/rounds" | sort -u | tr '\n' ' ')," \
       "events in the guide file $(cut -d' ' -f3 "$ROOT/rounds" | sort -u | tr '\n' ' ')"
}
report "this build ($BIN)" "${ours[@]}"
if [ -n "${OTHER_BIN:-}" ]; then report "other ($OTHER_BIN)" "${other[@]}"; fi
