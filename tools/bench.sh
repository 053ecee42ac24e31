#!/usr/bin/env bash
# Runs the benchmarks (they are not tests) that are built, and prints their
# results; the Windows ones run under Wine. Builds nothing: build first, with
# the benchmark targets (scanner_bench, thread_update_bench,
# script_window_bench, frame_view_bench, spike_capture_bench, flame_graph_bench,
# frame_timeline_bench, routine_names_bench, hook_bench, record_bench,
# routine_tracer_bench, routine_site_bench; the game for routine_tick_rate.py
# and routine_update_time.py).
#
#   tools/bench.sh [NATIVE_BUILD_DIR] [WINDOWS_BUILD_DIR]
#
# The build directories default to tools/places.sh's (build/native and
# build/windows, or BRACKWATER_NATIVE_BUILD and BRACKWATER_WINDOWS_BUILD).
# Windows programs run through tools/wine-run.sh. A benchmark that is
# not built is reported and skipped. Timings are noisy while other work runs
# on the machine: run it more than once.
#
# To add a benchmark: a run_native or run_wine line in its section below.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/places.sh
native=${1:-$(native_build_dir)}
windows=${2:-$(windows_build_dir)}
status=0

section() { printf '\n==== %s\n' "$*"; }

# run_native PROGRAM [ARGS...]
run_native() {
  local program=$1
  shift
  if [ ! -x "$program" ]; then
    echo "skipped: $program is not built"
    return
  fi
  echo "\$ $program $*"
  "$program" "$@" || { echo "FAILED: $program (exit $?)"; status=1; }
}

# run_wine PROGRAM.exe [ARGS...]
run_wine() {
  local program=$1
  shift
  if [ ! -f "$program" ]; then
    echo "skipped: $program is not built"
    return
  fi
  echo "\$ tools/wine-run.sh $program $*"
  tools/wine-run.sh "$program" "$@" || { echo "FAILED: $program under Wine"; status=1; }
}

# callgrind_per_call PROGRAM: instructions per call of each side the program
# measures; for thread_update_bench the thread update direct, the two counter
# reads alone, and through the detour, then the detour's own work (detour -
# direct - counters); for record_bench the update observation's records
# (ShouldRunThread and OnThreadUpdated of a routine recording). The program, given
# --callgrind, runs each side 100000 times with collection on and dumps the
# counts after each side (callgrind.out.1 "direct", .2 "counters", .3
# "detour": all five components, .4 "frameview": FrameView's OnThreadUpdated
# alone, .5 "frameturn": the same with a new game frame at every call, .6
# "capture": the detour while the spike capture wants the update records, .7
# "detour4": the four components other than FrameView).
callgrind_per_call() {
  local program=$1
  if [ ! -x "$program" ]; then
    echo "skipped: $program is not built"
    return
  fi
  if ! command -v valgrind >/dev/null; then
    echo "skipped: valgrind is not installed"
    return
  fi
  local out dump side total
  local -A per_side=()
  out=$(mktemp -d)
  echo "\$ valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=... $program --callgrind"
  if valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind.out" \
      "$program" --callgrind >"$out/log" 2>&1; then
    for dump in "$out"/callgrind.out.[0-9]*; do
      side=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
      total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$dump")
      [ -n "$total" ] || total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$dump")
      awk -v side="${side:-$(basename "$dump")}" -v total="${total:-0}" \
        'BEGIN { printf "%-8s %8.1f instructions per call (%d in 100000 calls)\n", side, total / 100000, total }'
      per_side[${side:-none}]=${total:-0}
    done
    for side in detour detour4; do
      if [ -n "${per_side[$side]:-}" ] && [ -n "${per_side[direct]:-}" ] && [ -n "${per_side[counters]:-}" ]; then
        awk -v s="$side" -v d="${per_side[$side]}" -v u="${per_side[direct]}" -v c="${per_side[counters]}" \
          'BEGIN { printf "own      %8.1f instructions per call (%s - direct - counters)\n", (d - u - c) / 100000, s }'
      fi
    done
    if [ -n "${per_side[capture]:-}" ] && [ -n "${per_side[detour]:-}" ]; then
      awk -v c="${per_side[capture]}" -v d="${per_side[detour]}" \
        'BEGIN { printf "capture  %8.1f instructions per call more with the capture on (capture - detour)\n", (c - d) / 100000 }'
    fi
    if [ -n "${per_side[frameturn]:-}" ] && [ -n "${per_side[frameview]:-}" ]; then
      awk -v t="${per_side[frameturn]}" -v f="${per_side[frameview]}" \
        'BEGIN { printf "turn     %8.1f instructions per frame turn (frameturn - frameview)\n", (t - f) / 100000 }'
    fi
  else
    cat "$out/log"
    echo "FAILED: $program under callgrind"
    status=1
  fi
  rm -rf "$out"
}

# Pattern scanner: the simple scan, ours and a plain read over 64 MiB of random
# bytes and of Wine's DLL code, natively and under Wine.
section "Pattern scanner, native ($native)"
run_native "$native/bench/scanner/scanner_bench" --benchmark_color=false
section "Pattern scanner, Windows build under Wine ($windows)"
run_wine "$windows/bench/scanner/scanner_bench.exe"

# Thread update detour against a direct call: time, and instructions per call.
section "Thread update detour, native ($native)"
run_native "$native/bench/main/thread_update_bench" --benchmark_color=false
callgrind_per_call "$native/bench/main/thread_update_bench"

# One frame of the script window with 50 and 500 threads: the median of 10.
section "Script window frame, native ($native)"
run_native "$native/bench/main/script_window_bench" --benchmark_color=false --benchmark_repetitions=10 \
  --benchmark_report_aggregates_only=true

# Frame View window with 600 frames of 64 threads: CPU time of an overlay frame
# (median and 95th percentile) and of one statistics refresh.
section "Frame View window, native ($native)"
run_native "$native/bench/views/frame_view_bench" --benchmark_color=false

# The spike capture's worker pass: records read from the stream and frames
# decided per second, with no frame kept and with five kept a pass (the
# median of three).
section "Spike capture pass, native ($native)"
run_native "$native/bench/views/spike_capture_bench" --benchmark_color=false --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true

# Call trees and the flame graph, 50 scripts of about 2000 routines: the 50
# trees built (a refresh), an overlay frame with the graph of one script
# (layout kept, layout made again), and the frame of a refresh (all three).
section "Call tree and flame graph, native ($native)"
run_native "$native/bench/views/flame_graph_bench" --benchmark_color=false

# The Frame Timeline of a kept frame of the capture's whole budget (131,072
# records, eight threads): its model built (once per selected frame), an
# overlay frame with the whole frame in view and one zoomed in.
section "Frame Timeline, native ($native)"
run_native "$native/bench/views/frame_timeline_bench" --benchmark_color=false

# Names files: a stop's reading of 50 scripts' files and a round of looks at
# their stamps, spread over frames (native and under Wine).
section "Routine names files, native ($native)"
run_native "$native/bench/views/routine_names_bench"
section "Routine names files, Windows build under Wine ($windows)"
run_wine "$windows/bench/views/routine_names_bench.exe"

# Record view: the fold of a routine recording's records (records per second,
# alone and read from a ring), the results rebuild and its locked copy
# (native); the update observation's records during a recording (callgrind,
# with their allocations); routine events per second through the tracer
# against bare breakpoint round trips (Wine).
section "Record view, native ($native)"
run_native "$native/bench/record/record_bench" --benchmark_color=false
callgrind_per_call "$native/bench/record/record_bench"
section "Routine tracer, Windows build under Wine ($windows)"
run_wine "$windows/bench/record/routine_tracer_bench.exe"

# Routine events through an inline site jump: instructions per event from the
# jump to the return behind the site, the record's write included (callgrind,
# native), on the time-stamp counter's path and on the performance counter's.
# Then the game's tick rate while routines are recorded, and the game's time
# inside script updates per routine event while they are recorded and with
# the Frame View's spike capture on (Wine, X).
section "Routine site jump, native ($native)"
routine_site_per_event() {
  local program=$native/bench/record/routine_site_bench
  if [ ! -x "$program" ] || ! command -v valgrind >/dev/null; then
    echo "skipped: $program is not built or valgrind is not installed"
    return
  fi
  local out
  out=$(mktemp -d)
  echo "\$ valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=... $program --callgrind"
  if valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind.out" \
      "$program" --callgrind >"$out/log" 2>&1; then
    local -A total=()
    local dump side
    for dump in "$out"/callgrind.out.[0-9]*; do
      side=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
      total[$side]=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$dump")
    done
    awk -v p="${total[plain]}" -v i="${total[inline]}" -v c="${total[counter]}" 'BEGIN {
      printf "inline, time-stamp counter   %6.1f instructions per event (inline - plain)\n", (i - p) / 100000
      printf "inline, performance counter  %6.1f instructions per event (counter - plain)\n", (c - p) / 100000
    }'
  else
    cat "$out/log"
    echo "FAILED: $program under callgrind"
    status=1
  fi
  rm -rf "$out"
}
routine_site_per_event
section "Routine recording and the game's tick rate, under Wine ($windows)"
if [ -f "$windows/game/BrackwaterGame.exe" ]; then
  echo "\$ bench/record/routine_tick_rate.py tools/wine-run.sh $windows/game/BrackwaterGame.exe ..."
  work=$(mktemp -d)
  python3 bench/record/routine_tick_rate.py tools/wine-run.sh "$windows/game/BrackwaterGame.exe" "$work/run" ||
    status=1
  echo "\$ bench/record/routine_update_time.py tools/wine-run.sh $windows/game/BrackwaterGame.exe ..."
  python3 bench/record/routine_update_time.py tools/wine-run.sh "$windows/game/BrackwaterGame.exe" "$work/time" ||
    status=1
  echo "\$ bench/record/routine_update_time.py tools/wine-run.sh $windows/game/BrackwaterGame.exe ... --capture"
  python3 bench/record/routine_update_time.py tools/wine-run.sh "$windows/game/BrackwaterGame.exe" "$work/capture" \
    --capture || status=1
  rm -rf "$work"
else
  echo "skipped: $windows/game/BrackwaterGame.exe is not built"
fi

# Hook engine: a call through a trampoline (native); a call through an enabled
# hook, EnableHook and Uninitialize with 0, 8 and 64 other threads (Wine).
section "Hook engine, native ($native)"
run_native "$native/bench/hook/hook_bench" --benchmark_color=false
section "Hook engine, Windows build under Wine ($windows)"
run_wine "$windows/bench/hook/hook_bench.exe"

exit $status
