#!/usr/bin/env bash
# The memory budget at work: a batch of huge pictures (by default 14 PNGs of
# 20000 × 20000, about 1.2 GB each once decoded) converted to JPEG with as
# many workers as the default thread profile gives (all processors but one),
# through the program's own batch runner. Prints the process's peak, the
# share of the machine's memory it is, and the least memory the system had
# available meanwhile. Without the budget such a batch needs more memory
# than most machines have; do not run it beside other heavy work.
#
#   memory_budget_demo.sh [--count N] [--side PX] [--workers N] [--driver PATH] [DIR]
#
# DIR (default /tmp/velmarind-memory-demo) holds the pictures and outputs.
# The driver is built as run_benchmarks.sh says.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
count=14
side=20000
workers=$(($(nproc) > 1 ? $(nproc) - 1 : 1))
driver="$here/../build-bench/bench/velmarind_bench"
dir=/tmp/velmarind-memory-demo
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count="$2"; shift ;;
    --side) side="$2"; shift ;;
    --workers) workers="$2"; shift ;;
    --driver) driver="$2"; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "memory_budget_demo.sh: unknown option $1" >&2; exit 2 ;;
    *) dir="$1" ;;
  esac
  shift
done
[ -x "$driver" ] || { echo "memory_budget_demo.sh: no driver at $driver" >&2; exit 1; }

mkdir -p "$dir/in"
first="$dir/in/huge-001.png"
if [ ! -f "$first" ] || [ "$(cat "$dir/.side" 2>/dev/null)" != "$side" ]; then
  rm -f "$dir"/in/*.png
  # A small file that claims and holds side × side RGB pixels: a few rows
  # of faint texture repeated, which zlib packs tightly.
  python3 - "$side" "$first" <<'PY'
import struct, sys, zlib
side, path = int(sys.argv[1]), sys.argv[2]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
rows = []
for k in range(8):
    row = bytearray(1 + side * 3)
    row[0] = 1
    for x in range(side * 3):
        row[1 + x] = (x * k) & 3 if x % 97 else 5
    rows.append(bytes(row))
packer = zlib.compressobj(6)
data = b"".join(packer.compress(rows[y % 8]) for y in range(side)) + packer.flush()
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
    out.write(chunk(b"IDAT", data) + chunk(b"IEND", b""))
PY
  echo "$side" >"$dir/.side"
fi
for i in $(seq 2 "$count"); do cp -n "$first" "$dir/in/huge-$(printf %03d "$i").png"; done
find "$dir/in" -name 'huge-*.png' | sort | tail -n +"$((count + 1))" | xargs -r rm -f

rm -rf "$dir/out" "$dir/available"
total_kib=$(awk '/MemTotal/ { print $2 }' /proc/meminfo)
(while :; do awk '/MemAvailable/ { print $2 }' /proc/meminfo >>"$dir/available"; sleep 0.5; done) &
sampler=$!
trap 'kill $sampler 2>/dev/null || true' EXIT
line=$("$driver" --workers "$workers" --to jpeg --preset balanced --output "$dir/out" "$dir/in")
kill $sampler 2>/dev/null || true
echo "$line"
peak_mib=$(sed -n 's/.* peak_rss_mib=\([0-9.]*\).*/\1/p' <<<"$line")
lowest_kib=$(sort -n "$dir/available" | head -1)
awk -v p="$peak_mib" -v t="$total_kib" -v l="$lowest_kib" -v n="$count" -v s="$side" -v w="$workers" 'BEGIN {
  printf "%d pictures of %d × %d to JPEG, %d workers: peak %.1f GiB = %.0f %% of %.1f GiB; least available meanwhile %.1f GiB\n",
    n, s, s, w, p / 1024, p * 1024 * 100 / t, t / 1048576, l / 1048576 }'
