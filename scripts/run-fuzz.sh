#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each one briefly
# (SECONDS_PER_TARGET, default 30) from an empty corpus with the containers'
# dictionary and a fixed seed, so a run is repeatable. Exits non-zero when a
# target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
dir=build-fuzz
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$dir" -j "$(nproc)"
status=0
for target in exif_fuzz metadata_fuzz; do
  corpus="$dir/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$dir" && "./$target" -seed=1 -max_total_time="$seconds" -dict=../fuzz/metadata.dict -print_final_stats=0 \
        "corpus-$target" 2>"$target.log"); then
    tail -40 "$dir/$target.log"
    echo "fuzz target $target failed"
    status=1
  fi
done
exit $status
