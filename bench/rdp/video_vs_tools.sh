#!/usr/bin/env bash
# The references beside crdp_video_bench, on the frames it writes: cjpeg at quality 75
# with the fast DCT on the 739x415 and 1280x720 frames (pixels per second and bytes),
# and ImageMagick's `convert -scale` on each scaling case (pixels per second and PSNR
# against the box-filtered result), timed with hyperfine. Each run starts a process, so
# the times include its start-up; the benchmark's own figures do not.
# Usage: bench/rdp/video_vs_tools.sh [path to crdp_video_bench]
set -euo pipefail
cd "$(dirname "$0")/../.."
BENCH="${1:-build/bench/crdp_video_bench}"
for tool in cjpeg convert compare hyperfine; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$BENCH" --write-frames="$WORK"

mean() {  # the mean time in seconds of the hyperfine export $1
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"
}
mpix() {  # width height seconds
  python3 -c "import sys; print('%.1f' % ($1 * $2 / $3 / 1e6))"
}

for size in 739x415 1280x720; do
  w=${size%x*} h=${size#*x}
  hyperfine --warmup 3 --runs 20 --export-json "$WORK/t.json" \
    "cjpeg -quality 75 -dct fast -outfile $WORK/out.jpg $WORK/frame-$size.ppm" >/dev/null
  echo "cjpeg -quality 75 -dct fast $size: $(mpix "$w" "$h" "$(mean "$WORK/t.json")") MPix/s," \
    "$(stat -c %s "$WORK/out.jpg") bytes"
done

for scale in 1280x720:739x415 1280x720:1024x576 1920x1080:960x540; do
  from=${scale%:*} to=${scale#*:}
  w=${to%x*} h=${to#*x}
  hyperfine --warmup 2 --runs 10 --export-json "$WORK/t.json" \
    "convert $WORK/frame-$from.ppm -scale $to! $WORK/out.ppm" >/dev/null
  psnr="$(compare -metric PSNR "$WORK/out.ppm" "$WORK/box-from-$from-$to.ppm" null: 2>&1 || true)"
  echo "convert -scale $from -> $to: $(mpix "$w" "$h" "$(mean "$WORK/t.json")") MPix/s, PSNR $psnr dB"
done
