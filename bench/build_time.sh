#!/usr/bin/env bash
# The builder's time and output against the zstd command line on the same file: `mkzimg build`
# of the benchmark's kernel-like image (zimg_inflate_bench --write-image) against
# `zstd -19 -T0` of that image, in alternating order, ROUNDS times each.
#
#   bash bench/build_time.sh [ROUNDS]     (default 3; ZIMG_BENCH_LEVEL sets both levels)
#
# ZIMG_TARGET_DIR and ZIMG_HOST_DIR name the two builds (default build/target and build/host);
# ZIMG_BENCH_WORK=DIR keeps the image and the outputs in DIR instead of a temporary folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target_dir=${ZIMG_TARGET_DIR:-$repo/build/target}
host_dir=${ZIMG_HOST_DIR:-$repo/build/host}
rounds=${1:-3}
level=${ZIMG_BENCH_LEVEL:-19}

die() { printf 'build_time: %s\n' "$*" >&2; exit 1; }

command -v zstd >/dev/null || die "zstd not found (run scripts/setup.sh)"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
for f in "$host_dir/tools/mkzimg" "$host_dir/bench/zimg_inflate_bench"; do
  [ -x "$f" ] || die "$f missing: build the host preset first (bash scripts/build.sh)"
done
[ -f "$target_dir/stub/libzimg_stub.a" ] || die "$target_dir/stub missing: build the target preset first"
work=${ZIMG_BENCH_WORK:-$(mktemp -d)}
[ -n "${ZIMG_BENCH_WORK:-}" ] || trap 'rm -rf "$work"' EXIT

echo "build_time: making the kernel-like image"
"$host_dir/bench/zimg_inflate_bench" --write-image="$work/kernel.img"
ultra=()
[ "$level" -le 19 ] || ultra=(--ultra)

mkzimg_build() {
  "$host_dir/tools/mkzimg" build --kernel "$work/kernel.img" --code-size 0x3000000 --level "$level" \
    --stub-dir "$target_dir/stub" --output "$work/boot.efi" >/dev/null
}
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
