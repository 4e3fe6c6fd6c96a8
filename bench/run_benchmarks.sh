#!/usr/bin/env bash
# Whole-batch timings: each workload through the program's own batch runner
# (velmarind_bench) and through the library tools a person would run instead,
# with the same number of parallel workers (xargs -P), alternated in one run
# (A B A B ...). Prints each pair's wall time, CPU time (user + system, the
# helpers included), peak memory and ratios, then a summary.
#
#   run_benchmarks.sh [--small] [--workers N] [--rounds R] [--corpus DIR]
#                     [--driver PATH] [WORKLOAD...]
#
# The memory budget has its own demonstration: memory_budget_demo.sh.
#
# Workloads: jpeg-webp png16-jpeg jpeg-jpeg heic-jpeg flac-mp3 flac-webm
# flac-probe (all by default). flac-probe is the probe every sound job runs,
# ffprobe with the engine's arguments, against ffprobe merely starting
# ("ffprobe -version"): what the probe costs beyond loading the program. The driver defaults to build-bench/bench/velmarind_bench:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMARIND_NATIVE_ONLY=ON
#   cmake --build build-bench --target velmarind_bench
#
# Peak memory: the program's is the whole process with all its workers; a
# tool's is the largest single tool process, so "×N" beside it is what N of
# them hold at once. The summary sets memory per worker beside the tool's:
# the program's peak ÷ N and the tool's process, each ÷ the decoded pixels
# of the largest picture.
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
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "run_benchmarks.sh: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1") ;;
  esac
  shift
done
if [ -z "$corpus" ]; then
  corpus=/tmp/velmarind-bench-corpus
  [ "$small" = 1 ] && corpus=/tmp/velmarind-bench-corpus-small
fi
[ -x "$driver" ] || { echo "run_benchmarks.sh: no driver at $driver (see --help to build it)" >&2; exit 1; }
for tool in cwebp cjpeg djpeg pngtopnm heif-convert ffmpeg ffprobe /usr/bin/time; do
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
# The audio probe of a job, as src/engine/audio.cpp runs it.
PROBE_COMMAND='ffprobe -v error -print_format json -show_streams -show_format -protocol_whitelist file,pipe -pattern_type none -i "$f" >"$o"'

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
  "flac-mp3|flac|mp3|balanced|ffmpeg|$FFMPEG_LEAD $MP3_ARGS \"\$o\""
  "flac-webm|flac|webm|balanced|ffmpeg|$FFMPEG_LEAD $WEBM_ARGS \"\$o\""
  "flac-probe|flac|probe|-|ffprobe-start|ffprobe -version >\"\$o\""
)

# measure OUTPUT-FOLDER COMMAND...: runs it under /usr/bin/time and sets
# m_wall, m_cpu, m_peak_mib, m_files, m_out_mib and m_status.
measure() {
  local folder=$1
  shift
  rm -rf "$folder"
  mkdir -p "$folder"
  m_status=0
  /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$@" >"$scratch/stdout" 2>"$scratch/stderr" || m_status=$?
  local wall user sys peak
  read -r wall user sys peak <"$scratch/time" || true
  m_wall=$wall
  m_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  m_peak_mib=$(awk -v k="$peak" 'BEGIN { printf "%.0f", k / 1024 }')
  m_files=$(find "$folder" -type f | wc -l)
  m_out_mib=$(du -sbk "$folder" | awk '{ printf "%.1f", $1 / 1024 }')
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
mean() { awk '{ s += $1; n++ } END { if (n) printf "%.2f", s / n }'; }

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
  # The probe alone runs outside the program, as the job starts it.
  printf 'f=$1\no="$OUT/$(basename "${f%%.*}").%s"\n%s\n' "$ext" "$PROBE_COMMAND" >"$scratch/ours.sh"
  printf '%s\0' "${inputs[@]}" >"$scratch/list"

  echo "== $name: $n files, $target $preset, $workers workers; against $tool_label"
  : >"$scratch/ours" && : >"$scratch/theirs"
  for round in $(seq 1 "$rounds"); do
    if [ "$target" = probe ]; then
      measure "$OUT" xargs -0 -a "$scratch/list" -n1 -P "$workers" sh -e "$scratch/ours.sh"
    else
      measure "$OUT" "$driver" --workers "$workers" --to "$target" --preset "$preset" --output "$OUT" "$corpus/$source"
    fi
    if [ "$m_status" != 0 ] || [ "$m_files" != "$n" ]; then
      echo "velmarind failed (status $m_status, $m_files of $n outputs):" >&2
      cat "$scratch/stderr" "$scratch/stdout" >&2
      exit 1
    fi
    driver_line=$(cat "$scratch/stdout")
    [ "$target" = probe ] && driver_line="the job's ffprobe run, one per file"
    echo "$m_wall $m_cpu $m_peak_mib $m_out_mib" >>"$scratch/ours"
    a=("$m_wall" "$m_cpu" "$m_peak_mib" "$m_out_mib")

    measure "$OUT" xargs -0 -a "$scratch/list" -n1 -P "$workers" sh -e "$scratch/tool.sh"
    if [ "$m_status" != 0 ] || [ "$m_files" != "$n" ]; then
      echo "$tool_label failed (status $m_status, $m_files of $n outputs):" >&2
      cat "$scratch/stderr" >&2
      exit 1
    fi
    echo "$m_wall $m_cpu $m_peak_mib $m_out_mib" >>"$scratch/theirs"

    printf '  round %s  velmarind     wall %7.2f s  cpu %8.2f s  peak %5s MiB         out %7s MiB\n' \
      "$round" "${a[0]}" "${a[1]}" "${a[2]}" "${a[3]}"
    printf '  round %s  %-12s  wall %7.2f s  cpu %8.2f s  peak %5s MiB (×%s)    out %7s MiB\n' \
      "$round" "${tool_label%%+*}" "$m_wall" "$m_cpu" "$m_peak_mib" "$workers" "$m_out_mib"
    # A probe's peak is one process on both sides.
    against=$workers
    [ "$target" = probe ] && against=1
    printf '  round %s  ratio         wall %7s    cpu %8s      peak %s (against ×%s)\n' "$round" \
      "$(ratio "${a[0]}" "$m_wall")" "$(ratio "${a[1]}" "$m_cpu")" \
      "$(ratio "${a[2]}" "$((m_peak_mib * against))")" "$against"
  done
  echo "  driver: $driver_line"

  ow=$(cut -d' ' -f1 "$scratch/ours" | mean); oc=$(cut -d' ' -f2 "$scratch/ours" | mean)
  op=$(cut -d' ' -f3 "$scratch/ours" | sort -n | tail -1); oo=$(cut -d' ' -f4 "$scratch/ours" | tail -1)
  tw=$(cut -d' ' -f1 "$scratch/theirs" | mean); tc=$(cut -d' ' -f2 "$scratch/theirs" | mean)
  tp=$(cut -d' ' -f3 "$scratch/theirs" | sort -n | tail -1); to=$(cut -d' ' -f4 "$scratch/theirs" | tail -1)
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
echo "Means over $rounds rounds; peaks are the largest seen. mem/px: peak per worker ÷ decoded largest picture"
echo "(the program's peak ÷ $workers; the tool's one process)."
echo '| workload   | tool          | wall s  | tool s  | ratio  | cpu s   | tool s  | ratio  | peak MiB | tool MiB (one) | mem/px | tool mem/px | ratio | out MiB | tool out MiB |'
echo '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
printf '%s\n' "${summary[@]}"
