#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test: unit tests on the fake
# firmware, the builder's tests, short fuzz runs and the boot scenarios on real firmware.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --preset host "$@"
