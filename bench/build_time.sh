#!/usr/bin/env bash
# The builder's time and output against the zstd command line on the same file: `mkzimg build`
# of the benchmark's kernel-like image (zimg_inflate_bench --write-image) against
# `zstd -19 -T0` of that image, in alternating order, ROUNDS times each.
#
#   bash bench/build_time.sh [ROUNDS]     (default 3; ZIMG_BENCH_LEVEL sets both levels)
#
# The builds, the work folder and ZIMG_BENCH_WORK: bench/common.sh.
set -euo pipefail

bench_name=build_time
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v zstd >/dev/null || die "zstd not found (run scripts/setup.sh)"
bench_start "${1:-}" 3

echo "build_time: making the kernel-like image"
make_kernel_image
ultra=()
[ "$level" -le 19 ] || ultra=(--ultra)

mkzimg_build() { build_boot_image; }
zstd_cli() { zstd -q -f "-$level" "${ultra[@]}" -T0 "$work/kernel.img" -o "$work/kernel.img.zst"; }

# Seconds that "$@" takes, on stdout.
seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" || die "$* failed"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

mkzimg_times=() zstd_times=()
echo "build_time: $rounds rounds of mkzimg build --level $level and zstd -$level -T0 ($(nproc) cores)"
for ((round = 0; round < rounds; ++round)); do
  if ((round % 2 == 0)); then
    mkzimg_times+=("$(seconds_of mkzimg_build)")
    zstd_times+=("$(seconds_of zstd_cli)")
  else
    zstd_times+=("$(seconds_of zstd_cli)")
    mkzimg_times+=("$(seconds_of mkzimg_build)")
  fi
done

# fastest, median and slowest of the arguments
spread() { printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END { printf "%.2f s  %.2f s  %.2f s", t[1], t[int((NR + 1) / 2)], t[NR] }'; }
frame=$("$host_dir/tools/mkzimg" inspect "$work/boot.efi" | awk '$1 == "payload_size:" { sub(/\(/, "", $3); print $3 }')
image_size=$(stat -c %s "$work/kernel.img")
boot_size=$(stat -c %s "$work/boot.efi")
zstd_size=$(stat -c %s "$work/kernel.img.zst")
ratio() { awk -v a="$image_size" -v b="$1" 'BEGIN { printf "%.2f", a / b }'; }
echo "time (fastest, median, slowest):"
echo "  mkzimg build    $(spread "${mkzimg_times[@]}")"
echo "  zstd -$level -T0   $(spread "${zstd_times[@]}")"
echo "sizes of the $image_size-byte image:"
echo "  mkzimg's frame  $frame bytes ($(ratio "$frame"):1), in a $boot_size-byte boot image"
echo "  zstd -$level -T0   $zstd_size bytes ($(ratio "$zstd_size"):1), $(zstd --version | sed 's/.* v\([0-9.]*\),.*/zstd \1/')"
