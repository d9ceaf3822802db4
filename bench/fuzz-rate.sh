#!/usr/bin/env bash
# Runs per second of each libFuzzer target: by the wall clock, as libFuzzer
# counts them (stat::average_exec_per_sec), and per second of processor time
# the target used (user + system), which a busy machine changes far less.
# Every round starts on a fresh copy of the same corpus, so that no round
# starts from what an earlier one grew.  With REFERENCE_BIN, a directory
# holding another build's fuzz_<target> binaries, the rounds alternate
# between those and this build's, and each target's medians are given for
# both with the ratio of the processor-time medians.
#
#   bench/fuzz-rate.sh [target...]
#     (FUZZ_BUILD_DIR=build-fuzz, ROUNDS=3, SECONDS_EACH=30,
#      CORPUS=fuzz/corpus, REFERENCE_BIN=)
#
# The binaries must exist (scripts/fuzz builds them).  The load of the
# machine is printed with the figures: other programs slow every run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${FUZZ_BUILD_DIR:-build-fuzz}" && pwd)
ROUNDS=${ROUNDS:-3}
SECS=${SECONDS_EACH:-30}
CORPUS=${CORPUS:-fuzz/corpus}
REF=${REFERENCE_BIN:-}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$CORPUS"/*/; do targets+=("$(basename "$src")"); done
fi
work=$(mktemp -d /tmp/fuzzrate.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One round of `bin` for SECS seconds; prints its runs per second of wall
# clock and of processor time.
rate() {
  local bin=$1 t=$2 TIMEFORMAT='%U %S'
  rm -rf "$work/c" && mkdir -p "$work/c" && cp -r "$CORPUS/$t/." "$work/c/"
  { time (cd "$work" && "$bin" -max_total_time="$SECS" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 c >"$work/log" 2>&1); } 2>"$work/time" ||
    { echo "fuzz-rate: $bin failed" >&2; tail -20 "$work/log" >&2; exit 1; }
  awk -v cpu="$(tail -1 "$work/time" | awk '{print $1 + $2}')" '
    /^stat::average_exec_per_sec/ {wall = $2}
    /^stat::number_of_executed_units/ {runs = $2}
    END {printf "%d %d\n", wall, (cpu > 0 ? runs / cpu : 0)}' "$work/log"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# Medians of the two columns of `rate` lines: "wall cpu".
medians() { local l; l=$(cat); echo "$(echo "$l" | cut -d' ' -f1 | median) $(echo "$l" | cut -d' ' -f2 | median)"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), ${SECS} s x $ROUNDS rounds each (medians)"
for t in "${targets[@]}"; do
  this=() ref=()
  for ((r = 0; r < ROUNDS; r++)); do
    # Alternate which one goes first so neither always gets the quieter slot.
    if [ -n "$REF" ] && ! ((r % 2)); then ref+=("$(rate "$REF/fuzz_$t" "$t")"); fi
    this+=("$(rate "$BUILD/bin/fuzz_$t" "$t")")
    if [ -n "$REF" ] && ((r % 2)); then ref+=("$(rate "$REF/fuzz_$t" "$t")"); fi
  done
  # A failed round printed nothing (its reason went to standard error).
  for x in "${this[@]}" "${ref[@]}"; do [ -n "$x" ] || exit 1; done
  read -r mw mc < <(printf '%s\n' "${this[@]}" | medians)
  if [ -n "$REF" ]; then
    read -r rw rc < <(printf '%s\n' "${ref[@]}" | medians)
    printf '%-14s reference %7s runs/s (%7s per CPU s)  this %7s runs/s (%7s per CPU s)  x%s\n' \
      "$t" "$rw" "$rc" "$mw" "$mc" "$(awk -v a="$mc" -v b="$rc" 'BEGIN {printf "%.1f", b ? a / b : 0}')"
  else
    printf '%-14s %7s runs/s (%7s per CPU s)   rounds: %s\n' "$t" "$mw" "$mc" "$(printf '%s, ' "${this[@]}")"
  fi
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
