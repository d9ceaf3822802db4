# common: what the benchmark scripts share, sourced after they have set
# BIN (the build's bin directory) and, for virtual_root, SRC and BUILD.
# Kept to the pieces two scripts wrote alike, so that a fix to how a root is
# laid out or a daemon is waited for reaches every figure taken that way.

# A daemon's root with a plugged-in dongle, a channel list of two channels
# and the scan and recording settings; nothing scanned or scheduled.
make_api_root() {  # root
  local root=$1
  mkdir -p "$root/var/packages/Vidara/etc/EPG" "$root/var/log" "$root/var/run" \
           "$root/dev/dvb/adapter0" "$root/tmp"
  : > "$root/dev/dvb/adapter0/frontend0"
  printf 'News 24:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4171\nSport:514000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:4172\n' \
    > "$root/var/packages/Vidara/etc/channels.conf"
  printf '{"select_country":"de","select_region":"Berlin"}' > "$root/var/packages/Vidara/etc/scan.conf"
  printf '{"pre_recording":10,"post_recording":0,"closestreaming":"no"}' > "$root/var/packages/Vidara/etc/record.conf"
}

# A root on the virtual adapter, its programs from this build, its streams
# from the build's stream cache (made once, then shared by every round).
virtual_root() {  # root
  ORVODTV_BIN="$BIN" VIRTUAL_CACHE_DIR="$SRC/$BUILD/virtual-stream-cache" \
    "$SRC/scripts/mkroot-virtual" "$1" >/dev/null
}

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

wait_http() {  # port: until something answers there (15 s at most)
  for _ in $(seq 1 150); do
    curl -s -o /dev/null -X PUT "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Starts orvodtv in a root on a port (under $PIN, a command prefix, where
# set) and prints its pid once it answers.
start_daemon() {  # root port
  ORVODTV_ROOT=$1 ORVODTV_HTTP_PORT=$2 TZ=UTC ${PIN:-} "$BIN/orvodtv"
  wait_http "$2"
  tr -d '\0' < "$1/var/run/orvodtv.pid"
}

# The median of the numbers on standard input, one a line (of an even count,
# the lower middle one).
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
