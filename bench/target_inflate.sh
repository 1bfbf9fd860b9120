#!/usr/bin/env bash
# Inflation speed on AArch64: the decoder as the image carries it against the same zstd sources
# built with the compiler's default flags, under qemu-aarch64 (bench/target_inflate_harness.cpp
# says what each side is). The input is the benchmark's kernel-like image (zimg_inflate_bench
# --write-image) compressed by mkzimg as it compresses a kernel.
#
#   bash bench/target_inflate.sh [ROUNDS]     (default 12; ZIMG_BENCH_LEVEL sets mkzimg's --level)
#
# The builds, the work folder and ZIMG_BENCH_WORK: bench/common.sh.
set -euo pipefail

bench_name=target_inflate
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
triple=aarch64-linux-gnu

for tool in clang clang++ ld.lld llvm-ar llvm-objcopy qemu-aarch64 python3; do
  command -v "$tool" >/dev/null || die "$tool not found (run scripts/setup.sh)"
done
[ -f /usr/$triple/lib/libc.a ] || die "no static AArch64 C library in /usr/$triple/lib (run scripts/setup.sh)"
[ -f "$target_dir/compile_commands.json" ] || die "$target_dir/compile_commands.json missing: build the target preset first (bash scripts/build.sh)"
bench_start "${1:-}" 12

echo "target_inflate: making the kernel-like image and its boot image (mkzimg --level $level)"
make_kernel_image
build_boot_image

echo "target_inflate: building the harness"
# The decoder's compile commands as the target build ran them: "image" keeps every flag and adds
# -mstrict-align; "default" keeps only the -D settings and the library's own include folders,
# for nothing but -O2 on the default target. Each line is the source file, then the flags.
resource_dir=$(clang -print-resource-dir)
decoder_commands() {  # image|default
  python3 - "$1" "$target_dir/compile_commands.json" "$repo" "$resource_dir" <<'PY'
import json, shlex, sys
mode, commands, repo, resource = sys.argv[1:]
for entry in json.load(open(commands)):
    args = shlex.split(entry["command"])
    if not any("/zimg_zstd.dir/" in a for a in args):
        continue
    if mode == "image":
        keep, skip = [], False
        for a in args[1:]:
            if skip or a in ("-o", "-c"):
                skip = a in ("-o", "-c")
                continue
            keep.append(a)
    else:
        keep = [a for a in args if a.startswith("-D")]
        for flag, value in zip(args, args[1:]):
            if flag in ("-I", "-isystem") and not value.startswith((repo + "/", resource + "/")):
                keep += ["-I", value]
    print(shlex.join([entry["file"]] + keep))
PY
}
decoder_archive() {  # NAME EXTRA-FLAGS...: compiles the decoder from NAME.cmds into libNAME.a
  local name=$1 objects=() line
  shift
  while read -r line; do
    eval "args=($line)"
    obj=$work/${name}_$(basename "${args[0]}" .c).o
    clang "${args[@]:1}" "$@" -c "${args[0]}" -o "$obj"
    objects+=("$obj")
  done <"$work/$name.cmds"
  rm -f "$work/lib$name.a"
  llvm-ar rcs "$work/lib$name.a" "${objects[@]}"
}
decoder_commands image >"$work/strict.cmds"
decoder_commands default >"$work/default.cmds"
[ -s "$work/default.cmds" ] && [ -s "$work/strict.cmds" ] || die "no zstd sources in $target_dir/compile_commands.json"
decoder_archive strict -mstrict-align
decoder_archive default --target=$triple -O2 -w

# Each decoder becomes one object whose code starts on a page boundary, with its symbols
# prefixed: the image's decoder twice (image_ with the C library's copy and fill, stubpath_ with
# the stub's), the strict-alignment and the default-flag ones once each. Under qemu-aarch64 the
# same code runs up to 15% slower or faster depending on where it lies within a page, so every
# side gets the same start.
printf 'SECTIONS { .text : { *(.text .text.*) } }\n' >"$work/decoder.ld"
decoder_object() {  # PREFIX ARCHIVE
  ld.lld -r -T "$work/decoder.ld" --whole-archive "$2" -o "$work/$1.o"
  llvm-objcopy --prefix-symbols="$1_" --set-section-alignment .text=4096 "$work/$1.o"
}
decoder_object image "$target_dir/stub/libzimg_zstd.a"
decoder_object stubpath "$target_dir/stub/libzimg_zstd.a"
decoder_object strict "$work/libstrict.a"
decoder_object default "$work/libdefault.a"
# The stub's memmove/memset, as the target build compiled them.
(cd "$work" && llvm-ar x "$target_dir/stub/libzimg_stub.a" memory.cpp.obj)

# C headers only, and linked by the C driver: the harness needs no C++ library.
clang++ --target=$triple -O2 -std=c++20 -nostdinc++ -fno-exceptions -fno-rtti -Wall -Wextra -Werror -I"$repo" \
  -I"$repo/include" -c "$repo/bench/target_inflate_harness.cpp" -o "$work/harness.o"
clang --target=$triple -static -fuse-ld=lld -o "$work/harness" "$work/harness.o" "$work/memory.cpp.obj" \
  "$work/image.o" "$work/stubpath.o" "$work/strict.o" "$work/default.o"

echo "target_inflate: running under qemu-aarch64, $rounds rounds"
qemu-aarch64 "$work/harness" "$work/boot.efi" "$work/kernel.img" "$rounds"
