#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test zimg, and fetches the
# dependency sources (zstd, dtc/libfdt) into a cache outside the tree. Idempotent; quick when
# everything is present. Stops at the first piece that cannot be had and names it.
set -euo pipefail

ZSTD_VERSION=1.5.7
DTC_VERSION=1.7.2
ZIMG_DEPS_DIR=${ZIMG_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zimg-deps}
SOURCE_SUITE=${ZIMG_SOURCE_SUITE:-trixie}

PACKAGES=(
  clang lld llvm cmake ninja-build python3 pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libclang-rt-14-dev
  qemu-system-arm qemu-efi-aarch64 ipxe-qemu mtools dosfstools device-tree-compiler
  swtpm swtpm-tools sbsigntool openssl dpkg-dev gzip xz-utils zstd
  # AArch64 machine code for the inflation benchmark's kernel-like image (bench/).
  libgo21-arm64-cross libgo19-arm64-cross libgphobos3-arm64-cross libgphobos2-arm64-cross
  libasan8-arm64-cross libasan6-arm64-cross libtsan2-arm64-cross libtsan0-arm64-cross
  libhwasan0-arm64-cross liblsan0-arm64-cross libubsan1-arm64-cross libgfortran5-arm64-cross
  libgomp1-arm64-cross libstdc++6-arm64-cross libc6-arm64-cross
)

die() { printf 'setup: %s\n' "$*" >&2; exit 1; }
say() { printf 'setup: %s\n' "$*"; }

SUDO=
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || die "not root and no sudo: cannot install packages"
  SUDO=sudo
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
apt_update() {
  [ "$apt_updated" = 1 ] && return 0
  $SUDO apt-get update -qq || die "apt-get update failed"
  apt_updated=1
}
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_update
  for p in "${missing[@]}"; do
    apt-cache show "$p" >/dev/null 2>&1 || die "Debian package '$p' is not available from the configured apt sources"
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null || die "could not install: ${missing[*]}"
fi

for f in /usr/share/AAVMF/AAVMF_CODE.fd /usr/share/AAVMF/AAVMF_VARS.fd; do
  [ -f "$f" ] || die "firmware file $f missing (package qemu-efi-aarch64)"
done

# Dependency sources: Debian source packages, checked by apt against the signed index.
have_sources() {
  [ -f "$ZIMG_DEPS_DIR/zstd-$ZSTD_VERSION/lib/zstd.h" ] && [ -f "$ZIMG_DEPS_DIR/dtc-$DTC_VERSION/libfdt/libfdt.h" ]
}
if ! have_sources; then
  # zstd 1.5.7 and dtc 1.7.2 live in the suite after bookworm: add a deb-src entry for it,
  # reusing the mirror that the machine's own Debian sources name.
  srcfile=/etc/apt/sources.list.d/zimg-deps-src.sources
  if [ ! -f "$srcfile" ]; then
    uri=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1 | awk '{print $2}')
    [ -n "$uri" ] || uri=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1 | awk '{print $2}')
    [ -n "$uri" ] || die "no Debian mirror found in the apt sources to fetch source packages from"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    [ -f "$keyring" ] || die "Debian archive keyring $keyring missing"
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
      "$uri" "$SOURCE_SUITE" "$keyring" | $SUDO tee "$srcfile" >/dev/null
    apt_updated=0
  fi
  apt_update
  mkdir -p "$ZIMG_DEPS_DIR/download"
  (
    cd "$ZIMG_DEPS_DIR/download"
    for spec in "libzstd=$ZSTD_VERSION" "device-tree-compiler=$DTC_VERSION"; do
      name=${spec%%=*}; ver=${spec#*=}
      full=$(apt-cache showsrc "$name" 2>/dev/null | awk '/^Version:/{print $2}' | grep -E "^$ver(\+dfsg)?-" | head -n1)
      [ -n "$full" ] || die "source package $name $ver not found in suite $SOURCE_SUITE"
      apt-get source -qq --download-only --tar-only "$name=$full" >/dev/null 2>&1 \
        || die "could not fetch source package $name=$full"
    done
  )
  rm -rf "$ZIMG_DEPS_DIR/zstd-$ZSTD_VERSION" "$ZIMG_DEPS_DIR/dtc-$DTC_VERSION"
  ztar=$(ls "$ZIMG_DEPS_DIR"/download/libzstd_"$ZSTD_VERSION"*.orig.tar.* | head -n1)
  dtar=$(ls "$ZIMG_DEPS_DIR"/download/device-tree-compiler_"$DTC_VERSION"*.orig.tar.* | head -n1)
  mkdir -p "$ZIMG_DEPS_DIR/zstd-$ZSTD_VERSION" "$ZIMG_DEPS_DIR/dtc-$DTC_VERSION"
  tar -xf "$ztar" -C "$ZIMG_DEPS_DIR/zstd-$ZSTD_VERSION" --strip-components=1
  tar -xf "$dtar" -C "$ZIMG_DEPS_DIR/dtc-$DTC_VERSION" --strip-components=1
  have_sources || die "dependency sources unpacked but incomplete in $ZIMG_DEPS_DIR"
fi
say "ready (dependency sources in $ZIMG_DEPS_DIR)"
