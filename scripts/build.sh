#!/usr/bin/env bash
# Builds both halves: the freestanding AArch64 pieces (stub, probe kernel) and the host half
# (builder, unit tests, fuzzers, benchmarks, boot scenarios).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in target host; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
