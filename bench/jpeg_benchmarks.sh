#!/usr/bin/env bash
# JPEG output: each workload through the program's own batch runner
# (velmarind_bench) against the peer that writes the same file, mozjpeg's
# cjpeg from the build (Debian's djpeg | cjpeg for JPEG to JPEG: the program
# decodes through libjpeg-turbo too), with the same
# number of parallel workers. Beside them: Debian's libjpeg-turbo cjpeg on
# the same pictures, and what the program cost when it still encoded with
# libjpeg-turbo (figures recorded once, in jpeg_libjpeg_turbo_before.txt).
#
#   jpeg_benchmarks.sh [--workers N] [--rounds R] [--corpus DIR] [--pictures N]
#                      [--driver PATH] [--mozjpeg DIR] [--record-before FILE]
#
# --mozjpeg is the folder holding mozjpeg's cjpeg (default: the
# bench build's mozjpeg/bin). --record-before writes the program's figures
# to FILE instead of comparing (how the libjpeg-turbo figures were taken).
# The driver defaults to build-bench/bench/velmarind_bench:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMARIND_NATIVE_ONLY=ON
#   cmake --build build-bench --target velmarind_bench
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
workers=4
rounds=2
pictures=8
corpus=/tmp/velmarind-jpeg-bench-corpus
driver="$here/../build-bench/bench/velmarind_bench"
mozjpeg="$here/../build-bench/mozjpeg/bin"
before_file="$here/jpeg_libjpeg_turbo_before.txt"
record=
while [ $# -gt 0 ]; do
  case "$1" in
    --workers) workers="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --corpus) corpus="$2"; shift ;;
    --pictures) pictures="$2"; shift ;;
    --driver) driver="$2"; shift ;;
    --mozjpeg) mozjpeg="$2"; shift ;;
    --record-before) record="$2"; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "jpeg_benchmarks.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$driver" ] || { echo "jpeg_benchmarks.sh: no driver at $driver (see --help to build it)" >&2; exit 1; }
if [ -z "$record" ]; then
  [ -x "$mozjpeg/cjpeg" ] || { echo "jpeg_benchmarks.sh: no $mozjpeg/cjpeg (build the driver first)" >&2; exit 1; }
fi
for tool in ffmpeg cjpeg djpeg pngtopnm /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "jpeg_benchmarks.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# The corpus: plain pictures (no profile, no EXIF) of 4000 × 3000, a
# Mandelbrot view under sensor-like noise, as 8-bit PNG and as JPEG (92).
stamp="pictures=$pictures size=4000x3000"
if [ ! -f "$corpus/.complete" ] || [ "$(cat "$corpus/.complete")" != "$stamp" ]; then
  rm -rf "$corpus"
  mkdir -p "$corpus/png" "$corpus/jpeg"
  for i in $(seq 1 "$pictures"); do
    name=$(printf 'foto-%03d' "$i")
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "mandelbrot=s=4000x3000:maxiter=160:start_scale=$(awk -v i="$i" 'BEGIN { printf "%.4f", 0.6 / i }')" \
      -vf "format=rgb24,noise=alls=12:allf=t:all_seed=$i,gblur=sigma=0.6" -frames:v 1 "$corpus/png/$name.png"
    pngtopnm "$corpus/png/$name.png" | cjpeg -quality 92 -optimize >"$corpus/jpeg/$name.jpg"
  done
  echo "$stamp" >"$corpus/.complete"
fi

scratch=$(mktemp -d /tmp/velmarind-jpeg-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export OUT="$scratch/out"

# name | source folder | preset | peer's per-file command ("$f" in, "$o" out; $CJPEG)
WORKLOADS=(
  "png-jpeg-lossless|png|lossless|pngtopnm \"\$f\" | \$CJPEG -quality 98 -sample 1x1 -progressive >\"\$o\""
  "png-jpeg-balanced|png|balanced|pngtopnm \"\$f\" | \$CJPEG -quality 85 -sample 2x2 -progressive >\"\$o\""
  "png-jpeg-compact|png|compact|pngtopnm \"\$f\" | \$CJPEG -quality 72 -sample 2x2 -progressive >\"\$o\""
  "jpeg-jpeg-compact|jpeg|compact|djpeg \"\$f\" | \$CJPEG -quality 72 -sample 2x2 -progressive >\"\$o\""
)

# measure COMMAND...: sets m_wall, m_cpu, m_out (MiB written to $OUT).
measure() {
  rm -rf "$OUT"
  mkdir -p "$OUT"
  /usr/bin/time -f '%e %U %S' -o "$scratch/time" "$@" >"$scratch/stdout" 2>"$scratch/stderr" || {
    echo "failed: $*" >&2
    cat "$scratch/stderr" >&2
    exit 1
  }
  local user sys
  read -r m_wall user sys <"$scratch/time"
  m_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  m_out=$(du -sbk "$OUT" | awk '{ printf "%.1f", $1 / 1024 }')
}
mean() { awk '{ s += $1; n++ } END { if (n) printf "%.2f", s / n }'; }
per() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.2f", a / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# peer CJPEG COMMAND: the peer over every picture, in parallel.
peer() {
  printf 'f=$1\no="$OUT/$(basename "${f%%.*}").jpg"\n%s\n' "$2" >"$scratch/peer.sh"
  export CJPEG=$1
  measure xargs -0 -a "$scratch/list" -n1 -P "$workers" sh -e "$scratch/peer.sh"
}

[ -n "$record" ] && : >"$record"
rows=()
printf 'corpus %s, %s workers, %s rounds, machine load %s\n' "$corpus" "$workers" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name source preset command_text <<<"$entry"
  inputs=("$corpus/$source"/*)
  n=${#inputs[@]}
  cat "${inputs[@]}" >/dev/null
  printf '%s\0' "${inputs[@]}" >"$scratch/list"
  : >"$scratch/ours" && : >"$scratch/moz" && : >"$scratch/turbo"
  for _ in $(seq 1 "$rounds"); do
    measure "$driver" --workers "$workers" --to jpeg --preset "$preset" --output "$OUT" "$corpus/$source"
    echo "$m_wall $m_cpu $m_out" >>"$scratch/ours"
    [ -n "$record" ] && continue
    peer "$mozjpeg/cjpeg" "$command_text"
    echo "$m_wall $m_cpu $m_out" >>"$scratch/moz"
    peer cjpeg "$command_text"
    echo "$m_wall $m_cpu $m_out" >>"$scratch/turbo"
  done
  ow=$(cut -d' ' -f1 "$scratch/ours" | mean); oc=$(per "$(cut -d' ' -f2 "$scratch/ours" | mean)" "$n")
  oo=$(tail -1 "$scratch/ours" | cut -d' ' -f3)
  if [ -n "$record" ]; then
    echo "$name $ow $oc $oo" >>"$record"
    echo "$name: wall $ow s, cpu $oc s per picture, out $oo MiB"
    continue
  fi
  mw=$(cut -d' ' -f1 "$scratch/moz" | mean); mc=$(per "$(cut -d' ' -f2 "$scratch/moz" | mean)" "$n")
  mo=$(tail -1 "$scratch/moz" | cut -d' ' -f3)
  tc=$(per "$(cut -d' ' -f2 "$scratch/turbo" | mean)" "$n"); to=$(tail -1 "$scratch/turbo" | cut -d' ' -f3)
  read -r _ bw bc bo < <(grep "^$name " "$before_file" 2>/dev/null || echo "- - - -")
  rows+=("$(printf '| %-17s | %7s | %7s | %5s | %7s | %7s | %5s | %7s | %7s | %7s | %5s | %7s | %7s |' \
    "$name" "$ow" "$mw" "$(ratio "$ow" "$mw")" "$oc" "$mc" "$(ratio "$oc" "$mc")" "$oo" "$mo" \
    "$bc" "$(ratio "$oc" "$bc")" "$bo" "$tc/$to")")
done
[ -n "$record" ] && exit 0

echo "Load at the end: $(cut -d' ' -f1-3 /proc/loadavg). Means over $rounds rounds of $workers workers."
echo "cpu/pic: user + system seconds per picture (the peer's pipeline included). before: the program with"
echo "libjpeg-turbo ($before_file); turbo cjpeg: Debian's cjpeg, cpu/pic / out MiB."
echo '| workload          | wall s  | cjpeg s | ratio | cpu/pic | cjpeg   | ratio | out MiB | cjpeg   | before  | ×     | before out | turbo cjpeg |'
echo '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
printf '%s\n' "${rows[@]}"
