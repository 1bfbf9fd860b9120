#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything, wraps the probe kernel in a boot image and
# boots it under QEMU on the real AAVMF firmware. The firmware console and the probe kernel's
# report ("PROBE key=value" lines) show live; QEMU ends when the probe kernel powers the machine
# off, or at the time limit (ZIMG_DEMO_TIMEOUT seconds, default 90) when it never does.
#
#   bash scripts/demo.sh [kernel command line...]      (default: efi=debug)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

cmdline="${*:-efi=debug}"
probe=build/target/tests/boot/probe
mkzimg=build/host/tools/mkzimg
export ZIMG_TARGET_DIR="$PWD/build/target"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "demo: building a boot image around the probe kernel"
"$mkzimg" build --kernel "$probe/probe.img" --code-size "$(cat "$probe/probe.code-size")" \
  --output "$work/boot.efi"
"$mkzimg" inspect "$work/boot.efi" || true

echo "demo: booting it on AAVMF with the command line \"$cmdline\""
python3 tests/boot/run_boot.py boot --image "$work/boot.efi" --cmdline "$cmdline" \
  --timeout "${ZIMG_DEMO_TIMEOUT:-90}"
