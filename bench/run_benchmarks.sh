#!/usr/bin/env bash
# Whole-batch timings: each workload through the program's own batch runner
# (velmarind_bench) and through the library tools a person would run instead,
# with the same number of parallel workers (xargs -P), alternated in one run
# (A B A B ...). Prints each pair's wall time, CPU time (user + system, the
# helpers included), peak memory and ratios, then a summary of medians.
#
#   run_benchmarks.sh [--small] [--workers N] [--rounds R] [--corpus DIR]
#                     [--driver PATH] [WORKLOAD...]
#
# The memory budget has its own demonstration: memory_budget_demo.sh.
#
# Workloads: jpeg-webp png16-jpeg jpeg-jpeg heic-jpeg heic-jpeg-progressive heic-jpeg-mozjpeg
# flac-mp3 flac-webm flac-probe (all by default); the window's drop,
# drop-large, drop-memory and startup only when named (below). HEIC to JPEG is set beside
# plain heif-convert and beside heif-convert followed by
# "jpegtran -progressive", which makes the same kind of file as ours.
# flac-probe is the program's own probe, the one every sound job starts with
# (velmarind_bench --to probe), against ffprobe merely starting
# ("ffprobe -version"): what the probe costs beyond loading the program.
# The driver defaults to build-bench/bench/velmarind_bench:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMARIND_NATIVE_ONLY=ON
#   cmake --build build-bench --target velmarind_bench
#
# Peak memory is sampled over whole process trees (tree_memory.py): the
# program's is its process with all its workers and every helper it runs
# (ffmpeg, ffprobe) at once; a tool's is its largest job, all the processes
# of one command line together (both sides of a pipeline), so "×N" beside it
# is what N of them hold at once; the tool's whole tree is shown too. The
# summary sets memory per worker beside the tool's: the program's peak ÷ N
# and the tool's job, each ÷ the decoded pixels of the largest picture.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
workers=4
rounds=2
small=0
corpus=
driver="$here/../build-bench/bench/velmarind_bench"
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --small) small=1 ;;
    --workers) workers="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --corpus) corpus="$2"; shift ;;
    --driver) driver="$2"; shift ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    -*) echo "run_benchmarks.sh: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1") ;;
  esac
  shift
done

# ---- The window's figures: large drops, memory after them, start-up --------
# Workloads drop (100,000 files in 1,000 folders to the list on screen,
# against find -printf), drop-large (500,000 in 5,000 folders), drop-memory
# (what the program and its web process hold idle and after three drops of
# 500,000 files) and startup (exec to the first text, against a bare
# WebKitGTK page). They run the real window under a private Xvfb through
# window_bench, built with the program: cmake --build build --target window_bench.
# Only when named; the batch workloads are skipped when nothing else is.
window_bench="$here/../build/bench/window_bench"
window_figures() {
  local ran=0 rest=()
  for name in "${selected[@]}"; do
    case "$name" in
      drop) "$window_bench" list --rounds "$rounds" --files 100000 ;;
      drop-large) "$window_bench" list --rounds "$rounds" --files 500000 ;;
      drop-memory) "$window_bench" memory --rounds 3 --files 500000 ;;
      startup) "$window_bench" startup --rounds "$rounds" ;;
      *) rest+=("$name"); continue ;;
    esac
    ran=1
  done
  if [ "$ran" = 1 ] && [ ${#rest[@]} -eq 0 ]; then exit 0; fi
  selected=("${rest[@]}")
}
if [ ${#selected[@]} -gt 0 ]; then
  [[ " ${selected[*]} " =~ " "(drop|drop-large|drop-memory|startup)" " ]] && [ ! -x "$window_bench" ] &&
    { echo "run_benchmarks.sh: no window_bench at $window_bench (see the window workloads above)" >&2; exit 1; }
  window_figures
fi

if [ -z "$corpus" ]; then
  corpus=/tmp/velmarind-bench-corpus
  [ "$small" = 1 ] && corpus=/tmp/velmarind-bench-corpus-small
fi
[ -x "$driver" ] || { echo "run_benchmarks.sh: no driver at $driver (see --help to build it)" >&2; exit 1; }
for tool in cwebp cjpeg djpeg pngtopnm heif-convert jpegtran ffmpeg ffprobe python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run_benchmarks.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

corpus_args=(--jobs "$workers")
[ "$small" = 1 ] && corpus_args+=(--small)
"$here/make_corpus.sh" "${corpus_args[@]}" "$corpus"

scratch=$(mktemp -d /tmp/velmarind-bench-run.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export OUT="$scratch/out"

# The codec arguments the engine passes to ffmpeg for these sources (44.1 kHz
# stereo FLAC with a cover): src/engine/audio.cpp.
FFMPEG_LEAD='ffmpeg -nostdin -hide_banner -loglevel error -y -abort_on empty_output_stream -protocol_whitelist file,pipe -i "$f"'
MP3_ARGS='-map 0:0 -map 0:1 -c:v copy -disposition:v:0 attached_pic -map_metadata 0 -c:a libmp3lame -q:a 2 -ar 44100 -id3v2_version 3'
WEBM_ARGS='-map 0:0 -map_metadata 0 -c:a libopus -b:a 128k -vbr on -application audio -ar 48000'

# JPEG output is mozjpeg's, so its peer is mozjpeg's own cjpeg, built beside
# the driver, at the presets' settings (the library's 2x2 sampling, which
# cjpeg's -quality alone would change from 80 up). jpeg_benchmarks.sh
# compares every preset and sets the figures of libjpeg-turbo beside them.
MOZJPEG_CJPEG="$(dirname "$driver")/../mozjpeg/bin/cjpeg"
[ -x "$MOZJPEG_CJPEG" ] || { echo "run_benchmarks.sh: no mozjpeg cjpeg at $MOZJPEG_CJPEG (build the driver)" >&2; exit 1; }

# name | source folder | target | preset | tool | per-file command ("$f" in, "$o" out)
WORKLOADS=(
  "jpeg-webp|jpeg|webp|balanced|cwebp|cwebp -quiet -q 85 -m 4 -sharp_yuv -alpha_q 100 -metadata exif,icc \"\$f\" -o \"\$o\""
  "png16-jpeg|png16|jpeg|balanced|pngtopnm|mozjpeg-cjpeg|pngtopnm \"\$f\" | $MOZJPEG_CJPEG -quality 85 -sample 2x2 -progressive >\"\$o\""
  "jpeg-jpeg|jpeg|jpeg|compact|djpeg|mozjpeg-cjpeg|djpeg \"\$f\" | $MOZJPEG_CJPEG -quality 72 -sample 2x2 -progressive >\"\$o\""
  "heic-jpeg|heic|jpeg|balanced|heif-convert|heif-convert --quiet -q 85 \"\$f\" \"\$o\""
  "heic-jpeg-progressive|heic|jpeg|balanced|heif-convert|jpegtran|heif-convert --quiet -q 85 \"\$f\" \"\$o.base.jpg\" && jpegtran -progressive -copy all \"\$o.base.jpg\" >\"\$o\" && rm \"\$o.base.jpg\""
  "heic-jpeg-mozjpeg|heic|jpeg|balanced|heif-convert|mozjpeg-cjpeg|heif-convert --quiet \"\$f\" \"\$o.png\" && pngtopnm \"\$o.png\" | $MOZJPEG_CJPEG -quality 85 -sample 2x2 -progressive >\"\$o\" && rm \"\$o.png\""
  "flac-mp3|flac|mp3|balanced|ffmpeg|$FFMPEG_LEAD $MP3_ARGS \"\$o\""
  "flac-webm|flac|webm|balanced|ffmpeg|$FFMPEG_LEAD $WEBM_ARGS \"\$o\""
  "flac-probe|flac|probe|-|ffprobe-start|ffprobe -version >\"\$o\""
)

# measure OUTPUT-FOLDER COMMAND...: runs it under /usr/bin/time, its process
# tree sampled, and sets m_wall, m_cpu, m_peak_mib (the whole tree),
# m_job_mib (its largest job), m_files, m_out_mib and m_status.
measure() {
  local folder=$1
  shift
  rm -rf "$folder"
  mkdir -p "$folder"
  m_status=0
  python3 "$here/tree_memory.py" "$scratch/tree" -- \
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$@" >"$scratch/stdout" 2>"$scratch/stderr" || m_status=$?
  local wall user sys largest tree job
  read -r wall user sys largest <"$scratch/time" || true
  read -r tree job <"$scratch/tree" || true
  m_wall=$wall
  m_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  # No sum is below the largest single process, whose peak time reports exactly.
  m_peak_mib=$(awk -v t="$tree" -v l="$largest" 'BEGIN { printf "%.0f", (t > l ? t : l) / 1024 }')
  m_job_mib=$(awk -v j="$job" -v l="$largest" 'BEGIN { printf "%.0f", (j > l ? j : l) / 1024 }')
  m_files=$(find "$folder" -type f | wc -l)
  m_out_mib=$(du -sbk "$folder" | awk '{ printf "%.1f", $1 / 1024 }')
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
median() { sort -g | awk '{ v[n++] = $1 } END { if (n) printf "%.2f", n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'; }

# Bytes of the largest source picture once decoded (RGB8, or RGB16 for a
# 16-bit source), by exiftool (ffprobe reads no HEIC); nothing for sounds.
decoded_bytes() {
  exiftool -q -q -T -ImageWidth -ImageHeight -BitDepth -BitsPerSample "$@" | awk -F'\t' '
    { depth = ($3 ~ /^[0-9]+$/) ? $3 : $4; per = (depth + 0 > 8) ? 6 : 3
      if ($1 * $2 * per > biggest) biggest = $1 * $2 * per }
    END { printf "%d\n", biggest }'
}

summary=()
printf 'corpus %s, %s workers, %s rounds, machine load %s\n\n' "$corpus" "$workers" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name source target preset tool_label rest <<<"$entry"
  command_text=${rest#*|}
  # A label with a pipeline names both tools ("pngtopnm|cjpeg").
  [ "$command_text" != "$rest" ] && tool_label="$tool_label+${rest%%|*}"
  if [ ${#selected[@]} -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then continue; fi

  inputs=("$corpus/$source"/*)
  n=${#inputs[@]}
  # Both sides read the sources from the page cache.
  cat "${inputs[@]}" >/dev/null
  decoded=0
  [ "$source" != flac ] && decoded=$(decoded_bytes "${inputs[@]}")
  ext=$target
  [ "$target" = jpeg ] && ext=jpg
  [ "$target" = probe ] && ext=json
  printf 'f=$1\no="$OUT/$(basename "${f%%.*}").%s"\n%s\n' "$ext" "$command_text" >"$scratch/tool.sh"
  printf '%s\0' "${inputs[@]}" >"$scratch/list"

  echo "== $name: $n files, $target $preset, $workers workers; against $tool_label"
  : >"$scratch/ours" && : >"$scratch/theirs"
  for round in $(seq 1 "$rounds"); do
    preset_args=(--preset "$preset")
    [ "$target" = probe ] && preset_args=()
    measure "$OUT" "$driver" --workers "$workers" --to "$target" "${preset_args[@]}" --output "$OUT" "$corpus/$source"
    # The probes write nothing: the driver counts them.
    [ "$target" = probe ] && grep -q "succeeded=$n " "$scratch/stdout" && m_files=$n
    if [ "$m_status" != 0 ] || [ "$m_files" != "$n" ]; then
      echo "velmarind failed (status $m_status, $m_files of $n outputs):" >&2
      cat "$scratch/stderr" "$scratch/stdout" >&2
      exit 1
    fi
    driver_line=$(cat "$scratch/stdout")
    echo "$m_wall $m_cpu $m_peak_mib $m_out_mib" >>"$scratch/ours"
    a=("$m_wall" "$m_cpu" "$m_peak_mib" "$m_out_mib")

    measure "$OUT" xargs -0 -a "$scratch/list" -n1 -P "$workers" sh -e "$scratch/tool.sh"
    if [ "$m_status" != 0 ] || [ "$m_files" != "$n" ]; then
      echo "$tool_label failed (status $m_status, $m_files of $n outputs):" >&2
      cat "$scratch/stderr" >&2
      exit 1
    fi
    echo "$m_wall $m_cpu $m_job_mib $m_out_mib $m_peak_mib" >>"$scratch/theirs"

    printf '  round %s  velmarind     wall %7.2f s  cpu %8.2f s  peak %5s MiB                           out %7s MiB\n' \
      "$round" "${a[0]}" "${a[1]}" "${a[2]}" "${a[3]}"
    printf '  round %s  %-12s  wall %7.2f s  cpu %8.2f s  peak %5s MiB a job (×%s), %5s MiB all  out %7s MiB\n' \
      "$round" "${tool_label%%+*}" "$m_wall" "$m_cpu" "$m_job_mib" "$workers" "$m_peak_mib" "$m_out_mib"
    printf '  round %s  ratio         wall %7s    cpu %8s      peak %s (against ×%s)\n' "$round" \
      "$(ratio "${a[0]}" "$m_wall")" "$(ratio "${a[1]}" "$m_cpu")" \
      "$(ratio "${a[2]}" "$((m_job_mib * workers))")" "$workers"
  done
  echo "  driver: $driver_line"

  ow=$(cut -d' ' -f1 "$scratch/ours" | median); oc=$(cut -d' ' -f2 "$scratch/ours" | median)
  op=$(cut -d' ' -f3 "$scratch/ours" | median); oo=$(cut -d' ' -f4 "$scratch/ours" | tail -1)
  tw=$(cut -d' ' -f1 "$scratch/theirs" | median); tc=$(cut -d' ' -f2 "$scratch/theirs" | median)
  tp=$(cut -d' ' -f3 "$scratch/theirs" | median); to=$(cut -d' ' -f4 "$scratch/theirs" | tail -1)
  # Memory per worker against the decoded picture: the program's peak over
  # its workers, the tool's single process (one worker's worth).
  memory="-" tool_memory="-" memory_ratio="-"
  if [ "$decoded" -gt 0 ]; then
    memory=$(awk -v p="$op" -v d="$decoded" -v n="$workers" 'BEGIN { printf "%.2f", p * 1048576 / (d * n) }')
    tool_memory=$(awk -v p="$tp" -v d="$decoded" 'BEGIN { printf "%.2f", p * 1048576 / d }')
    memory_ratio=$(ratio "$memory" "$tool_memory")
  fi
  summary+=("$(printf '| %-10s | %-13s | %7s | %7s | %6s | %7s | %7s | %6s | %5s | %4s | %6s | %6s | %6s | %7s | %7s |' \
    "$name" "$tool_label" "$ow" "$tw" "$(ratio "$ow" "$tw")" "$oc" "$tc" "$(ratio "$oc" "$tc")" \
    "$op" "$tp" "$memory" "$tool_memory" "$memory_ratio" "$oo" "$to")")
  echo
done

echo "Load at the end: $(cut -d" " -f1-3 /proc/loadavg)."
echo "Medians over $rounds rounds. Peaks are whole process trees: the program with its helpers; the tool's largest job,"
echo "all its processes. mem/px: peak per worker ÷ decoded largest picture (the program's peak ÷ $workers; the tool's one job)."
echo '| workload   | tool          | wall s  | tool s  | ratio  | cpu s   | tool s  | ratio  | peak MiB | tool MiB (one job) | mem/px | tool mem/px | ratio | out MiB | tool out MiB |'
echo '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
printf '%s\n' "${summary[@]}"
