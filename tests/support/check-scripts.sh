#!/usr/bin/env bash
# The README's two commands, run in a copy of the scripts whose installer, builder, checks and ctest
# only note that they ran (and fail where a case asks), so that what the scripts do in which order
# shows without a build:
#   run-installs-first: scripts/run.sh without a display installs what is missing before it says
#                       that it needs one (the virtual display it points to comes with the install);
#   test-runs-every-stage: scripts/test.sh runs every stage whatever failed before it (a failed build
#                       leaves out only what needs it), and ends non-zero naming each stage that
#                       failed; zero when none did;
#   test-holds-jobs:    with KV_JOBS=N, no more than N compilers and tests of scripts/test.sh run
#                       at once, the ThreadSanitizer build beside the suite included.
# Usage: check-scripts.sh SCRIPTS_FOLDER run-installs-first|test-runs-every-stage|test-holds-jobs
set -uo pipefail
scripts=$1
mode=$2

failed=0
problem() { echo "FAILED: $*" >&2; failed=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree of the scripts under test, with stubs for what they call. Each stub appends its name to
# $work/ran and fails when its name is in KV_STUB_FAIL.
make_tree() {
  rm -rf "$work/repo" "$work/bin" "$work/ran" "$work/jobs"
  mkdir -p "$work/repo/scripts" "$work/bin"
  cp "$scripts/run.sh" "$scripts/test.sh" "$scripts/virtual-display.sh" "$work/repo/scripts/"
  stub() {
    printf '#!/usr/bin/env bash\nname=%s\n%s\necho "$name" >>"%s/ran"\ncase " ${KV_STUB_FAIL:-} " in *" $name "*) exit 1 ;; esac\nexit 0\n' \
      "$2" "${3:-}" "$work" >"$1"
    chmod +x "$1"
  }
  stub "$work/repo/scripts/install-deps.sh" install
  # The build of build-tsan/ is told apart from the others by its folder.
  # Builds and ctest also note how many jobs they were given, in $work/jobs.
  stub "$work/repo/scripts/build.sh" build '[ "$(basename "$1")" = build-tsan ] && name=tsan-build; mkdir -p "$1"
echo "$name ${KV_JOBS:-}" >>"'"$work"'/jobs"'
  stub "$work/repo/scripts/check-program.sh" check-program
  stub "$work/repo/scripts/check-idle.sh" check-idle
  stub "$work/bin/ctest" suite '[ "$(basename "$PWD")" = build-tsan ] && name=tsan-suite
parallel=; while [ $# -gt 0 ]; do [ "$1" = --parallel ] && parallel=$2; shift; done
echo "$name $parallel" >>"'"$work"'/jobs"'
}

ran() { tr '\n' ' ' 2>/dev/null <"$work/ran"; }

if [ "$mode" = run-installs-first ]; then
  make_tree
  out=$(env -u DISPLAY PATH="$work/bin:$PATH" bash "$work/repo/scripts/run.sh" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || problem "run.sh without a display ended with status $status, not 1"
  grep -q "No display can be opened" <<<"$out" || problem "run.sh did not say that no display can be opened: $out"
  grep -q "xvfb-run" <<<"$out" || problem "run.sh did not point to xvfb-run: $out"
  [ "$(ran)" = "install " ] || problem "run.sh without a display ran [$(ran)], not the install alone"
fi

if [ "$mode" = test-runs-every-stage ]; then
  # What fails; the stages that must then have run, in order; the names the last line must hold.
  cases=(
    "|install build suite check-program check-idle tsan-build tsan-suite|"
    "suite|install build suite check-program check-idle tsan-build tsan-suite|the test suite"
    "suite check-program check-idle tsan-suite|install build suite check-program check-idle tsan-build tsan-suite|the test suite, check-program.sh, check-idle.sh, the ThreadSanitizer suite"
    "check-idle|install build suite check-program check-idle tsan-build tsan-suite|check-idle.sh"
    "suite tsan-build|install build suite check-program check-idle tsan-build|the test suite, the ThreadSanitizer build"
    "build|install build tsan-build tsan-suite|the build"
    "build tsan-suite|install build tsan-build tsan-suite|the build, the ThreadSanitizer suite"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r fail stages names <<<"$c"
    make_tree
    out=$(KV_STUB_FAIL="$fail" DISPLAY=:stub PATH="$work/bin:$PATH" bash "$work/repo/scripts/test.sh" 2>&1)
    status=$?
    # The ThreadSanitizer build runs beside the suite, and its suite after the suite, beside the
    # program's checks: their places in the order are not fixed.
    got=$(grep -vx -e tsan-build -e tsan-suite "$work/ran" | xargs)
    want=$(tr ' ' '\n' <<<"$stages" | grep -vx -e tsan-build -e tsan-suite | xargs)
    [ "$got" = "$want" ] || problem "[$fail] failing: ran [$got], not [$want]"
    for beside in tsan-build tsan-suite; do
      if [[ " $stages " == *" $beside "* ]] && ! grep -qx $beside "$work/ran"; then
        problem "[$fail] failing: $beside did not run"
      elif [[ " $stages " != *" $beside "* ]] && grep -qx $beside "$work/ran"; then
        problem "[$fail] failing: $beside ran"
      fi
    done
    if grep -qx suite "$work/ran" && grep -qx tsan-suite "$work/ran" \
      && [ "$(grep -x -e suite -e tsan-suite "$work/ran" | head -n 1)" != suite ]; then
      problem "[$fail] failing: the ThreadSanitizer suite ran before the suite"
    fi
    if [ -z "$fail" ]; then
      [ "$status" -eq 0 ] || problem "nothing failing: status $status: $out"
    else
      [ "$status" -ne 0 ] || problem "[$fail] failing: status 0"
      grep -qxF "test: failed: $names" <<<"$out" || problem "[$fail] failing: no line \"test: failed: $names\" in: $out"
    fi
  done
fi

if [ "$mode" = test-holds-jobs ]; then
  # KV_JOBS; the jobs each stage was given, in the order they ran (the ThreadSanitizer build beside
  # the suite may start before or after it; with one job it comes after the suite and the checks).
  cases=(
    "4|build 4,suite 2,tsan-build 2,tsan-suite 4"
    "3|build 3,suite 2,tsan-build 1,tsan-suite 3"
    "2|build 2,suite 1,tsan-build 1,tsan-suite 2"
    "1|build 1,suite 1,tsan-build 1,tsan-suite 1"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r n want <<<"$c"
    make_tree
    out=$(KV_JOBS="$n" DISPLAY=:stub PATH="$work/bin:$PATH" bash "$work/repo/scripts/test.sh" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || problem "KV_JOBS=$n: status $status: $out"
    got=$(paste -sd, "$work/jobs")
    if [ "$n" -gt 1 ]; then
      got=$(tr , '\n' <<<"$got" | sort | paste -sd,)
      want=$(tr , '\n' <<<"$want" | sort | paste -sd,)
    fi
    [ "$got" = "$want" ] || problem "KV_JOBS=$n: jobs [$got], not [$want]"
    if [ "$n" -eq 1 ] && [ "$(ran)" != "install build suite check-program check-idle tsan-build tsan-suite " ]; then
      problem "KV_JOBS=1: the ThreadSanitizer build did not come after the suite and the checks: $(ran)"
    fi
  done

  make_tree
  out=$(KV_JOBS=0 DISPLAY=:stub PATH="$work/bin:$PATH" bash "$work/repo/scripts/test.sh" 2>&1)
  status=$?
  [ "$status" -eq 2 ] || problem "KV_JOBS=0: status $status, not 2"
  grep -q "KV_JOBS" <<<"$out" || problem "KV_JOBS=0: not said: $out"
  [ ! -e "$work/ran" ] || problem "KV_JOBS=0: ran [$(ran)]"
fi

[ "$failed" -eq 0 ] && echo "passed"
exit "$failed"
