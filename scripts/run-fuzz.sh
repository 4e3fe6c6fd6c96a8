#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each one briefly
# (SECONDS_PER_TARGET, the first argument, default 15) from the seeds that
# make_seeds writes, with a fixed seed so a run is repeatable. A fault, a
# reader holding more than 2 GiB or asking for it in one allocation (a
# decode bomb), or an input taking longer than 25 s is a finding; the
# script exits non-zero when a target has one. FUZZ_JOBS sets the build's
# parallelism (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
jobs=${FUZZ_JOBS:-$(nproc)}
dir=build-fuzz
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 >/dev/null
cmake --build "$dir" -j "$jobs"
rm -rf "$dir/seeds"
ASAN_OPTIONS=detect_leaks=0 "$dir/make_seeds" "$dir/seeds"

# target:seed folder:dictionary:"noleaks". fontconfig keeps its caches for
# the process's life, which LeakSanitizer would count as a leak of every
# SVG input.
targets=(
  exif_fuzz::metadata.dict metadata_fuzz::metadata.dict
  bmp_ico_fuzz:bmp_ico: tga_fuzz:tga: gif_fuzz:gif: png_fuzz:png: jpeg_fuzz:jpeg: tiff_fuzz:tiff:
  webp_fuzz:webp: heif_fuzz:heif: svg_fuzz:svg::noleaks probe_record_fuzz:probe_record: command_record_fuzz:command_record:
)
status=0
for entry in "${targets[@]}"; do
  IFS=: read -r target seeds dict extra <<<"$entry"
  corpus="$dir/corpus-$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -n "$seeds" ]; then cp "$dir/seeds/$seeds"/* "$corpus/"; fi
  options=(-seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -print_final_stats=0)
  if [ -n "$dict" ]; then options+=(-dict="../fuzz/$dict"); fi
  asan=${ASAN_OPTIONS:-}
  if [ "$extra" = noleaks ]; then options+=(-detect_leaks=0); asan=detect_leaks=0; fi
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$dir" && ASAN_OPTIONS=$asan "./$target" "${options[@]}" "corpus-$target" 2>"$target.log"); then
    tail -40 "$dir/$target.log"
    echo "fuzz target $target failed"
    status=1
  fi
done
exit $status
