#!/usr/bin/env bash
# install_test.sh STEP BUILD_DIR WORK_DIR - one case of the install tests.
#
#   package          builds orvodtv_1.0.0 and a rebuilt orvodtv_1.0.1 from BUILD_DIR
#   contents         every program at its path, control data, conffiles
#   lintian          no error (warnings are printed)
#   unit             systemd-analyze verify on the unit in the unpacked tree
#   setup            orvodtv-setup's settings rules, case by case
#   purge            the postrm's remove and purge on a laid-out root
#   dpkg             dpkg itself on a root of its own: install, upgrade, remove, purge
#   attacks          what the web server's user, a plain user and a plain web
#                    login's browser (behind lighttpd) can make the installed
#                    package do: a table of attacks (attacks.sh)
#   run_and_upgrade  the installed daemon and programs in a temporary root:
#                    scan, guide update, a recording, the web server snippet;
#                    then the rebuilt package unpacked over it
#   default_share    a recording into the package's default share, a plain
#                    folder without a mount point of its own
#
# Expectations come from outside this code: the issue's list of programs and
# dependencies, Debian's tools (dpkg-deb, lintian, systemd-analyze), ffprobe's
# reading of the recording and the adapter definition the case writes.
set -euo pipefail

STEP="$1"
BUILD="$(cd "$2" && pwd)"
WORK="$(mkdir -p "$3" && cd "$3" && pwd)"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
V1=1.0.0
V2=1.0.1
ARCH="$(dpkg --print-architecture)"
DEB1="$WORK/v1/orvodtv_${V1}_${ARCH}.deb"
DEB2="$WORK/v2/orvodtv_${V2}_${ARCH}.deb"

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "  $*"; }

# Waits until COMMAND succeeds, at most SECONDS (polls every 0.25 s).
wait_for() {
  local seconds="$1"; shift
  local until=$(( $(date +%s%N) / 1000000 + seconds * 1000 ))
  until "$@"; do
    [ $(( $(date +%s%N) / 1000000 )) -lt "$until" ] || return 1
    sleep 0.25
  done
}

# A fresh directory under /tmp, short (socket paths live in it), removed on exit
# unless ORVODTV_KEEP_ROOT is set.
CLEANUP=()
cleanup() {
  local i
  for (( i=${#CLEANUP[@]}-1; i>=0; i-- )); do eval "${CLEANUP[$i]}" || true; done
}
trap cleanup EXIT
# A port nothing listens on (below the ephemeral range).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$(( 20000 + RANDOM % 10000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

succeeded() { [ "$(jq -r '.success // false' <<<"$1" 2>/dev/null)" = true ]; }

# temp_dir VAR NAME [BASE]: sets VAR to the new directory.
temp_dir() {
  local d
  d="$(mktemp -d "${3:-/tmp}/$2.XXXXXX")"
  chmod 755 "$d"
  [ -n "${ORVODTV_KEEP_ROOT:-}" ] || CLEANUP+=("rm -rf '$d'")
  printf -v "$1" '%s' "$d"
}

# ---- package -------------------------------------------------------------------

step_package() {
  rm -rf "$WORK"
  mkdir -p "$WORK"
  # Straight from the build tree's packaging configuration, once as the
  # installed version and once as the upgrade.
  (cd "$BUILD" && cpack -G DEB -B "$WORK/v1" -D CPACK_PACKAGE_VERSION=$V1 >"$WORK/cpack1.log") ||
    { cat "$WORK/cpack1.log"; fail "cpack failed"; }
  (cd "$BUILD" && cpack -G DEB -B "$WORK/v2" -D CPACK_PACKAGE_VERSION=$V2 >"$WORK/cpack2.log") ||
    { cat "$WORK/cpack2.log"; fail "cpack failed"; }
  rm -rf "$WORK/v1/_CPack_Packages" "$WORK/v2/_CPack_Packages"
  [ -f "$DEB1" ] || fail "no $DEB1 (got: $(ls "$WORK/v1"))"
  [ -f "$DEB2" ] || fail "no $DEB2 (got: $(ls "$WORK/v2"))"
  note "built $(basename "$DEB1") and $(basename "$DEB2")"
}

# ---- contents ------------------------------------------------------------------

step_contents() {
  local listing programs p line
  listing="$(dpkg-deb --contents "$DEB1")"
  programs=(
    ./usr/sbin/orvodtv
    ./usr/lib/orvodtv/cgi/tvstatus.cgi
    ./usr/lib/orvodtv/cgi/videofolder.cgi
    ./usr/lib/orvodtv/bin/scan
    ./usr/lib/orvodtv/bin/tune
    ./usr/lib/orvodtv/bin/cvlc
    ./usr/lib/orvodtv/bin/orvodvbepg
    ./usr/lib/orvodtv/indexer/orvoindex
    ./usr/lib/orvodtv/indexer/orvovideoindex
    ./usr/lib/orvodtv/orvodtv-setup
  )
  # The third web program is there when this tree builds it.
  [ -x "$BUILD/bin/dtv.cgi" ] && programs+=(./usr/lib/orvodtv/cgi/dtv.cgi)
  for p in "${programs[@]}"; do
    line="$(awk -v p="$p" '$6 == p' <<<"$listing")"
    [ -n "$line" ] || fail "$p is not in the package"
    [[ "$line" == -rwxr-xr-x\ root/root* ]] || fail "$p is not an executable of root: $line"
  done
  for p in ./lib/systemd/system/orvodtv.service ./etc/lighttpd/conf-available/50-orvodtv.conf \
           ./usr/share/doc/orvodtv/copyright ./usr/share/doc/orvodtv/changelog.gz \
           ./usr/share/orvodtv/defaults/record.conf ./usr/share/orvodtv/defaults/stream.conf; do
    awk -v p="$p" '$6 == p { found = 1 } END { exit !found }' <<<"$listing" || fail "$p is not in the package"
  done
  if [ -d "$SRC/web" ]; then
    awk '$6 ~ /^\.\/usr\/share\/orvodtv\/www\/./ { found = 1 } END { exit !found }' <<<"$listing" ||
      fail "the web page is not in the package"
  fi
  # User data and settings are never package files: an upgrade or a removal
  # would replace or delete them.  Nothing goes to /var: what the system
  # keeps there is laid out by orvodtv-setup.
  if grep -E ' \./var/.|\./etc/orvo/.' <<<"$listing"; then
    fail "the package holds files in /var or settings"
  fi

  local depends
  depends="$(dpkg-deb --field "$DEB1" Depends)"
  note "Depends: $depends"
  for p in libmicrohttpd12 libjsoncpp25 libcurl4 vlc-bin vlc-plugin-base ffmpeg dtv-scan-tables lighttpd adduser; do
    grep -Eq "(^|[ ,|])$p( |,|\$)" <<<"$depends" || fail "Depends lacks $p"
  done
  [ "$(dpkg-deb --field "$DEB1" Version)" = "$V1" ] || fail "wrong version"
  local control
  temp_dir control orvodtv-control
  dpkg-deb -e "$DEB1" "$control"
  [ "$(cat "$control/conffiles")" = "/etc/lighttpd/conf-available/50-orvodtv.conf" ] ||
    fail "conffiles: $(cat "$control/conffiles")"
  for s in postinst prerm postrm; do
    [ -x "$control/$s" ] || fail "no $s"
    sh -n "$control/$s" || fail "$s is not a valid shell script"
  done
  grep -q '^interest-noawait /usr/share/dvb/dvb-t$' "$control/triggers" || fail "no trigger on the tuning tables"
  note "every program at its path; settings and data are not package files"
}

# ---- lintian -------------------------------------------------------------------

step_lintian() {
  local out
  # Lintian's exit status also counts warnings in some setups; errors are what
  # this case refuses, everything else is shown.
  out="$(lintian --allow-root --display-info "$DEB1" 2>&1 || true)"
  echo "$out"
  if grep -q '^E: ' <<<"$out"; then fail "lintian reports errors"; fi
  note "lintian: $(grep -c '^W: ' <<<"$out" || true) warnings, no errors"
}

# ---- the systemd unit ----------------------------------------------------------

step_unit() {
  local tree stage out
  temp_dir tree orvodtv-unit
  dpkg-deb -x "$DEB1" "$tree"
  local unit="$tree/lib/systemd/system/orvodtv.service"
  grep -qx 'ExecStart=/usr/sbin/orvodtv' "$unit" && [ -x "$tree/usr/sbin/orvodtv" ] ||
    fail "ExecStart does not name the packaged daemon"
  # A staged copy whose ExecStart is the unpacked daemon, checked against
  # this machine's own units.
  temp_dir stage orvodtv-unit-stage
  sed "s|^ExecStart=/usr/sbin/orvodtv|ExecStart=$tree/usr/sbin/orvodtv|" "$unit" >"$stage/orvodtv.service"
  out="$(systemd-analyze verify --man=no "$stage/orvodtv.service" 2>&1)" ||
    { echo "$out"; fail "systemd-analyze verify failed"; }
  if grep -i 'orvodtv' <<<"$out"; then fail "systemd-analyze warns about the unit"; fi
  grep -qx 'Type=forking' "$unit" || fail "not a forking service"
  grep -qx 'PIDFile=/run/orvodtv.pid' "$unit" || fail "no pid file"
  grep -qx 'Restart=on-failure' "$unit" || fail "no restart on failure"
  grep -q '^After=.*network.target' "$unit" && grep -q '^After=.*local-fs.target' "$unit" ||
    fail "not ordered after the network and the local file systems"
  # Its faults are found: the same check on a unit with an unknown option.
  sed 's/^Type=forking/Type=forking\nRestartt=always/' "$stage/orvodtv.service" >"$stage/broken.service"
  out="$(systemd-analyze verify --man=no "$stage/broken.service" 2>&1 || true)"
  grep -q 'Restartt' <<<"$out" || fail "systemd-analyze verify does not see a broken unit here: $out"
  note "systemd-analyze verify: clean"
}

# ---- orvodtv-setup's settings rules --------------------------------------------

step_setup() {
  local tree root
  temp_dir root orvodtv-setup
  tree="$root"
  dpkg-deb -x "$DEB1" "$root"
  local setup="$tree/usr/lib/orvodtv/orvodtv-setup"
  local defaults="$tree/usr/share/orvodtv/defaults"
  local etc="$root/var/packages/Vidara/etc"
  run_setup() { ORVODTV_ROOT="$root" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$setup" >/dev/null; }

  # An administrator's own file, there before the first install.
  mkdir -p "$root/etc/orvo"
  echo '{"ORVO.ZEP.Vidara.AppInstance":["alice"]}' >"$root/etc/orvo/privileges.json"
  run_setup
  cmp -s "$etc/settings/record.conf" "$defaults/record.conf" || fail "record.conf is not the default"
  [ "$(jq -r .temppath "$etc/settings/stream.conf")" = "$root/var/packages/Vidara/tmp/livestream" ] ||
    fail "stream.conf's segment directory is not under the root: $(cat "$etc/settings/stream.conf")"
  [ "$(stat -c %a "$etc/settings/stream.conf")" = 600 ] || fail "stream.conf (it holds a password) is readable by all"
  [ "$(jq -c . "$root/etc/orvo/player.json")" = '{"user":"nobody","group":"nogroup"}' ] || fail "player.json"
  [ "$(stat -c %U "$root/var/packages/Vidara/tmp/livestream")" = nobody ] ||
    fail "the segment directory does not belong to the player user"
  [ "$(jq -c . "$root/etc/orvo/privileges.json")" = '{"ORVO.ZEP.Vidara.AppInstance":["alice"]}' ] ||
    fail "the administrator's privileges.json was replaced"
  # Tuning data: one link per table of dtv-scan-tables, by country and region.
  [ "$(readlink -f "$root/var/packages/Vidara/target/etc/orvodvb_t/Germany/Berlin")" = /usr/share/dvb/dvb-t/de-Berlin ] ||
    fail "no tuning data for Germany/Berlin"
  local tables links
  tables="$(find /usr/share/dvb/dvb-t -name '*-*' -type f | wc -l)"
  links="$(find "$root/var/packages/Vidara/target/etc/orvodvb_t" -mindepth 2 -type l | wc -l)"
  [ "$tables" = "$links" ] || fail "$links tuning data links for $tables tables"
  # The indexer stand-ins where no indexer is present.
  [ "$(readlink -f "$root/usr/orvo/bin/orvoindex")" = "$tree/usr/lib/orvodtv/indexer/orvoindex" ] &&
    [ -x "$root/usr/orvo/bin/orvoindex" ] || fail "no orvoindex"
  [ -x "$root/var/packages/Vidara/target/bin/orvovideoindex" ] || fail "no orvovideoindex"
  # The programs where the daemon starts them.
  for p in scan tune cvlc orvodvbepg; do
    [ "$(readlink -f "$root/var/packages/Vidara/target/bin/$p")" = "$root/usr/lib/orvodtv/bin/$p" ] ||
      fail "target/bin/$p is not the package's program"
  done

  # What a user did between two runs, and what the next run must make of it.
  #   record.conf   changed by the settings page      -> kept
  #   scan.conf     untouched, and a new default ships -> updated
  #   folder.conf   deleted on purpose                -> not written again
  #   stream.conf   untouched, same default           -> untouched
  echo '{"closestreaming":"yes","post_recording":60,"pre_recording":30}' >"$etc/settings/record.conf"
  rm "$etc/settings/folder.conf"
  local stream_before
  stream_before="$(stat -c %Y.%i "$etc/settings/stream.conf")"
  echo '{"select_country":"Germany","select_region":"Berlin","note":"newer default"}' >"$defaults/scan.conf"
  echo '{"closestreaming":"no","post_recording":90,"pre_recording":90}' >"$defaults/record.conf"
  sleep 1
  run_setup
  [ "$(jq -r .pre_recording "$etc/settings/record.conf")" = 30 ] || fail "a changed record.conf was overwritten"
  [ "$(jq -r .note "$etc/settings/scan.conf")" = "newer default" ] || fail "an untouched scan.conf did not get the new default"
  [ ! -e "$etc/settings/folder.conf" ] || fail "a deleted folder.conf came back"
  [ "$(stat -c %Y.%i "$etc/settings/stream.conf")" = "$stream_before" ] || fail "an untouched stream.conf was rewritten"
  # A table that went away takes its link with it; a file of the
  # administrator's own stays.
  ln -s /usr/share/dvb/dvb-t/xx-Gone "$root/var/packages/Vidara/target/etc/orvodvb_t/Germany/Gone"
  echo "# my own" >"$root/var/packages/Vidara/target/etc/orvodvb_t/Germany/Mine"
  run_setup
  [ ! -L "$root/var/packages/Vidara/target/etc/orvodvb_t/Germany/Gone" ] || fail "a dangling table link stayed"
  [ -f "$root/var/packages/Vidara/target/etc/orvodvb_t/Germany/Mine" ] || fail "the administrator's tuning file was removed"

  # The web programs as the web server runs them (www-data): the settings
  # page saves into the directory it owns, and cannot replace, delete or
  # create anything in the daemon's own.
  [ "$(stat -c '%a %U:%G' "$etc")" = "755 root:root" ] || fail "daemon's directory: $(stat -c '%a %U:%G' "$etc")"
  [ "$(stat -c '%a %U:%G' "$etc/settings")" = "755 www-data:www-data" ] ||
    fail "settings directory: $(stat -c '%a %U:%G' "$etc/settings")"
  echo '[{"start_time":1}]' >"$etc/dtv_schedule.json"
  echo '{"ORVO.ZEP.Vidara.AppInstance":["root"]}' >"$root/etc/orvo/privileges.json"
  as_web() { setpriv --reuid www-data --regid www-data --clear-groups "$@"; }
  local body reply port
  port="$(free_port)"
  body='action=save&pre_recording=45&post_recording=15&closestreaming=false&folders=%5B%7B%22share%22%3A%22video%22%2C%22subpath%22%3A%22Recordings%22%2C%22section%22%3A%22tv_record%22%7D%5D'
  reply="$(printf '%s' "$body" | as_web env ORVODTV_ROOT="$root" ORVODTV_HTTP_PORT="$port" REMOTE_USER=root \
             HTTP_HOST=nas.example HTTP_ORIGIN=http://nas.example \
             REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} \
             "$root/usr/lib/orvodtv/cgi/videofolder.cgi" || true)"
  succeeded "$(tail -n 1 <<<"$reply")" || fail "videofolder.cgi save as www-data: $reply"
  [ "$(jq -c . "$etc/settings/record.conf")" = '{"closestreaming":"no","post_recording":15,"pre_recording":45}' ] ||
    fail "the saved record settings: $(cat "$etc/settings/record.conf")"
  [ "$(stat -c %a "$etc/settings/stream.conf")" = 600 ] || fail "the saved stream settings are readable by all"
  # The scan view's choice of region, saved by the same user.
  body='action=scan_save&country=Germany&region=All'
  reply="$(printf '%s' "$body" | as_web env ORVODTV_ROOT="$root" ORVODTV_HTTP_PORT="$port" REMOTE_USER=root \
             HTTP_HOST=nas.example HTTP_ORIGIN=http://nas.example \
             REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} \
             "$root/usr/lib/orvodtv/cgi/videofolder.cgi" || true)"
  succeeded "$(tail -n 1 <<<"$reply")" || fail "videofolder.cgi scan_save as www-data: $reply"
  [ "$(jq -r '.select_country + "/" + .select_region' "$etc/settings/scan.conf")" = Germany/All ] ||
    fail "the saved scan settings: $(cat "$etc/settings/scan.conf")"
  as_web sh -c "echo '[]' >'$root/tmp/evil.json'" || fail "www-data cannot write the root's /tmp"
  if as_web mv -f "$root/tmp/evil.json" "$etc/dtv_schedule.json" 2>/dev/null ||
     as_web rm -f "$etc/dtv_schedule.json" 2>/dev/null; then
    fail "the web server's user replaced or deleted the schedule"
  fi
  [ "$(cat "$etc/dtv_schedule.json")" = '[{"start_time":1}]' ] || fail "the schedule changed"
  note "settings: written once, changed ones kept, untouched ones follow new defaults; the web user saves its own"

  upgrade_from_shared_etc "$root" "$setup" "$defaults"
}

# An install of the layout before the settings directory: the web page's
# settings in etc itself, which the web server's group could write (3775),
# and a link the web user planted there.  The next setup moves every file
# with its content, mode and default record, and takes etc back for root.
upgrade_from_shared_etc() {
  local root="$1" setup="$2" defaults="$3"
  local etc="$root/var/packages/Vidara/etc" sums="$root/var/lib/orvodtv/defaults.md5sums" f
  local files=(record.conf stream.conf scan.conf lineup.conf guide.conf)
  echo '{"language":"deu"}' >"$etc/settings/guide.conf"
  # Whatever the page saved there lived in etc before.
  for f in "$etc/settings"/*; do mv "$f" "$etc/"; done
  rmdir "$etc/settings"
  sed -i 's|/var/packages/Vidara/etc/settings/|/var/packages/Vidara/etc/|' "$sums"
  chgrp www-data "$etc" && chmod 3775 "$etc"
  mkdir -p "$root/elsewhere" && echo mine >"$root/elsewhere/folder.conf"
  ln -sfn "$root/elsewhere/folder.conf" "$etc/folder.conf"
  local -A before=()
  for f in "${files[@]}"; do before[$f]="$(md5sum <"$etc/$f" | cut -d' ' -f1) $(stat -c %a "$etc/$f")"; done
  # The untouched lineup.conf still follows a newer default after the move;
  # scan.conf, which the page saved, stays as saved.
  cmp -s "$etc/lineup.conf" "$defaults/lineup.conf" || fail "lineup.conf is not the default"
  jq -c '.note = "newest default"' "$defaults/lineup.conf" >"$defaults/lineup.conf.new"
  mv "$defaults/lineup.conf.new" "$defaults/lineup.conf"
  ORVODTV_ROOT="$root" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$setup" >/dev/null
  [ "$(stat -c '%a %U:%G' "$etc")" = "755 root:root" ] || fail "etc after the upgrade: $(stat -c '%a %U:%G' "$etc")"
  for f in "${files[@]}"; do
    [ ! -e "$etc/$f" ] && [ ! -L "$etc/$f" ] || fail "$f stayed in etc"
    [ -f "$etc/settings/$f" ] && [ "$(stat -c %U "$etc/settings/$f")" = www-data ] ||
      fail "$f was not moved to the web user's directory"
    [ "$f" = lineup.conf ] && continue
    [ "$(md5sum <"$etc/settings/$f" | cut -d' ' -f1) $(stat -c %a "$etc/settings/$f")" = "${before[$f]}" ] ||
      fail "$f changed in the move"
  done
  [ "$(jq -r .note "$etc/settings/lineup.conf")" = "newest default" ] ||
    fail "an untouched lineup.conf lost its default record in the move: $(cat "$etc/settings/lineup.conf")"
  [ "$(stat -c %a "$etc/settings/stream.conf")" = 600 ] || fail "stream.conf's mode changed in the move"
  # The link is gone, its target untouched; the folder settings start again
  # from the default.
  [ ! -L "$etc/folder.conf" ] && [ ! -L "$etc/settings/folder.conf" ] &&
    cmp -s "$etc/settings/folder.conf" "$defaults/folder.conf" && [ "$(cat "$root/elsewhere/folder.conf")" = mine ] ||
    fail "the planted link was followed or moved"
  note "upgrade from settings in etc: moved with content, mode and default record; etc root's again; a planted link removed"
}

# ---- removal and purge ---------------------------------------------------------

# The package's postrm on a laid-out root (dpkg's DPKG_ROOT), with the user's
# data beside the settings: remove keeps everything but the links to the
# programs; purge takes the settings and runtime files, never the schedule,
# the channel list, the guide, the recording index or the recordings.
step_purge() {
  local tree root control share
  temp_dir tree orvodtv-purge-tree
  dpkg-deb -x "$DEB1" "$tree"
  temp_dir control orvodtv-purge-control
  dpkg-deb -e "$DEB1" "$control"
  temp_dir root orvodtv-purge-root
  cp -a "$tree/." "$root/"
  ORVODTV_ROOT="$root" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$root/usr/lib/orvodtv/orvodtv-setup" >/dev/null
  local etc="$root/var/packages/Vidara/etc"
  share="$root/srv/orvodtv/video/Recordings"
  [ -d "$share" ] || fail "the default share's recording folder was not made"
  # The user's data, and runtime files of a daemon that ran.
  local data=("$etc/dtv_schedule.json" "$etc/dtv_repeat_schedule.json" "$etc/channels.conf"
              "$etc/EPG/epg.1101@506000000" "$etc/dtvrecord.idx" "$etc/dtv_videoinfo.json"
              "$share/Orvo One 20261216.ts")
  local runtime=("$root/var/log/orvodtv.log" "$root/var/run/orvodtv.pid" "$root/tmp/orvodtvscan.progress"
                 "$root/var/packages/Vidara/tmp/livestream/livestream.m3u8")
  local f
  for f in "${data[@]}" "${runtime[@]}"; do echo data >"$f"; done
  echo '{"closestreaming":"yes"}' >"$etc/settings/record.conf"      # changed by the user
  mkdir -p "$root/etc/lighttpd/conf-enabled"
  ln -s ../conf-available/50-orvodtv.conf "$root/etc/lighttpd/conf-enabled/50-orvodtv.conf"
  ln -s ../conf-available/10-other.conf "$root/etc/lighttpd/conf-enabled/10-other.conf"

  # dpkg removes the package's files before postrm remove.
  (cd "$tree" && find . ! -type d ! -path ./etc/lighttpd/conf-available/50-orvodtv.conf) |
    (cd "$root" && xargs -d '\n' rm -f)
  DPKG_ROOT="$root" sh "$control/postrm" remove
  [ ! -L "$root/usr/orvo/bin/orvoindex" ] || fail "remove left the orvoindex link behind"
  [ ! -L "$root/var/packages/Vidara/target/bin/orvovideoindex" ] || fail "remove left the orvovideoindex link behind"
  for f in scan tune cvlc orvodvbepg; do
    [ ! -L "$root/var/packages/Vidara/target/bin/$f" ] || fail "remove left the link to $f behind"
  done
  for f in "${data[@]}" "${runtime[@]}" "$etc/settings/record.conf" "$etc/settings/stream.conf" "$root/etc/orvo/shares.json"; do
    [ -f "$f" ] || fail "remove deleted $f"
  done

  rm -f "$root/etc/lighttpd/conf-available/50-orvodtv.conf"   # dpkg purges the conffile
  DPKG_ROOT="$root" sh "$control/postrm" purge
  for f in record.conf stream.conf scan.conf folder.conf; do
    [ ! -e "$etc/settings/$f" ] || fail "purge kept the setting $f"
  done
  for f in shares.json privileges.json player.json; do
    [ ! -e "$root/etc/orvo/$f" ] || fail "purge kept /etc/orvo/$f"
  done
  for f in "${runtime[@]}"; do [ ! -e "$f" ] || fail "purge kept $f"; done
  [ ! -e "$root/var/lib/orvodtv" ] || fail "purge kept /var/lib/orvodtv"
  [ -z "$(find "$root/var/packages/Vidara/target/etc" -type l 2>/dev/null)" ] || fail "purge kept tuning data links"
  [ ! -L "$root/etc/lighttpd/conf-enabled/50-orvodtv.conf" ] || fail "purge left the web server link"
  [ -L "$root/etc/lighttpd/conf-enabled/10-other.conf" ] || fail "purge removed another web server link"
  for f in "${data[@]}"; do [ "$(cat "$f")" = data ] || fail "purge touched $f"; done
  note "remove keeps all but the program links; purge keeps the schedule, channels, guide and recordings"
}

# ---- dpkg itself: install, upgrade, remove, purge --------------------------------

# The real dpkg on a root of its own (--root, maintainer scripts run outside a
# chroot with DPKG_ROOT): its conffile handling and the maintainer scripts in
# the order dpkg calls them.  Dependencies are not in that root's database.
step_dpkg() {
  local root
  temp_dir root orvodtv-dpkg
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  run_dpkg() {
    PLAYER_USER=nobody PLAYER_GROUP=nogroup \
      dpkg --root="$root" --force-script-chrootless --force-depends --force-confold "$@" \
      >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; fail "dpkg $*"; }
  }
  local etc="$root/var/packages/Vidara/etc" conf="$root/etc/lighttpd/conf-available/50-orvodtv.conf"
  run_dpkg -i "$DEB1"
  [ "$(dpkg-query --root="$root" -W -f='${Status} ${Version}' orvodtv)" = "install ok installed $V1" ] ||
    fail "not installed: $(dpkg-query --root="$root" -W -f='${Status} ${Version}' orvodtv)"
  for f in record.conf stream.conf scan.conf folder.conf; do [ -f "$etc/settings/$f" ] || fail "postinst did not write $f"; done
  [ -x "$root/var/packages/Vidara/target/bin/scan" ] || fail "postinst did not link the programs"

  # The user's work before the upgrade: settings changed, a schedule, a
  # channel list, a guide, a recording, and the web server snippet edited.
  echo '{"closestreaming":"yes","post_recording":60,"pre_recording":30}' >"$etc/settings/record.conf"
  echo '[{"start_time":1797422460,"status":11}]' >"$etc/dtv_schedule.json"
  echo 'Orvo One:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_AUTO:QAM_16:TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_4:HIERARCHY_NONE:101:102:1101' >"$etc/channels.conf"
  echo '{"unique_id":"1101@506000000","eventdata":[]}' >"$etc/EPG/epg.1101@506000000"
  echo recording >"$root/srv/orvodtv/video/Recordings/Orvo One.ts"
  echo '# mine' >>"$conf"
  local before
  before="$(cd "$root" && md5sum var/packages/Vidara/etc/settings/*.conf var/packages/Vidara/etc/*.conf var/packages/Vidara/etc/*.json \
              var/packages/Vidara/etc/EPG/* srv/orvodtv/video/Recordings/* etc/orvo/*.json etc/lighttpd/conf-available/*)"

  run_dpkg -i "$DEB2"
  [ "$(dpkg-query --root="$root" -W -f='${Version}' orvodtv)" = "$V2" ] || fail "not upgraded"
  [ "$before" = "$(cd "$root" && md5sum var/packages/Vidara/etc/settings/*.conf var/packages/Vidara/etc/*.conf var/packages/Vidara/etc/*.json \
              var/packages/Vidara/etc/EPG/* srv/orvodtv/video/Recordings/* etc/orvo/*.json etc/lighttpd/conf-available/*)" ] ||
    fail "the upgrade changed the user's files"

  run_dpkg -r orvodtv
  [ ! -e "$root/usr/sbin/orvodtv" ] && [ ! -L "$root/var/packages/Vidara/target/bin/scan" ] ||
    fail "remove left programs or links behind"
  [ -f "$etc/settings/record.conf" ] && [ -f "$etc/dtv_schedule.json" ] && grep -q '# mine' "$conf" ||
    fail "remove took settings, data or the edited snippet"

  run_dpkg -P orvodtv
  [ -z "$(dpkg-query --root="$root" -W -f='${Status}' orvodtv 2>/dev/null)" ] || fail "not purged"
  [ ! -e "$etc/settings/record.conf" ] && [ ! -e "$root/etc/orvo/shares.json" ] && [ ! -e "$conf" ] ||
    fail "purge kept settings or the snippet"
  [ -f "$etc/dtv_schedule.json" ] && [ -f "$etc/channels.conf" ] && [ -f "$etc/EPG/epg.1101@506000000" ] &&
    [ "$(cat "$root/srv/orvodtv/video/Recordings/Orvo One.ts")" = recording ] ||
    fail "purge took the schedule, channel list, guide or a recording"
  note "dpkg: install, upgrade (edited snippet and settings kept), remove and purge (data kept)"
}

# ---- run and upgrade -----------------------------------------------------------

PORT=""
ROOT=""
URL=""
ask() { curl -s -m 90 --data "$1" "$URL" || true; }


# The capability bounding set of the packaged unit, in setpriv's words.
unit_bounding_set() {
  sed -n 's/^CapabilityBoundingSet=//p' "$1" | tr ' ' '\n' | tr 'A-Z' 'a-z' |
    sed -n 's/^cap_\(.*\)/+\1/p' | paste -sd, | sed 's/^/-all,/'
}

start_daemon() {
  local caps
  caps="$(unit_bounding_set "$ROOT/lib/systemd/system/orvodtv.service")"
  # The unit's NoNewPrivileges and capability bounding set hold here too, so
  # the story below also shows the daemon works with them.
  ORVODTV_ROOT="$ROOT" ORVODTV_HTTP_PORT="$PORT" TZ=UTC \
    setpriv --no-new-privs --bounding-set "$caps" "$ROOT/usr/sbin/orvodtv" >/dev/null
  wait_for 20 curl -s -o /dev/null -m 2 --data x=1 "$URL" || { log_tail; fail "the daemon does not answer"; }
}

stop_daemon() {
  ORVODTV_ROOT="$ROOT" "$ROOT/usr/sbin/orvodtv" stop >/dev/null || true
}

log_tail() { echo "--- end of the daemon's log ---"; tail -n 30 "$ROOT/var/log/orvodtv.log" 2>/dev/null || true; }

# Checksums of everything the user owns: the schedule, the channel list, the
# guide, the settings and the recordings.
snapshot() {
  (cd "$ROOT" && find var/packages/Vidara/etc etc/orvo -type f \
      ! -name dtv_socket_daemon -print0 | sort -z | xargs -0 md5sum)
  (cd "$SHARE" && find . -type f -print0 | sort -z | xargs -0 md5sum)
}

SID=1190              # the case's own channel of 30-second programmes
FREQUENCY=506000000

# Records $programme (a guide entry of the caller's, 30 seconds long) as user
# nobody through the running daemon and checks what it leaves in FOLDER: the
# entry ends with status 11, the file belongs to nobody and ffprobe finds
# video, audio and at least 25 seconds in it.  Sets the caller's start, file
# and seconds (declare them local there).  WHAT and WHERE name the recording
# and the folder in the failure messages; DURING, if given, is a command run
# once while the recording runs (its entry recording, its file begun).
record_and_check() {
  local folder=$1 what=$2 where=$3 during=${4:-} duration probe
  start="$(jq -r .start_time <<<"$programme")"
  duration="$(jq -r .duration <<<"$programme")"
  succeeded "$(ask "action=schedule_add&service_id=$SID@$FREQUENCY&start_time=$start&uid=$(id -u nobody)")" ||
    fail "schedule_add refused"
  entry_status() {
    ask action=schedule_list | jq -r --argjson s "$start" '[.list[]? | select(.start_time == $s)][0].status // "none"'
  }
  recording_over() { local s; s="$(entry_status)"; [ "$s" != 4 ] && [ "$s" != 3 ]; }
  if [ -n "$during" ]; then
    recording_runs() {
      [ "$(entry_status)" = 3 ] &&
        [ -s "$(jq -r '.filepath // empty' "$ROOT/var/packages/Vidara/etc/dtvrecord.idx" 2>/dev/null)" ]
    }
    wait_for $(( start + duration - $(date +%s) )) recording_runs || { log_tail; fail "$what did not begin"; }
    "$during"
  fi
  wait_for $(( start + duration + 3 + 60 - $(date +%s) )) recording_over || { log_tail; fail "the recording did not end"; }
  [ "$(entry_status)" = 11 ] || { log_tail; fail "$what ended with status $(entry_status)"; }
  file="$(jq -r .filepath "$ROOT/var/packages/Vidara/etc/dtvrecord.idx")"
  [[ "$file" == "$folder/"* ]] || fail "the recording $file is not in $where"
  [ "$(stat -c %U "$file")" = nobody ] || fail "the recording does not belong to its user"
  probe="$(ffprobe -v error -show_entries stream=codec_type:format=duration -of json "$file")"
  jq -e '[.streams[].codec_type] | index("video") and index("audio")' <<<"$probe" >/dev/null ||
    fail "ffprobe finds no video and audio in the recording: $probe"
  seconds="$(jq -r '.format.duration | tonumber | floor' <<<"$probe")"
  [ "$seconds" -ge 25 ] || fail "the recording holds $seconds s of a 30-second programme"
}

step_run_and_upgrade() {
  temp_dir ROOT oinst
  local share_base
  temp_dir share_base orvodtv-inst /dev/shm
  SHARE="$share_base/video"
  PORT="$(free_port)" || fail "no free port"
  URL="http://127.0.0.1:$PORT/"
  CLEANUP+=("stop_daemon")

  dpkg-deb -x "$DEB1" "$ROOT"

  # What the administrator sets up before the first start: the virtual
  # adapter (the shipped example plus a channel of short programmes), VLC as
  # nobody, the recordings share on a mount point of its own.
  mkdir -p "$ROOT/etc/orvo" "$SHARE/Recordings" "$ROOT/dev/dvb/adapter0"
  jq --arg cache "$BUILD/virtual-stream-cache" --argjson sid $SID \
    '.cache_dir = $cache
     | .multiplexes[0].services += [{service_id: $sid, title: "Orvo Shorts", provider: "Orvo",
         video: "h264", audio: "mp2", programmes: [
           {title: "Minute Story", description: "A short story on {channel}.", duration: 30},
           {title: "Quick News", description: "The news of {date} in thirty seconds.", duration: 30}]}]' \
    "$ROOT/usr/share/doc/orvodtv/examples/virtual_dvb_t.json" >"$ROOT/etc/orvo/virtual_dvb_t.json"
  : >"$ROOT/dev/dvb/adapter0/frontend0"
  echo '{"user":"nobody","group":"nogroup"}' >"$ROOT/etc/orvo/player.json"
  jq -cn --arg path "$SHARE" '{video: {path: $path, disabled: false, writers: ["nobody", "@administrators"]}}' \
    >"$ROOT/etc/orvo/shares.json"
  chown nobody: "$SHARE" "$SHARE/Recordings"
  ORVODTV_ROOT="$ROOT" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$ROOT/usr/lib/orvodtv/orvodtv-setup" >/dev/null
  local etc="$ROOT/var/packages/Vidara/etc"
  # The settings page's margins, short for the test.
  echo '{"closestreaming":"no","post_recording":3,"pre_recording":3}' >"$etc/settings/record.conf"
  # The guide update is due now (it otherwise comes a day after the last).
  printf '[{"channel":"","command":6,"duration":1800,"event_id":0,"event_name":"","service_id":0,"start_time":%d,"status":5,"text_name":" "}]\n' \
    "$(date +%s)" >"$etc/dtv_schedule.json"

  start_daemon
  note "daemon of the unpacked package answers on port $PORT"

  # Scan: a new installation names no region, so the first scan is refused
  # until the administrator chooses one (as the page's scan view does).
  reply="$(ask action=scan_start)"
  [ "$(jq -r .errno <<<"$reply")" = 551 ] || { log_tail; fail "a scan without a chosen region was not refused with 551: $reply"; }
  local body='action=scan_save&country=Germany&region=Berlin'
  succeeded "$(printf '%s' "$body" | env ORVODTV_ROOT="$ROOT" ORVODTV_HTTP_PORT="$PORT" REMOTE_USER=root \
                HTTP_HOST=nas.example HTTP_ORIGIN=http://nas.example \
                REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} \
                "$ROOT/usr/lib/orvodtv/cgi/videofolder.cgi" | tail -n 1)" || fail "the region was not saved"
  succeeded "$(ask action=scan_start)" || { log_tail; fail "scan_start refused"; }
  scan_done() { [ "$(ask action=scan_query | jq -r .progress)" = 100 ]; }
  wait_for 120 scan_done || { log_tail; fail "the scan did not reach 100"; }
  local channels
  channels="$(ask action=dtv_channels)"
  [ "$(jq -r --arg id "$SID@$FREQUENCY" '.data[] | select(.id == $id) | .title' <<<"$channels")" = "Orvo Shorts" ] ||
    { echo "$channels"; fail "the scan did not find Orvo Shorts on $FREQUENCY"; }
  note "scan: $(jq '.data | length' <<<"$channels") channels"


  # Guide.
  local today guide
  today="$(TZ=UTC date +%Y%m%d)"
  guide_ready() { guide="$(ask "action=get_guide&service_id=$SID@$FREQUENCY&date=$today")"; succeeded "$guide"; }
  wait_for 90 guide_ready || { log_tail; fail "no guide for Orvo Shorts"; }
  update_over() { [ "$(ask action=dtv_status | jq -r .update_process)" = 0 ]; }
  wait_for 90 update_over || { log_tail; fail "the guide update did not end"; }
  note "guide: $(jq '.data | length' <<<"$guide") programmes of Orvo Shorts today"

  # A recording of the next programme, as user nobody.
  local earliest programme start duration
  earliest=$(( $(date +%s) + 3 + 4 ))
  programme=""
  for day in "$today" "$(TZ=UTC date -d tomorrow +%Y%m%d)"; do
    programme="$(ask "action=get_guide&service_id=$SID@$FREQUENCY&date=$day" |
      jq -c --argjson t "$earliest" '[.data[]? | select(.start_time >= $t)][0] // empty')"
    [ -n "$programme" ] && break
  done
  [ -n "$programme" ] || fail "no programme ahead in the guide"
  duration="$(jq -r .duration <<<"$programme")"
  [ "$duration" = 30 ] || fail "the guide says $duration s for a 30-second programme"
  local file seconds
  record_and_check "$SHARE/Recordings" "the recording" "the share's folder"
  note "recording: $(basename "$file"), $seconds s, video and audio"

  # The web server snippet, as installed, in front of the installed web
  # programs and the segment directory.
  web_server_check

  # Upgrade: the rebuilt package unpacked over the running system's files,
  # then what the postinst does.
  stop_daemon
  local before after
  before="$(snapshot)"
  dpkg-deb -x "$DEB2" "$ROOT"
  ORVODTV_ROOT="$ROOT" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$ROOT/usr/lib/orvodtv/orvodtv-setup" >/dev/null
  after="$(snapshot)"
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    fail "the upgrade changed the user's files"
  fi
  start_daemon
  local listed
  listed="$(ask action=schedule_list)"
  [ "$(jq -r --argjson s "$start" '[.list[]? | select(.start_time == $s)][0].status' <<<"$listed")" = 11 ] ||
    { echo "$listed"; fail "the upgraded daemon lost the recording's entry"; }
  [ "$(ask action=dtv_channels | jq -c .data)" = "$(jq -c .data <<<"$channels")" ] ||
    fail "the upgraded daemon lists other channels"
  succeeded "$(ask "action=get_guide&service_id=$SID@$FREQUENCY&date=$today")" || fail "the upgraded daemon has no guide"
  stop_daemon
  note "upgrade to $V2: schedule, channel list, guide, settings and recordings unchanged ($(wc -l <<<"$before") files)"
}

# ---- default share -------------------------------------------------------------

# A recording into the share the package sets up, as it sets it up: a plain
# folder of the root's file system (here /tmp's), no mount point of its own.
# The one change an administrator makes first: the recording user is given
# write access (the default names the group orvodtv, which this machine's
# user database need not have).
step_default_share() {
  # A channel of its own: the tuner serves it on 127.0.0.126:<service id>,
  # beside run_and_upgrade's.
  local SID=1191
  temp_dir ROOT oshare
  PORT="$(free_port)" || fail "no free port"
  URL="http://127.0.0.1:$PORT/"
  CLEANUP+=("stop_daemon")
  dpkg-deb -x "$DEB1" "$ROOT"

  mkdir -p "$ROOT/etc/orvo" "$ROOT/dev/dvb/adapter0"
  jq --arg cache "$BUILD/virtual-stream-cache" --argjson sid $SID \
    '.cache_dir = $cache
     | .multiplexes[0].services += [{service_id: $sid, title: "Orvo Shorts", provider: "Orvo",
         video: "h264", audio: "mp2", programmes: [
           {title: "Minute Story", description: "A short story on {channel}.", duration: 30}]}]' \
    "$ROOT/usr/share/doc/orvodtv/examples/virtual_dvb_t.json" >"$ROOT/etc/orvo/virtual_dvb_t.json"
  : >"$ROOT/dev/dvb/adapter0/frontend0"
  echo '{"user":"nobody","group":"nogroup"}' >"$ROOT/etc/orvo/player.json"
  ORVODTV_ROOT="$ROOT" PLAYER_USER=nobody PLAYER_GROUP=nogroup "$ROOT/usr/lib/orvodtv/orvodtv-setup" >/dev/null

  # The share and its recording folder, from the package's own defaults.
  local shares="$ROOT/etc/orvo/shares.json" share folder
  share="$(jq -r .video.path "$ROOT/usr/share/orvodtv/defaults/shares.json")"
  share="${share/@ROOT@/$ROOT}"
  [ "$(jq -r .video.path "$shares")" = "$share" ] || fail "the installed share is not the default: $(cat "$shares")"
  folder="$share/$(jq -r '.[] | select(.section == "tv_record") | .subpath' "$ROOT/var/packages/Vidara/etc/settings/folder.conf")"
  [ -d "$folder" ] || fail "setup made no recording folder $folder"
  # Mounted far above the share: no part of the root is a mount point.
  local mount
  mount="$(findmnt -n -o TARGET -T "$folder")"
  case "$mount/" in "$ROOT"/*) fail "the share lies on a mount of its own ($mount)";; esac
  jq '.video.writers += ["nobody"]' "$shares" >"$shares.new" && mv "$shares.new" "$shares"

  local etc="$ROOT/var/packages/Vidara/etc"
  echo '{"closestreaming":"no","post_recording":3,"pre_recording":3}' >"$etc/settings/record.conf"
  echo '{"select_country":"Germany","select_region":"Berlin"}' >"$etc/settings/scan.conf"
  printf '[{"channel":"","command":6,"duration":1800,"event_id":0,"event_name":"","service_id":0,"start_time":%d,"status":5,"text_name":" "}]\n' \
    "$(date +%s)" >"$etc/dtv_schedule.json"
  start_daemon

  succeeded "$(ask action=scan_start)" || { log_tail; fail "scan_start refused"; }
  scan_done() { [ "$(ask action=scan_query | jq -r .progress)" = 100 ]; }
  wait_for 120 scan_done || { log_tail; fail "the scan did not reach 100"; }
  local today programme=""
  today="$(TZ=UTC date +%Y%m%d)"
  next_programme() {
    local earliest=$(( $(date +%s) + 3 + 4 )) day
    for day in "$today" "$(TZ=UTC date -d tomorrow +%Y%m%d)"; do
      programme="$(ask "action=get_guide&service_id=$SID@$FREQUENCY&date=$day" |
        jq -c --argjson t "$earliest" '[.data[]? | select(.start_time >= $t)][0] // empty')"
      [ -n "$programme" ] && return 0
    done
    return 1
  }
  wait_for 90 next_programme || { log_tail; fail "no programme ahead in the guide"; }
  update_over() { [ "$(ask action=dtv_status | jq -r .update_process)" = 0 ]; }
  wait_for 90 update_over || { log_tail; fail "the guide update did not end"; }
  next_programme || fail "no programme ahead in the guide"

  local start file seconds
  recording_web_start
  record_and_check "$folder" "the recording into the default share" "the default share's folder $folder" \
    web_growing_check
  web_recording_check
  stop_daemon
  note "default share: $(basename "$file") in $folder (file system mounted on $mount), $seconds s"
}

# lighttpd with the packaged snippet (its paths moved into the temporary
# root) in front of the daemon of ROOT and PORT, as the web server's user,
# with a digest password file made by hand (user:realm:md5(user:realm:pw))
# holding each USER:PASSWORD given.  Sets WEB_BASE, WEB_CONF and WEB_PID; the
# server is stopped at exit if not before.
web_server_start() {
  local conf="$ROOT/www-test" port login
  mkdir -p "$conf/docroot"
  port="$(free_port)"
  : >"$conf/htdigest"
  for login in "$@"; do
    printf '%s:orvodtv:%s\n' "${login%%:*}" \
      "$(printf '%s:orvodtv:%s' "${login%%:*}" "${login#*:}" | md5sum | cut -d' ' -f1)" >>"$conf/htdigest"
  done
  {
    echo "server.document-root = \"$conf/docroot\""
    echo "server.bind = \"127.0.0.1\""
    echo "server.port = $port"
    echo "server.errorlog = \"$conf/error.log\""
    echo 'server.username = "www-data"'
    echo 'server.groupname = "www-data"'
    # What Debian's lighttpd.conf and its auth module file bring, then the snippet.
    echo 'server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_setenv")'
    echo 'index-file.names = ("index.html")'
    echo 'server.modules += ("mod_auth", "mod_authn_file", "mod_cgi")'
    echo 'auth.backend = "htdigest"'
    echo "auth.backend.htdigest.userfile = \"$conf/htdigest\""
    echo "setenv.add-environment = (\"ORVODTV_ROOT\" => \"$ROOT\", \"ORVODTV_HTTP_PORT\" => \"$PORT\")"
    sed -e "s|\"/usr/|\"$ROOT/usr/|g" -e "s|\"/var/|\"$ROOT/var/|g" \
      "$ROOT/etc/lighttpd/conf-available/50-orvodtv.conf"
  } >"$conf/lighttpd.conf"
  # It drops to www-data before opening its error log.
  : >"$conf/error.log"
  chown www-data "$conf/error.log"
  /usr/sbin/lighttpd -tt -f "$conf/lighttpd.conf" >/dev/null || fail "lighttpd refuses the snippet"
  /usr/sbin/lighttpd -D -f "$conf/lighttpd.conf" </dev/null >/dev/null 2>&1 &
  WEB_PID=$!
  CLEANUP+=("kill $WEB_PID 2>/dev/null")
  WEB_CONF="$conf"
  WEB_BASE="http://127.0.0.1:$port"
  wait_for 10 curl -s -o /dev/null "$WEB_BASE/" || { cat "$conf/error.log"; fail "lighttpd did not start"; }
}

web_server_check() {
  web_server_start root:secret
  local conf="$WEB_CONF" pid="$WEB_PID" base="$WEB_BASE"
  local code body
  code="$(curl -s -o /dev/null -w '%{http_code}' "$base/orvodtv/cgi/tvstatus.cgi?action=getinfo")"
  [ "$code" = 401 ] || fail "tvstatus.cgi without a login answered $code"
  body="$(curl -s --digest -u root:secret "$base/orvodtv/cgi/tvstatus.cgi?action=getinfo")"
  succeeded "$body" || fail "tvstatus.cgi behind the snippet: $body"
  jq -e '(.scan_ready | type) == "boolean" and .dongle_ready == true' <<<"$body" >/dev/null ||
    fail "tvstatus.cgi's reply lacks the readiness flags: $body"
  # The browser's program, where this build has it: a status read by GET, and
  # a change posted from another site refused before it reaches the daemon.
  if [ -x "$ROOT/usr/lib/orvodtv/cgi/dtv.cgi" ]; then
    body="$(curl -s --digest -u root:secret "$base/orvodtv/cgi/dtv.cgi?action=dtv_status")"
    succeeded "$body" || fail "dtv.cgi behind the snippet: $body"
    body="$(curl -s --digest -u root:secret -H 'Origin: http://elsewhere.example' \
              --data action=scan_start "$base/orvodtv/cgi/dtv.cgi")"
    ! succeeded "$body" && [ "$(jq -r .errno.key <<<"$body")" = error_origin ] ||
      fail "a cross-site scan_start through the snippet: $body"
  fi
  # The settings page's save, as the web server's user, posted from the
  # server's own page as a browser would.
  body="$(curl -s --digest -u root:secret -H "Origin: $base" \
              --data 'action=save&pre_recording=4&post_recording=4' \
            --data-urlencode "folders=$(cat "$ROOT/var/packages/Vidara/etc/settings/folder.conf")" \
            "$base/orvodtv/cgi/videofolder.cgi")"
  succeeded "$body" || fail "videofolder.cgi save behind the snippet: $body"
  [ "$(jq -c '[.pre_recording, .post_recording]' "$ROOT/var/packages/Vidara/etc/settings/record.conf")" = "[4,4]" ] ||
    fail "the save did not reach record.conf"
  # The page, where the tree has one.
  if [ -f "$ROOT/usr/share/orvodtv/www/index.html" ]; then
    code="$(curl -s -o /dev/null -w '%{http_code}' --digest -u root:secret "$base/orvodtv/")"
    [ "$code" = 200 ] || fail "the page behind the snippet answered $code"
    # Browsers run module scripts only when they come with a JavaScript type.
    local module type
    for module in app.js js/core.js; do
      type="$(curl -s -o /dev/null -w '%{content_type}' --digest -u root:secret "$base/orvodtv/$module")"
      [[ "$type" == text/javascript* ]] || fail "the page's $module behind the snippet came as '$type'"
    done
  fi
  echo segment >"$ROOT/var/packages/Vidara/tmp/livestream/livestream-001.ts"
  code="$(curl -s -o /dev/null -w '%{http_code}' "$base/Vidara/livestream/livestream-001.ts")"
  [ "$code" = 401 ] || fail "a segment without a login answered $code"
  [ "$(curl -s --digest -u root:secret "$base/Vidara/livestream/livestream-001.ts")" = segment ] ||
    fail "the segment directory is not served under the stream settings' address"
  rm -f "$ROOT/var/packages/Vidara/tmp/livestream/livestream-001.ts"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$conf"
  note "web server snippet: the web programs and the segments behind a digest login"
}

# The installed web server in front of the recordings: logins for the
# recording's owner nobody and another plain user (both members of the TV
# app by name, neither an administrator) and for the administrator root.
# recording.cgi runs as the web server's user and reads what the root
# daemon and the recording's user wrote (the schedule, the share's folder,
# the file).  Sets REC_CGI and REC_DIR (the last response's head lands there).
REC_OTHER=daemon
recording_web_start() {
  local privileges="$ROOT/etc/orvo/privileges.json"
  id -u "$REC_OTHER" >/dev/null || fail "no user $REC_OTHER on this machine"
  jq --arg a nobody --arg b "$REC_OTHER" '."ORVO.ZEP.Vidara.AppInstance" += [$a, $b]' "$privileges" \
    >"$privileges.new" && mv "$privileges.new" "$privileges"
  web_server_start nobody:owner-pw "$REC_OTHER:other-pw" root:admin-pw
  REC_CGI="$WEB_BASE/orvodtv/cgi/recording.cgi"
  temp_dir REC_DIR orec
}

# curl as the web login LOGIN (user:password) with the other arguments;
# reply_status and reply_header read the last response's head (the digest
# login's challenge comes first).
as_login() { local login="$1"; shift; curl -s -m 120 --digest -u "$login" -D "$REC_DIR/head" "$@"; }
reply_head() { awk '/^HTTP\// { h = "" } { h = h $0 "\n" } END { printf "%s", h }' "$REC_DIR/head" | tr -d '\r'; }
reply_status() { reply_head | sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p'; }
reply_header() { reply_head | sed -n "s/^$1: *//Ip" | tail -n 1; }
near() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a - b <= 1 && b - a <= 1) }'; }
# Whether ffprobe decodes pictures and sound in the file.
decodes_picture_and_sound() {
  jq -e '[.streams[] | select(.nb_read_frames | tonumber > 0) | .codec_type] | index("video") and index("audio")' \
    <<<"$(ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of json "$1")" >/dev/null
}

# While the recording runs, its owner plays it as it grows: an open playlist
# (an event list without end) whose first segment ffprobe decodes, and a
# download of the bytes the file held at the request.
web_growing_check() {
  local key="start_time=$start&channel_id=$SID%40$FREQUENCY" growing m3u len
  growing="$(jq -r .filepath "$ROOT/var/packages/Vidara/etc/dtvrecord.idx")"
  # The first segment is listed once the key frame after it is written.
  open_playlist() {
    m3u="$(as_login nobody:owner-pw "$REC_CGI?action=playlist&$key")"
    [ "$(reply_status)" = 200 ] && grep -qx '#EXT-X-PLAYLIST-TYPE:EVENT' <<<"$m3u" &&
      grep -v '^#' <<<"$m3u" | grep -q .
  }
  wait_for 30 open_playlist || fail "no open playlist with a segment while recording: $(reply_status) $m3u"
  ! grep -qx '#EXT-X-ENDLIST' <<<"$m3u" || fail "the playlist of a recording still running is closed: $m3u"
  as_login nobody:owner-pw -o "$REC_DIR/segment.ts" "$WEB_BASE/orvodtv/cgi/$(grep -v '^#' <<<"$m3u" | head -n 1)"
  [ "$(reply_status)" = 200 ] && decodes_picture_and_sound "$REC_DIR/segment.ts" ||
    fail "the growing recording's first segment: $(reply_status), not decoded"
  as_login nobody:owner-pw -o "$REC_DIR/growing.ts" "$REC_CGI?action=download&$key"
  len="$(reply_header Content-Length)"
  [ "$(reply_status)" = 200 ] && [ -n "$len" ] && [ "$(stat -c %s "$REC_DIR/growing.ts")" = "$len" ] &&
    cmp -s "$REC_DIR/growing.ts" <(head -c "$len" "$growing") ||
    fail "the growing recording's download: $(reply_head)"
  note "while recording, as www-data: an open playlist, its first segment decoded, $len bytes downloaded as the file held them"
}

# The recording just made ($file, the entry $start, owned by nobody) once
# done: its owner lists it, plays it (a closed playlist whose segments
# ffprobe decodes) and downloads it whole and in part; another plain login
# is refused each of these; an administrator downloads it.
web_recording_check() {
  local other=$REC_OTHER cgi=$REC_CGI dir=$REC_DIR key="start_time=$start&channel_id=$SID%40$FREQUENCY"
  local size probed
  size="$(stat -c %s "$file")"
  probed="$(ffprobe -v quiet -show_entries format=duration -of csv=p=0 "$file")"

  # The owner: listed with the file's name, size and length.
  local list item
  list="$(as_login nobody:owner-pw "$cgi?action=list")"
  item="$(jq -c --argjson s "$start" '[.list[]? | select(.start_time == $s)][0] // empty' <<<"$list")"
  [ -n "$item" ] || fail "the owner's list lacks the recording: $list"
  [ "$(jq -c '[.name, .size, .playable]' <<<"$item")" = "$(jq -cn --arg n "$(basename "$file")" --argjson s "$size" '[$n, $s, true]')" ] &&
    near "$(jq -r .duration <<<"$item")" "$probed" ||
    fail "the owner's list: $item (the file: $(basename "$file"), $size bytes, $probed s by ffprobe)"

  # Play: a closed playlist as long as the file, each of two segments (the
  # first, and one from the middle) decoded by ffprobe, picture and sound.
  local m3u segs total seg
  m3u="$(as_login nobody:owner-pw "$cgi?action=playlist&$key")"
  [ "$(reply_status)" = 200 ] && [[ "$(reply_header Content-Type)" == application/vnd.apple.mpegurl* ]] ||
    fail "the owner's playlist: $(reply_status) $(reply_header Content-Type): $m3u"
  grep -qx '#EXT-X-ENDLIST' <<<"$m3u" || fail "the finished recording's playlist is not closed: $m3u"
  mapfile -t segs < <(grep -v '^#' <<<"$m3u" | grep .)
  [ "${#segs[@]}" -ge 2 ] || fail "a playlist of ${#segs[@]} segments for $probed s: $m3u"
  total="$(sed -n 's/^#EXTINF:\([0-9.]*\),.*/\1/p' <<<"$m3u" | awk '{ t += $1 } END { print t }')"
  near "$total" "$probed" || fail "the playlist lasts $total s, ffprobe reads $probed s"
  for seg in "${segs[0]}" "${segs[${#segs[@]} / 2]}"; do
    as_login nobody:owner-pw -o "$dir/segment.ts" "$WEB_BASE/orvodtv/cgi/$seg"
    [ "$(reply_status)" = 200 ] || fail "the segment $seg: $(reply_status) $(head -c 300 "$dir/segment.ts")"
    decodes_picture_and_sound "$dir/segment.ts" || fail "ffprobe decodes no picture and sound in the segment $seg"
  done

  # Download: the file under its name, its length, and a byte range.
  as_login nobody:owner-pw -o "$dir/whole.ts" "$cgi?action=download&$key"
  [ "$(reply_status)" = 200 ] && [ "$(reply_header Content-Length)" = "$size" ] &&
    [[ "$(reply_header Content-Disposition)" == *"filename=\"$(basename "$file")\""* ]] ||
    fail "the owner's download: $(reply_head)"
  cmp "$dir/whole.ts" "$file" || fail "the download differs from the file in the share"
  as_login nobody:owner-pw -r 1000-188999 -o "$dir/part.ts" "$cgi?action=download&$key"
  [ "$(reply_status)" = 206 ] && [ "$(reply_header Content-Range)" = "bytes 1000-188999/$size" ] &&
    [ "$(reply_header Content-Length)" = 188000 ] || fail "the owner's range request: $(reply_head)"
  cmp "$dir/part.ts" <(tail -c +1001 "$file" | head -c 188000) || fail "the range differs from the file's bytes"

  # Another plain login: not listed, and each request the owner made refused.
  list="$(as_login "$other:other-pw" "$cgi?action=list")"
  [ "$(jq -c --argjson s "$start" '[.success, [.list[]? | select(.start_time == $s)]]' <<<"$list")" = '[true,[]]' ] ||
    fail "another plain login's list: $list"
  local ask body
  for ask in "action=download&$key" "action=playlist&$key" "${segs[0]#recording.cgi?}"; do
    body="$(as_login "$other:other-pw" "$cgi?$ask")"
    [ "$(reply_status)" = 403 ] && [ "$(jq -r .errno.key <<<"$body" 2>/dev/null)" = error_recording_forbidden ] ||
      fail "another plain login asked $ask: $(reply_status) $(head -c 300 <<<"$body")"
  done

  # An administrator.
  list="$(as_login root:admin-pw "$cgi?action=list")"
  jq -e --argjson s "$start" '[.list[]? | select(.start_time == $s)] | length == 1' <<<"$list" >/dev/null ||
    fail "the administrator's list lacks the recording: $list"
  as_login root:admin-pw -o "$dir/admin.ts" "$cgi?action=download&$key"
  [ "$(reply_status)" = 200 ] && cmp -s "$dir/admin.ts" "$file" || fail "the administrator's download: $(reply_head)"
  kill "$WEB_PID"; wait "$WEB_PID" 2>/dev/null || true
  note "recording.cgi as www-data: the owner lists, plays (${#segs[@]} segments) and downloads $size bytes; another plain login refused; an administrator downloads"
}

# The attacks of users who are not root, as a table of its own.
# shellcheck source=tests/install/attacks.sh
. "$SRC/tests/install/attacks.sh"

case "$STEP" in
  package) step_package ;;
  contents) step_contents ;;
  lintian) step_lintian ;;
  unit) step_unit ;;
  setup) step_setup ;;
  purge) step_purge ;;
  dpkg) step_dpkg ;;
  run_and_upgrade) step_run_and_upgrade ;;
  default_share) step_default_share ;;
  attacks) step_attacks ;;
  *) fail "unknown step $STEP" ;;
esac
