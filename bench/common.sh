# Shared by the benchmark scripts (sourced, not run): the two builds, the level, the work folder,
# and the kernel-like image with the boot image mkzimg makes of it.
#
# ZIMG_TARGET_DIR and ZIMG_HOST_DIR name the two builds (default build/target and build/host);
# the host build provides mkzimg and zimg_inflate_bench, the target build the stub's link inputs.
# ZIMG_BENCH_WORK=DIR keeps the inputs and outputs in DIR instead of a temporary folder;
# ZIMG_BENCH_LEVEL sets the compression level (default 19).
# The sourcing script sets bench_name first and then calls bench_start ROUNDS DEFAULT.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target_dir=${ZIMG_TARGET_DIR:-$repo/build/target}
host_dir=${ZIMG_HOST_DIR:-$repo/build/host}
level=${ZIMG_BENCH_LEVEL:-19}

die() { printf '%s: %s\n' "$bench_name" "$*" >&2; exit 1; }

# Checks ROUNDS (or takes DEFAULT) into $rounds, checks that both builds are there and makes $work.
bench_start() {
  rounds=${1:-$2}
  [[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
  local f
  for f in "$host_dir/tools/mkzimg" "$host_dir/bench/zimg_inflate_bench"; do
    [ -x "$f" ] || die "$f missing: build the host preset first (bash scripts/build.sh)"
  done
  [ -f "$target_dir/stub/libzimg_stub.a" ] || die "$target_dir/stub missing: build the target preset first"
  work=${ZIMG_BENCH_WORK:-$(mktemp -d)}
  [ -n "${ZIMG_BENCH_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
}

# The kernel-like image, $work/kernel.img.
make_kernel_image() { "$host_dir/bench/zimg_inflate_bench" --write-image="$work/kernel.img"; }

# The boot image mkzimg makes of it, $work/boot.efi, as it is made of a kernel.
build_boot_image() {
  "$host_dir/tools/mkzimg" build --kernel "$work/kernel.img" --code-size 0x3000000 --level "$level" \
    --stub-dir "$target_dir/stub" --output "$work/boot.efi" >/dev/null
}
