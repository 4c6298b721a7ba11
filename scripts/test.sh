#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh             normal build in build/, then scripts/check-program.sh and
#                               scripts/check-idle.sh on its program
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/, of the engine's tests only
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

"$here/scripts/install-deps.sh"

build_dir="$here/build"
options=()
skip=()
# A hung test is stopped; sanitized code runs several times slower, so its limit is wider.
timeout=120
if [ "${1:-}" = "--sanitize" ]; then
  build_dir="$here/build-asan"
  options+=(-DKV_SANITIZE=ON)
  timeout=600
  # Leaks fail the tests too; tests/lsan.supp lists what the framework and the system libraries
  # keep for good.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
elif [ "${1:-}" = "--tsan" ]; then
  build_dir="$here/build-tsan"
  # The threads live in the engine; the user interface's tests run on the message thread alone.
  options+=(-DKV_SANITIZE_THREAD=ON -DKV_BUILD_UI_TESTS=OFF)
  export KV_BUILD_TARGETS=kv_engine_tests
  timeout=600
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
  # Loading a library of 32768 patches, or reading a value of megabytes, is about volume on one
  # thread, and takes minutes here.
  skip=(-E 'ALibraryOf32768UserPatches|ReadsALongValueWithWorkInStepWithItsLength')
fi

"$here/scripts/build.sh" "$build_dir" "${options[@]}"

cd "$build_dir"
# Some tests draw components; a virtual display keeps them independent of the machine.
runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  runner=(xvfb-run -a -s "-screen 0 1280x1024x24")
fi
"${runner[@]}" ctest --output-on-failure --parallel "$(nproc)" --timeout "$timeout" "${skip[@]}"

# What only the running program can show: no display, the quit signals, a window manager; then,
# once those instances have ended, its idle cost. The idle check's hard limit is how often the
# program lists the MIDI devices; its share of a core is only bounded loosely here, as a Debug
# build on a busy machine uses several times what a release build does.
if [ -z "${1:-}" ]; then
  program="$build_dir/KelvarinUtility_artefacts/${KV_BUILD_TYPE:-Debug}/Kelvarin Utility"
  "$here/scripts/check-program.sh" "$program"
  KV_IDLE_PROGRAM="$program" KV_IDLE_MAX_PERCENT="${KV_IDLE_MAX_PERCENT:-8}" "$here/scripts/check-idle.sh" 10
fi
