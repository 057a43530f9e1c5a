#!/bin/sh
# Runs every fuzz target side by side for SECONDS seconds over its seed corpus.
#   fuzz/run.sh BUILD_DIR SECONDS keep     new inputs kept in BUILD_DIR/corpus/<target>
#   fuzz/run.sh BUILD_DIR SECONDS scratch  new inputs in a temporary directory, removed after
# The seed corpus in fuzz/corpus/ is only read. A failing input is saved in
# BUILD_DIR/artifacts/<target>/; each target's output is in BUILD_DIR/logs/.
set -u
build=$1 seconds=$2 mode=$3
mkdir -p "$build" && build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
targets="stat_parser common_options console_options display_text csv_log json_name expect_file text_view png_writer"

mkdir -p "$build/logs" "$build/tmp"
# Private directories left by an earlier run that was stopped by a timeout or a signal.
rm -rf "$build"/tmp/prioscope-fuzz-*
scratch=""
if [ "$mode" = scratch ]; then scratch=$(mktemp -d "$build/tmp/corpus.XXXXXX") || exit 1; fi

pids=""
for t in $targets; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: $bin is not built"; exit 1; }
  if [ -n "$scratch" ]; then work="$scratch/$t"; else work="$build/corpus/$t"; fi
  mkdir -p "$work" "$build/artifacts/$t"
  TMPDIR="$build/tmp" ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$work" "$here/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids="$pids $!"
done

failed=0
set -- $pids
for t in $targets; do
  if wait "$1"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
    echo "fuzz_$t: ok, ${execs:-?} executions in ${seconds} s"
  else
    failed=1
    echo "fuzz_$t: FAILED (log: $build/logs/$t.log)"
    grep -E -A3 'property failed|ERROR: |runtime error|SUMMARY|Test unit written' "$build/logs/$t.log" | head -40
  fi
  shift
done
[ -n "$scratch" ] && rm -rf "$scratch"
exit $failed
