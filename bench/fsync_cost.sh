#!/usr/bin/env bash
# What flushing every output to the disk (fsync before its final move) costs
# on a batch of 3,300 photos: the same driver, the same batch, alternated,
# once as it is and once under eatmydata (which turns fsync into nothing).
# Two workloads: JPEG to WEBP (re-encoded, the usual case) and JPEG to JPEG
# balanced (copied unchanged: nothing but file work, the worst case).
#
#   fsync_cost.sh [--files N] [--workers N] [--rounds R] [--corpus DIR]
#                 [--output-root DIR] [--driver PATH]
#
# The corpus (1024 × 768 photos with sensor-like noise, about 200 KB each)
# is made once in DIR (/tmp/velmarind-fsync-corpus). The outputs go below
# --output-root (default: a fresh folder in /var/tmp, on the same disk as
# a person's folders; /tmp on a tmpfs would make every flush free). Prints
# each run's wall time and the medians of both sides with their difference,
# in total and per file. The driver defaults to
# build-bench/bench/velmarind_bench (see run_benchmarks.sh --help).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
files=3300
workers=4
rounds=3
corpus=/tmp/velmarind-fsync-corpus
output_root=
driver="$here/../build-bench/bench/velmarind_bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files="$2"; shift ;;
    --workers) workers="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --corpus) corpus="$2"; shift ;;
    --output-root) output_root="$2"; shift ;;
    --driver) driver="$2"; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "fsync_cost.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$driver" ] || { echo "fsync_cost.sh: no driver at $driver" >&2; exit 1; }
for tool in ffmpeg eatmydata; do
  command -v "$tool" >/dev/null || { echo "fsync_cost.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

stamp="files=$files size=1024x768"
if [ ! -f "$corpus/.complete" ] || [ "$(cat "$corpus/.complete")" != "$stamp" ]; then
  rm -rf "$corpus"
  mkdir -p "$corpus/fotos"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1024x768:rate=25,noise=alls=24:allf=t+u" -frames:v "$files" \
    -q:v 3 "$corpus/fotos/foto_%05d.jpg"
  echo "$stamp" >"$corpus/.complete"
fi

scratch=$(mktemp -d "${output_root:-/var/tmp}/velmarind-fsync.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
echo "outputs on: $(df -T "$scratch" | awk 'NR==2 {print $2, $1}')"

# One run: wall seconds on stdout; the driver fails the run if any job does.
run_once() {
  local wrap=$1 target=$2 preset=$3
  rm -rf "$scratch/out"
  sync
  local start end
  start=$(date +%s.%N)
  $wrap "$driver" --workers "$workers" --to "$target" --preset "$preset" --output "$scratch/out" "$corpus/fotos" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for workload in "webp balanced" "jpeg balanced"; do
  set -- $workload
  target=$1 preset=$2
  with=() without=()
  for ((r = 1; r <= rounds; r++)); do
    a=$(run_once "" "$target" "$preset")
    b=$(run_once eatmydata "$target" "$preset")
    with+=("$a") without+=("$b")
    printf '%s round %d: with fsync %.2f s, without %.2f s\n' "jpeg-$target" "$r" "$a" "$b"
  done
  mw=$(printf '%s\n' "${with[@]}" | median)
  mo=$(printf '%s\n' "${without[@]}" | median)
  printf '%s (%d files, %d workers, median of %d): with fsync %.2f s, without %.2f s, cost %.2f s (%.1f %%, %.2f ms per file)\n' \
    "jpeg-$target" "$files" "$workers" "$rounds" "$mw" "$mo" "$(echo "$mw - $mo" | bc)" \
    "$(echo "($mw - $mo) * 100 / $mo" | bc -l)" "$(echo "($mw - $mo) * 1000 / $files" | bc -l)"
done
