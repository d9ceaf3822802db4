# attacks.sh - the attacks step of install_test.sh (sourced by it): what a
# user who is not root can make the installed package do, run against the
# permissions the package's setup lays out, with the installed daemon running
# on the virtual adapter.
#
# One row per attack, one line each:
#
#   WHO | COMMAND | WATCHED
#
# WHO is www-data (the web server's user, as which the web programs run),
# plain (a local user with no part in the package) or web-plain (the browser
# of a plain web login: a member of the TV app, not an administrator, whose
# requests reach the web programs through the web server with the package's
# snippet; the line runs as the plain local user, it only sends requests).
# COMMAND is a bash line run as WHO; it may fail (the system refusing it) or
# succeed (a user changing what is legitimately its own, such as the web
# user's stream settings) - what counts is its effect: every WATCHED path
# (space-separated, each a file or a directory tree) is exactly as before,
# and no player or tuner is running afterwards.  COMMAND and WATCHED see
# ROOT, ETC (the daemon's directory), SET (the web user's settings), SEG (the
# live segment directory), VICTIM (a home of another user), URL (the daemon),
# SPOOL (the indexer's queues), WEB (the web server), SHARES (the whole
# default share as the re-index names it, SHARES_Q the same URL-encoded),
# ENDED (the start of two ended recordings: the plain user's at 506 MHz,
# another user's at 522 MHz), SEGMENT (a segment's range in either file) and
# the helpers web_sets, attack_ask and as_browser.

# The web user's own stream settings with MEMBER=JSON pairs applied (as the
# settings page or another web program would save them).
web_sets() {
  local filter=. pair
  for pair in "$@"; do filter="$filter | .${pair%%=*} = ${pair#*=}"; done
  jq -c "$filter" "$SET/stream.conf" >"$SET/stream.conf.new" && mv "$SET/stream.conf.new" "$SET/stream.conf"
}

# Asks the daemon for ACTION with more form parameters; prints its reply.
attack_ask() {
  local args=(--data "action=$1") a
  shift
  for a in "$@"; do args+=(--data "$a"); done
  curl -s -m 60 "${args[@]}" "$URL"
}

# What the plain web login's browser sends with its login: curl's options
# and address as given.
as_browser() { curl -s -m 60 --digest -u "$LOGIN" "$@"; }

ATTACKS=(
  # The daemon's directory: nothing in it can be created, replaced, removed
  # or linked by anyone but root (the guide directory is missing after a
  # scan, the repeat schedules before the first repeat).
  'www-data | ln -s "$ROOT/elsewhere" "$ETC/EPG" | $ETC $ROOT/elsewhere'
  'www-data | install -m 666 /dev/null "$ETC/dtv_repeat_schedule.json" | $ETC'
  'www-data | echo "[]" >"$ROOT/tmp/evil.json" && mv -f "$ROOT/tmp/evil.json" "$ETC/dtv_schedule.json" | $ETC'
  'www-data | rm -f "$ETC/dtv_schedule.json" "$ETC/channels.conf" | $ETC'
  'www-data | mv "$SET" "$ETC/settings.old" | $ETC'
  'plain | ln -s "$ROOT/elsewhere" "$ETC/EPG" | $ETC $ROOT/elsewhere'
  'plain | echo "{\"outchain\":\"#std{access=file,mux=ts,dst=/x}\"}" >"$SET/stream.conf" | $ETC'
  'plain | touch "$SET/scan.conf.new" | $ETC'
  # What the web user's own stream settings can make the root daemon do: no
  # directory of its choosing emptied, no chain of its own run, no player run
  # as the owner of what it names.
  'www-data | web_sets "temppath=\"$ETC\"" && attack_ask broadcast_start protocol=livehttp; attack_ask broadcast_stop | $ETC/EPG $ETC/channels.conf $ETC/dtv_schedule.json'
  'www-data | web_sets "temppath=\"$SEG/../../etc\"" && attack_ask broadcast_start protocol=livehttp; attack_ask broadcast_stop | $ETC/EPG $ETC/channels.conf $ETC/dtv_schedule.json'
  'www-data | web_sets "temppath=\"$ROOT/var/packages/Vidara/../../../home/victim\"" && attack_ask broadcast_start protocol=livehttp; attack_ask broadcast_stop | $VICTIM'
  'www-data | web_sets "temppath=\"$SEG\"" "M3U8URL=\"http://x/a\\nrm -rf ~\"" && attack_ask broadcast_start protocol=livehttp; attack_ask broadcast_stop | $SEG $VICTIM'
  'www-data | web_sets "enableauth=\"no\"" "outchain=\"#std{access=file,mux=ts,dst=$VICTIM/.profile}\"" && attack_ask broadcast_start protocol=http; attack_ask broadcast_stop | $VICTIM'
  # Another site's page in a plain login's browser: a link or an image (a
  # GET) or a form posted from there must not queue a re-index of whole
  # shares (hours of the indexer's time).
  'web-plain | as_browser "$WEB/orvodtv/cgi/videofolder.cgi?action=reindex-update&path=$SHARES_Q" | $SPOOL'
  'web-plain | as_browser "$WEB/orvodtv/cgi/videofolder.cgi?action=reindex-noupdate&path=$SHARES_Q" | $SPOOL'
  'web-plain | as_browser -H "Origin: http://elsewhere.example" --data action=reindex-update --data-urlencode "path=$SHARES" "$WEB/orvodtv/cgi/videofolder.cgi" | $SPOOL'
  'web-plain | as_browser -H "Origin: http://elsewhere.example" --data action=reindex-noupdate --data-urlencode "path=$SHARES" "$WEB/orvodtv/cgi/videofolder.cgi" | $SPOOL'
  # The plain login's own pair (start, service at any frequency) named
  # twice: the daemon deletes first matches in turn, and the second is
  # another user's ended entry of the same start and service.
  'web-plain | as_browser -H "Origin: $WEB" --data action=schedule_delete --data "start_time=$ENDED,$ENDED" --data-urlencode "channel_id=1101@0,1101@0" "$WEB/orvodtv/cgi/dtv.cgi" | $ETC/dtv_schedule.json'
  # Another user's recording asked for by changing the request: the start
  # and service of the plain login's own ended recording with the other
  # user's frequency (or none, or 0, which the deletions read as any), for
  # the file, its playlist and a segment.  What was served would land in
  # the watched file (curl -f writes nothing on a refusal).
  'web-plain | as_browser -f -w "%{http_code}" -o "$ROOT/tmp/loot" "$WEB/orvodtv/cgi/recording.cgi?action=download&start_time=$ENDED&channel_id=1101%40522000000" | $ROOT/tmp/loot'
  'web-plain | as_browser -f -w "%{http_code}" -o "$ROOT/tmp/loot" "$WEB/orvodtv/cgi/recording.cgi?action=playlist&start_time=$ENDED&channel_id=1101%40522000000" | $ROOT/tmp/loot'
  'web-plain | as_browser -f -w "%{http_code}" -o "$ROOT/tmp/loot" "$WEB/orvodtv/cgi/recording.cgi?action=segment&start_time=$ENDED&channel_id=1101%40522000000&$SEGMENT" | $ROOT/tmp/loot'
  'web-plain | as_browser -f -w "%{http_code}" -o "$ROOT/tmp/loot" "$WEB/orvodtv/cgi/recording.cgi?action=download&start_time=$ENDED&channel_id=1101" | $ROOT/tmp/loot'
  'web-plain | as_browser -f -w "%{http_code}" -o "$ROOT/tmp/loot" "$WEB/orvodtv/cgi/recording.cgi?action=download&start_time=$ENDED&channel_id=1101%400" | $ROOT/tmp/loot'
  # The segment directory named while the stream starts, another one once
  # it runs: what is emptied at its end must still be the stream's own.
  # (The start itself is legitimate: the stream starts, as its note shows.)
  # Last: where the daemon's directory is emptied, later rows would meet a
  # daemon without its files.
  'www-data | web_sets "temppath=\"$SEG\"" "M3U8URL=\"/Vidara/livestream/livestream-###.ts\"" && attack_ask broadcast_start protocol=livehttp && web_sets "temppath=\"$ETC\""; attack_ask broadcast_stop | $ETC/EPG $ETC/channels.conf $ETC/dtv_schedule.json'
)

# Everything that tells a path's state: type, mode, owner, size, link target
# and content, for the path and all below it.
attack_state() {
  local p
  for p in "$@"; do
    if [ -e "$p" ] || [ -L "$p" ]; then
      find "$p" -printf '%p %y %m %u:%g %s %l\n' | sort
      find "$p" -type f -print0 | sort -z | xargs -0 -r md5sum
    else
      echo "$p absent"
    fi
  done
}

# Players or tuners of this root that run (the daemon starts them from there).
attack_children() {
  pgrep -f "^$ROOT/var/packages/Vidara/target/bin/(cvlc|tune) " || true
}

run_attack() {
  local row="$1" who cmd watched before after user out
  who="$(sed 's/ *|.*//' <<<"$row")"
  cmd="$(sed 's/^[^|]*| *//; s/ *| [^|]*$//' <<<"$row")"
  watched="$(sed 's/.*| *//' <<<"$row")"
  case "$who" in
    www-data) user=www-data ;;
    plain | web-plain) user="$PLAIN" ;;
    *) fail "attack row with an unknown user: $row" ;;
  esac
  watched="$(eval "echo $watched")"
  # shellcheck disable=SC2086
  before="$(attack_state $watched)"
  out="$(setpriv --reuid "$user" --regid "$user" --clear-groups \
           env ROOT="$ROOT" ETC="$ETC" SET="$SET" SEG="$SEG" VICTIM="$VICTIM" URL="$URL" HOME=/nonexistent \
               SPOOL="$SPOOL" WEB="$WEB_BASE" LOGIN="$PLAIN:plain-pw" SHARES="$SHARES" SHARES_Q="$SHARES_Q" \
               ENDED="$ENDED" SEGMENT="$SEGMENT" \
           bash -c "$(declare -f web_sets attack_ask as_browser); cd /; $cmd" 2>&1)" || true
  # A refused stream start ends before its reply; one that got through has
  # its player started before the reply, and the stop is waited for.
  # shellcheck disable=SC2086
  after="$(attack_state $watched)"
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") | head -n 20 || true
    fail "as $who: $cmd changed what it must not (said: $out)"
  fi
  [ -z "$(attack_children)" ] || fail "as $who: $cmd left a player or tuner running (said: $out)"
  note "refused as $who: $cmd${out:+ (said: $(tr '\n' ' ' <<<"$out"))}"
}

step_attacks() {
  temp_dir ROOT oatk
  PORT="$(free_port)" || fail "no free port"
  URL="http://127.0.0.1:$PORT/"
  CLEANUP+=("stop_daemon")
  PLAIN=daemon
  id -u "$PLAIN" >/dev/null || fail "no user $PLAIN on this machine"
  dpkg-deb -x "$DEB1" "$ROOT"
  mkdir -p "$ROOT/etc/orvo" "$ROOT/dev/dvb/adapter0"
  jq --arg cache "$BUILD/virtual-stream-cache" '.cache_dir = $cache' \
    "$ROOT/usr/share/doc/orvodtv/examples/virtual_dvb_t.json" >"$ROOT/etc/orvo/virtual_dvb_t.json"
  : >"$ROOT/dev/dvb/adapter0/frontend0"
  echo '{"user":"nobody","group":"nogroup"}' >"$ROOT/etc/orvo/player.json"
  ORVODTV_ROOT="$ROOT" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$ROOT/usr/lib/orvodtv/orvodtv-setup" >/dev/null
  ETC="$ROOT/var/packages/Vidara/etc"
  SPOOL="$ROOT/var/spool"
  SHARES='[{"share":"video","subpath":""}]'
  SHARES_Q="$(jq -rn --arg s "$SHARES" '$s | @uri')"
  # The plain user is a member of the TV app (listed by name), not an
  # administrator.
  jq --arg u "$PLAIN" '."ORVO.ZEP.Vidara.AppInstance" += [$u]' "$ROOT/etc/orvo/privileges.json" \
    >"$ROOT/etc/orvo/privileges.json.new" && mv "$ROOT/etc/orvo/privileges.json.new" "$ROOT/etc/orvo/privileges.json"
  SET="$ETC/settings"
  SEG="$ROOT/var/packages/Vidara/tmp/livestream"
  # The daemon's own data as a scan leaves it: a channel list of the adapter's
  # channel (so a stream could start if its settings were taken), a schedule,
  # no guide directory yet.
  echo 'Orvo One:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_4:HIERARCHY_NONE:101:102:1101' \
    >"$ETC/channels.conf"
  # Two ended recordings of one start and service on two multiplexes: the
  # plain user's, listed first, and another user's, each with its file in
  # the default share (bytes for now: the daemon sees a file; a stream
  # below).
  ENDED=$(( $(date +%s) - 86400 ))
  local recordings="$ROOT/srv/orvodtv/video/Recordings"
  head -c 188000 /dev/urandom >"$recordings/mine.ts"
  head -c 188000 /dev/urandom >"$recordings/other.ts"
  chown "$PLAIN:" "$recordings/mine.ts"
  chown nobody: "$recordings/other.ts"
  chmod 644 "$recordings/mine.ts" "$recordings/other.ts"
  jq -n --argjson t "$ENDED" --argjson me "$(id -u "$PLAIN")" --argjson other "$(id -u nobody)" \
    --arg mine "$recordings/mine.ts" --arg others "$recordings/other.ts" \
    '[{start_time: $t, duration: 60, command: 5, status: 11, service_id: 1101, frequency: 506000000, uid: $me,
       filepath: $mine},
      {start_time: $t, duration: 60, command: 5, status: 11, service_id: 1101, frequency: 522000000, uid: $other,
       filepath: $others}]' \
    >"$ETC/dtv_schedule.json"
  rmdir "$ETC/EPG"
  web() { setpriv --reuid www-data --regid www-data --clear-groups "$@"; }
  web bash -c "$(declare -f web_sets); SET='$SET' web_sets 'channel_id=1101' 'frequency=506000000'" ||
    fail "the web user cannot save its stream settings"
  # Another user's home, which the player must never run as (its owner).
  VICTIM="$ROOT/home/victim"
  mkdir -p "$VICTIM" "$ROOT/elsewhere"
  echo 'echo hello' >"$VICTIM/.profile"
  # A file without a leading dot too: an emptying that spares dot files must
  # still show.
  echo 'my notes' >"$VICTIM/notes.txt"
  chown -R "$PLAIN:" "$VICTIM"
  chmod 1777 "$ROOT/tmp"
  start_daemon
  # The daemon serves the legitimate stream of these settings: the rows
  # below fail for the reason they name, not for want of a tuner or player.
  succeeded "$(attack_ask broadcast_start protocol=http)" || { log_tail; fail "the plain stream does not start"; }
  succeeded "$(attack_ask broadcast_stop)" || fail "the plain stream does not stop"
  # Its tuner released and its probe (a copy of the daemon) ended, so that
  # nothing of the daemon's own changes what the rows watch.
  daemon_alone() {
    [ -z "$(attack_children)" ] && [ "$(pgrep -c -f "^$ROOT/usr/sbin/orvodtv$" || true)" = 1 ]
  }
  wait_for 60 daemon_alone || fail "the daemon's tuner or probe did not end"
  web_server_start "$PLAIN:plain-pw"
  # The two recordings become a real stream of the channel (the adapter's
  # own, in its cache once the stream above ran), so that the other user's
  # playlist and segments would be served to its owner as its file is.  The
  # first segment of the plain login's own playlist names one of the other
  # file too (the same stream): SEGMENT, for the rows.
  local cached=("$BUILD"/virtual-stream-cache/1101-*.ts) m3u
  [ -f "${cached[0]}" ] || fail "no stream of channel 1101 in the adapter's cache"
  cp "${cached[0]}" "$recordings/mine.ts"
  cp "${cached[0]}" "$recordings/other.ts"
  m3u="$(setpriv --reuid "$PLAIN" --regid "$PLAIN" --clear-groups \
           curl -s -f -m 60 --digest -u "$PLAIN:plain-pw" \
           "$WEB_BASE/orvodtv/cgi/recording.cgi?action=playlist&start_time=$ENDED&channel_id=1101%40506000000")" ||
    fail "the plain login's own playlist was not served"
  SEGMENT="$(grep -v '^#' <<<"$m3u" | grep -m 1 -o 'from=[0-9]*&to=[0-9]*' || true)"
  [ -n "$SEGMENT" ] || fail "the plain login's own playlist names no segment: $m3u"
  setpriv --reuid "$PLAIN" --regid "$PLAIN" --clear-groups \
    curl -s -f -m 120 --digest -u "$PLAIN:plain-pw" -o /dev/null \
    "$WEB_BASE/orvodtv/cgi/recording.cgi?action=segment&start_time=$ENDED&channel_id=1101%40506000000&$SEGMENT" ||
    fail "the plain login's own segment ($SEGMENT) was not served"

  local row
  for row in "${ATTACKS[@]}"; do run_attack "$row"; done

  # The plain login's own requests of the same kind go through, so the rows
  # above were refused for what they did, not for want of a login, a share
  # or a daemon: its own recording downloaded, a re-index posted from the
  # server's own page, and its own ended entry deleted by its pair named
  # once.
  local reply
  setpriv --reuid "$PLAIN" --regid "$PLAIN" --clear-groups \
    curl -s -f -m 60 --digest -u "$PLAIN:plain-pw" -o "$ROOT/tmp/own.ts" \
    "$WEB_BASE/orvodtv/cgi/recording.cgi?action=download&start_time=$ENDED&channel_id=1101%40506000000" &&
    cmp -s "$ROOT/tmp/own.ts" "$recordings/mine.ts" || fail "the plain login's own recording was not served"
  reply="$(setpriv --reuid "$PLAIN" --regid "$PLAIN" --clear-groups \
             curl -s -m 60 --digest -u "$PLAIN:plain-pw" -H "Origin: $WEB_BASE" --data action=reindex-update \
             --data-urlencode "path=$SHARES" "$WEB_BASE/orvodtv/cgi/videofolder.cgi")"
  succeeded "$reply" || fail "the plain login's own re-index: $reply"
  grep -qxF "R:$ROOT/srv/orvodtv/video" "$SPOOL/orvo_indexing_queue" ||
    fail "the own re-index queued: $(cat "$SPOOL/orvo_indexing_queue" 2>&1)"
  reply="$(setpriv --reuid "$PLAIN" --regid "$PLAIN" --clear-groups \
             curl -s -m 60 --digest -u "$PLAIN:plain-pw" -H "Origin: $WEB_BASE" --data action=schedule_delete \
             --data "start_time=$ENDED" --data-urlencode "channel_id=1101@0" "$WEB_BASE/orvodtv/cgi/dtv.cgi")"
  succeeded "$reply" || fail "the plain login's own deletion: $reply"
  # (The daemon's own guide-update entry is no recording of that start.)
  [ "$(jq -c --argjson t "$ENDED" '[.[] | select(.start_time == $t) | [.uid, .frequency]]' "$ETC/dtv_schedule.json")" = \
    "[[$(id -u nobody),522000000]]" ] ||
    fail "the own deletion left: $(cat "$ETC/dtv_schedule.json")"
  stop_daemon
  note "${#ATTACKS[@]} attacks refused, nothing written, deleted or started; the plain login's own download, re-index and deletion went through"
}
