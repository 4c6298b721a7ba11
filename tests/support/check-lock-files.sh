#!/usr/bin/env bash
# Test and benchmark processes leave no single-instance lock files behind (the framework makes one
# per lock, in /var/tmp, and never deletes it): not when they pass, not when one was killed half-way
# (the next test process removes what it left), not when a benchmark builds cores.
# Usage: check-lock-files.sh ENGINE_TESTS [BENCHMARKS]   (the benchmarks are left out when missing)
set -uo pipefail
tests=$1
bench=${2:-}
folder=/var/tmp
[ -d "$folder" ] || folder=/tmp
failed=0

left() { ls "$folder" 2>/dev/null | grep -E "^juceAppLock_$1" || true; }

# Waits up to 60 s for the process to hold a lock file, and stops it there (its tests make and
# remove their cores' locks as they go, so one seen a moment ago may be gone by the kill); true
# when it holds one.
stop_holding_lock() {
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -n "$(left "KvTest$1[A-Za-z]")" ]; then
      kill -STOP "$1" 2>/dev/null
      [ -n "$(left "KvTest$1[A-Za-z]")" ] && return 0
      kill -CONT "$1" 2>/dev/null
    fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# 1. A test process killed while its cores hold their locks leaves their files ...
"$tests" --gtest_filter='CoreTest.*' >/dev/null 2>&1 &
killed=$!
if ! stop_holding_lock "$killed"; then
  echo "the test process $killed made no lock file to leave behind" >&2
  failed=1
fi
held=$(left "KvTest$killed[A-Za-z]")
kill -KILL "$killed" 2>/dev/null
wait "$killed" 2>/dev/null

# 2. ... which the next test process removes (or one that ctest runs meanwhile, sooner); it leaves
# none of its own.
"$tests" --gtest_filter='CoreTest.WithoutStoredSettingsTheDefaultsAreAppliedAndStored' >/dev/null 2>&1 &
next=$!
wait "$next"
for pid in "$killed" "$next"; do
  if [ -n "$(left "KvTest$pid[A-Za-z]")" ]; then
    echo "lock files of test process $pid are left:" $(left "KvTest$pid[A-Za-z]") >&2
    failed=1
  fi
done
for file in $held; do
  if [ -e "$folder/$file" ]; then
    echo "the killed test process's lock file $file is left" >&2
    failed=1
  fi
done

# 3. The benchmarks that build cores leave none either. Only this process's are counted: other
# benchmark processes may run on the machine meanwhile, with locks of their own.
if [ -n "$bench" ] && [ -x "$bench" ]; then
  "$bench" --benchmark_filter='^BM_Core_ConstructAndDestroy_EmptySettings/' >/dev/null 2>&1 &
  benchmark=$!
  wait "$benchmark"
  made=$(left "KvBench$benchmark([A-Za-z]|\$)")
  if [ -n "$made" ]; then
    echo "the benchmarks left lock files:" $made >&2
    failed=1
  fi
fi

exit "$failed"
