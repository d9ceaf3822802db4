#!/usr/bin/env bash
# Runs per second of each libFuzzer target, as libFuzzer counts them
# (stat::average_exec_per_sec), every round on a fresh copy of the same
# corpus so that no round starts from what an earlier one grew.  With
# REFERENCE_BIN, a directory holding another build's fuzz_<target> binaries,
# the rounds alternate between those and this build's, and each target's
# median is given for both with their ratio.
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

# One round of `bin` for SECS seconds; prints its runs per second.
rate() {
  local bin=$1 t=$2
  rm -rf "$work/c" && mkdir -p "$work/c" && cp -r "$CORPUS/$t/." "$work/c/"
  (cd "$work" && "$bin" -max_total_time="$SECS" -timeout=20 -rss_limit_mb=2048 \
     -print_final_stats=1 c >"$work/log" 2>&1) || { echo "fuzz-rate: $bin failed" >&2; tail -20 "$work/log" >&2; exit 1; }
  awk '/^stat::average_exec_per_sec/ {print $2}' "$work/log"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), ${SECS}s x $ROUNDS rounds each"
for t in "${targets[@]}"; do
  this=() ref=()
  for ((r = 0; r < ROUNDS; r++)); do
    if [ -n "$REF" ]; then
      # Alternate which one goes first so neither always gets the quieter slot.
      if ((r % 2)); then
        this+=("$(rate "$BUILD/bin/fuzz_$t" "$t")"); ref+=("$(rate "$REF/fuzz_$t" "$t")")
      else
        ref+=("$(rate "$REF/fuzz_$t" "$t")"); this+=("$(rate "$BUILD/bin/fuzz_$t" "$t")")
      fi
    else
      this+=("$(rate "$BUILD/bin/fuzz_$t" "$t")")
    fi
  done
  m=$(printf '%s\n' "${this[@]}" | median)
  if [ -n "$REF" ]; then
    mr=$(printf '%s\n' "${ref[@]}" | median)
    printf '%-14s reference %8s runs/s  this %8s runs/s  x%s   (rounds: ref %s; this %s)\n' \
      "$t" "$mr" "$m" "$(awk -v a="$m" -v b="$mr" 'BEGIN {printf "%.1f", b ? a / b : 0}')" \
      "${ref[*]}" "${this[*]}"
  else
    printf '%-14s %8s runs/s   (rounds: %s)\n' "$t" "$m" "${this[*]}"
  fi
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
