#!/usr/bin/env bash
# Runs every fuzz target of a build for the given seconds each, from the seed
# corpus in fuzz/corpus/<target>/ (new inputs go to <build>/corpus/<target>/,
# findings to <build>/findings/). Prints the executions of each target and
# fails when any target found something.
#
#   fuzz/run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
set -uo pipefail
build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
# Absolute: the targets work in a scratch directory of their own.
build="$(cd "$build" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$here"/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

dict_for() {
  case "$1" in
    ansi_screen) echo ansi ;;
    macros | records | oneliners | edit_line) echo macros ;;
    serial_receive) echo telnet ;;
    settings | system_files) echo files ;;
  esac
}

failed=0
mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  bin="$build/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz_$t: not built"; failed=1; continue; }
  work="$build/corpus/$t"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
        -print_final_stats=1 -artifact_prefix="$build/findings/$t-")
  d=$(dict_for "$t")
  [ -n "$d" ] && args+=(-dict="$here/dict/$d.dict")
  log="$build/fuzz_$t.log"
  "$bin" "${args[@]}" "$work" "$here/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz_$t: ${runs:-?} executions in ${seconds}s, nothing found"
  else
    echo "fuzz_$t: FOUND something after ${runs:-?} executions (exit $rc), see $log"
    grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written' "$log" | head -20
    failed=1
  fi
done
exit $failed
