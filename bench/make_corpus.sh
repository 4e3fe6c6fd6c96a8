#!/usr/bin/env bash
# Makes the benchmark corpus in a folder (never inside the repository):
#   jpeg/   48 photos of 4000 × 3000, quality 92, with camera EXIF
#   png16/  24 pictures of 4000 × 3000, 16 bits per sample (rgb48)
#   heic/   12 pictures of 4000 × 3000 (x265 through heif-enc)
#   flac/   32 stereo tracks of 3 minutes at 44.1 kHz, 16 bits, with tags and a cover
# The pictures mix a Mandelbrot view, soft gradients and a blurred cellular
# texture under sensor-like noise, so the codecs see photographic entropy
# rather than flat colour. The tracks are a plucked melody, a bass line and a
# high voice over pink noise.
#
#   make_corpus.sh [--small] [--jobs N] [DIR]     (DIR: /tmp/velmarind-bench-corpus)
#
# --small makes a few small files, for a quick check of the scripts.
# A finished corpus holds a .complete file; an unfinished one is made again.
set -euo pipefail

small=0
jobs=4
dir=/tmp/velmarind-bench-corpus
while [ $# -gt 0 ]; do
  case "$1" in
    --small) small=1 ;;
    --jobs) jobs="$2"; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "make_corpus.sh: unknown option $1" >&2; exit 2 ;;
    *) dir="$1" ;;
  esac
  shift
done

if [ "$small" = 1 ]; then
  W=640 H=480 JPEGS=4 PNGS=2 HEICS=2 TRACKS=2 SECONDS_PER_TRACK=10 MAXITER=120
else
  W=4000 H=3000 JPEGS=48 PNGS=24 HEICS=12 TRACKS=32 SECONDS_PER_TRACK=180 MAXITER=160
fi
stamp="size=${W}x${H} jpeg=$JPEGS png16=$PNGS heic=$HEICS flac=$TRACKS seconds=$SECONDS_PER_TRACK"

if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$stamp" ]; then
  echo "corpus ready in $dir ($stamp)"
  exit 0
fi

for tool in ffmpeg cjpeg heif-enc exiftool; do
  command -v "$tool" >/dev/null || { echo "make_corpus.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

rm -rf "$dir"
mkdir -p "$dir"/jpeg "$dir"/png16 "$dir"/heic "$dir"/flac "$dir"/.work
export W H MAXITER SECONDS_PER_TRACK dir

# Views of the Mandelbrot set with detail at every scale.
export VIEWS="-0.743643887:0.131825904 -0.16:1.0405 -0.7453:0.1127 0.2549:0.0005 -1.25066:0.02012
-0.748:0.1 -0.235125:0.827215 0.001643721971153:-0.822467633298876 -1.7497:0.0 0.3602404434376:-0.6413130610648"

# scene INDEX FORMAT-FILTERS OUTPUT-ARGS...: one picture of scene INDEX.
scene() {
  local i=$1 tail=$2
  shift 2
  local views=($VIEWS)
  local view=${views[$((i % ${#views[@]}))]}
  local x=${view%%:*} y=${view##*:}
  local scale
  scale=$(awk -v i="$i" 'BEGIN { printf "%.6f", 0.6 / (1 + (i * 7) % 23) }')
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "mandelbrot=s=${W}x${H}:maxiter=$MAXITER:start_scale=$scale:start_x=$x:start_y=$y:outer=normalized_iteration_count:inner=period" \
    -f lavfi -i "gradients=s=${W}x${H}:n=5:seed=$i:type=radial" \
    -f lavfi -i "cellauto=s=$((W / 2))x$((H / 2)):rule=30:random_seed=$((i + 1)):random_fill_ratio=0.5,scale=${W}x${H}:flags=bicubic,gblur=sigma=2" \
    -filter_complex "[0:v]format=gbrp[m];[1:v]format=gbrp[g];[2:v]format=gbrp[c];[m][g]blend=all_mode=overlay:all_opacity=0.7[mg];[mg][c]blend=all_mode=softlight:all_opacity=0.5,noise=alls=12:allf=t:all_seed=$i,$tail" \
    -frames:v 1 "$@"
}

photo() {  # INDEX OUTPUT.jpg
  scene "$1" "gblur=sigma=0.6,format=rgb24" -f image2pipe -c:v ppm - | cjpeg -quality 92 -optimize >"$2"
}

png16() {  # INDEX OUTPUT.png
  scene $(($1 + 200)) "format=gbrp16le,gblur=sigma=0.6,format=rgb48be" -c:v png "$2"
}

heic() {  # INDEX OUTPUT.heic
  local jpeg="$dir/.work/heic-$1.jpg"
  photo $(($1 + 100)) "$jpeg"
  heif-enc -q 60 -o "$2" "$jpeg" >/dev/null
  rm -f "$jpeg"
}

track() {  # INDEX OUTPUT.flac
  local s=$1
  local melody="sin(2*PI*220*pow(2,mod(floor(t*4)*7+$s,12)/12)*t)*exp(-5*mod(t,0.25))"
  local bass="sin(2*PI*55*pow(2,mod(floor(t/2)*5+$s,12)/12)*t)"
  local left="0.25*$melody+0.2*$bass+0.08*sin(2*PI*660*pow(2,mod(floor(t*2)*3+$s,12)/12)*t)"
  local right="0.2*sin(2*PI*330*pow(2,mod(floor(t*4)*5+$s,12)/12)*t)*exp(-4*mod(t+0.125,0.25))+0.2*$bass+0.1*sin(2*PI*440*pow(2,mod(floor(t)*2+$s,12)/12)*t)"
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "aevalsrc=exprs='$left|$right':s=44100:d=$SECONDS_PER_TRACK" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.06:seed=$s:d=$SECONDS_PER_TRACK:r=44100" \
    -i "$dir/.work/cover.jpg" \
    -filter_complex "[1:a]aformat=channel_layouts=mono,asplit[n1][n2];[n2]adelay=7[n2d];[n1][n2d]join=inputs=2:channel_layout=stereo[n];[0:a][n]amix=inputs=2:normalize=0,aformat=sample_fmts=s16:channel_layouts=stereo[a]" \
    -map "[a]" -map 2:v -c:v copy -disposition:v:0 attached_pic -c:a flac \
    -metadata title="Pista $s" -metadata artist="Banda de Prueba" -metadata album="Corpus de Velmarind" \
    -metadata track="$s/$TRACKS" -metadata date=2024 -metadata genre=Electronic "$2"
}
export -f scene photo png16 heic track
export TRACKS

# The cover every track carries.
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "gradients=s=600x600:n=4:seed=9" -frames:v 1 \
  -f image2pipe -c:v ppm - | cjpeg -quality 90 >"$dir/.work/cover.jpg"

make_all() {  # KIND COUNT EXT
  local kind=$1 count=$2 ext=$3 folder=$4
  echo "making $count $kind files in $dir/$folder"
  seq 1 "$count" | xargs -P "$jobs" -I{} bash -c "$kind {} \"\$dir/$folder/$kind-\$(printf %03d {}).$ext\""
}

make_all photo "$JPEGS" jpg jpeg
make_all png16 "$PNGS" png png16
make_all heic "$HEICS" heic heic
make_all track "$TRACKS" flac flac

# Camera-like EXIF on the photos (orientation left upright, as most are).
exiftool -q -overwrite_original -Make=Velmarind -Model="Bench Camera" -DateTimeOriginal="2024:05:01 12:00:00" \
  -ExposureTime=1/125 -FNumber=5.6 -ISO=200 -FocalLength=35 "$dir"/jpeg/*.jpg

rm -rf "$dir/.work"
echo "$stamp" >"$dir/.complete"
du -sh "$dir"/jpeg "$dir"/png16 "$dir"/heic "$dir"/flac
