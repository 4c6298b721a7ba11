#!/usr/bin/env bash
# The README's two commands, run in a copy of the scripts whose installer, builder, checks and ctest
# only note that they ran (and fail where a case asks), so that what the scripts do in which order
# shows without a build:
#   run-installs-first: scripts/run.sh without a display installs what is missing before it says
#                       that it needs one (the virtual display it points to comes with the install);
#   test-runs-every-stage: scripts/test.sh runs every stage whatever failed before it, and ends
#                       non-zero naming each stage that failed; zero when none did.
# Usage: check-scripts.sh SCRIPTS_FOLDER run-installs-first|test-runs-every-stage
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
  rm -rf "$work/repo" "$work/bin" "$work/ran"
  mkdir -p "$work/repo/scripts" "$work/bin"
  cp "$scripts/run.sh" "$scripts/test.sh" "$scripts/virtual-display.sh" "$work/repo/scripts/"
  stub() {
    printf '#!/usr/bin/env bash\nname=%s\n%s\necho "$name" >>"%s/ran"\ncase " ${KV_STUB_FAIL:-} " in *" $name "*) exit 1 ;; esac\nexit 0\n' \
      "$2" "${3:-}" "$work" >"$1"
    chmod +x "$1"
  }
  stub "$work/repo/scripts/install-deps.sh" install
  # The build of build-tsan/ is told apart from the others by its folder.
  stub "$work/repo/scripts/build.sh" build '[ "$(basename "$1")" = build-tsan ] && name=tsan-build; mkdir -p "$1"'
  stub "$work/repo/scripts/check-program.sh" check-program
  stub "$work/repo/scripts/check-idle.sh" check-idle
  stub "$work/bin/ctest" suite '[ "$(basename "$PWD")" = build-tsan ] && name=tsan-suite'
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
    if grep -qx tsan-suite "$work/ran" && [ "$(grep -x -e suite -e tsan-suite "$work/ran" | head -n 1)" != suite ]; then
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

[ "$failed" -eq 0 ] && echo "passed"
exit "$failed"
