#!/usr/bin/env bash
# Sets up the machine, builds everything, runs every suite (and the native
# suites again under AddressSanitizer + UndefinedBehaviorSanitizer), and ends
# with the count of passed and failed tests.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1

jobs=$(nproc)
status=0
passed=0
failed=0

run_suite() { # name build-dir ctest-args...
  local name=$1 dir=$2; shift 2
  local log="$dir/ctest-summary.log"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" -eq 0 ] || { echo "Suite '$name' failed"; status=1; }
}

build() { # dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVELMARIND_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

if build build; then
  run_suite main build
else
  echo "Build failed"; status=1; failed=$((failed + 1))
fi

if build build-asan -DVELMARIND_SANITIZE=ON -DVELMARIND_NATIVE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitized build-asan -LE "page|e2e|shell"
else
  echo "Sanitizer build failed"; status=1; failed=$((failed + 1))
fi

# The fuzz targets of every reader, briefly, as one more suite.
if ./scripts/run-fuzz.sh 15; then
  passed=$((passed + 1))
else
  echo "Suite 'fuzz' failed"; status=1; failed=$((failed + 1))
fi

echo
echo "Tests: $passed passed, $failed failed"
exit $status
