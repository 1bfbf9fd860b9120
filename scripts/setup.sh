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
  # AArch64 machine code for the inflation benchmark's kernel-like image (bench/): shared
  # objects, then static archives, enough for its 48 MiB code region with every object once.
  libgo21-arm64-cross libgo19-arm64-cross libgphobos3-arm64-cross libgphobos2-arm64-cross
  libasan8-arm64-cross libasan6-arm64-cross libtsan2-arm64-cross libtsan0-arm64-cross
  libhwasan0-arm64-cross liblsan0-arm64-cross libubsan1-arm64-cross libgfortran5-arm64-cross
  libgomp1-arm64-cross libstdc++6-arm64-cross libc6-arm64-cross
  libgnat-12-arm64-cross libgnat-11-arm64-cross libgm2-17-arm64-cross libobjc4-arm64-cross
  libgo-12-dev-arm64-cross libgo-11-dev-arm64-cross libgphobos-12-dev-arm64-cross
  libgphobos-11-dev-arm64-cross libstdc++-12-dev-arm64-cross libstdc++-11-dev-arm64-cross
  libgfortran-12-dev-arm64-cross libgfortran-11-dev-arm64-cross libgcc-11-dev-arm64-cross
  # The target inflation benchmark (bench/target_inflate.sh): a static AArch64 Linux harness
  # (C library, start files and compiler runtime for clang --target=aarch64-linux-gnu), run
  # under qemu-aarch64.
  qemu-user gcc-aarch64-linux-gnu libc6-dev-arm64-cross
)

die() { printf 'setup: %s\n' "$*" >&2; exit 1; }
say() { printf 'setup: %s\n' "$*"; }
# A step that fails without its own message still stops the script with one.
trap 'die "stopped at line $LINENO: $BASH_COMMAND"' ERR

# Runs a command as root (through sudo when not root); only changes to the system need it, so a
# machine that has everything needs neither.
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "not root and no sudo: cannot run $*"
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
apt_update() {
  [ "$apt_updated" = 1 ] && return 0
  as_root apt-get update -qq || die "apt-get update failed"
  apt_updated=1
}
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_update
  unavailable=()
  for p in "${missing[@]}"; do
    apt-cache show "$p" >/dev/null 2>&1 || unavailable+=("$p")
  done
  [ ${#unavailable[@]} -eq 0 ] \
    || die "Debian package(s) not available from the configured apt sources: ${unavailable[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null || die "could not install: ${missing[*]}"
fi

for f in /usr/share/AAVMF/AAVMF_CODE.fd /usr/share/AAVMF/AAVMF_VARS.fd; do
  [ -f "$f" ] || die "firmware file $f missing (package qemu-efi-aarch64)"
done

# The Debian mirror the machine installs from: the first enabled "deb" entry for its own release
# (else the first that is not the security archive), in either apt sources format.
debian_mirror() {
  local codename
  codename=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}") || codename=
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      if [ -f "$f" ]; then cat "$f"; echo; fi
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      if [ -f "$f" ]; then sed -n 's/^[[:space:]]*deb[[:space:]]/ONELINE &/p' "$f"; fi
    done
  } | awk -v want="$codename" '
    function consider(uri, suites) {
      if (uri == "" || uri ~ /^cdrom:/) return
      if (!found && want != "" && (" " suites " ") ~ (" " want " ")) { best = uri; found = 1 }
      if (fallback == "" && uri !~ /security/) fallback = uri
    }
    function flush() {
      if (enabled != "no" && (" " types " ") ~ / deb /) consider(uri, suites)
      uri = types = suites = enabled = ""
    }
    $1 == "ONELINE" {
      i = 3
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      consider($i, $(i + 1)); next
    }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]*#/ { next }
    /^[A-Za-z-]+:/ {
      key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
      if (key == "uris") { split($0, u, " "); uri = u[1] }
      else if (key == "types") types = $0
      else if (key == "suites") suites = $0
      else if (key == "enabled") enabled = tolower($0)
    }
    END { flush(); if (found) print best; else if (fallback != "") print fallback }'
}

# Dependency sources: Debian source packages, checked by apt against the signed index.
have_sources() {
  [ -f "$ZIMG_DEPS_DIR/zstd-$ZSTD_VERSION/lib/zstd.h" ] && [ -f "$ZIMG_DEPS_DIR/dtc-$DTC_VERSION/libfdt/libfdt.h" ]
}
if ! have_sources; then
  # zstd 1.5.7 and dtc 1.7.2 live in the suite after bookworm: add a deb-src entry for it,
  # reusing the mirror that the machine's own Debian sources name.
  srcfile=/etc/apt/sources.list.d/zimg-deps-src.sources
  uri=$(debian_mirror) || true
  [ -n "$uri" ] || die "no Debian mirror found in the apt sources to fetch source packages from"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || die "Debian archive keyring $keyring missing (package debian-archive-keyring)"
  entry=$(printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$SOURCE_SUITE" "$keyring")
  if [ "$(cat "$srcfile" 2>/dev/null)" != "$entry" ]; then
    printf '%s\n' "$entry" | as_root tee "$srcfile" >/dev/null || die "could not write $srcfile"
    apt_updated=0
  fi
  say "fetching the zstd $ZSTD_VERSION and dtc $DTC_VERSION source packages ($SOURCE_SUITE, $uri)"
  apt_update
  download=$ZIMG_DEPS_DIR/download
  mkdir -p "$download" || die "cannot create $download"
  for spec in "libzstd=$ZSTD_VERSION" "device-tree-compiler=$DTC_VERSION"; do
    name=${spec%%=*}; ver=${spec#*=}
    full=$(apt-cache showsrc "$name" 2>/dev/null | awk -v v="$ver" '
      !found && $1 == "Version:" && (index($2, v "-") == 1 || index($2, v "+dfsg-") == 1) {
        print $2; found = 1 }') || true
    [ -n "$full" ] || die "source package $name $ver not found in suite $SOURCE_SUITE"
    out=$(cd "$download" && apt-get source -qq --download-only --tar-only "$name=$full" 2>&1) \
      || die "could not fetch source package $name=$full: $out"
  done
  unpack() {  # unpack <tarball glob prefix> <directory>
    local tarball
    tarball=$(compgen -G "$download/$1*.orig.tar.*" | head -n1) || true
    [ -n "$tarball" ] || die "no $1*.orig.tar.* in $download"
    rm -rf "$2" && mkdir -p "$2" || die "cannot create $2"
    tar -xf "$tarball" -C "$2" --strip-components=1 || die "cannot unpack $tarball"
  }
  unpack "libzstd_$ZSTD_VERSION" "$ZIMG_DEPS_DIR/zstd-$ZSTD_VERSION"
  unpack "device-tree-compiler_$DTC_VERSION" "$ZIMG_DEPS_DIR/dtc-$DTC_VERSION"
  have_sources || die "dependency sources unpacked but incomplete in $ZIMG_DEPS_DIR"
fi
say "ready (dependency sources in $ZIMG_DEPS_DIR)"
