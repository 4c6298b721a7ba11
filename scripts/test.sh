#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh             normal build in build/, its suite, then scripts/check-program.sh and
#                               scripts/check-idle.sh on its program, then the engine's tests
#                               under ThreadSanitizer (as --tsan), built while the suite and those
#                               two checks run; every stage runs even when one before it failed
#                               (a failed build leaves out only what needs it), and the last line
#                               names each that failed
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/, of the engine's tests only
# KV_JOBS=N holds the whole run to N jobs at once: N compilers, N tests, and the suite's tests with
# the ThreadSanitizer build beside them N together.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
  ""|--sanitize|--tsan) ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan]" >&2; exit 2 ;;
esac

# How many jobs run at once. Without KV_JOBS: a compiler or a test per core, and beside the
# suite's tests one ThreadSanitizer compiler for each 2 GB of memory still free at most, at the
# lowest priority. With it, the suite's tests and that build share the N (a compiler of that build
# takes much memory: the larger share goes to the tests); with N=1 the build comes after them.
cores=$(nproc)
if [ -n "${KV_JOBS:-}" ]; then
  if ! [[ $KV_JOBS =~ ^[1-9][0-9]*$ ]]; then
    echo "test: KV_JOBS must be a whole number of at least 1, not \"$KV_JOBS\"" >&2
    exit 2
  fi
  jobs=$KV_JOBS
  tsan_jobs_beside=$(( jobs / 2 ))
  suite_jobs_beside=$(( jobs - tsan_jobs_beside ))
  tsan_jobs_alone=$jobs
else
  jobs=$cores
  suite_jobs_beside=$cores
  tsan_jobs_beside=$(awk '/^MemAvailable:/ { print int($2 / 2097152) }' /proc/meminfo)
  tsan_jobs_beside=$(( tsan_jobs_beside < 1 ? 1 : tsan_jobs_beside > cores ? cores : tsan_jobs_beside ))
  tsan_jobs_alone=$tsan_jobs_beside
fi

"$here/scripts/install-deps.sh"

# Some tests draw components; a virtual display keeps them independent of the machine. The tests
# come and go on it in parallel, so it must outlive each of them.
. "$here/scripts/virtual-display.sh"
runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  runner=(xvfb-run -a -s "$kv_display_server_args")
fi

# The build folder, cmake options and test settings of each kind of build.
configure() {
  build_dir="$here/build"
  # Backtraces and sanitizer reports need only the line tables; full debug information made
  # these builds about a seventh slower.
  options=(-DKV_DEBUG_LINES_ONLY=ON)
  skip=()
  targets=""
  # A hung test is stopped; sanitized code runs several times slower, so its limit is wider.
  timeout=120
  case "$1" in
    --sanitize)
      build_dir="$here/build-asan"
      options+=(-DKV_SANITIZE=ON)
      timeout=600
      ;;
    --tsan)
      build_dir="$here/build-tsan"
      # The threads live in the engine; the user interface's tests run on the message thread alone.
      options+=(-DKV_SANITIZE_THREAD=ON -DKV_BUILD_UI_TESTS=OFF)
      targets=kv_engine_tests
      timeout=600
      # Loading a library of 32768 patches, or reading a value of megabytes, is about volume on
      # one thread, and takes minutes here. The checks of the repository itself run no code of
      # this build: the plain suite has them.
      skip=(-E 'ALibraryOf32768UserPatches|ReadsALongValueWithWorkInStepWithItsLength' -LE repository)
      ;;
  esac
}

build() {
  configure "$1"
  KV_JOBS=$jobs KV_BUILD_TARGETS=$targets "$here/scripts/build.sh" "$build_dir" "${options[@]}"
}

# run_suite MODE JOBS
run_suite() {
  configure "$1"
  case "$1" in
    --sanitize)
      # Leaks fail the tests too; tests/lsan.supp lists what the framework and the system
      # libraries keep for good.
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
      export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
      ;;
    --tsan)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
      ;;
  esac
  (cd "$build_dir" && "${runner[@]}" ctest --output-on-failure --parallel "$2" --timeout "$timeout" "${skip[@]}")
}

if [ -n "$mode" ]; then
  if ! build "$mode"; then
    echo "test: failed: the build" >&2
    exit 1
  fi
  run_suite "$mode" "$jobs"
  exit
fi

# Every stage runs whatever became of those before it, so that one failure hides nothing of the
# others; the end names each that failed.
failures=()
stage() {
  local name=$1
  shift
  "$@" || failures+=("$name")
}

# The ThreadSanitizer build, its output in build-tsan/build.log and its status in build.status
# (for the suite that waits for it, which is not its parent); tsan_build_start JOBS.
configure --tsan
tsan_log="$build_dir/build.log"
tsan_built="$build_dir/build.status"
tsan_suite_log="$build_dir/test.log"
tsan_build=""
tsan_suite=""
tsan_stop_all() {
  [ -z "$tsan_build" ] || kill -- -"$tsan_build" 2>/dev/null || true
  [ -z "$tsan_suite" ] || kill -- -"$tsan_suite" 2>/dev/null || true
}
tsan_build_start() {
  configure --tsan
  mkdir -p "$build_dir"
  rm -f "$tsan_built"
  # Nice and idle-class, so that a suite beside it gets the processor whenever it asks, and its
  # disk writes wait for the suite's where the system can tell them apart. A process group of its
  # own, which an end of this script takes down whole: with job control on, the group is made
  # before $! is known, so that the trap cannot come first.
  set -m
  ionice -c 3 -t nice -n 19 bash -c "$(declare -f configure build); $(declare -p here tsan_built); jobs=$1;
    build --tsan; echo \$? >\"\$tsan_built\"" </dev/null >"$tsan_log" 2>&1 &
  tsan_build=$!
  set +m
  trap tsan_stop_all EXIT
}

# The ThreadSanitizer suite runs as soon as its build is made, beside the program's checks, which
# mostly wait for the program: a little below their priority, so that their timing stays theirs.
# Its report follows theirs. Status 99: its build failed.
tsan_suite_start() {
  set -m
  (
    renice -n 10 -p "$BASHPID" >/dev/null || true
    while [ ! -s "$tsan_built" ] && kill -0 "$tsan_build" 2>/dev/null; do sleep 1; done
    [ "$(cat "$tsan_built" 2>/dev/null)" = 0 ] || exit 99
    run_suite --tsan "$jobs"
  ) </dev/null >"$tsan_suite_log" 2>&1 &
  tsan_suite=$!
  set +m
}

tsan_end() {
  tail -n +1 -f --pid="$tsan_suite" "$tsan_suite_log"
  local status=0
  wait "$tsan_suite" || status=$?
  wait "$tsan_build" || true
  trap - EXIT
  if [ "$status" -eq 99 ]; then
    echo "test: the ThreadSanitizer build failed:" >&2
    tail -n 60 "$tsan_log" >&2
    failures+=("the ThreadSanitizer build")
  elif [ "$status" -ne 0 ]; then
    failures+=("the ThreadSanitizer suite")
  fi
}

if build ""; then
  # The suite's tests and the program's checks below often wait (for timers, for the program): the
  # ThreadSanitizer build is made meanwhile, unless the jobs allowed leave it no room.
  if [ "$tsan_jobs_beside" -gt 0 ]; then
    tsan_build_start "$tsan_jobs_beside"
    suite_jobs=$suite_jobs_beside
  else
    suite_jobs=$jobs
  fi

  stage "the test suite" run_suite "" "$suite_jobs"
  [ -z "$tsan_build" ] || tsan_suite_start

  # What only the running program can show: no display, the quit signals, a window manager; then,
  # once those instances have ended, its idle cost. The idle check's hard limit is how often the
  # program lists the MIDI devices; its share of a core is only bounded loosely here, as a Debug
  # build on a busy machine uses several times what a release build does.
  program="$here/build/KelvarinUtility_artefacts/${KV_BUILD_TYPE:-Debug}/Kelvarin Utility"
  stage "check-program.sh" "$here/scripts/check-program.sh" "$program"
  stage "check-idle.sh" env KV_IDLE_PROGRAM="$program" KV_IDLE_MAX_PERCENT="${KV_IDLE_MAX_PERCENT:-8}" "$here/scripts/check-idle.sh" 10

  if [ -z "$tsan_build" ]; then
    tsan_build_start "$tsan_jobs_alone"
    tsan_suite_start
  fi
else
  # The suite and the program's checks need the build; the ThreadSanitizer build and its suite do not.
  failures+=("the build")
  echo "test: the build failed; the test suite, check-program.sh and check-idle.sh need it and are left out" >&2
  tsan_build_start "$tsan_jobs_alone"
  tsan_suite_start
fi

tsan_end

if [ ${#failures[@]} -gt 0 ]; then
  names=$(printf '%s, ' "${failures[@]}")
  echo "test: failed: ${names%, }" >&2
  exit 1
fi
